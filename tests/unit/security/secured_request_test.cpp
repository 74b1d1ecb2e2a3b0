// Secured requests on a scripted scanner link: each failure stops at its stage with its reason
// and sends nothing after it; a request that goes out is the scanner's own reading and device
// code, encrypted (opened here again) and Base64-encoded behind its command word.
#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../device/pty_peer.h"
#include "device/Device_Comm_Mgmt.h"
#include "security/MbedtlsCompat.h"
#include "security/SecuredRequest.h"
#include "security/VELM_Secure_Helper.h"
#include "service/VELM_Utils.h"

using velm::security::RequestFailure;
using velm::security::SecuredLink;
using velm_test::PtyPeer;
using Kind = SecuredLink::Kind;

namespace {

// The clock field that starts kRecord; the scanner's key material is derived from it.
const char kClock[] = "2026-12-11T10:20:30";
// An eight-field time record, clock first; the third field is read back as environment "P".
const char kRecord[] = "2026-12-11T10:20:30,0,P,2.04,0,R,APP,1";
// kCode written as hex with dashes, the form the scanner's ReadDC reply takes.
const char kCodeText[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const uint8_t kCode[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                           0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
// The payload for Time requests. Like kClock it has 19 characters; one character shorter is
// refused as invalid input.
const char kStamp[] = "2026-12-11510:20:30";

// The command word of a request line ("VELM_SetTime" of "VELM_SetTimeAbc==\r\n").
std::string Word(const std::string& line) {
    // Matching is by prefix, so a sealed line still maps to its word. A line with no known word
    // comes back whole.
    static const char* const words[] = {"VELM_GetTime",  "VELM_ReadDC",     "VELM_ReadSRNO",    "VELM_SetTime",
                                        "VELM_CHGMODE",  "VELM_ADDPUBKEY",  "VELM_SnapFinger",  "VELM_GeneratePID"};
    for (const char* w : words)
        if (line.compare(0, std::string(w).size(), w) == 0) return w;
    return line;
}

// The plain request inside a sent line, opened with the scanner's key material; "" when it
// does not open.
std::string Open(Kind kind, const std::string& line, const char* wordWithBlank, const char* clock = kClock) {
    const std::string word = wordWithBlank;
    // The line must start with the word, including the trailing blank where one is passed, and its
    // last two characters (the CRLF) are dropped.
    if (line.compare(0, word.size(), word) != 0 || line.size() < word.size() + 2) return "";
    const std::string text = line.substr(word.size(), line.size() - word.size() - 2);
    // Decoded Base64 is never longer than its text, so this buffer is large enough. Fewer than 16
    // bytes cannot even hold the tag.
    std::vector<unsigned char> sealed(text.size());
    size_t n = 0;
    if (mbedtls_base64_decode(sealed.data(), sealed.size(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size()) != 0 ||
        n < 16)
        return "";
    uint8_t key[32], iv[12], aad[16];
    // The key material comes from the kind, the clock and the device code, so a wrong clock or
    // kind makes decryption fail.
    if (!VELM_Secure_Helper::DeriveKeyMaterial(kind, clock, kCode, key, iv, aad)) return "";
    std::string plain(n - 16, '\0');
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
    // The last 16 bytes are the GCM tag and the bytes before them are the ciphertext. A tag
    // mismatch gives a nonzero rc, and the function returns "".
    const int rc = mbedtls_gcm_auth_decrypt(&gcm, plain.size(), iv, 12, aad, 16, sealed.data() + plain.size(), 16,
                                            sealed.data(), reinterpret_cast<unsigned char*>(&plain[0]));
    mbedtls_gcm_free(&gcm);
    return rc == 0 ? plain : "";
}

// Runs each test against a pseudo-terminal peer that answers each line by its command word from
// replies_. Both the test thread and the peer's thread use replies_, so every access takes mutex_.
class SecuredRequestTest : public ::testing::Test {
protected:
    // Every test starts with replies that let a request succeed; each test changes only the ones
    // it needs.
    void SetUp() override { GoodReplies(); }
    // The peer's thread answers from replies_: stop it before the members it reads go.
    void TearDown() override { peer_.Stop(); }
    void GoodReplies() {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_ = {{"VELM_GetTime", std::string(kRecord) + "\r\n"},
                    {"VELM_ReadDC", std::string(kCodeText) + "\r\n"},
                    {"VELM_ReadSRNO", "VT123\r\n"},
                    {"VELM_SetTime", "Success\r\n"},
                    {"VELM_CHGMODE", "OK\r\n"},
                    {"VELM_ADDPUBKEY", "Success\r\n"},
                    {"VELM_SnapFinger", "STATUS_OK,812,41,1,x,91\r\nEND@VELM\r\n"},
                    {"VELM_GeneratePID", "data,skey,hmac\r\n"}};
    }
    // Opens the device on the peer's slave side and marks it connected before the peer starts
    // answering.
    void Connect() {
        dev_.portPath = peer_.SlavePath();
        ASSERT_TRUE(dev_.ConnectDevice());
        dev_.connected = true;
        peer_.Start(PtyPeer::Mode::Lines, [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            // operator[] answers a line with no known word with an empty reply, and adds that
            // entry.
            return replies_[Word(line)];
        });
    }
    void Reply(const std::string& word, const std::string& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[word] = reply;
    }
    std::vector<std::string> Words() const {
        std::vector<std::string> out;
        for (const std::string& line : peer_.Received()) out.push_back(Word(line));
        return out;
    }
    std::string LastLine() const {
        const std::vector<std::string> r = peer_.Received();
        return r.empty() ? std::string() : r.back();
    }

    // Members are destroyed in reverse order, so mutex_ and replies_ go before peer_, which is why
    // TearDown stops the peer first. dev_ is declared after utils_ so that the pointer it receives
    // refers to an object already built.
    PtyPeer peer_;
    VELM_Utils utils_;
    Device_Comm_Mgmt dev_{&utils_};
    VELM_Secure_Helper secure_;
    std::mutex mutex_;
    std::map<std::string, std::string> replies_;
};

// ---------------------------------------------------------------------------------------------
// The device code text

TEST(DeviceCode, ThirtyTwoHexDigitsOnceTheDashesAreGone) {
    struct Row {
        const char* reply;
        bool usable;
    };
    const Row rows[] = {
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
        {"  0F1E2D3C4B5A69788796A5B4C3D2E1F0\r\n", true},  // blanks around, upper case
        {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", true},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1", false},  // 15 bytes
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0ab", false},  // 17 bytes
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},  // odd
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1zz", false},
        {"0f1e2d3c 4b5a69788796a5b4c3d2e1f0", false},  // a blank inside
        {"", false},
    };
    // Dashes and surrounding blanks are ignored and case does not matter, but exactly 16 bytes of
    // hex are needed. Every refusal is tagged device_code.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reply);
        const velm::Expected<velm::security::SecretBytes> code = velm::security::ParseDeviceCode(r.reply);
        ASSERT_EQ(static_cast<bool>(code), r.usable) << (code ? "" : code.error().message());
        if (code)
            EXPECT_EQ(std::vector<uint8_t>(code->begin(), code->end()), std::vector<uint8_t>(kCode, kCode + 16));
        else
            EXPECT_EQ(velm::security::FailureOf(code.error()), RequestFailure::device_code);
    }
}

// ---------------------------------------------------------------------------------------------
// Where a request stops

TEST_F(SecuredRequestTest, NoLinkSendsNothing) {
    VELM_Secure_Helper* noSecure = nullptr;
    struct Row {
        const char* name;
        Device_Comm_Mgmt* link;
        VELM_Secure_Helper* secure;
        VELM_Utils* utils;
    };
    // The port is open and the peer is answering, yet connected is false, so all four rows must
    // fail as no_link before writing anything to the scanner.
    Connect();
    dev_.connected = false;
    const Row rows[] = {{"no device", nullptr, &secure_, &utils_},
                        {"no builder", &dev_, noSecure, &utils_},
                        {"no utils", &dev_, &secure_, nullptr},
                        {"not connected", &dev_, &secure_, &utils_}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const velm::Status s = velm::security::SendSecuredRequest(r.link, r.secure, r.utils, Kind::Time, kStamp);
        ASSERT_FALSE(s);
        EXPECT_EQ(velm::security::FailureOf(s.error()), RequestFailure::no_link) << s.error().message();
        EXPECT_FALSE(s.error().message().empty());
    }
    EXPECT_TRUE(peer_.Received().empty());
}

// Each failure carries its stage and reason; nothing goes out after the stage that failed.
TEST_F(SecuredRequestTest, EachFailureStopsAtItsStage) {
    struct Row {
        const char* name;
        const char* word;   // the reply to change
        std::string reply;  // its new text
        Kind kind;
        std::string payload;
        RequestFailure failure;
        int builderCode;
        std::vector<std::string> sent;
    };
    // Every request first reads the time record and then the device code; with() appends the word
    // of the request that went out.
    const std::vector<std::string> inputs = {"VELM_GetTime", "VELM_ReadDC"};
    auto with = [&](const char* last) {
        std::vector<std::string> v = inputs;
        v.push_back(last);
        return v;
    };
    // A key record of exactly kKeyRecordLength bytes; keys.substr(1) is one byte short and is
    // refused by the builder.
    const std::string keys(VELM_Secure_Helper::kKeyRecordLength, '\x5a');
    const Row rows[] = {
        {"seven fields", "VELM_GetTime", "2026-12-11T10:20:30,0,P,2.04,0,R,APP\r\n", Kind::Time, kStamp,
         RequestFailure::time_record, 0, {"VELM_GetTime"}},
        {"no time record", "VELM_GetTime", "\r\n", Kind::KeyChange, keys, RequestFailure::time_record, 0,
         {"VELM_GetTime"}},
        {"short device code", "VELM_ReadDC", "0f1e-2d3c\r\n", Kind::Time, kStamp, RequestFailure::device_code, 0,
         inputs},
        {"device code not hex", "VELM_ReadDC", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1zz\r\n", Kind::KeyChange, keys,
         RequestFailure::device_code, 0, inputs},
        {"clock of 18 characters", "VELM_GetTime", "2026-12-11T10:20:3,0,P,2.04,0,R,APP,1\r\n", Kind::Time, kStamp,
         RequestFailure::not_built, VELM_Secure_Helper::INVALID_INPUT, inputs},
        {"stamp of 18 characters", "", "", Kind::Time, "2026-12-11510:20:3", RequestFailure::not_built,
         VELM_Secure_Helper::INVALID_INPUT, inputs},
        {"key record of 788 bytes", "", "", Kind::KeyChange, keys.substr(1), RequestFailure::not_built,
         VELM_Secure_Helper::INVALID_INPUT, inputs},
        {"empty mode text", "", "", Kind::Mode, "", RequestFailure::not_built, VELM_Secure_Helper::INVALID_INPUT,
         inputs},
        {"time refused", "VELM_SetTime", "FAILED\r\n", Kind::Time, kStamp, RequestFailure::not_sent, 0,
         with("VELM_SetTime")},
        {"keys refused", "VELM_ADDPUBKEY", "FAIL:refused\r\n", Kind::KeyChange, keys, RequestFailure::not_sent, 0,
         with("VELM_ADDPUBKEY")},
    };
    Connect();
    std::size_t before = 0;
    // before counts the lines already seen, so each row compares only the lines its own request
    // sent. Replies are reset to good ones each time, and an empty word keeps them all good.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GoodReplies();
        if (*r.word) Reply(r.word, r.reply);
        const velm::Status s = velm::security::SendSecuredRequest(&dev_, &secure_, &utils_, r.kind, r.payload);
        ASSERT_FALSE(s);
        EXPECT_EQ(velm::security::FailureOf(s.error()), r.failure) << s.error().message();
        // BuilderCode is 0 except where the builder itself refused; a reply of "FAILED" or
        // "FAIL:refused" is reported as not_sent after the request word went out.
        EXPECT_EQ(velm::security::BuilderCode(s.error()), r.builderCode) << s.error().message();
        EXPECT_FALSE(s.error().message().empty());
        const std::vector<std::string> words = Words();
        EXPECT_EQ(std::vector<std::string>(words.begin() + static_cast<long>(before), words.end()), r.sent);
        before = words.size();
    }
}

// ---------------------------------------------------------------------------------------------
// What goes out

TEST_F(SecuredRequestTest, OneRequestIsTheScannersReadingEncryptedBehindItsWord) {
    // A successful request sends exactly three lines: VELM_GetTime, VELM_ReadDC and the request.
    // The plain text is "START," payload ",END", except for key changes, which are the SHA-256 of
    // the key record followed by the record itself.
    Connect();
    const std::string keys(VELM_Secure_Helper::kKeyRecordLength, '\x5a');
    std::string digest(32, '\0');
    velm::security::Sha256(keys.data(), keys.size(), reinterpret_cast<unsigned char*>(&digest[0]));
    struct Row {
        Kind kind;
        std::string payload;
        const char* word;
        std::string plain;
    };
    const Row rows[] = {
        {Kind::Time, kStamp, "VELM_SetTime", std::string("START,") + kStamp + ",END"},
        {Kind::Mode, "VT123,0f1e", "VELM_CHGMODE ", "START,VT123,0f1e,END"},
        {Kind::KeyChange, keys, "VELM_ADDPUBKEY ", digest + keys},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.word);
        // Counted per row, because the peer keeps every line received since Connect.
        const std::size_t before = peer_.Received().size();
        const velm::Status s = velm::security::SendSecuredRequest(&dev_, &secure_, &utils_, r.kind, r.payload);
        ASSERT_TRUE(s) << s.error().message();
        const std::vector<std::string> words = Words();
        ASSERT_EQ(words.size(), before + 3);
        EXPECT_EQ(words[before], "VELM_GetTime");
        EXPECT_EQ(words[before + 1], "VELM_ReadDC");
        EXPECT_EQ(Open(r.kind, LastLine(), r.word), r.plain) << LastLine();
    }
}

