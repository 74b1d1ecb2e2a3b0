// The signed UIDAI certificate answer: field layout, signature check against the built-in
// key, and the atomic file replacement used to store the certificates.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include "core/CoreCertificateAnswer.h"
#include "net/VELM_HTTP_Helper.h"
#include "security/MbedtlsCompat.h"
#include "service/AtomicFile.h"
#include "service/Profile.h"

using namespace velm::core;

namespace {

// Reads the whole file as bytes; if the file cannot be opened the result is an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Encodes in two passes: the first call has no buffer and only reports the needed size, which
// counts a terminating NUL, and the second call fills the string.
std::string Base64(const std::vector<unsigned char>& bytes) {
    size_t n = 0;
    mbedtls_base64_encode(nullptr, 0, &n, bytes.data(), bytes.size());
    std::string out(n, '\0');
    mbedtls_base64_encode(reinterpret_cast<unsigned char*>(&out[0]), n, &n, bytes.data(), bytes.size());
    // Drops the terminating NUL, leaving only the encoded characters.
    out.resize(n);
    return out;
}

// Signs data with the maker's test key (the private half of the dev profile's key).
std::string SignWithTestKey(const std::string& data) {
    // Returns an empty string if seeding, key loading or signing fails; the tests then stop on the
    // empty result.
    mbedtls_pk_context pk;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_init(&pk);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    std::string out;
    const std::string keyPath = std::string(VELM_SOURCE_DIR) + "/sim/keys/maker_signing_test.key";
    // The random generator is seeded first because loading the key file takes it as an input.
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
        velm::security::ParseKeyFile(&pk, keyPath.c_str(), mbedtls_ctr_drbg_random, &drbg) == 0) {
        unsigned char hash[32];
        // The SHA-256 digest is signed rather than the data itself, so the verifier must hash the
        // same bytes the same way.
        velm::security::Sha256(data.data(), data.size(), hash);
        // The buffer starts at the largest possible signature size and is cut to the length the
        // signer reports.
        std::vector<unsigned char> sig(MBEDTLS_PK_SIGNATURE_MAX_SIZE);
        size_t len = 0;
        if (velm::security::PkSign(&pk, MBEDTLS_MD_SHA256, hash, 32, sig.data(), sig.size(), &len, mbedtls_ctr_drbg_random,
                                   &drbg) == 0) {
            sig.resize(len);
            out = Base64(sig);
        }
    }
    mbedtls_pk_free(&pk);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return out;
}

// Fields are split on commas by position, and anything after the seventh is ignored. The signed
// data is the first five fields joined without separators: "T","Y","STAGE","PROD","PRE" gives
// "TYSTAGEPRODPRE".
TEST(CertificateAnswer, FieldsAndSignedData) {
    const auto a = ParseUidaiCertificateAnswer("T,Y,STAGE,PROD,PRE,SIG,V1.30,extra,more");
    EXPECT_EQ(a.tag, "T");
    EXPECT_EQ(a.reregister, "Y");
    EXPECT_EQ(a.stageCert, "STAGE");
    EXPECT_EQ(a.prodCert, "PROD");
    EXPECT_EQ(a.preprodCert, "PRE");
    EXPECT_EQ(a.signature, "SIG");
    EXPECT_EQ(a.firmwareVersion, "V1.30");
    EXPECT_EQ(a.signedData, "TYSTAGEPRODPRE");

    // Missing fields come back empty, and the signed data joins only the fields that arrived.
    const auto shortAnswer = ParseUidaiCertificateAnswer("A,Y,S");
    EXPECT_EQ(shortAnswer.reregister, "Y");
    EXPECT_EQ(shortAnswer.prodCert, "");
    EXPECT_EQ(shortAnswer.signature, "");
    EXPECT_EQ(shortAnswer.signedData, "AYS");

    // An empty answer still yields one empty field, and the re-register flag defaults to "N".
    const auto empty = ParseUidaiCertificateAnswer("");
    EXPECT_EQ(empty.tag, "");  // one empty field arrived
    EXPECT_EQ(empty.reregister, "N");
}

// Verification uses the public key of the built-in profile. It returns 0 when the signature
// matches and -1 when any signed byte differs, including one appended character or a changed flag.
TEST(CertificateAnswer, SignatureVerifiesOnlyForTheSignedBytes) {
    const std::string pem = velm::profile::BuiltIn().signingPublicKeyPem;
    const std::string data = "NYstageprodpreprod";
    const std::string sig = SignWithTestKey(data);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(VerifyAnswerSignature(data, sig, pem), 0);
    EXPECT_EQ(VerifyAnswerSignature(data + "x", sig, pem), -1);
    EXPECT_EQ(VerifyAnswerSignature("NNstageprodpreprod", sig, pem), -1);

    // One flipped bit in the signature.
    std::string flipped = sig;
    // Swapping between 'A' and 'B' always changes the character, so the decoded signature differs
    // while staying valid base64.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(VerifyAnswerSignature(data, flipped, pem), -1);
    // A truncated but still decodable signature.
    EXPECT_EQ(VerifyAnswerSignature(data, sig.substr(0, 40), pem), -1);
}

