// Encrypted device requests: input checks and their codes, request lengths, the plain layouts
// (decrypted here), and a cross-check against the scanner twin's own decryption.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/MbedtlsCompat.h"
#include "security/VELM_Secure_Helper.h"
#include "service/VELM_Utils.h"

namespace {

using Kind = VELM_Secure_Helper::RequestKind;

const char kScannerTime[] = "2026-12-11T10:20:30";
const uint8_t kDeviceCode[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char kDeviceCodeHex[] = "00112233445566778899aabbccddeeff";
const uint8_t kRandom4[4] = {0xDE, 0xAD, 0xBE, 0xEF};

std::string Sha256(const std::string& data) {
    unsigned char d[32];
    velm::security::Sha256(data.data(), data.size(), d);
    return std::string(reinterpret_cast<char*>(d), 32);
}

// Decrypts with the helper's own key material; empty on a tag mismatch.
std::string Open(Kind kind, const uint8_t* sealed, int length, const char* time = kScannerTime) {
    uint8_t key[32], iv[12], aad[16];
    // Anything shorter than the 16-byte tag cannot be a request, and a failed key derivation also
    // yields the empty string, which doubles as the failure marker.
    if (length < 16 || !VELM_Secure_Helper::DeriveKeyMaterial(kind, time, kDeviceCode, key, iv, aad)) return "";
    // The sealed layout is ciphertext followed by the 16-byte tag. For example, the 45-byte time
    // request holds 29 plaintext bytes: "START," (6), the 19-character time and ",END" (4).
    std::string plain(static_cast<std::size_t>(length - 16), '\0');
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
    // The tag is read from the last 16 bytes at sealed + plain.size(). mbedtls_gcm_auth_decrypt
    // returns 0 only when that tag verifies under this kind's key, IV and AAD, so any other kind's
    // material or any flipped byte returns non-zero.
    int rc = mbedtls_gcm_auth_decrypt(&gcm, plain.size(), iv, 12, aad, 16, sealed + plain.size(), 16, sealed,
                                      reinterpret_cast<unsigned char*>(&plain[0]));
    // Freed before the result is chosen, so the context is released on both the match and the
    // mismatch path.
    mbedtls_gcm_free(&gcm);
    return rc == 0 ? plain : "";
}

// A 263-byte UIDAI key record (date bytes, exponent 65537, an odd 2048-bit modulus).
std::string KeyRecord(uint8_t seed) {
    // The layout is three date bytes, then the 260-byte key block: one zero byte, a 3-byte
    // exponent and a 256-byte modulus. Three records make the 789-byte key-change input.
    std::string r(263, '\0');
    r[0] = 26;
    r[1] = 5;
    r[2] = 10;
    // This zero byte is the first byte of the key block that UidaiKeyBlock cuts out with
    // substr(3).
    r[3] = 0;
    // Bytes 4..6 hold the exponent big-endian: 0x01 0x00 0x01 is 65537.
    r[4] = 0x01;
    r[5] = 0x00;
    r[6] = 0x01;
    // The seed shifts the fill pattern, so the records built with seeds 1, 2 and 3 differ from
    // each other.
    for (int i = 7; i < 263; ++i) r[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    // Top modulus byte 0xC1 has its high bit set, so the modulus is a full 2048 bits. The last
    // byte 0x35 is odd.
    r[7] = static_cast<char>(0xC1);
    r[262] = static_cast<char>(0x35);
    return r;
}

// The 260-byte UIDAI public-key block: 0, exponent, modulus.
std::string UidaiKeyBlock() { return KeyRecord(9).substr(3); }

struct Built {
    int result;
    std::vector<uint8_t> out;
};

// ---------------------------------------------------------------------------------------------
// Input checks

struct InputCase {
    const char* name;
    // Calls exactly one generator with one bad argument, on the given helper and the 10000-byte
    // output buffer.
    std::function<int(VELM_Secure_Helper&, uint8_t*)> build;
    // The return code the call must give: -1 for the time, capture, mode and key-change checks,
    // -1..-7 for the argument-specific PID checks, and -9 for a short buffer on any kind.
    int expected;
    // The string GetLastError must return after the failed call.
    const char* lastError;
};

std::vector<InputCase> InputCases() {
    using H = VELM_Secure_Helper;
    // These are static because the [=] lambdas capture raw pointers into them, and the lambdas run
    // long after InputCases returns.
    static const std::string record = KeyRecord(1) + KeyRecord(2) + KeyRecord(3);
    static const std::string key = UidaiKeyBlock();
    static const std::string bigWadh(225, 'w');
    // These are one character short and one character long of the 19-character clock. String
    // literals have static storage, so capturing them is fine.
    const char* t18 = "2026-12-11T10:20:3";
    const char* t20 = "2026-12-11T10:20:300";
    auto rec = reinterpret_cast<const uint8_t*>(record.data());
    auto k = reinterpret_cast<const uint8_t*>(key.data());
    auto wadh = reinterpret_cast<const uint8_t*>(bigWadh.data());
    // A cap of 1024 holds every valid simple request here. CaptureTooLongForBuffer needs 6 + 1000
    // + 21 (",FFFFFFFFFFFFFFFF,END") + 16 = 1043 bytes, which exceeds it.
    const std::size_t cap = 1024;
    // PID numbers: KeyChange788 is one byte short of 3 × 263. The smallest PID request with the
    // key is 165 + 25 + 260 + 16 = 466 bytes, so a cap of 400 is too small. A 5-digit OTP, key
    // index 4, and null demo or wadh pointers with a non-zero length are each refused with their
    // own code.
    return {
        {"TimeShortClock", [=](H& h, uint8_t* o) { return h.GenerateEncryptedTS(t18, kDeviceCode, 16, kScannerTime, o, cap); }, -1, "INVALID_TIMESTAMP"},
        {"TimeLongClock", [=](H& h, uint8_t* o) { return h.GenerateEncryptedTS(t20, kDeviceCode, 16, kScannerTime, o, cap); }, -1, "INVALID_TIMESTAMP"},
        {"TimeClockNotDigits", [=](H& h, uint8_t* o) { return h.GenerateEncryptedTS("2026-1X-11T10:20:30", kDeviceCode, 16, kScannerTime, o, cap); }, -1, "INVALID_TIMESTAMP"},
        {"TimeDeviceCodeLength", [=](H& h, uint8_t* o) { return h.GenerateEncryptedTS(kScannerTime, kDeviceCode, 15, kScannerTime, o, cap); }, -1, "INVALID_KEYSEED"},
        {"TimeNoDeviceCode", [=](H& h, uint8_t* o) { return h.GenerateEncryptedTS(kScannerTime, nullptr, 16, kScannerTime, o, cap); }, -1, "INVALID_KEYSEED"},
        {"TimeToSetLength", [=](H& h, uint8_t* o) { return h.GenerateEncryptedTS(kScannerTime, kDeviceCode, 16, "2026-12-11T10:20", o, cap); }, -1, "INVALID_DATA"},
        {"TimeToSetMissing", [=](H& h, uint8_t* o) { return h.GenerateEncryptedTS(kScannerTime, kDeviceCode, 16, nullptr, o, cap); }, -1, "INVALID_DATA"},
        {"CaptureShortClock", [=](H& h, uint8_t* o) { return h.GenerateEncryptedCapReq(t18, kDeviceCode, 16, "p", 1, nullptr, 0, o, cap); }, -1, "INVALID_TIMESTAMP"},
        {"CaptureNoParams", [=](H& h, uint8_t* o) { return h.GenerateEncryptedCapReq(kScannerTime, kDeviceCode, 16, "p", 0, nullptr, 0, o, cap); }, -1, "INVALID_DATA"},
        {"CaptureTooLongForBuffer", [=](H& h, uint8_t* o) { static const std::string p(1000, 'p'); return h.GenerateEncryptedCapReq(kScannerTime, kDeviceCode, 16, p.c_str(), 1000, nullptr, 0, o, cap); }, -9, "BUFFER_TOO_SMALL"},
        {"ModeLongClock", [=](H& h, uint8_t* o) { return h.GenerateEncryptedModeReq(t20, kDeviceCode, 16, "m", 1, o, cap); }, -1, "INVALID_TIMESTAMP"},
        {"ModeNoText", [=](H& h, uint8_t* o) { return h.GenerateEncryptedModeReq(kScannerTime, kDeviceCode, 16, nullptr, 1, o, cap); }, -1, "INVALID_DATA"},
        {"KeyChangeShortClock", [=](H& h, uint8_t* o) { return h.GenerateEncryptedKeyChangeReq(t18, kDeviceCode, 16, rec, 789, o, cap); }, -1, "INVALID_TIMESTAMP"},
        {"KeyChange788", [=](H& h, uint8_t* o) { return h.GenerateEncryptedKeyChangeReq(kScannerTime, kDeviceCode, 16, rec, 788, o, cap); }, -1, "INVALID_DATA"},
        {"PidShortClock", [=](H& h, uint8_t* o) { return h.GenerateEncryptedRequestDataEx(t18, kDeviceCode, 16, kRandom4, 0, nullptr, nullptr, 0, nullptr, 0, k, o, 10000); }, -1, "INVALID_TIMESTAMP"},
        {"PidDeviceCode", [=](H& h, uint8_t* o) { return h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 8, kRandom4, 0, nullptr, nullptr, 0, nullptr, 0, k, o, 10000); }, -2, "INVALID_KEYSEED"},
        {"PidNoRandom", [=](H& h, uint8_t* o) { return h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, k, o, 10000); }, -3, "INVALID_RANDOM_VAL"},
        {"PidKeyIndex", [=](H& h, uint8_t* o) { return h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, kRandom4, 4, nullptr, nullptr, 0, nullptr, 0, k, o, 10000); }, -4, "INVALID_UIDAI_KEY"},
        {"PidOtp", [=](H& h, uint8_t* o) { return h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, kRandom4, 0, "12345", nullptr, 0, nullptr, 0, k, o, 10000); }, -5, "INVALID_OTP"},
        {"PidDemoMissing", [=](H& h, uint8_t* o) { return h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, kRandom4, 0, nullptr, nullptr, 3, nullptr, 0, k, o, 10000); }, -6, "INVALID_DEMO_DATA"},
        {"PidWadhMissing", [=](H& h, uint8_t* o) { return h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, kRandom4, 0, nullptr, nullptr, 0, nullptr, 44, k, o, 10000); }, -7, "INVALID_WADH_DATA"},
        // 225 wadh bytes and an OTP make a 256-byte RDS text: its one length byte cannot hold it.
        {"PidRdsTooLong", [=](H& h, uint8_t* o) { return h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, kRandom4, 0, "123456", nullptr, 0, wadh, 225, k, o, 10000); }, -7, "INVALID_WADH_DATA"},
        {"PidBufferTooSmall", [=](H& h, uint8_t* o) { return h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, kRandom4, 0, nullptr, nullptr, 0, nullptr, 0, k, o, 400); }, -9, "BUFFER_TOO_SMALL"},
    };
}

