/*
 * Parses, bounds and checks the management server's comma-separated certificate answer, and maps a
 * finished rotation to its result code. ParseUidaiCertificateAnswer fills the answer fields and
 * builds the signed data from the first five of them. VerifyAnswerSignature then decodes the
 * Base64 signature through DecodeBase64Bounded and checks it against a SHA-256 hash of that data.
 * None of the functions keeps state between calls.
 */
#include "core/CoreCertificateAnswer.h"

#include <mbedtls/base64.h>

#include "security/MbedtlsCompat.h"
#include "service/VELM_Utils.h"

namespace velm::core {

UidaiCertificateAnswer ParseUidaiCertificateAnswer(const std::string& resultText) {
    UidaiCertificateAnswer a;
    const auto fields = VELM_Utils().Split(resultText, ",");
    std::string* slots[] = {&a.tag, &a.reregister, &a.stageCert, &a.prodCert, &a.preprodCert, &a.signature,
                            &a.firmwareVersion};
    for (size_t i = 0; i < fields.size() && i < 7; ++i) {
        *slots[i] = fields[i];
        // The signed data joins the fields with no separator, so "N,Y,A,B,C,sig,7" gives "NYABC".
        if (i < 5) a.signedData += fields[i];
    }
    // Fields that did not arrive keep their defaults and are not part of the signed data.
    return a;
}

std::vector<uint8_t> DecodeBase64Bounded(const std::string& text, size_t maxBytes) {
    const std::string t = velm::Trimmed(text);
    if (t.empty()) return {};
    size_t needed = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(t.data());
    int rc = mbedtls_base64_decode(nullptr, 0, &needed, src, t.size());
    // The sizing call's reported length can run ahead of the final byte count, so two bytes of
    // slack are allowed here and the exact count is bounded after decoding.
    if (rc == MBEDTLS_ERR_BASE64_INVALID_CHARACTER || needed == 0 || needed > maxBytes + 2) return {};
    std::vector<uint8_t> out(needed);
    size_t got = 0;
    rc = mbedtls_base64_decode(out.data(), out.size(), &got, src, t.size());
    if (rc != 0 || got == 0 || got > maxBytes) return {};
    out.resize(got);
    return out;
}

int VerifyAnswerSignature(const std::string& data, const std::string& signatureBase64,
                          const std::string& publicKeyPem) {
    const auto sig = DecodeBase64Bounded(signatureBase64, 1024);
    // An empty or oversized signature gives -64, the same code as an unusable key.
    if (sig.empty()) return -64;
    unsigned char hash[32];
    // A hashing failure is reported as -1, the same code as a signature that does not verify.
    if (velm::security::Sha256(data.data(), data.size(), hash) != 0) return -1;
    // PKCS#1 v1.5 verification compares the whole decoded block; a signature of the wrong
    // length is refused before any comparison.
    switch (velm::security::VerifyRsaSha256(publicKeyPem, hash, sig.data(), sig.size())) {
        case 0:
            break;
        case velm::security::kKeyUnreadable:
            return -64;
        default:
            return -1;
    }
    return 0;
}

int CertificateRotationCode(bool newerFirmware, bool reregister) {
    // Newer firmware adds 2 and a re-registration request adds 1, so both give 3 and neither gives
    // 0.
    if (newerFirmware) return reregister ? 3 : 2;
    return reregister ? 1 : 0;
}

}  // namespace velm::core
