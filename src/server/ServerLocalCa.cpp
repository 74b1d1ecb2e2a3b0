/*
 * Checks that a CA certificate file is the one whose SHA-256 fingerprint was recorded.
 * ParseCaFingerprint turns the recorded text into 32 bytes. CheckLocalCa hashes the DER bytes of
 * the file's single PEM certificate block and compares the hash with those bytes, so the
 * fingerprint is parsed before the check can run.
 */
#include "server/ServerLocalCa.h"

#include <mbedtls/pem.h>

#include <cctype>

#include "security/MbedtlsCompat.h"

namespace velm::server {
namespace {

// Gives the value of one hex digit in either case and -1 for anything else, so a colon or blank
// where a digit belongs fails the parse.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The range is clipped at the string's end, and an empty range counts as all blanks.
bool OnlyBlanks(const std::string& text, size_t from, size_t to) {
    for (size_t i = from; i < to && i < text.size(); ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

}  // namespace

std::optional<Fingerprint> ParseCaFingerprint(const std::string& text) {
    std::string digits = text;
    const size_t equals = digits.find('=');
    // Drops everything up to and including the first '=', so "sha256 Fingerprint=AB:..." keeps
    // only the digits.
    if (equals != std::string::npos) digits.erase(0, equals + 1);
    const size_t first = digits.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    digits = digits.substr(first, digits.find_last_not_of(" \t\r\n") - first + 1);
    const bool paired = digits.find(':') != std::string::npos;
    // 32 bytes take 64 bare digits, or 32 pairs with 31 colons between them: 64 + 31 = 95.
    if (digits.size() != (paired ? 95u : 64u)) return std::nullopt;
    Fingerprint out{};
    for (size_t i = 0; i < out.size(); ++i) {
        // With colons, byte i starts at 3*i (0, 3, 6, ...), and the character just before it (2,
        // 5, ...) must be a colon.
        const size_t at = i * (paired ? 3 : 2);
        if (paired && i > 0 && digits[at - 1] != ':') return std::nullopt;
        const int high = HexValue(digits[at]), low = HexValue(digits[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return out;
}

Status CheckLocalCa(const std::string& pem, const Fingerprint& recorded) {
    // One certificate block and nothing else but blanks. (The certificate is not parsed: the
    // local CA carries a critical name-constraints extension that the X.509 parser at hand
    // does not take; its DER bytes are what the fingerprint covers.)
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    const size_t begin = pem.find(kBegin);
    // Text other than blanks before the block fails the check instead of being skipped.
    if (begin == std::string::npos || !OnlyBlanks(pem, 0, begin))
        return Error(Errc::malformed, "the CA file does not start with a certificate");
    velm::security::PemContext ctx;
    size_t used = 0;
    // No password is given; used receives the number of bytes the block took from begin, which the
    // trailing-blanks check below relies on.
    if (mbedtls_pem_read_buffer(ctx.get(), kBegin, kEnd, reinterpret_cast<const unsigned char*>(pem.c_str() + begin),
                                nullptr, 0, &used) != 0)
        return Error(Errc::malformed, "the CA file's certificate block does not decode");
    if (!OnlyBlanks(pem, begin + used, pem.size()))
        return Error(Errc::malformed, "the CA file holds more than its one certificate");
    Fingerprint actual{};
    std::size_t derLength = 0;
    const unsigned char* der = velm::security::PemDecoded(ctx.get(), &derLength);
    // An empty decode is refused along with a hash failure, so zero-length DER never reaches the
    // comparison.
    if (der == nullptr || derLength == 0 || velm::security::Sha256(der, derLength, actual.data()) != 0)
        return Error(Errc::malformed, "can't hash the CA certificate");
    if (actual != recorded)
        return Error(Errc::verification, "the CA certificate is not the one this installation made");
    return {};
}

}  // namespace velm::server