// Holds no state; each case builds its own helper.
class InputCheckTest : public ::testing::TestWithParam<InputCase> {};

// The buffer is prefilled with 0xA5 and every byte must survive. This means each check has to run
// before anything is written to the output.
TEST_P(InputCheckTest, FailsWithItsCodeAndLeavesOutputAlone) {
    VELM_Secure_Helper helper;
    std::vector<uint8_t> out(10000, 0xA5);
    EXPECT_EQ(GetParam().expected, GetParam().build(helper, out.data()));
    EXPECT_EQ(GetParam().lastError, helper.GetLastError());
    // An ASSERT stops at the first changed byte instead of reporting up to 10000 failures.
    for (uint8_t b : out) ASSERT_EQ(0xA5, b);
}

// Each case is named by its name field, which gtest needs to be made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Inputs, InputCheckTest, ::testing::ValuesIn(InputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Lengths and plain layouts

TEST(SecureRequests, SimpleKindsHaveTheirLayout) {
    VELM_Secure_Helper h;
    uint8_t out[1024];

    // The to-set time is copied verbatim between START and END, giving 6 + 19 + 4 plaintext bytes
    // plus the 16-byte tag, which is 45. A 16-character value is refused (TimeToSetLength).
    ASSERT_EQ(45, h.GenerateEncryptedTS(kScannerTime, kDeviceCode, 16, "2026-12-11510:20:31", out, sizeof out));
    EXPECT_EQ("START,2026-12-11510:20:31,END", Open(Kind::Time, out, 45));
    // Capture key material fails the tag check on a time request, so Open gives the empty string.
    EXPECT_EQ("", Open(Kind::Capture, out, 45));  // each kind has its own key material

    const std::string params(40, 'p');
    // 83 = "START," 6 + 40 parameter bytes + ",FFFFFFFFFFFFFFFF," 18 + "END" 3 + 16 tag bytes.
    ASSERT_EQ(83, h.GenerateEncryptedCapReq(kScannerTime, kDeviceCode, 16, params.c_str(), 40, nullptr, 0, out,
                                            sizeof out));
    // With no customer bytes, the field is ConvertToHex's sixteen-F fallback (see
    // HexRdsDataAndVersion).
    EXPECT_EQ("START," + params + ",FFFFFFFFFFFFFFFF,END", Open(Kind::Capture, out, 83));
    const uint8_t customer[2] = {0x0A, 0xFF};
    // The two customer bytes appear as four uppercase hex digits: 6 + 1 + ",0AFF" 5 + ",END" 4 +
    // 16 = 32.
    ASSERT_EQ(6 + 1 + 5 + 4 + 16, h.GenerateEncryptedCapReq(kScannerTime, kDeviceCode, 16, "p", 1, customer, 2,
                                                            out, sizeof out));
    EXPECT_EQ("START,p,0AFF,END", Open(Kind::Capture, out, 32));

    // The mode text goes in as-is, and its own comma is not escaped: 6 + 8 + 4 + 16 = 34.
    ASSERT_EQ(6 + 8 + 4 + 16, h.GenerateEncryptedModeReq(kScannerTime, kDeviceCode, 16, "SN1,ABCD", 8, out,
                                                          sizeof out));
    EXPECT_EQ("START,SN1,ABCD,END", Open(Kind::Mode, out, 34));

    const std::string record = KeyRecord(1) + KeyRecord(2) + KeyRecord(3);
    // The key-change plaintext has no START/END framing. It is the 32-byte SHA-256 of the 789
    // record bytes followed by the records themselves: 32 + 789 + 16 = 837.
    ASSERT_EQ(837, h.GenerateEncryptedKeyChangeReq(kScannerTime, kDeviceCode, 16,
                                                   reinterpret_cast<const uint8_t*>(record.data()), 789, out,
                                                   sizeof out));
    EXPECT_EQ(Sha256(record) + record, Open(Kind::KeyChange, out, 837));
    // A run of successful calls leaves the last error empty.
    EXPECT_EQ("", h.GetLastError());
}

