#include "server/ServerLocalCa.h"

#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cctype>

namespace velm::server {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct CertificateChain {
    mbedtls_x509_crt crt;
    CertificateChain() { mbedtls_x509_crt_init(&crt); }
    ~CertificateChain() { mbedtls_x509_crt_free(&crt); }
    CertificateChain(const CertificateChain&) = delete;
    CertificateChain& operator=(const CertificateChain&) = delete;
};

}  // namespace

std::optional<Fingerprint> ParseCaFingerprint(const std::string& text) {
    std::string digits = text;
    const size_t equals = digits.find('=');
    if (equals != std::string::npos) digits.erase(0, equals + 1);
    const size_t first = digits.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    digits = digits.substr(first, digits.find_last_not_of(" \t\r\n") - first + 1);
    const bool paired = digits.find(':') != std::string::npos;
    if (digits.size() != (paired ? 95u : 64u)) return std::nullopt;
    Fingerprint out{};
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t at = i * (paired ? 3 : 2);
        if (paired && i > 0 && digits[at - 1] != ':') return std::nullopt;
        const int high = HexValue(digits[at]), low = HexValue(digits[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return out;
}

Status CheckLocalCa(const std::string& pem, const Fingerprint& recorded) {
    CertificateChain chain;
    // The PEM parser wants the terminating NUL counted.
    const int parsed = mbedtls_x509_crt_parse(&chain.crt, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                              pem.size() + 1);
    if (parsed != 0) return Error(Errc::malformed, "the CA file holds no certificate or one that does not parse");
    if (chain.crt.next != nullptr) return Error(Errc::malformed, "the CA file holds more than one certificate");
    Fingerprint actual{};
    if (mbedtls_sha256_ret(chain.crt.raw.p, chain.crt.raw.len, actual.data(), 0) != 0)
        return Error(Errc::malformed, "can't hash the CA certificate");
    if (actual != recorded)
        return Error(Errc::verification, "the CA certificate is not the one this installation made");
    return {};
}

}  // namespace velm::server