// Capture and PID requests come from one reading; a later reading keys the requests after it.
TEST_F(SecuredRequestTest, CaptureAndPidAreBuiltFromTheLatestReading) {
    Connect();
    velm::Expected<SecuredLink> link = SecuredLink::Open(&dev_, &secure_, &utils_);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->ReadTimeRecord(3));
    EXPECT_EQ(link->TimeRecord().clock, kClock);
    EXPECT_EQ(link->TimeRecord().environment, "P");
    ASSERT_TRUE(link->ReadDeviceCode());
    EXPECT_EQ(link->DeviceCodeText(), kCodeText);

    // The reply comes back whole. The capture's plain text gets ",FFFFFFFFFFFFFFFF" appended
    // before ",END".
    const velm::Expected<std::string> reply = link->Capture("1,10,2026-12-11T10:20:31,1,FMR,X,P", 0);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, "STATUS_OK,812,41,1,x,91\r\nEND@VELM\r\n");
    EXPECT_EQ(Open(Kind::Capture, LastLine(), "VELM_SnapFinger "),
              "START,1,10,2026-12-11T10:20:31,1,FMR,X,P,FFFFFFFFFFFFFFFF,END");

    // The clock moved: the next request is keyed by the new reading.
    const char later[] = "2026-12-11T10:25:00";
    // After this reading, the PID request must open with the later clock and not with kClock.
    Reply("VELM_GetTime", std::string(later) + ",0,P\r\n");
    ASSERT_TRUE(link->ReadTimeRecord(3));
    const uint8_t random4[4] = {1, 2, 3, 4};
    velm::security::PidRequest pid;
    pid.random4 = random4;
    const velm::Expected<std::string> block = link->GeneratePid(pid);
    ASSERT_TRUE(block) << block.error().message();
    // The trailing "\n" is dropped from the answer, but the "\r" is kept.
    EXPECT_EQ(*block, "data,skey,hmac\r");
    const std::string plain = Open(Kind::Pid, LastLine(), "VELM_GeneratePID ", later);
    // The RDS text without wadh and OTP: rdsId "," rdsVer ",,,".
    ASSERT_EQ(plain.size(), 165u + 16 + 1 + secure_.GetRDSVER().size() + 3);
    // The plain text starts with the four random bytes as given.
    EXPECT_EQ(plain.substr(0, 4), std::string("\x01\x02\x03\x04", 4));

    // Refusals of the builder and a missing answer are told apart.
    velm::Expected<std::string> refused = link->Capture("", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(velm::security::FailureOf(refused.error()), RequestFailure::not_built);
    pid.keyIndex = 4;
    refused = link->GeneratePid(pid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(velm::security::BuilderCode(refused.error()), VELM_Secure_Helper::INVALID_UIDAI_KEY);
    pid.keyIndex = 0;
    Reply("VELM_GeneratePID", "\r\n");
    refused = link->GeneratePid(pid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(velm::security::FailureOf(refused.error()), RequestFailure::not_sent);
    EXPECT_EQ(velm::security::BuilderCode(refused.error()), 0);
}

// A request before its inputs were read is refused without a word to the scanner.
TEST_F(SecuredRequestTest, NothingIsBuiltBeforeTheInputsAreRead) {
    // Each input is checked in order before anything is built: first the time record, then the
    // device code. The only line the scanner sees is the time read itself.
    Connect();
    velm::Expected<SecuredLink> link = SecuredLink::Open(&dev_, &secure_, &utils_);
    ASSERT_TRUE(link);
    velm::Status s = link->Request(Kind::Time, kStamp);
    ASSERT_FALSE(s);
    EXPECT_EQ(velm::security::FailureOf(s.error()), RequestFailure::time_record);
    ASSERT_TRUE(link->ReadTimeRecord());
    s = link->Request(Kind::Time, kStamp);
    ASSERT_FALSE(s);
    EXPECT_EQ(velm::security::FailureOf(s.error()), RequestFailure::device_code);
    EXPECT_EQ(Words(), std::vector<std::string>{"VELM_GetTime"});
}

// While a secured link is open, another thread's exchange waits for it to end.
TEST_F(SecuredRequestTest, TheLinkIsHeldFromReadingToRequest) {
    // The link holds the device from Open until it goes out of scope, so the other thread's
    // VELM_ReadSRNO must come after the link's three lines. The thread is joined only after the
    // link is destroyed.
    Connect();
    std::thread other;
    {
        velm::Expected<SecuredLink> link = SecuredLink::Open(&dev_, &secure_, &utils_);
        ASSERT_TRUE(link);
        other = std::thread([this] { dev_.GetDeviceSerialNumber(); });
        // Gives the other thread time to try its exchange; an exchange let through early would
        // show up as a received line.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(peer_.Received().empty()) << "another exchange came in between";
        EXPECT_TRUE(link->ReadInputs());
        EXPECT_TRUE(link->Request(Kind::Time, kStamp));
    }
    other.join();
    EXPECT_EQ(Words(), (std::vector<std::string>{"VELM_GetTime", "VELM_ReadDC", "VELM_SetTime", "VELM_ReadSRNO"}));
}

}  // namespace