struct PidCase {
    const char* name;
    // Index 0 puts the key block into the plaintext. Index 1 leaves it out.
    int keyIndex;
    // nullptr gives an empty OTP field in the RDS text.
    const char* otp;
    // An empty demo or wadh is passed as a null pointer with length 0.
    std::string demo;
    std::string wadh;
    // Whether the key-block pointer is passed at all.
    bool withKey;
    int expectedLength;
};

class PidLayoutTest : public ::testing::TestWithParam<PidCase> {};

TEST_P(PidLayoutTest, LaysOutAndHashesTheRequest) {
    const PidCase& c = GetParam();
    VELM_Secure_Helper h;
    const std::string key = UidaiKeyBlock();
    // The buffer is kPidBufferSize bytes, so a length check never refuses these cases.
    std::vector<uint8_t> out(VELM_Secure_Helper::kPidBufferSize);
    const int n = h.GenerateEncryptedRequestDataEx(
        kScannerTime, kDeviceCode, 16, kRandom4, c.keyIndex, c.otp,
        c.demo.empty() ? nullptr : reinterpret_cast<const uint8_t*>(c.demo.data()), static_cast<int>(c.demo.size()),
        c.wadh.empty() ? nullptr : reinterpret_cast<const uint8_t*>(c.wadh.data()), static_cast<int>(c.wadh.size()),
        c.withKey ? reinterpret_cast<const uint8_t*>(key.data()) : nullptr, out.data(), out.size());
    // On a length mismatch, the helper's last error is printed alongside.
    ASSERT_EQ(c.expectedLength, n) << h.GetLastError();
    const std::string plain = Open(Kind::Pid, out.data(), n);
    // A failed tag would give the empty string, so this also shows the request decrypts with Pid
    // key material.
    ASSERT_EQ(static_cast<std::size_t>(n - 16), plain.size());

    // This mirrors CreateRdsData: id, version, wadh, OTP, and a trailing comma.
    const std::string rds = "RENESAS.VELM.001,1.3.5," + c.wadh + "," + (c.otp ? c.otp : "") + ",";
    // A single length byte precedes the RDS text, so 255 is the largest length it can hold (see
    // LargestRdsText and PidRdsTooLong).
    std::string expectTail = std::string(1, static_cast<char>(rds.size())) + rds;
    // The 260-byte key block follows only when a key is given and the key index is 0. That is why
    // KeyIndexOneDropsKey expects 165 + 69 + 16 = 250.
    if (c.withKey && c.keyIndex == 0) expectTail += key;
    if (!c.demo.empty()) {
        // The demo length is written as two bytes, low byte first, followed by the demo and one
        // space.
        expectTail += static_cast<char>(c.demo.size() & 0xFF);
        expectTail += static_cast<char>(c.demo.size() >> 8);
        expectTail += c.demo + " ";
    }
    // Plaintext layout: bytes 0..3 are the random value, 4..35 the hash, 36..163 the 128-byte
    // block whose first byte is the key index, and 164 onward the tail.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kRandom4), 4), plain.substr(0, 4));
    const std::string block = plain.substr(36, 128);
    EXPECT_EQ(c.keyIndex, block[0]);
    EXPECT_EQ(expectTail, plain.substr(164));
    // The hash covers block, tail, random bytes and a space, in that order, which differs from the
    // order the parts take in the plaintext.
    EXPECT_EQ(Sha256(block + expectTail + plain.substr(0, 4) + " "), plain.substr(4, 32));
}

