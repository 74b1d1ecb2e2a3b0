// UIDAI key rotation against both twins: result codes, what is stored (and what is not when
// the answer is bad), what the scanner receives, and the request as the server sees it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "IndiaTime.h"
#include "core/CoreCertificateAnswer.h"
#include "registration_twins.h"

namespace {

using velm::test::ReadWholeFile;

// Any stat failure counts as absent, not only a missing file; the tests use this to check that a
// certificate file was or was not written.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Base64 DER of a PEM certificate file, as the server sends it.
std::string DerBase64(const std::string& pemPath) {
    // Splits the PEM text on newlines and joins only the lines strictly between a BEGIN and an END
    // marker, so one certificate yields its Base64 body with the line breaks removed; marker lines
    // are never copied, and text with no BEGIN line gives an empty string.
    std::string pem = ReadWholeFile(pemPath);
    std::string out;
    bool in = false;
    size_t start = 0;
    while (start < pem.size()) {
        size_t end = pem.find('\n', start);
        // The last line need not end in a newline: end is clamped to the size, start then moves
        // past the text and the loop stops.
        if (end == std::string::npos) end = pem.size();
        const std::string line = pem.substr(start, end - start);
        // rfind with position 0 can only match at the start, so this is a starts-with test for the
        // marker.
        if (line.rfind("-----BEGIN", 0) == 0) in = true;
        else if (line.rfind("-----END", 0) == 0) in = false;
        else if (in) out += line;
        start = end + 1;
    }
    return out;
}

// Adds helpers to TwinsFixture that locate the simulated key files, count the key changes the
// scanner twin received and check that nothing was stored; india_ is built with each test and
// lives until it ends.
class Rotation : public velm::test::TwinsFixture {
protected:
    // The environment name is put into the file name, e.g. "prod" gives
    // <source>/sim/keys/uidai_prod_test.crt.
    std::string Key(const char* env) { return std::string(VELM_SOURCE_DIR) + "/sim/keys/uidai_" + env + "_test.crt"; }
    // Counts every VELM_ADDPUBKEY in the twin's command list; the search resumes one past each
    // hit, so each command counts once.
    int KeyChanges() {
        const std::string answer = Call("scanner", "commands");
        int n = 0;
        for (size_t p = answer.find("VELM_ADDPUBKEY"); p != std::string::npos; p = answer.find("VELM_ADDPUBKEY", p + 1)) ++n;
        return n;
    }
    // A bad answer must leave none of the three files and none of the three identifiers; an unset
    // identifier reads as an empty string.
    void ExpectNoCertificateStored() {
        EXPECT_FALSE(Exists(core_->stageCertPath));
        EXPECT_FALSE(Exists(core_->prodCertPath));
        EXPECT_FALSE(Exists(core_->preprodCertPath));
        EXPECT_EQ(Store("StageCerCI"), "");
        EXPECT_EQ(Store("ProdCerCI"), "");
        EXPECT_EQ(Store("PreProdCerCI"), "");
    }
    velm::test::IndiaTime india_;
};

// The result carries both flags of the answer: 1 when registration is asked for, 2 when the
// firmware is newer, so "Y" with V3.00 gives 1 + 2 = 3.
TEST_F(Rotation, InstallsKeysAndAnswersEachSuccessCode) {
    struct Case {
        const char* reregister;
        const char* firmware;  // the scanner runs 2.04
        int want;
    } cases[] = {
        {"N", "V1.00", 0},
        {"Y", "V1.00", 1},
        {"N", "V2.05", 2},
        {"Y", "V3.00", 3},
        {"y", "V2.04", 0},  // only an exact "Y" asks for registration; an equal version is not newer
    };
    // The server answer changes before every call, and all five calls succeed, so the scanner gets
    // one key change per call and the count below is 5.
    for (const auto& c : cases) {
        Call("server", "set_certificate_answer",
             std::string("{\"reregister\": \"") + c.reregister + "\", \"firmware_version\": \"" + c.firmware + "\"}");
        EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), c.want) << c.reregister << " " << c.firmware;
    }
    EXPECT_EQ(KeyChanges(), 5);

    // Files hold the Base64 text as received; the identifiers are the expiry dates in India time.
    EXPECT_EQ(ReadWholeFile(core_->stageCertPath), DerBase64(Key("stage")));
    EXPECT_EQ(ReadWholeFile(core_->prodCertPath), DerBase64(Key("prod")));
    EXPECT_EQ(ReadWholeFile(core_->preprodCertPath), DerBase64(Key("preprod")));
    // The expected certificate is decoded here, bounded to 4096 bytes, so its expiry and
    // public-key record can be computed apart from the core and compared with what it stored and
    // sent.
    const auto prodDer = velm::core::DecodeBase64Bounded(DerBase64(Key("prod")), 4096);
    EXPECT_EQ(Store("ProdCerCI"), utils_->ReadCertificateExpiry(prodDer.data(), prodDer.size()));
    // The stored identifier has exactly 8 characters and the installation stamp 14.
    EXPECT_EQ(Store("ProdCerCI").size(), 8u);
    EXPECT_FALSE(Store("StageCerCI").empty());
    EXPECT_FALSE(Store("PreProdCerCI").empty());
    EXPECT_EQ(Store("Installed_TS").size(), 14u);

    // The scanner holds the production record first, built from the production certificate.
    const std::string records = Call("scanner", "key_records");
    // rec owns the record read from the production certificate; its first kPublicKeyRecordSize
    // bytes become lowercase hex, two digits per byte, so they can be searched for in the twin's
    // JSON.
    velm::MallocBuffer rec(utils_->ReadCertificatePublicKeyData(prodDer.data(), prodDer.size()));
    std::string hex;
    char b[3];
    for (size_t i = 0; i < VELM_Utils::kPublicKeyRecordSize; ++i) {
        snprintf(b, sizeof b, "%02x", rec.get()[i]);
        hex += b;
    }
    // The hex must follow an opening bracket and quote, so it is the first string of an array: the
    // production record comes first.
    EXPECT_NE(records.find("[\"" + hex + "\""), std::string::npos) << records;
}

