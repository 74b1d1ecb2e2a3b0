#pragma once
// The management server's UIDAI certificate answer: its fields, its signature and the result
// code of a rotation. Pure, unit-testable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velm::core {

struct UidaiCertificateAnswer {
    std::string tag = "N";            // field 0: covered by the signature, otherwise unused
    std::string reregister = "N";     // field 1: "Y" asks for a new registration
    std::string stageCert;            // field 2: Base64 DER
    std::string prodCert;             // field 3
    std::string preprodCert;          // field 4
    std::string signature;            // field 5: Base64
    std::string firmwareVersion;      // field 6
    std::string signedData;           // fields 0 to 4 concatenated, as received
};

// Splits the result text at "," into the fields above (fields after the seventh ignored).
UidaiCertificateAnswer ParseUidaiCertificateAnswer(const std::string& resultText);

// Verifies signatureBase64 (RSASSA-PKCS1-v1_5, SHA-256) over data with the RSA public key in
// publicKeyPem. 0 verified; -1 the signature does not verify; -64 the signature decodes to
// nothing (or to more than 1024 bytes) or the key is unusable.
int VerifyAnswerSignature(const std::string& data, const std::string& signatureBase64,
                          const std::string& publicKeyPem);

// Result code of a completed key rotation: 3, 2, 1 or 0.
int CertificateRotationCode(bool newerFirmware, bool reregister);

// Base64 decoding with a hard output limit; an empty vector when the text is not Base64, is
// empty or would decode to more than maxBytes. Surrounding white space is ignored.
std::vector<uint8_t> DecodeBase64Bounded(const std::string& text, size_t maxBytes);

}  // namespace velm::core