// OtpAndDemo works out as RDS text 16+1+5+1+0+1+6+1 = 31, and the 17-byte demo plus 2 length bytes
// and a space is 20. LargestRdsText has 224 wadh bytes, giving an RDS text of exactly 255 and no
// key: 165 + 255 + 16.
INSTANTIATE_TEST_SUITE_P(
    Pid, PidLayoutTest,
    ::testing::Values(
        // Lr = 16 + 1 + 5 + 1 + 44 + 2 = 69; N = 165 + 69 + 260 = 494.
        PidCase{"WadhAndKey", 0, nullptr, "", std::string(44, 'W'), true, 510},
        // Key index 1: the key block is left out.
        PidCase{"KeyIndexOneDropsKey", 1, nullptr, "", std::string(44, 'W'), true, 250},
        PidCase{"OtpAndDemo", 0, "123456", "<Demo lang=\"06\"/>", "", true, 165 + 31 + 260 + 20 + 16},
        PidCase{"LargestRdsText", 0, "123456", "", std::string(224, 'W'), false, 165 + 255 + 16}),
    [](const auto& info) { return std::string(info.param.name); });

// With identical inputs and no key, each request is 165 + 25 + 16 = 206 bytes. Only the block's
// random part differs between the two.
TEST(SecureRequests, RandomBlockDiffersBetweenRequests) {
    VELM_Secure_Helper h;
    std::vector<uint8_t> a(1024), b(1024);
    ASSERT_EQ(206, h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, kRandom4, 0, nullptr, nullptr,
                                                    0, nullptr, 0, nullptr, a.data(), a.size()));
    ASSERT_EQ(206, h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, kRandom4, 0, nullptr, nullptr,
                                                    0, nullptr, 0, nullptr, b.data(), b.size()));
    // Bytes 37..163 are the block after its key-index byte, which both requests share as 0.
    EXPECT_NE(Open(Kind::Pid, a.data(), 206).substr(37, 127), Open(Kind::Pid, b.data(), 206).substr(37, 127));
}