// A rejected signature gives -1, writes nothing and sends no key to the scanner.
TEST_F(Rotation, BadSignatureStoresNothing) {
    Call("server", "set_fault", "{\"target\": \"GetUIDAICertificates_2019\", \"kind\": \"bad_signature\"}");
    EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), -1);
    ExpectNoCertificateStored();
    EXPECT_EQ(KeyChanges(), 0);

    // A stored set is kept, not replaced, when a later answer does not verify.
    Call("server", "clear_faults");
    // A clean run first stores a full set; overwriting the production file with a marker then
    // shows whether a later failing call rewrites it, even with the same content.
    ASSERT_EQ(core_->CheckAndDownloadUidaiCertificates(), 0);
    const std::string before = ReadWholeFile(core_->prodCertPath);
    std::ofstream(core_->prodCertPath) << "marker";
    Call("server", "set_fault", "{\"target\": \"GetUIDAICertificates_2019\", \"kind\": \"bad_signature\"}");
    EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), -1);
    EXPECT_EQ(ReadWholeFile(core_->prodCertPath), "marker");
    // A non-empty first file shows the clean run really stored one, so the marker check means
    // something.
    EXPECT_FALSE(before.empty());
}

// A blank staging field makes the call fail with -1, yet the production and pre-production files
// and identifiers are still stored; the staging ones are not, and no key reaches the scanner.
TEST_F(Rotation, EmptyStagingFieldReplacesTheOtherTwoOnly) {
    Call("server", "set_certificate_answer", "{\"blank\": [\"stage\"]}");
    EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), -1);
    EXPECT_FALSE(Exists(core_->stageCertPath));
    EXPECT_EQ(Store("StageCerCI"), "");
    EXPECT_EQ(ReadWholeFile(core_->prodCertPath), DerBase64(Key("prod")));
    EXPECT_EQ(ReadWholeFile(core_->preprodCertPath), DerBase64(Key("preprod")));
    EXPECT_FALSE(Store("ProdCerCI").empty());
    EXPECT_FALSE(Store("PreProdCerCI").empty());
    EXPECT_EQ(KeyChanges(), 0);
}

