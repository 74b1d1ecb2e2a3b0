// The endpoint's Host rule and the local CA's fingerprint check, as tables.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/ServerHost.h"
#include "server/ServerLocalCa.h"
#include "server/VELM_Local_Server_Handler.h"
#include "server_test_support.h"

namespace {

using velm::server::CheckLocalCa;
using velm::server::Fingerprint;
using velm::server::ParseCaFingerprint;

// Reads a file below VELM_SOURCE_DIR as bytes; a file that can't be opened gives an empty string,
// which the BEGIN CERTIFICATE assertion catches for the CA.
std::string ReadSource(const std::string& rel) {
    std::ifstream in(std::string(VELM_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Accepted: localhost in any case, any dotted four-part address whose first part is 127, and [::1]
// in short or full form, each with an optional port, an empty port after the colon, and blanks
// around. Refused: a trailing dot, names that only start or end with a loopback name, short or
// numeric forms such as 127.1 and 2130706433, the IPv4-mapped address, broken brackets, a
// non-numeric, negative, six-digit or second port, and empty or blank text.
TEST(HostRule, OnlyLoopbackNamesAnyPortAnyCase) {
    struct Row {
        std::string host;
        bool loopback;
    };
    const std::vector<Row> rows = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"LocalHost:11100", true},
        {"localhost:", true},
        {"127.0.0.1", true},
        {"127.0.0.1:11200", true},
        {"127.1.2.3:8005", true},
        {"127.255.255.255", true},
        {"[::1]", true},
        {"[::1]:11100", true},
        {"[0:0:0:0:0:0:0:1]:443", true},
        {"  127.0.0.1:11100 ", true},
        {"rebind.example", false},
        {"rebind.example:11100", false},
        {"localhost.rebind.example", false},
        {"localhost.", false},
        {"127.0.0.1.nip.io", false},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"0.0.0.0", false},
        {"10.0.0.1:11100", false},
        {"127.1", false},
        {"2130706433", false},
        {"0x7f.0.0.1", false},
        {"[::2]", false},
        {"[::ffff:127.0.0.1]", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:port", false},
        {"localhost:11100:1", false},
        {"localhost:123456", false},
        {"127.0.0.1:-1", false},
        {"", false},
        {"   ", false},
    };
    for (const Row& r : rows) EXPECT_EQ(velm::server::IsLoopbackHost(r.host), r.loopback) << '"' << r.host << '"';
}

// A request with no Host header passes, but a Host header that is present and empty is refused, so
// absence and emptiness are told apart.
TEST(HostRule, RequestWithoutHostIsServed) {
    VELM_Http_Request request;
    request.method = "RDSERVICE";
    EXPECT_TRUE(velm::server::HostAllowed(request));
    request.headers["host"] = "127.0.0.1:11100";
    EXPECT_TRUE(velm::server::HostAllowed(request));
    request.headers["host"] = "rebind.example";
    EXPECT_FALSE(velm::server::HostAllowed(request));
    request.headers["host"] = "";
    EXPECT_FALSE(velm::server::HostAllowed(request));
}

// The refusal is checked byte for byte: the status line, no-cache, Connection: close and a zero
// Content-Length, with nothing after the blank line.
TEST(HostRule, RefusalHasNoBodyAndClosesTheConnection) {
    velm::servertest::FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, false, {});
    EXPECT_EQ(server.resp_403(),
              "HTTP/1.1 403 Forbidden\r\nCache-Control: No-Cache\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// Builds the expected bytes from the 64-digit hex, then derives the other forms from it. A colon
// between each pair gives 32 pairs and 31 colons, 95 characters, so substr(0, 94) plus ';' swaps
// the last digit for a wrong character. Surrounding blanks, line ends, uppercase and a sha256
// Fingerprint= prefix are taken; 62 or 66 digits, a non-hex digit, an inner space and empty text
// are not.
TEST(CaFingerprint, RecordedForms) {
    const std::string hex = "3713ee1936b5f9d87633fb64a8098319ac5b999d8b795679b579c7a51df31cbf";
    Fingerprint want{};
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    std::string paired;
    for (size_t i = 0; i < hex.size(); i += 2) paired += (i ? ":" : "") + hex.substr(i, 2);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        std::string text;
        bool parses;
    };
    const std::vector<Row> rows = {
        {hex, true},
        {hex + "\n", true},
        {"  " + upper + "\r\n", true},
        {paired, true},
        {"sha256 Fingerprint=" + paired + "\n", true},
        {hex.substr(0, 62), false},
        {hex + "00", false},
        {hex.substr(0, 63) + "g", false},
        {paired.substr(0, 94) + ";", false},
        {hex.substr(0, 32) + " " + hex.substr(32), false},
        {"", false},
        {"\n", false},
    };
    for (const Row& r : rows) {
        const auto parsed = ParseCaFingerprint(r.text);
        EXPECT_EQ(parsed.has_value(), r.parses) << '"' << r.text << '"';
        // Compares bytes only when both the parse and the row agree on success, so a failing row
        // never dereferences an empty result.
        if (parsed && r.parses) {
            EXPECT_EQ(*parsed, want) << r.text;
        }
    }
}

// Only the shipped CA's PEM, alone apart from blank lines around it, matches the fingerprint
// recorded in the build tree. A different or altered certificate fails as verification, and any
// extra certificate, extra text or a missing end line fails as malformed.
TEST(CaFingerprint, OnlyTheOneRecordedCertificateAlone) {
    // The recorded fingerprint of the shipped dev CA, as the packaging helper computed it at build.
    std::ifstream recordFile(std::string(VELM_BINARY_DIR) + "/devroot/var/lib/velm-rd-service/local-ca.sha256");
    std::stringstream record;
    record << recordFile.rdbuf();
    const auto recorded = ParseCaFingerprint(record.str());
    ASSERT_TRUE(recorded.has_value()) << record.str();

    const std::string ca = ReadSource("install/velm_localhost_ca.crt");
    const std::string other = ReadSource("install/localhost.cer");
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
    std::string flipped = ca;
    // The first newline ends the BEGIN line, so 40 characters further on lies inside the base64
    // body; swapping A and B changes that character whatever it was.
    char& changed = flipped[flipped.find('\n') + 40];  // one base64 character of the body
    changed = changed == 'A' ? 'B' : 'A';
    struct Row {
        std::string what;
        std::string pem;
        bool ok;
        velm::Errc error;
    };
    const std::vector<Row> rows = {
        {"the CA made", ca, true, velm::Errc::malformed},
        {"with blank lines around", "\n\n" + ca + "\n  \n", true, velm::Errc::malformed},
        {"another certificate", other, false, velm::Errc::verification},
        {"one bit changed", flipped, false, velm::Errc::verification},
        {"a second certificate after it", ca + other, false, velm::Errc::malformed},
        {"a second certificate before it", other + ca, false, velm::Errc::malformed},
        {"text before it", "Certificate:\n" + ca, false, velm::Errc::malformed},
        {"text after it", ca + "x\n", false, velm::Errc::malformed},
        {"empty", "", false, velm::Errc::malformed},
        {"no end line", ca.substr(0, ca.find("-----END")), false, velm::Errc::malformed},
    };
    for (const Row& r : rows) {
        const velm::Status checked = CheckLocalCa(r.pem, *recorded);
        EXPECT_EQ(static_cast<bool>(checked), r.ok) << r.what;
        // The expected error is checked only for rows that should fail and did.
        if (!checked && !r.ok) {
            EXPECT_TRUE(checked.error().Is(r.error)) << r.what << ": " << checked.error().message();
        }
    }
}

}  // namespace