TEST(SecureHelpers, HexRdsDataAndVersion) {
    VELM_Secure_Helper h;
    const uint8_t two[2] = {0x0A, 0xFF};
    // Output is uppercase, two digits per byte.
    EXPECT_EQ("0AFF", h.ConvertToHex(two, 2));
    // A zero length or a null pointer gives sixteen F characters instead of an empty string.
    EXPECT_EQ("FFFFFFFFFFFFFFFF", h.ConvertToHex(two, 0));
    EXPECT_EQ("FFFFFFFFFFFFFFFF", h.ConvertToHex(nullptr, 5));

    EXPECT_EQ("RENESAS.VELM.001", h.GetRDSID());
    EXPECT_EQ("1.3.5", h.GetRDSVER());
    const uint8_t otp[6] = {'9', '8', '7', '6', '5', '4'};
    // Null wadh and OTP leave both fields empty, while all four commas stay.
    EXPECT_EQ("RENESAS.VELM.001,1.3.5,,,", h.CreateRdsData(nullptr, 0, nullptr));
    h.SetRDSVER("1.3.2");
    // The version set just before appears in the text. The OTP array has no terminator, and the
    // expected field is its six digits.
    EXPECT_EQ("RENESAS.VELM.001,1.3.2,0A,987654,", h.CreateRdsData(reinterpret_cast<const uint8_t*>("0A"), 2, otp));
}