// Each failure kind has its own code: -2 for a dropped connection, -64 when a missing field shifts
// the next one into the signature's place, -1 for an unusable answer.
TEST_F(Rotation, TransportAndDecodingFailures) {
    // The server drops the connection: a transport failure.
    Call("server", "set_fault", "{\"target\": \"GetUIDAICertificates_2019\", \"kind\": \"drop_connection\", \"count\": 1}");
    EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), -2);
    // The signature field is missing: the firmware version takes its place and decodes to nothing.
    Call("server", "set_fault", "{\"target\": \"GetUIDAICertificates_2019\", \"kind\": \"drop_field\", \"index\": 5, \"count\": 1}");
    EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), -64);
    // Answers that are not usable.
    const char* faults[] = {
        "{\"target\": \"GetUIDAICertificates_2019\", \"kind\": \"malformed_xml\", \"count\": 1}",
        "{\"target\": \"GetUIDAICertificates_2019\", \"kind\": \"missing_element\", \"level\": \"result\", \"count\": 1}",
        "{\"target\": \"GetUIDAICertificates_2019\", \"kind\": \"empty_result\", \"count\": 1}",
    };
    for (const char* f : faults) {
        Call("server", "set_fault", f);
        EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), -1) << f;
    }
    // None of the five failures stored a file or an identifier.
    ExpectNoCertificateStored();
    EXPECT_EQ(KeyChanges(), 0);
}

// These failures come after the files are written: a refused add-key command, then a device code
// too short for a request key, then a changed time record; each gives -1.
TEST_F(Rotation, ScannerProblemsAfterTheCertificatesAreStored) {
    Call("scanner", "set_reply", "{\"word\": \"VELM_ADDPUBKEY\", \"reply\": \"FAIL:refused\"}");
    EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), -1);
    EXPECT_TRUE(Exists(core_->prodCertPath));  // the new files stay; the scanner keeps its old keys

    // With the overrides cleared the add-key command is answered normally again; the short device
    // code set next stays in force for the third call as well.
    Call("scanner", "set", "{\"reply_overrides\": {}}");
    Call("scanner", "set_device_code", "{\"code\": \"0f1e2d3c\"}");  // too short for a request key
    EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), -1);

    Call("scanner", "set", "{\"time_record\": \"2026-01-04T08:05:09,0,P\"}");
    EXPECT_EQ(core_->CheckAndDownloadUidaiCertificates(), -1);
    // Only the first call got as far as the add-key command, so the scanner saw exactly one.
    EXPECT_EQ(KeyChanges(), 1);
}

// The serial number's surrounding spaces are trimmed and its <, > and & escaped in srno;
// argCertCIs goes out as three empty fields even though ProdCerCI was stored before the call.
TEST_F(Rotation, RequestAsTheServerSeesIt) {
    device_->serialNumber = "  VT<1>&2  ";
    utils_->WriteParameterDataToConfigFile("ProdCerCI", "20300101");
    ASSERT_EQ(core_->CheckAndDownloadUidaiCertificates(), 0);
    const std::string requests = Call("server", "requests");
    EXPECT_NE(requests.find("\"path\": \"/TR460_REGISTRATION_SERVICE/CertFetcher.asmx\""), std::string::npos);
    EXPECT_NE(requests.find("[\"SOAPActions\", \"GetUIDAICertificates_2019\"]"), std::string::npos) << requests;
    // JsonString takes the body field out of the server's recorded request list.
    const std::string body = velm::test::JsonString(requests, "body");
    EXPECT_EQ(body,
              "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:tem=\"http://velmora.example/rd/certificates/\"><soapenv:Header/><soapenv:Body>"
              "<tem:GetUIDAICertificates_2019><tem:opd_num>1</tem:opd_num><tem:RDVer>1.0</tem:RDVer>"
              "<tem:argCertCIs>,,</tem:argCertCIs><tem:srno>VT&lt;1&gt;&amp;2</tem:srno><tem:cert_srno></tem:cert_srno>"
              "</tem:GetUIDAICertificates_2019></soapenv:Body></soapenv:Envelope>");
    // Installed_TS is written once.
    const std::string installed = Store("Installed_TS");
    // An existing stamp is overwritten here and must survive a successful call, so the stamp is
    // only written when none is stored.
    utils_->WriteParameterDataToConfigFile("Installed_TS", "20200101000000");
    ASSERT_EQ(core_->CheckAndDownloadUidaiCertificates(), 0);
    EXPECT_EQ(Store("Installed_TS"), "20200101000000");
    // A non-empty first value shows the first call did write a stamp.
    EXPECT_FALSE(installed.empty());
}

}  // namespace
