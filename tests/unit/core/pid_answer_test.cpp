// The scanner's PID answer is relayed only when its three fields have the form of an encrypted
// block: Base64, Skey as long as the certificate's modulus, Hmac as long as the format's.
#include "core/CorePidAnswer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/VELM_Utils.h"

namespace {

// A single instance both encodes the test blocks and is handed to CheckPidAnswer for decoding.
const VELM_Utils utils;

// Encodes the string's raw bytes; the cast is needed only because string data is char.
std::string B64(const std::string& raw) {
    return utils.ConvertToBase64(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// kData decodes to the time stamp followed by 40 more bytes; with 16 bytes after the stamp the
// answer is refused. kSkey decodes to 256 bytes, matching the 256-byte modulus. kHmac decodes to
// 48 bytes, where the rows refuse 32 and 64.
const std::string kTs = "2026-12-13T06:01:02";
const std::string kData = B64(kTs + std::string(40, '\x9c'));
const std::string kSkey = B64(std::string(256, '\x5a'));
const std::string kHmac = B64(std::string(48, '\x11'));

// Strict here means the rows accept only whole four-character groups with at most two '=' at the
// very end. Empty text, a short group, '=' inside a group, a newline, a blank, '-' and markup are
// all refused.
TEST(PidAnswer, StrictBase64) {
    struct Row {
        std::string text;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"QUJD", true},       {"QUI=", true},  {"QQ==", true},        {"a+/9", true},  {"", false},
        {"QUJ", false},       {"QQ=", false},  {"Q===", false},       {"QU=D", false}, {"QUJD\n", false},
        {"QU JD", false},     {"QUJ-", false}, {"<Pid ts=\"x\">", false}, {"QUJD QUJD", false},
    };
    for (const auto& r : rows) EXPECT_EQ(velm::core::IsStrictBase64(r.text), r.ok) << "'" << r.text << "'";
}

// The Skey length follows modulusBytes: a 128-byte Skey passes against a 128-byte modulus and
// fails against 256. Base64 of a plain Pid block is refused on the time stamp even though it is
// valid Base64.
TEST(PidAnswer, FieldsTheirFormAndSizes) {
    struct Row {
        const char* what;
        std::vector<std::string> fields;
        size_t modulusBytes;
        const char* cause;  // nullptr: accepted
    };
    const std::vector<Row> rows = {
        {"a well-formed answer", {kData, kSkey, kHmac}, 256, nullptr},
        {"a 1024-bit key gives a 128-byte Skey", {kData, B64(std::string(128, 'k')), kHmac}, 128, nullptr},
        {"two fields", {kData, kSkey}, 256, "2 fields"},
        {"Data not Base64", {kData.substr(0, kData.size() - 4) + "*!*!", kSkey, kHmac}, 256, "Data is not Base64"},
        {"Data in the clear", {"<Pid ts=\"2026\"><Bios/></Pid>", kSkey, kHmac}, 256, "Data is not Base64"},
        {"Data, the Base64 of the plain block", {B64("<Pid ts=\"2026-12-13T06:01:02\" ver=\"2.0\"><Bios/></Pid>"), kSkey, kHmac},
         256, "time stamp"},
        {"Data shorter than stamp and tag", {B64(kTs + std::string(16, 't')), kSkey, kHmac}, 256, "fewer than"},
        {"Data empty", {"", kSkey, kHmac}, 256, "Data is not Base64"},
        {"Skey not Base64", {kData, "<Skey>" + kSkey, kHmac}, 256, "Skey is not Base64"},
        {"Skey short", {kData, B64(std::string(128, 'k')), kHmac}, 256, "Skey decodes to 128 bytes instead of 256"},
        {"Skey long", {kData, B64(std::string(512, 'k')), kHmac}, 256, "Skey decodes to 512 bytes"},
        {"Hmac not Base64", {kData, kSkey, kHmac + "~"}, 256, "Hmac is not Base64"},
        {"Hmac of a bare SHA-256", {kData, kSkey, B64(std::string(32, 'h'))}, 256, "Hmac decodes to 32 bytes"},
        {"Hmac long", {kData, kSkey, B64(std::string(64, 'h'))}, 256, "Hmac decodes to 64 bytes"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Status holds either a value or an error; a refusal must name its cause, matched as a
        // substring of the message.
        const velm::Status s = velm::core::CheckPidAnswer(utils, r.fields, r.modulusBytes);
        if (r.cause == nullptr) {
            EXPECT_TRUE(s.has_value()) << s.error().message();
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_NE(s.error().message().find(r.cause), std::string::npos) << s.error().message();
        }
    }
}

}  // namespace