TEST(SecureHelpers, EncryptRequestAppendsTag) {
    VELM_Secure_Helper h;
    uint8_t key[32] = {1}, iv[12] = {2}, aad[16] = {3};
    const uint8_t plain[5] = {'h', 'e', 'l', 'l', 'o'};
    // EncryptRequest's result is held in velm::MallocBuffer. The key, IV and AAD have only their
    // first byte set; the rest is zero.
    velm::MallocBuffer sealed(h.EncryptRequest(plain, sizeof plain, key, iv, aad));
    ASSERT_TRUE(sealed);
    uint8_t back[5];
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
    // The tag is taken from the 16 bytes after the 5 ciphertext bytes, the same layout Open
    // assumes.
    EXPECT_EQ(0, mbedtls_gcm_auth_decrypt(&gcm, 5, iv, 12, aad, 16, sealed.get() + 5, 16, sealed.get(), back));
    mbedtls_gcm_free(&gcm);
    EXPECT_EQ(0, std::memcmp(plain, back, 5));
    // Null plaintext gives a null result.
    EXPECT_EQ(nullptr, h.EncryptRequest(nullptr, 5, key, iv, aad));
}

// ---------------------------------------------------------------------------------------------
// Cross-check: the scanner twin decrypts (and checks) what this side builds.

std::string TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer &tmpl[0]. On
    // failure the empty string is returned, and the caller asserts on it.
    std::string tmpl = std::string(VELM_BINARY_DIR) + "/secure_test_XXXXXX";
    if (!::mkdtemp(&tmpl[0])) return "";
    return tmpl;
}

std::string Base64(const uint8_t* data, std::size_t length) {
    // Base64 needs 4·ceil(n/3) bytes plus a terminator, which 2n + 8 always covers.
    std::vector<unsigned char> b64(length * 2 + 8);
    std::size_t olen = 0;
    mbedtls_base64_encode(b64.data(), b64.size(), &olen, data, length);
    return std::string(reinterpret_cast<char*>(b64.data()), olen);
}

