// The HTTPS client against the management-server twin (TLS, SOAP, downloads, proxy); its pure
// rules are tested in tests/unit/net/http_rules_test.cpp.
#include <dirent.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include "net/ArchiveReader.h"
#include "net/VELM_HTTP_Helper.h"
#include "net_fixture.h"
#include "service/Profile.h"
#include "service/VELM_Utils.h"

using velm::net::SoapStep;

namespace {

// ---- against the twin ------------------------------------------------------------------------

class HttpHelperTest : public ::testing::Test {
protected:
    // gtest calls this once per test suite, so HttpHelperTest and each fixture derived from it get
    // their own temp root and their own twin. A failed ASSERT only leaves this function: an empty
    // root leaves twin_ null, which every SetUp then rejects, while a twin that failed to start is
    // still kept and the /reset call in SetUp fails instead.
    static void SetUpTestSuite() {
        root_ = nettest::MakeTempDir("net");
        // MakeTempDir returns "" when mkdtemp fails, and every path below is built on root_.
        ASSERT_FALSE(root_.empty());
        twin_ = new nettest::Twin();
        // Start blocks until the child prints its line naming the origin, or for up to 90 s; the
        // twin keeps its state under this suite's root.
        ASSERT_TRUE(twin_->Start(root_ + "/twin-state")) << "the twin did not start";
        ::mkdir((root_ + "/install").c_str(), 0755);
        // By default the twin's own CA file is the bundle and is not marked required;
        // TlsRefusalTest changes this between requests and restores it at its end.
        UseProfile(twin_->caPath);
    }
    // Deleting the twin destroys its Child, which sends SIGTERM to the python process and reaps
    // it.
    static void TearDownTestSuite() {
        delete twin_;
        twin_ = nullptr;
    }
    // Each call installs a whole new override built from the built-in profile, so a field not set
    // here returns to its built-in value. TlsRefusalTest calls this between requests on the same
    // helper_ and expects the next request to follow the new bundle.
    static void UseProfile(const std::string& caBundle, bool required = false) {
        auto p = velm::profile::BuiltIn();
        p.installDir = root_ + "/install";
        p.serverOrigin = twin_->origin;
        p.serverCaBundle = caBundle;
        p.serverCaBundleRequired = required;
        velm::profile::OverrideForTesting(p);
    }
    // The exact RequestCount expectations in the tests assume that /reset starts the twin's
    // request log at zero and drops earlier faults.
    void SetUp() override {
        ASSERT_NE(twin_, nullptr);
        bool ok = false;
        twin_->Control("POST", "/reset", "{}", &ok);
        ASSERT_TRUE(ok);
        ::unlink(velm::profile::InstallPath("config_data").c_str());
        // Each test starts with default limits; tests that need other caps or timeouts replace
        // helper_ after this point.
        helper_ = std::make_unique<VELM_HTTP_Helper>(&utils_);
    }
    // The JSON is sent as written, so callers build it by hand. Its target is a path, an operation
    // name or "*" in these tests, and a fault without "count" is not limited to one request by the
    // test.
    void Fault(const std::string& json) {
        bool ok = false;
        twin_->Control("POST", "/fault", json, &ok);
        ASSERT_TRUE(ok) << json;
    }
    std::string Url(const std::string& path) const { return twin_->origin + path; }
    // The data is sent Base64-encoded so archive bytes survive the JSON body; the path is pasted
    // in unescaped, so it must not contain quotes or backslashes.
    void Publish(const std::string& path, const std::string& data) {
        bool ok = false;
        twin_->Control("POST", "/publish", "{\"path\":\"" + path + "\",\"data_b64\":\"" + nettest::Base64(data) + "\"}",
                       &ok);
        ASSERT_TRUE(ok);
    }
    // argReqData carries Base64 of "4,SN42,REQ". OverlappingExchangesKeepTheirOwnAnswers finds and
    // replaces exactly that encoded text, and SoapAnswerStepsOfRealAnswers expects the answer text
    // to begin "1,SN42,".
    std::string RegisterBody() const {
        return std::string("<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "xmlns:tem=\"http://velmora.example/rd/registration/\"><soapenv:Header/><soapenv:Body>"
                           "<tem:RegisterDevice3><tem:argReqData>") +
               nettest::Base64("4,SN42,REQ") +
               "</tem:argReqData><tem:argCallVersion>1.0</tem:argCallVersion></tem:RegisterDevice3>"
               "</soapenv:Body></soapenv:Envelope>";
    }
    // Returns the helper's raw string: either the answer body or the "FAIL: ..." text that Fail
    // builds.
    std::string Register() {
        return helper_->SendRequestToServer(Url(velm::net::kRegistrationPath), "RegisterDevice3", RegisterBody());
    }