// -64 means the signature or the key could not be decoded at all. This covers empty or invalid
// base64, more than 1024 decoded bytes (1500 'A's give 1125), an empty PEM and a PEM whose body is
// not a key.
TEST(CertificateAnswer, UndecodableSignatureOrKeyIsMinus64) {
    const std::string pem = velm::profile::BuiltIn().signingPublicKeyPem;
    const std::string data = "abc";
    const std::string sig = SignWithTestKey(data);
    EXPECT_EQ(VerifyAnswerSignature(data, "", pem), -64);
    EXPECT_EQ(VerifyAnswerSignature(data, "!!!!", pem), -64);
    EXPECT_EQ(VerifyAnswerSignature(data, std::string(1500, 'A'), pem), -64);  // over 1024 bytes
    EXPECT_EQ(VerifyAnswerSignature(data, sig, ""), -64);
    EXPECT_EQ(VerifyAnswerSignature(data, sig, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), -64);
}

// The code is a sum of two weights: the first flag adds 2 and the second adds 1.
TEST(CertificateAnswer, ResultCodes) {
    EXPECT_EQ(CertificateRotationCode(true, true), 3);
    EXPECT_EQ(CertificateRotationCode(true, false), 2);
    EXPECT_EQ(CertificateRotationCode(false, true), 1);
    EXPECT_EQ(CertificateRotationCode(false, false), 0);
}

// Surrounding whitespace and line breaks are ignored. Output longer than the limit (3 bytes
// against a limit of 2) or any invalid character gives an empty result.
TEST(Base64Bounded, LimitsAndRefusals) {
    EXPECT_EQ(DecodeBase64Bounded(" QUJD\r\n", 16), (std::vector<uint8_t>{'A', 'B', 'C'}));
    EXPECT_TRUE(DecodeBase64Bounded("QUJD", 2).empty());
    EXPECT_TRUE(DecodeBase64Bounded("", 16).empty());
    EXPECT_TRUE(DecodeBase64Bounded("Q*JD", 16).empty());
}

// Each test gets its own fresh directory under the build tree.
class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // literal pointer.
        char tmpl[] = VELM_BINARY_DIR "/tmp_atomicXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Only the top-level entries are removed; rmdir fails if a subdirectory is left behind.
    void TearDown() override {
        for (const auto& n : Entries()) unlink((dir_ + "/" + n).c_str());
        rmdir(dir_.c_str());
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir_.c_str());
        if (!d) return out;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
        return out;
    }
    std::string dir_;
};

// The old contents are longer than the new ones, so a leftover tail would show a missing
// truncation. The single directory entry proves no temporary file remains.
TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNoTemporary) {
    const std::string path = dir_ + "/uidai_prod_l1.cer";
    std::ofstream(path) << "old contents that are longer than the new ones";
    ASSERT_TRUE(velm::WriteFileAtomically(path, "new", 0644));
    EXPECT_EQ(ReadText(path), "new");
    EXPECT_EQ(Entries(), std::vector<std::string>{"uidai_prod_l1.cer"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// With the parent directory missing the write reports false and leaves nothing behind in the test
// directory.
TEST_F(AtomicWrite, FailureLeavesTheOldFile) {
    const std::string path = dir_ + "/missing-dir/file";
    EXPECT_FALSE(velm::WriteFileAtomically(path, "x", 0644));
    EXPECT_TRUE(Entries().empty());
}

// All five XML special characters are replaced; plain letters and digits pass through unchanged.
TEST(XmlText, EscapesMarkup) {
    EXPECT_EQ(velm::net::XmlEscape("S<1>&\"'"), "S&lt;1&gt;&amp;&quot;&apos;");
    EXPECT_EQ(velm::net::XmlEscape("ABC123"), "ABC123");
}

}  // namespace

#include "core/VELM_Core_Helper.h"
#include "device/Device_Comm_Mgmt.h"
#include "service/VELM_Utils.h"

namespace {

// A leading "V" is accepted on either side. An empty, non-numeric or overflowing version never
// asks for an upgrade. "V1.2" counts as older than "1.10", so the versions are not compared as
// decimal fractions.
TEST(FirmwareCheck, NewerOnlyWhenTheScannersNumberIsSmaller) {
    VELM_Utils utils;
    Device_Comm_Mgmt device(&utils);
    VELM_Core_Helper core(&device, nullptr, &utils, nullptr);
    struct Case {
        const char* scanner;
        const char* server;
        bool want;
    } cases[] = {
        {"1.23", "V1.25", true},  {"1.30", "V1.25", false}, {"1.25", "V1.25", false},
        {"V1.2", "1.10", true},   {"2.04", "", false},      {"", "V1.25", false},
        {"2.04", "latest", false}, {"2.04", "V99999999999", false},
    };
    // The scanner's version is set on the device object, which the helper reads through the
    // pointer it was given.
    for (const auto& c : cases) {
        device.firmwareVersion = c.scanner;
        EXPECT_EQ(core.IsFirmwareUpgradeRequired(c.server), c.want) << c.scanner << " vs " << c.server;
    }
}

}  // namespace