// Runs the twin's decrypt command with the Base64 request on stdin; returns its exit status
// and its standard output.
int TwinDecrypt(const std::string& dir, const char* kind, const std::string& base64, std::string& stdoutText) {
    // The three files are reused on every call. O_TRUNC below makes each run overwrite the
    // previous output and reason.
    const std::string in = dir + "/request.b64", out = dir + "/plain.hex", err = dir + "/reason.txt";
    std::ofstream(in) << base64;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from the Base64 file, stdout goes to plain.hex and stderr to reason.txt. The
    // child gets these descriptors before it runs.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The kind name doubles as the twin's --kind value ("time", "capture", "mode", "key_change",
    // "pid"). The time and device code must be the ones Open uses.
    std::vector<std::string> args = {"/usr/bin/python3", "-m",     "sim.scanner.crypto", "decrypt", "--check",
                                     "--kind",           kind,     "--time",             kScannerTime,
                                     "--device-code",    kDeviceCodeHex};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // envp replaces the whole environment. PYTHONPATH lets -m find the twin under the source tree,
    // and PYTHONDONTWRITEBYTECODE keeps Python from writing bytecode caches there.
    std::string pythonPath = std::string("PYTHONPATH=") + VELM_SOURCE_DIR;
    char* envp[] = {&pythonPath[0], const_cast<char*>("PYTHONDONTWRITEBYTECODE=1"), nullptr};
    pid_t pid = -1;
    // posix_spawn, unlike posix_spawnp, does not search PATH, hence the absolute interpreter path.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // A spawn failure returns -1, which is neither the 0 nor the 1 the test expects.
    if (rc != 0) return -1;
    int status = 0;
    // waitpid is retried until it reaps the child, for example after an interruption by a signal.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    std::stringstream ss;
    ss << std::ifstream(out).rdbuf();
    stdoutText = ss.str();
    while (!stdoutText.empty() && (stdoutText.back() == '\n' || stdoutText.back() == '\r')) stdoutText.pop_back();
    // The exit code counts only on a normal exit; a child killed by a signal reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lowercase digits, the form the test compares against the twin's output.
std::string Hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

TEST(TwinCrossCheck, TwinDecryptsEveryKindAndRefusesATamperedByte) {
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    VELM_Secure_Helper h;
    const std::string record = KeyRecord(1) + KeyRecord(2) + KeyRecord(3);
    const std::string key = UidaiKeyBlock();
    const std::string wadh(44, 'W');
    const std::string demo = "<Demo><Pi name=\"A\"/></Demo>";

    struct Request {
        Kind kind;
        const char* name;
        std::vector<uint8_t> sealed;
    };
    std::vector<Request> requests;
    // Each request is built into a 10000-byte buffer and trimmed to its returned length. An ASSERT
    // here only leaves the lambda, skipping the push_back.
    auto add = [&](Kind kind, const char* name, const std::function<int(uint8_t*, std::size_t)>& build) {
        std::vector<uint8_t> out(10000);
        const int n = build(out.data(), out.size());
        ASSERT_GT(n, 0) << name << ": " << h.GetLastError();
        out.resize(static_cast<std::size_t>(n));
        requests.push_back({kind, name, out});
    };
    add(Kind::Time, "time", [&](uint8_t* o, std::size_t c) {
        return h.GenerateEncryptedTS(kScannerTime, kDeviceCode, 16, "2026-12-11510:25:00", o, c);
    });
    const std::string params = "1,10000,2026-12-11T10:20:30,2,FMR,X,P";
    add(Kind::Capture, "capture", [&](uint8_t* o, std::size_t c) {
        return h.GenerateEncryptedCapReq(kScannerTime, kDeviceCode, 16, params.c_str(),
                                         static_cast<int>(params.size()), nullptr, 0, o, c);
    });
    const std::string mode = "SN000123,0011-2233-4455-6677-8899-aabb-ccdd-eeff";
    add(Kind::Mode, "mode", [&](uint8_t* o, std::size_t c) {
        return h.GenerateEncryptedModeReq(kScannerTime, kDeviceCode, 16, mode.c_str(), static_cast<int>(mode.size()),
                                          o, c);
    });
    add(Kind::KeyChange, "key_change", [&](uint8_t* o, std::size_t c) {
        return h.GenerateEncryptedKeyChangeReq(kScannerTime, kDeviceCode, 16,
                                               reinterpret_cast<const uint8_t*>(record.data()), 789, o, c);
    });
    add(Kind::Pid, "pid", [&](uint8_t* o, std::size_t c) {
        return h.GenerateEncryptedRequestDataEx(kScannerTime, kDeviceCode, 16, kRandom4, 0, "123456",
                                                reinterpret_cast<const uint8_t*>(demo.data()),
                                                static_cast<int>(demo.size()),
                                                reinterpret_cast<const uint8_t*>(wadh.data()),
                                                static_cast<int>(wadh.size()),
                                                reinterpret_cast<const uint8_t*>(key.data()), o, c);
    });
    // A build that failed inside add leaves fewer than five requests, so the test stops here.
    ASSERT_EQ(5u, requests.size());

    for (const Request& r : requests) {
        std::string plainHex;
        // Exit 0 means the twin decrypted and checked the request. Its hex plaintext must equal
        // what this side's Open decrypts.
        EXPECT_EQ(0, TwinDecrypt(dir, r.name, Base64(r.sealed.data(), r.sealed.size()), plainHex)) << r.name;
        EXPECT_EQ(Hex(Open(r.kind, r.sealed.data(), static_cast<int>(r.sealed.size()))), plainHex) << r.name;

        std::vector<uint8_t> tampered = r.sealed;
        // Flipping one bit of the middle byte is enough for the tag to fail; the twin must then
        // exit with 1.
        tampered[tampered.size() / 2] ^= 0x01;
        std::string ignored;
        EXPECT_EQ(1, TwinDecrypt(dir, r.name, Base64(tampered.data(), tampered.size()), ignored)) << r.name;
    }
}

}  // namespace