    static std::string root_;
    static nettest::Twin* twin_;
    // Each helper holds utils_ by address; helper_ is declared after it, so helper_ is destroyed
    // first.
    VELM_Utils utils_;
    std::unique_ptr<VELM_HTTP_Helper> helper_;
};
std::string HttpHelperTest::root_;
nettest::Twin* HttpHelperTest::twin_ = nullptr;

// This is the text the tests expect from SendRequestToServer when a transfer fails: "FAIL: "
// followed by libcurl's own message for the code.
std::string Fail(CURLcode code) { return std::string("FAIL: ") + curl_easy_strerror(code); }

// For offsets of 0 s, 400 days (34,560,000 s) and −3 days, the twin shifts its clock. The returned
// value must be an HTTP date with its CRLF still attached, and it must parse to within 300 s of
// local time plus the offset.
TEST_F(HttpHelperTest, TimeFetchReturnsTheServerDateHeader) {
    for (long offset : {0L, 400L * 86400L, -3L * 86400L}) {
        bool ok = false;
        twin_->Control("POST", "/time-offset", "{\"seconds\":" + std::to_string(offset) + "}", &ok);
        ASSERT_TRUE(ok);
        const std::string date = helper_->GetTimeFromServer(Url(velm::net::kTimeSyncPath));
        ASSERT_TRUE(std::regex_match(date, std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n")))
            << date;
        std::tm tm{};
        // The format stops at the seconds, so strptime leaves " GMT\r\n" unread; timegm then reads
        // the fields as UTC.
        ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S", &tm), nullptr);
        const double drift = std::difftime(::timegm(&tm), std::time(nullptr) + offset);
        EXPECT_LT(std::abs(drift), 300.0) << "offset " << offset;
    }
    // Only the last of the three requests is checked for method and path.
    EXPECT_EQ(twin_->LastRequest("method"), "GET");
    EXPECT_EQ(twin_->LastRequest("path"), velm::net::kTimeSyncPath);
}

TEST_F(HttpHelperTest, TimeFetchWithoutDateHeaderIsEmpty) {
    Fault("{\"target\":\"/TR460_REGISTRATION_SERVICE/time_sync.html\",\"kind\":\"no_date_header\"}");
    EXPECT_EQ(helper_->GetTimeFromServer(Url(velm::net::kTimeSyncPath)), "");
    // A count of exactly one shows that a missing Date header gives "" without any retry.
    EXPECT_EQ(twin_->RequestCount(), 1);
}

TEST_F(HttpHelperTest, SoapPostCarriesExactlyItsThreeHeadersAndTheBody) {
    std::string body = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">";
    // The closing tag is 19 characters long, so the filler of 'x' makes the whole body exactly 300
    // bytes; Content-Length must then read 300.
    body += std::string(300 - body.size() - 19, 'x') + "</soapenv:Envelope>";
    ASSERT_EQ(body.size(), 300u);
    helper_->SendRequestToServer(Url("/TR460_REGISTRATION_SERVICE/TR460REGNew.asmx"), "TestOperation", body);
    ASSERT_EQ(twin_->RequestCount(), 1);
    const std::string head = twin_->LastRequest("raw_head");
    // rfind(prefix, 0) == 0 is the starts-with test used throughout this file.
    EXPECT_EQ(head.rfind("POST /TR460_REGISTRATION_SERVICE/TR460REGNew.asmx HTTP/1.1\r\n", 0), 0u) << head;
    std::vector<std::string> custom;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);  // request line
    // getline splits on '\n', so each header line keeps its '\r'; the lone "\r" is the blank line
    // that ends the head.
    while (std::getline(in, line) && line != "\r") {
        // libcurl adds Host and Accept itself. Every other header line must be exactly these
        // three, in this order and byte for byte, so any extra header the helper sent would fail
        // the test.
        if (line.rfind("Host:", 0) == 0 || line.rfind("Accept:", 0) == 0) continue;
        custom.push_back(line);
    }
    EXPECT_EQ(custom, (std::vector<std::string>{"Content-Type:text/xml; Charset=UTF-8\r", "SOAPActions: TestOperation\r",
                                                "Content-Length: 300\r"}));
    EXPECT_EQ(twin_->LastRequest("body"), body);
}

TEST_F(HttpHelperTest, SoapActionWithLineBreakIsNotSent) {
    // A CR LF inside the action name must give "" with no request reaching the twin, so the check
    // happens before anything is sent.
    EXPECT_EQ(helper_->SendRequestToServer(Url(velm::net::kRegistrationPath), "RegisterDevice3\r\nX-Evil: 1",
                                           RegisterBody()),
              "");
    EXPECT_EQ(twin_->RequestCount(), 0);
}

TEST_F(HttpHelperTest, SoapAnswerStepsOfRealAnswers) {
    // Each row pairs a twin fault with the SoapStep that ParseSoapAnswer must report. An HTTP 500
    // with an HTML body parses as NoEnvelope because the helper hands SOAP error bodies to the
    // caller as they are.
    const std::vector<std::pair<std::string, SoapStep>> rows = {
        {"", SoapStep::Ok},
        {"\"kind\":\"malformed_xml\"", SoapStep::NotXml},
        {"\"kind\":\"missing_element\",\"level\":\"envelope\"", SoapStep::NoEnvelope},
        {"\"kind\":\"missing_element\",\"level\":\"body\"", SoapStep::NoBody},
        {"\"kind\":\"missing_element\",\"level\":\"response\"", SoapStep::NoResponse},
        {"\"kind\":\"missing_element\",\"level\":\"result\"", SoapStep::NoResult},
        {"\"kind\":\"http_error\",\"status\":500,\"body\":\"<html>Internal error</html>\"", SoapStep::NoEnvelope},
    };
    for (const auto& [fault, step] : rows) {
        // "count":1 limits each fault to the one Register that follows. The first row has no fault
        // and checks a normal answer.
        if (!fault.empty()) Fault("{\"target\":\"RegisterDevice3\",\"count\":1," + fault + "}");
        const auto a = velm::net::ParseSoapAnswer(Register(), "RegisterDevice3");
        EXPECT_EQ(a.step, step) << fault;
        if (step == SoapStep::Ok) {
            EXPECT_EQ(a.text.rfind("1,SN42,", 0), 0u) << a.text;
        }
    }
    // An empty Result element still counts as ok, with empty text.
    Fault("{\"target\":\"RegisterDevice3\",\"count\":1,\"kind\":\"empty_result\"}");
    const auto empty = velm::net::ParseSoapAnswer(Register(), "RegisterDevice3");
    EXPECT_TRUE(empty.ok());
    EXPECT_EQ(empty.text, "");
}

TEST_F(HttpHelperTest, HttpErrorStatus) {
    Fault("{\"target\":\"RegisterDevice3\",\"kind\":\"http_error\",\"status\":500,\"body\":\"<fault>busy</fault>\"}");
    EXPECT_EQ(Register(), "<fault>busy</fault>");  // SOAP: the error body goes to the caller
    // GET of a file and a download: an error page is not the file
    Fault("{\"target\":\"/download/page.txt\",\"kind\":\"http_error\",\"status\":404,\"body\":\"MAJOR_VER:9\"}");
    EXPECT_EQ(helper_->GetDataFromServer(Url("/download/page.txt")), "");
    const std::string local = root_ + "/page.txt";
    EXPECT_FALSE(helper_->DownloadFileFromServer(Url("/download/page.txt"), local));
    EXPECT_FALSE(nettest::Exists(local));
}

TEST_F(HttpHelperTest, TextFetchReturnsTheWholeBody) {
    std::string text;
    // About 300 KB, far larger than one libcurl write callback delivers, so the helper must join
    // many chunks.
    for (int i = 0; text.size() < 300000; ++i) text += "MAJOR_VER:" + std::to_string(i) + "\n";
    Publish("/download/updates/linux/velm_server.txt", text);
    EXPECT_EQ(helper_->GetDataFromServer(Url("/download/updates/linux/velm_server.txt")), text);
}

TEST_F(HttpHelperTest, SlowAnswerIsCutAtTheLimit) {
    VELM_HTTP_Helper::Limits limits;
    limits.totalMs = 1500;
    limits.downloadTotalMs = 1500;
    helper_ = std::make_unique<VELM_HTTP_Helper>(&utils_, limits);
    // A 120 s delay on every path ("*") against 1.5 s limits. A SOAP call reports the timeout,
    // while the other calls give "" or false, and the download leaves no file.
    Fault("{\"target\":\"*\",\"kind\":\"delay\",\"seconds\":120}");
    EXPECT_EQ(Register(), Fail(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(helper_->GetTimeFromServer(Url(velm::net::kTimeSyncPath)), "");
    EXPECT_EQ(helper_->GetDataFromServer(Url(velm::net::kTimeSyncPath)), "");
    EXPECT_FALSE(helper_->DownloadFileFromServer(Url(velm::net::kTimeSyncPath), root_ + "/slow.bin"));
    EXPECT_FALSE(nettest::Exists(root_ + "/slow.bin"));
}

TEST_F(HttpHelperTest, DroppedConnection) {
    // The twin closes the connection without answering, which libcurl reports as
    // CURLE_GOT_NOTHING.
    Fault("{\"target\":\"*\",\"kind\":\"drop_connection\"}");
    EXPECT_EQ(Register(), Fail(CURLE_GOT_NOTHING));
    EXPECT_EQ(helper_->GetTimeFromServer(Url(velm::net::kTimeSyncPath)), "");
    EXPECT_EQ(helper_->GetDataFromServer(Url(velm::net::kTimeSyncPath)), "");
}

TEST_F(HttpHelperTest, UnreachableServer) {
    // The port stays bound but not listening until the test ends, so each connect is refused;
    // Fail(CURLE_COULDNT_CONNECT) depends on that.
    const nettest::RefusingPort closed;
    ASSERT_GT(closed.port, 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(closed.port) + velm::net::kRegistrationPath;
    EXPECT_EQ(helper_->SendRequestToServer(url, "RegisterDevice3", RegisterBody()), Fail(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(helper_->GetTimeFromServer(url), "");
    EXPECT_EQ(helper_->GetDataFromServer(url), "");
}

TEST_F(HttpHelperTest, OnlyHttpsUrlsAreFetched) {
    // The control port is a live plain-HTTP server, so CURLE_UNSUPPORTED_PROTOCOL shows that the
    // helper refuses the scheme rather than failing to connect.
    const std::string plain = "http://127.0.0.1:" + std::to_string(twin_->controlPort) + "/state";
    EXPECT_EQ(helper_->SendRequestToServer(plain, "X", "<x/>"), Fail(CURLE_UNSUPPORTED_PROTOCOL));
    EXPECT_EQ(helper_->GetDataFromServer("file:///etc/hostname"), "");
    EXPECT_FALSE(helper_->DownloadFileFromServer("file:///etc/hostname", root_ + "/hostname"));
}

TEST_F(HttpHelperTest, SpoofReportEscapesTheSerialNumber) {
    // The serial contains all four XML special characters, and each must reach the body as an
    // entity.
    helper_->ReportSpoofAttempt("SN<1>&\"x\"");
    ASSERT_EQ(twin_->RequestCount(), 1);
    EXPECT_EQ(twin_->LastRequest("path"), velm::net::kDeviceDataPath);
    EXPECT_NE(twin_->LastRequest("raw_head").find("\r\nSOAPActions: deviceSuspectReport\r\n"), std::string::npos);
    EXPECT_EQ(twin_->LastRequest("body"),
              "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:tem=\"http://velmora.example/rd/devicedata/\"><soapenv:Header/><soapenv:Body>"
              "<tem:deviceSuspectReport><tem:srno>SN&lt;1&gt;&amp;&quot;x&quot;</tem:srno>"
              "<tem:additionalInfo>Linux</tem:additionalInfo></tem:deviceSuspectReport></soapenv:Body>"
              "</soapenv:Envelope>");
    // In the /state JSON the twin shows the decoded serial with its quotes escaped; the C++
    // literal "\\\"" stands for the two characters \".
    EXPECT_NE(twin_->Control("GET", "/state").find("\"srno\": \"SN<1>&\\\"x\\\"\""), std::string::npos);
}

TEST_F(HttpHelperTest, OverlappingExchangesKeepTheirOwnAnswers) {
    // Twelve exchanges share one helper_. Exchange n = t*3 + r sends "4,T<n>" and must get an
    // answer that begins "1,T<n>,"; for example thread 2, round 1 is T7. An answer delivered to
    // the wrong thread fails the check.
    constexpr int kThreads = 4, kRounds = 3;
    std::vector<std::string> answers(kThreads * kRounds);
    std::vector<std::thread> threads;
    const std::string url = Url(velm::net::kRegistrationPath);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::string body = RegisterBody();
                const std::string data = nettest::Base64("4,SN42,REQ");
                // If RegisterBody stops containing the encoded "4,SN42,REQ", find returns npos and
                // replace throws.
                body.replace(body.find(data), data.size(), nettest::Base64("4,T" + std::to_string(t * kRounds + r)));
                // Each thread writes only its own slot, so the vector needs no lock; join below
                // orders those writes before the reads.
                answers[t * kRounds + r] = helper_->SendRequestToServer(url, "RegisterDevice3", body);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kThreads * kRounds; ++i) {
        const auto a = velm::net::ParseSoapAnswer(answers[i], "RegisterDevice3");
        ASSERT_TRUE(a.ok()) << answers[i];
        EXPECT_EQ(a.text.rfind("1,T" + std::to_string(i) + ",", 0), 0u) << a.text;
    }
    // 4 × 3 = 12 requests, one per exchange, with no retries.
    EXPECT_EQ(twin_->RequestCount(), kThreads * kRounds);
}

// Files of each archive kind, good and damaged, made with the real tools.
class DownloadTest : public HttpHelperTest {
protected:
    void SetUp() override {
        // root_ is made once per suite, so the archives below are built once and reused by later
        // tests of DownloadTest.
        HttpHelperTest::SetUp();
        src_ = root_ + "/src";
        dl_ = root_ + "/dl";
        ::mkdir(src_.c_str(), 0755);
        ::mkdir(dl_.c_str(), 0755);
        // s.zip is made last, so finding it means that all four archives already exist.
        if (nettest::Exists(src_ + "/s.zip")) return;
        std::string payload;
        for (int i = 0; i < 4000; ++i) payload += "line " + std::to_string(i * 7919 % 10007) + "\n";
        nettest::WriteFile(src_ + "/a.txt", payload);
        // xz -k and gzip -k keep s.tar, which leaves s.tar, s.tar.xz and s.tar.gz side by side;
        // zip -j stores a.txt without its directory.
        ASSERT_EQ(velm::net::RunProgram({"/usr/bin/tar", "-cf", src_ + "/s.tar", "-C", src_, "a.txt"}, 60000), 0);
        ASSERT_EQ(velm::net::RunProgram({"/usr/bin/xz", "-k", src_ + "/s.tar"}, 60000), 0);
        ASSERT_EQ(velm::net::RunProgram({"/usr/bin/gzip", "-k", src_ + "/s.tar"}, 60000), 0);
        ASSERT_EQ(velm::net::RunProgram({"/usr/bin/zip", "-q", "-j", src_ + "/s.zip", src_ + "/a.txt"}, 60000), 0);
    }
    // Cuts the file to two thirds and flips bits in its middle byte: 9000 bytes become 6000, with
    // byte 3000 XOR 0x55. The callers assert that the data is not empty first.
    static std::string Damaged(std::string data) {
        data.resize(data.size() * 2 / 3);
        data[data.size() / 2] ^= 0x55;
        return data;
    }
    // Returns an empty list if dl_ cannot be opened.
    std::vector<std::string> DownloadDirEntries() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(dl_.c_str());
        if (!d) return names;
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
        return names;
    }
    std::string src_, dl_;
};

TEST_F(DownloadTest, IntegrityTestPerFileType) {
    struct Row {
        std::string source;  // file under src_
        std::string name;    // name on the server and locally
        bool damaged;
        bool expect;
    };
    // Files ending in .tar.xz, .tar.gz, .tar or .zip, in lower or upper case, must pass an
    // integrity test, so a damaged copy fails and leaves no file. The last two rows show that a
    // mixed-case suffix or an unknown one is taken unchecked.
    const std::vector<Row> rows = {
        {"s.tar.xz", "p.tar.xz", false, true},  {"s.tar.xz", "p2.tar.xz", true, false},
        {"s.tar.gz", "p.tar.gz", false, true},  {"s.tar.gz", "p2.tar.gz", true, false},
        {"s.tar", "p.tar", false, true},        {"s.tar", "p2.tar", true, false},
        {"s.zip", "velmtr460l1_125.zip", false, true}, {"s.zip", "p2.zip", true, false},
        {"s.tar.gz", "P.TAR.GZ", false, true},  {"s.zip", "P2.ZIP", true, false},
        {"s.zip", "p3.Zip", true, true},  // mixed case: not tested
        {"s.zip", "p.bin", true, true},   // no marker: not tested
    };
    for (const auto& r : rows) {
        std::string data = nettest::ReadFile(src_ + "/" + r.source);
        ASSERT_FALSE(data.empty());
        if (r.damaged) data = Damaged(data);
        Publish("/download/" + r.name, data);
        const std::string local = dl_ + "/" + r.name;
        EXPECT_EQ(helper_->DownloadFileFromServer(Url("/download/" + r.name), local), r.expect) << r.name;
        EXPECT_EQ(nettest::Exists(local), r.expect) << r.name;
        if (r.expect) {
            // A kept file must hold exactly the published bytes, damaged or not.
            EXPECT_EQ(nettest::ReadFile(local), data) << r.name;
        }
    }
    // no temporary file is left behind by the failures
    auto names = DownloadDirEntries();
    // Any name starting with '.' is taken as a temporary file that a failed download left behind.
    for (const auto& n : names) EXPECT_NE(n[0], '.') << n;
}

TEST_F(DownloadTest, FailedDownloadLeavesTheEarlierFileAlone) {
    const std::string local = dl_ + "/keep.tar.gz";
    nettest::WriteFile(local, "earlier");
    Publish("/download/keep.tar.gz", Damaged(nettest::ReadFile(src_ + "/s.tar.gz")));
    // A failed integrity test, and below a file never published, must leave the earlier file at
    // this path untouched.
    EXPECT_FALSE(helper_->DownloadFileFromServer(Url("/download/keep.tar.gz"), local));
    EXPECT_EQ(nettest::ReadFile(local), "earlier");
    EXPECT_FALSE(helper_->DownloadFileFromServer(Url("/download/missing.zip"), local));
    EXPECT_EQ(nettest::ReadFile(local), "earlier");
}

TEST_F(DownloadTest, UnwritableTargetFailsAtOnce) {
    Publish("/download/x.bin", "data");
    EXPECT_FALSE(helper_->DownloadFileFromServer(Url("/download/x.bin"), root_ + "/no/such/dir/x.bin"));
    // A target path ending in '/' names a directory. Both calls must fail with zero requests, so
    // the helper checks the target before it contacts the server.
    EXPECT_FALSE(helper_->DownloadFileFromServer(Url("/download/x.bin"), dl_ + "/"));
    EXPECT_EQ(twin_->RequestCount(), 0);
}

TEST_F(DownloadTest, EachKindIsCappedAsTheBytesArrive) {
    using velm::net::AnswerKind;
    struct Row {
        AnswerKind kind;
        size_t size;
        bool announced;  // the answer carries a Content-Length
        bool expect;
        std::string logged;
    };
    // With caps of 1000 and 2000 bytes, a file of exactly the cap passes and one byte more fails.
    // Without a Content-Length even 1001 bytes fails, so the cap is enforced as bytes arrive, not
    // only from the header.
    const std::vector<Row> rows = {
        {AnswerKind::FirmwarePackage, 1000, true, true, ""},
        {AnswerKind::FirmwarePackage, 1001, true, false, "the firmware package cap is 1000 bytes"},
        {AnswerKind::FirmwarePackage, 1001, false, false, "the firmware package cap is 1000 bytes"},
        {AnswerKind::FirmwarePackage, 1000, false, true, ""},
        {AnswerKind::ReleaseArchive, 2000, true, true, ""},
        {AnswerKind::ReleaseArchive, 2001, true, false, "the release archive cap is 2000 bytes"},
        {AnswerKind::ReleaseArchive, 50000, false, false, "the release archive cap is 2000 bytes"},
    };
    VELM_HTTP_Helper::Limits limits;
    limits.firmwarePackageCap = 1000;
    limits.releaseArchiveCap = 2000;
    helper_ = std::make_unique<VELM_HTTP_Helper>(&utils_, limits);
    int n = 0;
    for (const Row& r : rows) {
        const std::string name = "capped" + std::to_string(n++) + ".bin";
        SCOPED_TRACE(name);
        Publish("/download/" + name, std::string(r.size, 'x'));
        if (!r.announced) Fault("{\"target\":\"/download/" + name + "\",\"kind\":\"no_content_length\"}");
        const std::string local = dl_ + "/" + name;
        // stderr is captured around the download alone, so the log checked below belongs to this
        // row.
        testing::internal::CaptureStderr();
        const bool done = helper_->DownloadFileFromServer(Url("/download/" + name), local, r.kind);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(done, r.expect);
        EXPECT_EQ(nettest::Exists(local), r.expect);
        if (r.expect) {
            EXPECT_EQ(nettest::ReadFile(local).size(), r.size);
        } else {
            EXPECT_NE(log.find("Download over its cap: " + r.logged), std::string::npos) << log;
        }
    }
    // The capped failures must also leave no dot-prefixed temporary file.
    for (const auto& entry : DownloadDirEntries()) EXPECT_NE(entry[0], '.') << entry;
}

TEST_F(DownloadTest, NoRoomForTheDownloadFailsBeforeWriting) {
    // More than any file system here has free: a download announced that large, or of unknown
    // length under a cap that large, does not start.
    const unsigned long long huge = 1ull << 62;
    EXPECT_TRUE(velm::net::CheckFreeSpace(dl_, 1000));
    const velm::Status refused = velm::net::CheckFreeSpace(dl_, huge);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(velm::Errc::overflow));
    // A directory that does not exist is refused even for one byte.
    EXPECT_FALSE(velm::net::CheckFreeSpace(root_ + "/no/such/dir", 1));

    VELM_HTTP_Helper::Limits limits;
    limits.releaseArchiveCap = huge;
    // With no Content-Length, the test expects the release archive cap (2^62) to be taken as the
    // size needed. That is above the threshold of 100, so the free-space check runs and refuses
    // before anything is written.
    limits.freeSpaceCheckFrom = 100;
    helper_ = std::make_unique<VELM_HTTP_Helper>(&utils_, limits);
    Publish("/download/unknown.bin", std::string(500, 'y'));
    Fault("{\"target\":\"/download/unknown.bin\",\"kind\":\"no_content_length\"}");
    testing::internal::CaptureStderr();
    // The call passes no kind, and the log names the release archive, so that is the default kind
    // the test expects.
    EXPECT_FALSE(helper_->DownloadFileFromServer(Url("/download/unknown.bin"), dl_ + "/unknown.bin"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Download of the release archive not started: " + std::to_string(huge) + " bytes needed"),
              std::string::npos)
        << log;
    EXPECT_FALSE(nettest::Exists(dl_ + "/unknown.bin"));
    // Below the threshold the same answer is simply taken.
    limits.freeSpaceCheckFrom = huge + 1;
    helper_ = std::make_unique<VELM_HTTP_Helper>(&utils_, limits);
    Fault("{\"target\":\"/download/unknown.bin\",\"kind\":\"no_content_length\"}");
    EXPECT_TRUE(helper_->DownloadFileFromServer(Url("/download/unknown.bin"), dl_ + "/unknown.bin"));
}

TEST_F(HttpHelperTest, AnswersAreCappedByKind) {
    const std::string full = Register();
    ASSERT_NE(full.find("RegisterDevice3Result"), std::string::npos) << full;
    // Each answer carries a newly made certificate: the same size give or take a few bytes.
    const size_t small = full.size() / 2;
    VELM_HTTP_Helper::Limits limits;
    limits.soapAnswerCap = small;
    limits.certificatesCap = full.size() + 64;
    helper_ = std::make_unique<VELM_HTTP_Helper>(&utils_, limits);
    struct Row {
        velm::net::AnswerKind kind;
        bool announced;
        bool expect;
    };
    const std::vector<Row> rows = {
        {velm::net::AnswerKind::SoapAnswer, true, false},
        {velm::net::AnswerKind::SoapAnswer, false, false},
        {velm::net::AnswerKind::Certificates, true, true},
        {velm::net::AnswerKind::Certificates, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(velm::net::AnswerKindText(r.kind)) + (r.announced ? " announced" : " unannounced"));
        if (!r.announced) Fault("{\"target\":\"RegisterDevice3\",\"kind\":\"no_content_length\"}");
        testing::internal::CaptureStderr();
        const std::string answer = helper_->SendRequestToServer(Url(velm::net::kRegistrationPath), "RegisterDevice3",
                                                                RegisterBody(), r.kind);
        const std::string log = testing::internal::GetCapturedStderr();
        if (r.expect) {
            EXPECT_TRUE(velm::net::ParseSoapAnswer(answer, "RegisterDevice3").ok()) << answer;
        } else {
            // Over the cap, a SOAP call must return a "FAIL: " text and log the cap with its exact
            // value.
            EXPECT_EQ(answer.rfind("FAIL: ", 0), 0u) << answer;
            EXPECT_NE(log.find("Download over its cap: the SOAP answer cap is " + std::to_string(small)),
                      std::string::npos)
                << log;
        }
    }
}

// TLS: a server the client cannot verify is a transfer error like any other.
class TlsRefusalTest : public HttpHelperTest {};

TEST_F(TlsRefusalTest, UntrustedCaAndWrongHostAreRefused) {
    // Each mode starts a second twin that the client must reject. RequestCount of zero shows the
    // refusal happens in the handshake, before any HTTP request; bad is stopped at the end of each
    // pass.
    for (const std::string mode : {"untrusted", "wrong-host"}) {
        nettest::Twin bad;
        ASSERT_TRUE(bad.Start(root_ + "/twin-state", mode)) << mode;
        const std::string base = bad.origin;
        EXPECT_EQ(helper_->GetTimeFromServer(base + velm::net::kTimeSyncPath), "") << mode;
        EXPECT_EQ(helper_->SendRequestToServer(base + velm::net::kRegistrationPath, "RegisterDevice3", RegisterBody()),
                  Fail(CURLE_PEER_FAILED_VERIFICATION))
            << mode;
        EXPECT_EQ(helper_->GetDataFromServer(base + velm::net::kTimeSyncPath), "") << mode;
        EXPECT_FALSE(helper_->DownloadFileFromServer(base + velm::net::kTimeSyncPath, root_ + "/t.bin")) << mode;
        EXPECT_EQ(bad.RequestCount(), 0) << mode;
    }
    // the same good twin is refused once its CA is not in the trusted set
    UseProfile("");
    EXPECT_EQ(Register(), Fail(CURLE_PEER_FAILED_VERIFICATION));
    // a bundle of another CA is the only trust, so the twin is refused
    UseProfile(std::string(VELM_SOURCE_DIR) + "/install/velm_localhost_ca.crt", true);
    EXPECT_EQ(Register(), Fail(CURLE_PEER_FAILED_VERIFICATION));
    // a provisioned bundle that is missing: the server is not even contacted
    const int before = twin_->RequestCount();
    UseProfile(root_ + "/no-such-bundle.pem", true);
    EXPECT_EQ(helper_->GetTimeFromServer(Url(velm::net::kTimeSyncPath)), "");
    EXPECT_EQ(twin_->RequestCount(), before);
    // Required and correct, the bundle works; the last call restores the suite's default trust.
    UseProfile(twin_->caPath, true);
    EXPECT_TRUE(velm::net::ParseSoapAnswer(Register(), "RegisterDevice3").ok());
    UseProfile(twin_->caPath);
}

// Proxy: requests go through tinyproxy only when USE_PROXY is exactly "TRUE" with host and port.
class ProxyTest : public HttpHelperTest {
protected:
    // A request through the proxy to "localhost", whose tunnel line marks the end of a step.
    bool Sentinel(int proxyPort, const std::string& user = "", const std::string& pwd = "") {
        CURL* c = curl_easy_init();
        const std::string url = "https://localhost:" + std::to_string(twin_->port) + velm::net::kTimeSyncPath;
        const std::string proxy = "127.0.0.1:" + std::to_string(proxyPort);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
        if (!user.empty()) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, pwd.c_str());
        }
        curl_easy_setopt(c, CURLOPT_CAINFO, twin_->caPath.c_str());
        // NOSIGNAL keeps libcurl from using signals for its 30 s timeout.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, nettest::CollectBody);
        std::string sink;
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        const CURLcode rc = curl_easy_perform(c);
        curl_easy_cleanup(c);
        // Only CURLE_OK counts; the body read into sink is discarded.
        return rc == CURLE_OK;
    }
    void Keys(const std::map<std::string, std::string>& keys) {
        // All five keys are written every time, missing ones as "", so no row inherits a value
        // from the row before it.
        for (const auto& k : {"USE_PROXY", "PROXY_SERVER", "PROXY_PORT", "PROXY_USERNAME", "PROXY_PWD"}) {
            auto it = keys.find(k);
            utils_.WriteParameterDataToConfigFile(k, it == keys.end() ? "" : it->second);
        }
    }
    std::string Target() const { return "127.0.0.1:" + std::to_string(twin_->port); }
};

TEST_F(ProxyTest, UsedOnlyWhenExactlyTrueWithHostAndPort) {
    nettest::Tinyproxy proxy;
    const std::string dir = nettest::MakeTempDir("tinyproxy");
    ASSERT_TRUE(proxy.Start(dir));
    const std::string port = std::to_string(proxy.port);
    // A proxy named by the environment must not be used either.
    ::setenv("https_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
    struct Row {
        std::map<std::string, std::string> keys;
        int tunnels;
    };
    // Only the first row, with exactly "TRUE" and both host and port set, may tunnel. Lower case,
    // a leading space, a missing port or host, or a missing USE_PROXY must all go direct.
    const std::vector<Row> rows = {
        {{{"USE_PROXY", "TRUE"}, {"PROXY_SERVER", "127.0.0.1"}, {"PROXY_PORT", port}}, 1},
        {{{"USE_PROXY", "true"}, {"PROXY_SERVER", "127.0.0.1"}, {"PROXY_PORT", port}}, 0},
        {{{"USE_PROXY", " TRUE"}, {"PROXY_SERVER", "127.0.0.1"}, {"PROXY_PORT", port}}, 0},
        {{{"USE_PROXY", "TRUE"}, {"PROXY_SERVER", "127.0.0.1"}}, 0},
        {{{"USE_PROXY", "TRUE"}, {"PROXY_PORT", port}}, 0},
        {{{"PROXY_SERVER", "127.0.0.1"}, {"PROXY_PORT", port}}, 0},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        Keys(rows[i].keys);
        // Rows that go direct still succeed even though the environment names an unusable proxy at
        // port 1, so the test expects the helper to ignore https_proxy and HTTPS_PROXY.
        EXPECT_TRUE(velm::net::ParseSoapAnswer(Register(), "RegisterDevice3").ok()) << "row " << i;
        EXPECT_EQ(helper_->GetTimeFromServer(Url(velm::net::kTimeSyncPath)).empty(), false) << "row " << i;
        ASSERT_TRUE(Sentinel(proxy.port));
        // Each row makes two requests (Register and the time fetch), so a row that tunnels logs
        // two CONNECT lines.
        EXPECT_EQ(proxy.CountConnectsBefore(Target(), "localhost:"), 2 * rows[i].tunnels) << "row " << i;
    }
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
}

TEST_F(ProxyTest, BasicAuthCredentialsOnlyWhenBothSet) {
    nettest::Tinyproxy proxy;
    const std::string dir = nettest::MakeTempDir("tinyproxy");
    ASSERT_TRUE(proxy.Start(dir, "velm", "s3cret"));
    const std::map<std::string, std::string> base = {
        {"USE_PROXY", "TRUE"}, {"PROXY_SERVER", "127.0.0.1"}, {"PROXY_PORT", std::to_string(proxy.port)}};
    struct Row {
        std::string user, pwd;
        bool passes;
    };
    // Only the right user and password together pass; an empty or wrong half must fail with a
    // "FAIL: " text.
    const std::vector<Row> rows = {
        {"velm", "s3cret", true}, {"velm", "", false}, {"", "s3cret", false}, {"velm", "wrong", false}};
    for (const auto& r : rows) {
        auto keys = base;
        keys["PROXY_USERNAME"] = r.user;
        keys["PROXY_PWD"] = r.pwd;
        Keys(keys);
        const int before = twin_->RequestCount();
        const std::string answer = Register();
        EXPECT_EQ(velm::net::ParseSoapAnswer(answer, "RegisterDevice3").ok(), r.passes) << r.user << "/" << r.pwd;
        if (!r.passes) {
            EXPECT_EQ(answer.rfind("FAIL: ", 0), 0u) << answer;
        }
        // Refused rows must not reach the twin at all.
        EXPECT_EQ(twin_->RequestCount() - before, r.passes ? 1 : 0);
        // The sentinel always carries valid credentials, so it gets through even after a refused
        // row. Expecting exactly one CONNECT per row means the helper asks for one tunnel per
        // Register, whether or not the proxy accepts it.
        ASSERT_TRUE(Sentinel(proxy.port, "velm", "s3cret"));
        EXPECT_EQ(proxy.CountConnectsBefore(Target(), "localhost:"), 1) << r.user << "/" << r.pwd;
    }
}

}  // namespace
