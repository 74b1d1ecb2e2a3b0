// The support tool's protocol without sockets: request lines, the command table, SET_PROXY,
// every answer byte for byte, and how a client tells answers from notifications.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/SupportCommands.h"
#include "support_fixture.h"

namespace {

using namespace velm::support;

// Bytes from memory; `failAt` makes the read of that byte fail.
class MemorySource : public ByteSource {
public:
    // failAt defaults to npos, which no position reaches, so a source built without it never fails
    // a read.
    explicit MemorySource(std::string bytes, size_t failAt = std::string::npos)
        : bytes_(std::move(bytes)), failAt_(failAt) {}
    // The failure check comes before the end check and does not advance pos_, so every later Read
    // at that position fails too. For example, MemorySource("ABC\n", 2) yields 'A' and 'B', then
    // -1 on each further call.
    int Read(char& c) override {
        if (pos_ == failAt_) return -1;
        if (pos_ >= bytes_.size()) return 0;
        c = bytes_[pos_++];
        return 1;
    }
    // Peek neither advances nor consults failAt_. This lets the reader look past a lone CR without
    // consuming the byte, which the "lone CR" row checks through pos().
    int Peek(char& c) override {
        if (pos_ >= bytes_.size()) return 0;
        c = bytes_[pos_];
        return 1;
    }
    // Counts how often the reader announces a new line; LongLinesAreDroppedWhole expects one call
    // per ReadRequest.
    void StartLine() override { ++lines; }
    // Bytes consumed so far, compared with Row::consumed to prove which bytes the reader left
    // unread.
    size_t pos() const { return pos_; }
    int lines = 0;

private:
    std::string bytes_;
    size_t pos_ = 0;
    size_t failAt_;
};

// ReadRequestLine copies one request line into a caller buffer. It stores a CR LF, a lone CR or an
// LF as a single LF, writes a terminating NUL, and returns the stored byte count (NUL excluded), 0
// at end of stream, or -1 on error.
TEST(RequestLine, ReadsOneLineByTheRules) {
    struct Row {
        const char* what;
        std::string bytes;
        size_t size;
        long result;
        std::string stored;
        size_t consumed;  // bytes taken from the source
    };
    // Worked rows: "GET_RD_DETAILS\r\n" consumes 16 bytes but stores and returns 15, because the
    // CR is dropped. With size 5, "ABCDEFG\n" stores "ABCD" plus NUL, returns 4 and leaves "EFG\n"
    // in the source. With size 2, only one byte fits.
    const std::vector<Row> rows = {
        {"LF line", "GET_RD_DETAILS\nX", 1024, 15, "GET_RD_DETAILS\n", 15},
        {"CR LF stored as LF", "GET_RD_DETAILS\r\nX", 1024, 15, "GET_RD_DETAILS\n", 16},
        {"lone CR ends the line, next byte left unread", "ABC\rDEF", 1024, 4, "ABC\n", 4},
        {"CR at the end of the stream", "ABC\r", 1024, 4, "ABC\n", 4},
        {"CR CR LF: the first CR ends the line", "A\r\r\n", 1024, 2, "A\n", 2},
        {"end of stream without a line end", "ABC", 1024, 3, "ABC", 3},
        {"nothing before the end", "", 1024, 0, "", 0},
        {"empty line", "\r\n", 1024, 1, "\n", 2},
        {"size limit: size - 1 bytes", "ABCDEFG\n", 5, 4, "ABCD", 4},
        {"smallest buffer", "AB\n", 2, 1, "A", 1},
    };
    for (const Row& r : rows) {
        MemorySource src(r.bytes);
        // Prefilling with 'Z' makes std::string(buf.data()) equal the stored text only if a NUL
        // was written right after it.
        std::vector<char> buf(r.size, 'Z');
        EXPECT_EQ(ReadRequestLine(src, buf.data(), r.size), r.result) << r.what;
        EXPECT_EQ(std::string(buf.data()), r.stored) << r.what;
        EXPECT_EQ(src.pos(), r.consumed) << r.what;
    }
    // Bad arguments and source failures return -1. A null buffer or a size of 1 (room for the NUL
    // only) is refused before anything is read.
    MemorySource src("ABC\n");
    char buf[8];
    EXPECT_EQ(ReadRequestLine(src, nullptr, 8), -1);
    EXPECT_EQ(ReadRequestLine(src, buf, 1), -1);
    MemorySource failing("ABC\n", 2);
    // The read fails at byte 2 after "AB" was already taken, and the partial line is still
    // reported as -1, not as a short line.
    EXPECT_EQ(ReadRequestLine(failing, buf, sizeof buf), -1);
}

TEST(RequestLine, LongLinesAreDroppedWhole) {
    // One byte below kRequestLineBytes is the longest line text accepted; the row labels count it
    // as 1023 bytes.
    const std::string max(kRequestLineBytes - 1, 'A');
    struct Row {
        const char* what;
        std::string bytes;
        std::vector<LineStatus> statuses;
        std::vector<std::string> lines;  // text of the Line results
    };
    // One byte past max turns the whole line into Overlong, and everything up to its LF is
    // discarded, including a GET_RD_DETAILS inside it. A line still unended after kMaxDiscardBytes
    // more bytes gives Failed. Each readable stream ends with Closed.
    const std::vector<Row> rows = {
        {"1023 bytes and LF is a line", max + "\nB\n", {LineStatus::Line, LineStatus::Line, LineStatus::Closed},
         {max, "B"}},
        {"1023 bytes and CR LF is a line", max + "\r\nB\n", {LineStatus::Line, LineStatus::Line, LineStatus::Closed},
         {max, "B"}},
        {"1023 bytes at the end of the stream", max, {LineStatus::Line, LineStatus::Closed}, {max}},
        {"1024 bytes: dropped up to the LF, then the next line",
         max + "A" + "GET_RD_DETAILS\nB\n",
         {LineStatus::Overlong, LineStatus::Line, LineStatus::Closed},
         {"B"}},
        {"a long line ended by CR LF", max + "AAAA\r\nB\r\n",
         {LineStatus::Overlong, LineStatus::Line, LineStatus::Closed}, {"B"}},
        {"a long line cut by the end of the stream", max + "AAAA", {LineStatus::Overlong, LineStatus::Closed}, {}},
        {"bytes that never end in a line", max + std::string(kMaxDiscardBytes + 10, 'A'), {LineStatus::Failed}, {}},
        {"CR LF ended lines", "A\r\nB\r\n", {LineStatus::Line, LineStatus::Line, LineStatus::Closed}, {"A", "B"}},
    };
    for (const Row& r : rows) {
        MemorySource src(r.bytes);
        std::vector<std::string> lines;
        // Reads exactly as many times as there are expected statuses. ASSERT stops at the first
        // mismatch because later reads would be out of step.
        for (size_t i = 0; i < r.statuses.size(); ++i) {
            std::string line;
            const LineStatus s = ReadRequest(src, line);
            ASSERT_EQ(s, r.statuses[i]) << r.what << " #" << i;
            // Only Line results are kept; the text that comes with Overlong is checked in
            // OverlongLinesKeepTheirShape.
            if (s == LineStatus::Line) lines.push_back(line);
        }
        EXPECT_EQ(lines, r.lines) << r.what;
        // StartLine runs once for every ReadRequest call, including the calls that end in Closed
        // or Failed.
        EXPECT_EQ(src.lines, static_cast<int>(r.statuses.size())) << r.what << ": StartLine before each line";
    }
    MemorySource failing("ABC\n", 1);
    std::string line;
    // A source error gives Failed rather than Line or Closed.
    EXPECT_EQ(ReadRequest(failing, line), LineStatus::Failed);
}

TEST(Commands, TableOrderAndMatchingRules) {
    struct Row {
        std::string line;
        Command want;
    };
    // Matching is case-sensitive. After trimming spaces, tabs, CR and LF, REGISTER_DEV and
    // CHECK_FW_UPDATE must be the whole line; SET_PROXY, GET_PROXY_DETAILS and GET_RD_DETAILS
    // match anywhere in it. The table is searched in order, so "GET_RD_DETAILS,SET_PROXY" gives
    // SetProxy, and "GET_RD_DETAILS CALIBRATE_SENSOR" gives GetRdDetails.
    const std::vector<Row> rows = {
        {"REGISTER_DEV", Command::RegisterDevice},
        {"  REGISTER_DEV \t\r\n", Command::RegisterDevice},
        {"register_dev", Command::Invalid},
        {"REGISTER_DEV,1", Command::Invalid},  // exact rule
        {"XREGISTER_DEV", Command::Invalid},
        {"CHECK_FW_UPDATE", Command::CheckFirmwareUpdate},
        {"CHECK_FW_UPDATE now", Command::Invalid},
        {"CHECK_RD_UPDATE", Command::CheckRdUpdate},
        {"FORCE_UIDAI_CERT_DOWNLOAD", Command::ForceUidaiCertDownload},
        {"SET_PROXY,FALSE", Command::SetProxy},
        {"xxSET_PROXYyy", Command::SetProxy},  // contains
        {"GET_PROXY_DETAILS", Command::GetProxyDetails},
        {"please GET_PROXY_DETAILS", Command::GetProxyDetails},
        {"ENABLE_HTTPS,1", Command::EnableHttps},
        {" GET_RD_DETAILS ", Command::GetRdDetails},
        {"GET_RD_DETAILS,SET_PROXY", Command::SetProxy},  // earlier rule wins
        {"CALIBRATE_SENSOR", Command::CalibrateSensor},
        {"GET_RD_DETAILS CALIBRATE_SENSOR", Command::GetRdDetails},
        {"get_rd_details", Command::Invalid},
        {"", Command::Invalid},
        {"   ", Command::Invalid},
    };
    for (const Row& r : rows) EXPECT_EQ(MatchCommand(r.line), r.want) << '"' << r.line << '"';
    // Nine entries, one for each command in the rows above other than Invalid.
    EXPECT_EQ(CommandTable().size(), 9u);
    // CommandText gives the bare keyword, without arguments.
    EXPECT_EQ(CommandText(Command::SetProxy), "SET_PROXY");
}

TEST(Commands, SetProxyFieldCounts) {
    using Writes = std::vector<std::pair<std::string, std::string>>;
    // The five writes that turn the proxy off and blank server, port, user name and password.
    const Writes direct = {
        {"USE_PROXY", "FALSE"}, {"PROXY_SERVER", ""}, {"PROXY_PORT", ""}, {"PROXY_USERNAME", ""}, {"PROXY_PWD", ""}};
    struct Row {
        std::vector<std::string> fields;
        bool ok;
        Writes want;
    };
    // The fields are the request split on commas, keyword first. Counts of 2, 4 and 6 are
    // accepted; 1, 3, 5 and 7 give nullopt. Two fields always go direct. With four or six, a
    // second field containing the case-sensitive TRUE enables the proxy. Four fields leave user
    // name and password unwritten; six write all five. Values are stored untrimmed.
    const std::vector<Row> rows = {
        {{"SET_PROXY", "FALSE"}, true, direct},
        {{"SET_PROXY", "TRUE"}, true, direct},  // two fields always turn the proxy off
        {{"SET_PROXY", "TRUE", "proxy.local", "3128"},
         true,
         {{"USE_PROXY", "TRUE"}, {"PROXY_SERVER", "proxy.local"}, {"PROXY_PORT", "3128"}}},
        {{"SET_PROXY", "xTRUEx", " h ", " 1 "},
         true,
         {{"USE_PROXY", "TRUE"}, {"PROXY_SERVER", " h "}, {"PROXY_PORT", " 1 "}}},  // contains TRUE; stored as they are
        {{"SET_PROXY", "true", "proxy.local", "3128"}, true, direct},
        {{"SET_PROXY", "TRUE", "h", "1", "u", "p"},
         true,
         {{"USE_PROXY", "TRUE"}, {"PROXY_SERVER", "h"}, {"PROXY_PORT", "1"}, {"PROXY_USERNAME", "u"}, {"PROXY_PWD", "p"}}},
        {{"SET_PROXY", "FALSE", "h", "1", "u", "p"}, true, direct},
        {{"SET_PROXY"}, false, {}},
        {{"SET_PROXY", "TRUE", "h"}, false, {}},
        {{"SET_PROXY", "TRUE", "h", "1", "u"}, false, {}},
        {{"SET_PROXY", "TRUE", "h", "1", "u", "p", "x"}, false, {}},
    };
    for (const Row& r : rows) {
        const auto w = ProxyChange(r.fields);
        // ASSERT rather than EXPECT, so *w is never dereferenced when the change was refused.
        ASSERT_EQ(w.has_value(), r.ok) << r.fields.size() << " fields";
        if (r.ok) {
            EXPECT_EQ(*w, r.want) << r.fields.size() << " fields";
        }
    }
}

using supporttest::FakeActions;

TEST(Commands, AnswersByteForByte) {
    // The first two flags mark a connected scanner and, for brx, the BRX500 model, going by the
    // answers below; the string is the serial echoed in GET_RD_DETAILS.
    const ScannerState none{};
    const ScannerState tr460{true, false, "VT0000555001"};
    const ScannerState brx{true, true, "BX0000000042"};
    // answer nullopt means no reply line is sent; calls lists the FakeActions steps recorded, in
    // order.
    struct Row {
        const char* what;
        std::string line;
        std::function<void(FakeActions&)> setup;
        std::optional<std::string> answer;
        std::vector<std::string> calls;
    };
    auto with = [](std::function<void(FakeActions&)> f) { return f; };
    const auto nothing = with([](FakeActions&) {});
    // GET_RD_DETAILS answers RangePort (11101) then N, or Y with model and serial. Certificate
    // counts of 0 or more give SUCCESS and negatives give "ERR:<n>". A pending firmware upgrade
    // and CHECK_RD_UPDATE send nothing. GET_PROXY_DETAILS reads without a recorded call, so unset
    // keys give ",,,,".
    const std::vector<Row> rows = {
        {"register", "REGISTER_DEV", nothing, "<RegisterDeviceResp isregsuccess=\"true\" error=\"\" />", {"register"}},
        {"firmware not required", "CHECK_FW_UPDATE", nothing, "Firmware upgrade NOT required!", {"firmware"}},
        {"firmware upgrade started", "CHECK_FW_UPDATE", with([](FakeActions& a) { a.upgradePending = true; }),
         std::nullopt, {"firmware"}},
        {"self-update has no answer", "CHECK_RD_UPDATE", nothing, std::nullopt, {"rd-update"}},
        {"certificates", "FORCE_UIDAI_CERT_DOWNLOAD", with([](FakeActions& a) { a.certificates = 3; }), "SUCCESS",
         {"certificates"}},
        {"certificates failed", "FORCE_UIDAI_CERT_DOWNLOAD", with([](FakeActions& a) { a.certificates = -2; }),
         "ERR:-2", {"certificates"}},
        {"certificates in, nothing else due", "FORCE_UIDAI_CERT_DOWNLOAD",
         with([](FakeActions& a) { a.certificates = 0; }), "SUCCESS", {"certificates"}},
        {"proxy set", "SET_PROXY,TRUE,proxy.local,3128", nothing, "SUCCESS", {"write"}},
        {"proxy five fields", "SET_PROXY,TRUE,proxy.local,3128,u", nothing, "ERR:INVALID_REQUEST", {}},
        {"proxy details", "GET_PROXY_DETAILS",
         with([](FakeActions& a) {
             // A password containing a space comes back unchanged; the fields are joined with
             // commas and not escaped.
             a.settings = {{"USE_PROXY", "TRUE"}, {"PROXY_SERVER", "h"}, {"PROXY_PORT", "1"},
                           {"PROXY_USERNAME", "u"}, {"PROXY_PWD", "p w"}};
         }),
         "TRUE,h,1,u,p w", {}},
        {"proxy details empty", "GET_PROXY_DETAILS", nothing, ",,,,", {}},
        {"https on", "ENABLE_HTTPS,1", nothing, "SUCCESS", {"write"}},
        {"details without scanner", "GET_RD_DETAILS", nothing, "11101,N", {}},
        {"details TR460U", " GET_RD_DETAILS ", with([&](FakeActions& a) { a.scanner = tr460; }),
         "11101,Y,TR460U L1,VT0000555001", {}},
        {"details BRX500", "GET_RD_DETAILS", with([&](FakeActions& a) { a.scanner = brx; }),
         "11101,Y,BRX500,BX0000000042", {}},
        {"calibrate without scanner", "CALIBRATE_SENSOR", with([&](FakeActions& a) { a.scanner = none; }),
         "ERR:Device not connected.", {}},
        {"calibrate TR460U", "CALIBRATE_SENSOR", with([&](FakeActions& a) { a.scanner = tr460; }),
         "ERR:Device does not support Calibration.", {}},
        {"calibrate BRX500", "CALIBRATE_SENSOR", with([&](FakeActions& a) { a.scanner = brx; }), "SUCCESS",
         {"calibrate"}},
        {"calibrate BRX500 fails", "CALIBRATE_SENSOR",
         with([&](FakeActions& a) {
             // A BRX500 whose calibration returns false: Calibrate is still called and the answer
             // is FAIL.
             a.scanner = brx;
             a.calibrates = false;
         }),
         "FAIL", {"calibrate"}},
        {"lower case", "register_dev", nothing, "ERR:INVALID_REQUEST", {}},
        {"empty line", "", nothing, "ERR:INVALID_REQUEST", {}},
    };
    for (const Row& r : rows) {
        // A fresh FakeActions per row keeps calls and settings from leaking between rows.
        FakeActions a;
        r.setup(a);
        // Administrator, so no row is refused; the permission rules are in the last test of this
        // file.
        const Reply reply = HandleRequest(r.line, a, Caller::Administrator);
        EXPECT_EQ(reply.answer, r.answer) << r.what;
        EXPECT_EQ(a.calls, r.calls) << r.what;
        // rfind(prefix, 0) == 0 is a prefix test. Only lines starting with ENABLE_HTTPS may ask
        // for a restart, and every other row must not.
        EXPECT_EQ(reply.restartAfterAnswer, r.line.rfind("ENABLE_HTTPS", 0) == 0) << r.what;
    }
}

TEST(Commands, SettingsWrittenBySetProxyAndEnableHttps) {
    FakeActions a;
    // User name and password set beforehand show that a four-field SET_PROXY keeps them.
    a.settings = {{"PROXY_USERNAME", "keep"}, {"PROXY_PWD", "secret"}};
    EXPECT_EQ(HandleRequest("SET_PROXY,TRUE,proxy.local,3128", a, Caller::Administrator).answer, "SUCCESS");
    EXPECT_EQ(HandleRequest("GET_PROXY_DETAILS", a, Caller::Administrator).answer, "TRUE,proxy.local,3128,keep,secret");
    // Five fields are refused before any write, so the next read is unchanged.
    EXPECT_EQ(HandleRequest("SET_PROXY,TRUE,proxy.local,3128,u", a, Caller::Administrator).answer, "ERR:INVALID_REQUEST");
    EXPECT_EQ(HandleRequest("GET_PROXY_DETAILS", a, Caller::Administrator).answer, "TRUE,proxy.local,3128,keep,secret") << "nothing changed";
    // FALSE writes all five keys, clearing the kept user name and password too.
    EXPECT_EQ(HandleRequest("SET_PROXY,FALSE", a, Caller::Administrator).answer, "SUCCESS");
    EXPECT_EQ(HandleRequest("GET_PROXY_DETAILS", a, Caller::Administrator).answer, "FALSE,,,,");

    // Each form answers SUCCESS and asks for a restart. For example, "10" is stored as "1" rather
    // than "10", and a missing argument stores "0".
    for (const auto& [line, value] : std::vector<std::pair<std::string, std::string>>{
             {"ENABLE_HTTPS,1", "1"}, {"ENABLE_HTTPS,0", "0"}, {"ENABLE_HTTPS", "0"}, {"ENABLE_HTTPS,10", "1"}}) {
        const Reply reply = HandleRequest(line, a, Caller::Administrator);
        EXPECT_EQ(reply.answer, "SUCCESS") << line;
        EXPECT_TRUE(reply.restartAfterAnswer) << line;
        EXPECT_EQ(a.settings["ENABLE_HTTPS"], value) << line;
    }
}

TEST(Client, TellsAnswersFromNotifications) {
    struct Row {
        Command command;
        std::string line;
        bool answer;
        bool failure;
    };
    // A line that arrives after a request is either the command's answer or an unrelated
    // notification. For GetRdDetails, "11100,N" is an answer but "x1,N" is not. For the
    // certificate command, "ERR:-2" is an answer but "ERR:Can't connect" is not. A
    // RegisterDeviceResp element fails when isregsuccess is "false".
    const std::vector<Row> rows = {
        {Command::GetRdDetails, "11100,N", true, false},
        {Command::GetRdDetails, "11100,Y,BRX500,BX1", true, false},
        {Command::GetRdDetails, "Device is registered with UIDAI.", false, false},
        {Command::GetRdDetails, "x1,N", false, false},
        {Command::RegisterDevice, "<RegisterDeviceResp a=\"b\" isregsuccess=\"true\" error=\"\" />", true, false},
        {Command::RegisterDevice, "<RegisterDeviceResp isregsuccess=\"false\" error=\"L1 Device not connected.\" />",
         true, true},
        {Command::RegisterDevice, "Device registration started.", false, false},
        {Command::ForceUidaiCertDownload, "SUCCESS", true, false},
        {Command::ForceUidaiCertDownload, "ERR:-2", true, true},
        {Command::ForceUidaiCertDownload, "ERR:Can't connect", false, false},
        {Command::SetProxy, "SUCCESS", true, false},
        {Command::SetProxy, "ERR:INVALID_REQUEST", true, true},
        {Command::GetProxyDetails, "TRUE,h,1,u,p", true, false},
        {Command::GetProxyDetails, ",,,,", true, false},
        {Command::GetProxyDetails, "MSG:Time, set", false, false},
        {Command::CalibrateSensor, "FAIL", true, true},
        {Command::CalibrateSensor, "ERR:Device not connected.", true, true},
        {Command::CalibrateSensor, "SUCCESS", true, false},
        {Command::CheckFirmwareUpdate, "Firmware upgrade NOT required!", true, false},
        {Command::CheckRdUpdate, "ERR:RD update is not required.", false, false},
        {Command::Invalid, "ERR:INVALID_REQUEST", true, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(IsAnswerTo(r.command, r.line), r.answer) << r.line;
        // Failure is only asked of lines that count as answers.
        if (r.answer) {
            EXPECT_EQ(IsFailureAnswer(r.command, r.line), r.failure) << r.line;
        }
    }
    // Both commands can finish without any reply, as the AnswersByteForByte rows show, so a client
    // must not wait for one.
    EXPECT_FALSE(AlwaysAnswers(Command::CheckRdUpdate));
    EXPECT_FALSE(AlwaysAnswers(Command::CheckFirmwareUpdate));
    EXPECT_TRUE(AlwaysAnswers(Command::GetRdDetails));
}

TEST(LineShape, OtherProtocolsAreToldFromCommands) {
    struct Row {
        std::string line;
        LineKind kind;
    };
    // Request lines need a method, a target and HTTP/ with a digit.digit version. The method may
    // be lower case, and surrounding spaces or a trailing CR are allowed. A header-shaped line
    // stays a header even when it contains a command. Anything else, even "" or ":", is Command.
    const std::vector<Row> rows = {
        // HTTP request lines, whatever the method and target.
        {"GET /SET_PROXY,TRUE,evil.example,8080,u,p HTTP/1.1", LineKind::HttpRequestLine},
        {"POST / HTTP/1.0\r", LineKind::HttpRequestLine},
        {"GET /ENABLE_HTTPS,1 HTTP/1.1", LineKind::HttpRequestLine},
        {"OPTIONS * HTTP/2.0", LineKind::HttpRequestLine},
        {"get /x y HTTP/1.1", LineKind::HttpRequestLine},
        {"  PUT /GET_PROXY_DETAILS HTTP/1.1  ", LineKind::HttpRequestLine},
        // Header lines.
        {"Host: 127.0.0.1:11189", LineKind::HttpHeader},
        {"User-Agent: curl/7.88.1", LineKind::HttpHeader},
        {"Content-Type:text/plain", LineKind::HttpHeader},
        {"X-Custom: SET_PROXY,TRUE,h,1", LineKind::HttpHeader},
        // TLS: the first byte of a handshake record.
        {std::string("\x16\x03\x01\x02\x00\x01", 6), LineKind::TlsRecord},
        {std::string(1, '\x16'), LineKind::TlsRecord},
        // Commands, also with extra text around them (the "contains" rule).
        {"GET_RD_DETAILS", LineKind::Command},
        {"SET_PROXY,TRUE,proxy.local,3128,user,pa:ss word", LineKind::Command},
        {"please GET_PROXY_DETAILS now", LineKind::Command},
        {"ENABLE_HTTPS,1 HTTP", LineKind::Command},
        {"SET_PROXY,TRUE,h,8080 HTTP/1.1", LineKind::Command},
        {"GET_RD_DETAILS HTTP/1.1", LineKind::Command},
        {"CHECK_FW_UPDATE", LineKind::Command},
        {"", LineKind::Command},
        {":", LineKind::Command},
        {"GET / HTTP/1", LineKind::Command},
        {"GET / HTTPS/1.1", LineKind::Command},
        {"GET / HTTP/1.1x", LineKind::Command},
    };
    for (const Row& r : rows) EXPECT_EQ(ClassifyLine(r.line), r.kind) << '"' << r.line << '"';
}

TEST(LineShape, OverlongLinesKeepTheirShape) {
    // A 3001-byte target pushes each request line well past the line limit.
    const std::string target = "/" + std::string(3000, 'x');
    struct Row {
        std::string bytes;
        LineKind kind;
    };
    const std::vector<Row> rows = {
        {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:11189\r\n\r\n", LineKind::HttpRequestLine},
        {"Cookie: " + std::string(3000, 'c') + "\r\n", LineKind::HttpHeader},
        {"SET_PROXY,TRUE," + std::string(3000, 'h') + ",8080\n", LineKind::Command},
        {std::string(3000, 'x') + " HTTP/1.1\n", LineKind::Command},
    };
    for (const Row& r : rows) {
        MemorySource src(r.bytes);
        std::string line;
        // Overlong still hands back text. Its length is fixed, and the request-line row shows it
        // still lets ClassifyLine see the HTTP version that sits after 3000 bytes.
        ASSERT_EQ(ReadRequest(src, line), LineStatus::Overlong) << r.bytes.substr(0, 40);
        // Every row's line is longer than this sum, so the kept text always has exactly this
        // length.
        EXPECT_EQ(line.size(), kRequestLineBytes - 1 + kOverlongTailBytes);
        EXPECT_EQ(ClassifyLine(line), r.kind) << r.bytes.substr(0, 40);
    }
}

TEST(Commands, OnlyAdministratorsChangeTheServiceOrSeeThePassword) {
    struct Row {
        std::string line;
        bool refused;  // to anyone but an administrator
    };
    // The eight commands that act on the device, the service or its settings are refused to other
    // callers. The two read-only queries and unknown lines are answered for anyone.
    const std::vector<Row> rows = {
        {"REGISTER_DEV", true},
        {"CHECK_FW_UPDATE", true},
        {"CHECK_RD_UPDATE", true},
        {"FORCE_UIDAI_CERT_DOWNLOAD", true},
        {"SET_PROXY,TRUE,evil.example,8080", true},
        {"SET_PROXY,FALSE", true},
        {"ENABLE_HTTPS,1", true},
        {"CALIBRATE_SENSOR", true},
        {"GET_RD_DETAILS", false},
        {"GET_PROXY_DETAILS", false},
        {"NO_SUCH_COMMAND", false},
    };
    // A full proxy setting with a password and a connected BRX500, so an allowed command would
    // actually act or reveal something.
    const auto secrets = [](FakeActions& a) {
        a.settings = {{"USE_PROXY", "TRUE"}, {"PROXY_SERVER", "h"}, {"PROXY_PORT", "1"},
                      {"PROXY_USERNAME", "u"}, {"PROXY_PWD", "s3cret"}};
        a.scanner.connected = true;
        a.scanner.brx500 = true;
    };
    for (const Row& r : rows) {
        FakeActions other;
        secrets(other);
        const Reply refused = HandleRequest(r.line, other, Caller::Other);
        // The refusal is the exact kNotPermitted text, and the table must agree with
        // NeedsAdministrator.
        EXPECT_EQ(refused.answer == std::optional<std::string>(kNotPermitted), r.refused) << r.line;
        EXPECT_EQ(NeedsAdministrator(MatchCommand(r.line)), r.refused) << r.line;
        if (r.refused) {
            // A refused request calls no action, asks for no restart, and leaves PROXY_SERVER at
            // "h" even for the SET_PROXY rows.
            EXPECT_TRUE(other.calls.empty()) << r.line;
            EXPECT_FALSE(refused.restartAfterAnswer) << r.line;
            EXPECT_EQ(other.settings["PROXY_SERVER"], "h") << r.line;
            // The client takes the refusal as the command's answer, and as a failure.
            EXPECT_TRUE(IsAnswerTo(MatchCommand(r.line), kNotPermitted)) << r.line;
            EXPECT_TRUE(IsFailureAnswer(MatchCommand(r.line), kNotPermitted)) << r.line;
        }
        FakeActions admin;
        secrets(admin);
        // An administrator never receives the refusal, for any row.
        const Reply answered = HandleRequest(r.line, admin, Caller::Administrator);
        EXPECT_NE(answered.answer, std::optional<std::string>(kNotPermitted)) << r.line;
    }
    FakeActions a;
    secrets(a);
    // Other callers get the proxy details with the password field left empty; administrators get
    // it in full.
    EXPECT_EQ(HandleRequest("GET_PROXY_DETAILS", a, Caller::Other).answer, "TRUE,h,1,u,");
    EXPECT_EQ(HandleRequest("GET_PROXY_DETAILS", a, Caller::Administrator).answer, "TRUE,h,1,u,s3cret");
    // GET_RD_DETAILS is never refused, so the refusal text is not taken as its answer.
    EXPECT_FALSE(IsAnswerTo(Command::GetRdDetails, kNotPermitted));
}

}  // namespace
