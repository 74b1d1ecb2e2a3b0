// The support-tool channel over real sockets: the loopback listener, answers and
// notifications on the tool's connection, a new tool replacing the old, bounded reading, and
// a tool that stops reading.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "TempInstallRoot.h"
#include "core/VELM_Core_Helper.h"
#include "core/ConnectSequence.h"
#include "device/Device_Comm_Mgmt.h"
#include "service/Commons.h"
#include "service/NotificationSink.h"
#include "service/SupportTool.h"
#include "service/VELM_Utils.h"
#include "support_fixture.h"

namespace {

using namespace supporttest;

// actions_ is declared before listener_, so even without TearDown the listener, which keeps a
// pointer to actions_, is destroyed first.
class SupportToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = std::make_unique<Listener>(actions_);
        ASSERT_NE(listener_->port(), 0) << "listener did not come up";
    }
    void TearDown() override {
        listener_.reset();
        // Checked after the listener thread has been joined by the reset above; -1 means no tool
        // is registered.
        EXPECT_EQ(Commons::supportClientsock.load(), -1) << "the last tool is let go when the listener ends";
    }
    FakeActions actions_;
    std::unique_ptr<Listener> listener_;
};

TEST_F(SupportToolTest, ListensOnLoopbackOnly) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Must be the loopback address rather than any address, so only local processes can connect.
    ASSERT_EQ(::getsockname(listener_->socket(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    // A stop shuts the socket down; the listener closes it and forgets it.
    listener_->Stop();
    EXPECT_EQ(listener_->socket(), -1);
}

TEST_F(SupportToolTest, AnswersEndInCrLf) {
    Tool tool(listener_->port());
    ASSERT_TRUE(tool.ok());
    ASSERT_TRUE(tool.Send("GET_RD_DETAILS\r\n"));
    // Answers end in CR LF even when the request ended in a bare LF, and a trimmed GET_RD_DETAILS
    // still matches.
    EXPECT_EQ(tool.ReadLines(1), "11101,N\r\n");
    ASSERT_TRUE(tool.Send("  GET_RD_DETAILS \n"));
    EXPECT_EQ(tool.ReadLines(1), "11101,N\r\n");
    // Three requests in one send give three answers in order; the empty line after REGISTER_DEV
    // gets ERR:INVALID_REQUEST of its own.
    ASSERT_TRUE(tool.Send("register_dev\r\nREGISTER_DEV\r\n\r\n"));
    EXPECT_EQ(tool.ReadLines(3),
              "ERR:INVALID_REQUEST\r\n<RegisterDeviceResp isregsuccess=\"true\" error=\"\" />\r\nERR:INVALID_REQUEST\r\n");
    // A request split over several sends is one line.
    ASSERT_TRUE(tool.Send("GET_RD_"));
    // The pause makes the two halves arrive as separate reads, so the reader must join them into
    // one line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(tool.Send("DETAILS\r\n"));
    EXPECT_EQ(tool.ReadLines(1), "11101,N\r\n");
    EXPECT_NE(Commons::supportClientsock.load(), -1);
}

TEST_F(SupportToolTest, NotificationsReachTheConnectedTool) {
    // Set before the request thread exists: a notification sent while a command runs.
    actions_.Set([](FakeActions& a) { a.onRegister = [] { Commons::ShowNotification("Registering..."); }; });
    Tool tool(listener_->port());
    ASSERT_TRUE(tool.ok());
    // Waits until the sink has taken the connection, or the first notification could go out before
    // there is a tool to receive it.
    ASSERT_TRUE(WaitUntil([] { return velm::NotificationSink::Instance().HasTool(); }));
    Commons::ShowNotification("Device is registered with UIDAI.");
    EXPECT_EQ(tool.ReadLines(1), "Device is registered with UIDAI.\r\n");
    // It arrives on its own line before the answer.
    ASSERT_TRUE(tool.Send("REGISTER_DEV\r\n"));
    // The notification sent during the command arrives on its own line before the command's
    // answer.
    EXPECT_EQ(tool.ReadLines(2), "Registering...\r\n<RegisterDeviceResp isregsuccess=\"true\" error=\"\" />\r\n");
}

TEST_F(SupportToolTest, ANewToolReplacesTheOld) {
    Tool first(listener_->port());
    ASSERT_TRUE(first.Send("GET_RD_DETAILS\r\n"));
    EXPECT_EQ(first.ReadLines(1), "11101,N\r\n");
    Tool second(listener_->port());
    ASSERT_TRUE(second.ok());
    // Connecting the second tool makes the service close the first tool's connection;
    // notifications then go only to the second.
    EXPECT_TRUE(first.SeesEnd()) << "the first tool's connection is closed";
    ASSERT_TRUE(second.Send("GET_RD_DETAILS\r\n"));
    EXPECT_EQ(second.ReadLines(1), "11101,N\r\n");
    Commons::ShowNotification("only for the second");
    EXPECT_EQ(second.ReadLines(1), "only for the second\r\n");
}

TEST_F(SupportToolTest, ToolThatLeavesIsForgotten) {
    {
        Tool tool(listener_->port());
        ASSERT_TRUE(tool.Send("GET_RD_DETAILS\r\n"));
        EXPECT_EQ(tool.ReadLines(1), "11101,N\r\n");
        EXPECT_NE(Commons::supportClientsock.load(), -1);
    }
    // Closing the tool at the end of the block clears supportClientsock. ShowNotification must
    // then return with no tool to send to.
    EXPECT_TRUE(WaitUntil([] { return Commons::supportClientsock.load() == -1; }));
    Commons::ShowNotification("nobody listens");  // must not fail or block
    Tool again(listener_->port());
    ASSERT_TRUE(again.Send("GET_RD_DETAILS\r\n"));
    EXPECT_EQ(again.ReadLines(1), "11101,N\r\n");
}

TEST_F(SupportToolTest, OverlongLineIsAnsweredOnceAndDropped) {
    Tool tool(listener_->port());
    const std::string longLine = std::string(3000, 'A') + "GET_RD_DETAILS";
    // 3014 bytes exceed the limit, so the line is dropped with a single ERR:INVALID_REQUEST
    // although it contains a command, and the next line is still served.
    ASSERT_TRUE(tool.Send(longLine + "\r\nGET_RD_DETAILS\r\n"));
    EXPECT_EQ(tool.ReadLines(2), "ERR:INVALID_REQUEST\r\n11101,N\r\n");
    // The longest line that is accepted: 1023 bytes.
    ASSERT_TRUE(tool.Send(std::string(1023 - 14, ' ') + "GET_RD_DETAILS\r\n"));
    EXPECT_EQ(tool.ReadLines(1), "11101,N\r\n");
}

TEST_F(SupportToolTest, ToolThatStopsReadingDoesNotHoldTheService) {
    // A tool with a small receive window that never reads.
    Tool stuck(listener_->port(), 4096);
    ASSERT_TRUE(stuck.ok());
    ASSERT_TRUE(WaitUntil([] { return velm::NotificationSink::Instance().HasTool(); }));
    // Notifications keep flowing until the socket buffers are full; the tool is let go once
    // it stays stuck, and no notification waits long for it meanwhile.
    const std::string text(16000, 'n');
    EXPECT_TRUE(WaitUntil(
        [&] {
            // What Commons::ShowNotification sends, without filling the test's own output.
            (void)velm::NotificationSink::Instance().Send(text + "\r\n");
            return !velm::NotificationSink::Instance().HasTool();
        },
        60000));
    // Its request thread ends, and the next tool is served.
    Tool next(listener_->port());
    ASSERT_TRUE(next.Send("GET_RD_DETAILS\r\n"));
    EXPECT_EQ(next.ReadLines(1), "11101,N\r\n");
}

TEST_F(SupportToolTest, ToolThatStopsReadingAnswersIsLetGo) {
    // A 900-byte server name makes each GET_PROXY_DETAILS answer about 900 bytes, so unread
    // answers fill the tool's buffer quickly.
    actions_.Set([](FakeActions& a) { a.settings = {{"PROXY_SERVER", std::string(900, 'p')}}; });
    Tool stuck(listener_->port(), 4096);
    ASSERT_TRUE(WaitUntil([] { return velm::NotificationSink::Instance().HasTool(); }));
    // Requests keep coming, their answers are never read.
    const std::string request = "GET_PROXY_DETAILS\r\n";
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (int i = 0; i < 50; ++i)
                (void)::send(stuck.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            return !velm::NotificationSink::Instance().HasTool();
        },
        30000))
        << "the service lets go of a tool that does not take its answers";
    Tool next(listener_->port());
    ASSERT_TRUE(next.Send("GET_RD_DETAILS\r\n"));
    EXPECT_EQ(next.ReadLines(1), "11101,N\r\n");
}

// The socket reader alone, with short limits.
// A connected pair: the service's end and the tool's end.
struct SocketPair {
    SocketPair() {
        int sv[2];
        // On failure both ends stay invalid, which each test asserts before use.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            service.reset(sv[0]);
            tool.reset(sv[1]);
        }
    }
    velm::UniqueFd service, tool;
};

TEST(SupportSocketSource, LineThatNeverEndsIsBounded) {
    SocketPair p;
    ASSERT_TRUE(p.service.valid());
    // With a 200 ms first limit and "GET_RD" never ended, ReadRequest fails and TimedOut() records
    // that the time ran out rather than the peer closing.
    velm::support::SocketByteSource source(p.service.get(), std::chrono::milliseconds(200),
                                           std::chrono::milliseconds(100));
    ASSERT_EQ(::send(p.tool.get(), "GET_RD", 6, 0), 6);
    std::string line;
    EXPECT_EQ(velm::support::ReadRequest(source, line), velm::support::LineStatus::Failed);
    EXPECT_TRUE(source.TimedOut());
}

TEST(SupportSocketSource, LoneCrWaitsBrieflyAndLeavesTheNextByte) {
    SocketPair p;
    ASSERT_TRUE(p.service.valid());
    velm::support::SocketByteSource source(p.service.get(), std::chrono::milliseconds(5000),
                                           std::chrono::milliseconds(100));
    ASSERT_EQ(::send(p.tool.get(), "ABC\r", 4, 0), 4);
    std::string line;
    // "ABC\r" with nothing after it still becomes a line well before the 5000 ms limit, and the
    // source does not count it as a timeout.
    ASSERT_EQ(velm::support::ReadRequest(source, line), velm::support::LineStatus::Line);
    EXPECT_EQ(line, "ABC");
    EXPECT_FALSE(source.TimedOut());
    ASSERT_EQ(::send(p.tool.get(), "X\rY\r\nZ\n", 7, 0), 7);
    ::shutdown(p.tool.get(), SHUT_WR);
    char buf[16];
    // The fd overload follows the same CR rules: the lone CR after X ends a line and leaves Y for
    // the next call, and CR LF after Y is stored as one LF.
    EXPECT_EQ(ReadRequestLine(p.service.get(), buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "X\n");
    EXPECT_EQ(ReadRequestLine(p.service.get(), buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "Y\n");
    EXPECT_EQ(ReadRequestLine(p.service.get(), buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "Z\n");
    EXPECT_EQ(ReadRequestLine(p.service.get(), buf, sizeof buf), 0);
    // An invalid descriptor gives -1, not 0, so it is not mistaken for end of stream.
    EXPECT_EQ(ReadRequestLine(-1, buf, sizeof buf), -1);
}

// The service's own actions that need no scanner: settings through the configuration store
// and the restart marker.
TEST(ServiceSupportActions, SettingsAndRestartMarker) {
    TempInstallRoot root;
    root.MakeInstallDir();
    VELM_Utils utils;
    // Only the configuration helper is given; SET_PROXY, GET_PROXY_DETAILS and ENABLE_HTTPS need
    // nothing else.
    velm::support::ServiceSupportActions actions(nullptr, nullptr, &utils, nullptr, nullptr);
    // Stored beforehand so the four-field SET_PROXY below can be seen keeping them.
    utils.WriteParametersToConfigFile({{"PROXY_USERNAME", "keep"}, {"PROXY_PWD", "s3cret"}});
    EXPECT_EQ(velm::support::HandleRequest("SET_PROXY,TRUE,proxy.local,3128", actions, velm::support::Caller::Administrator).answer, "SUCCESS");
    EXPECT_EQ(velm::support::HandleRequest("GET_PROXY_DETAILS", actions, velm::support::Caller::Administrator).answer, "TRUE,proxy.local,3128,keep,s3cret");
    EXPECT_EQ(utils.ReadParameterFromConfigFile("USE_PROXY"), "TRUE");

    const velm::support::Reply reply = velm::support::HandleRequest("ENABLE_HTTPS,1", actions, velm::support::Caller::Administrator);
    EXPECT_EQ(utils.ReadParameterFromConfigFile("ENABLE_HTTPS"), "1");
    ASSERT_TRUE(reply.restartAfterAnswer);
    // HandleRequest only sets restartAfterAnswer; the restart is called here by hand, and its
    // marker file must hold exactly "11100".
    actions.RestartAfterConfigChange();
    std::ifstream marker(root.path("velmforce.lck"));
    std::stringstream text;
    text << marker.rdbuf();
    EXPECT_EQ(text.str(), "11100");
}

// CHECK_FW_UPDATE on the service's objects: the steps it runs, in order.
class FakeFirmware : public velm::discovery::FirmwareSteps {
public:
    FakeFirmware(Device_Comm_Mgmt& device, VELM_Core_Helper& core) : device_(device), core_(core) {}
    // Records the step and whether the command held the scanner at that moment. When finds is set,
    // it marks an upgrade pending with package as its path.
    void CheckForFirmwareUpgradeEx() override {
        calls.push_back("check");
        heldDuringCheck = core_.deviceInUse.load();
        if (finds) {
            device_.firmwareUpgradePending = true;
            device_.firmwarePackagePath = package;
        }
    }
    // The comma expression records the step, then returns the configured result.
    bool ExtractDownloadedFirmwareFiles() override { return calls.push_back("extract"), extracts; }
    bool StartFirmwareUpgradeProcess(bool inUpdateMode) override {
        return calls.push_back(inUpdateMode ? "start(true)" : "start(false)"), starts;
    }
    bool ChangeMode() override { return calls.push_back("change-mode"), true; }
    bool UpgradeDeviceFirmware() override { return calls.push_back("upgrade"), true; }
    void SendToSupportTool(const std::string&) override {}

    bool finds = false, extracts = true, starts = true, heldDuringCheck = false;
    std::string package = "/firmware/velmtr460l1_125.zip";
    std::vector<std::string> calls;

private:
    Device_Comm_Mgmt& device_;
    VELM_Core_Helper& core_;
};

TEST(ServiceSupportActions, CheckFirmwareUpdateRunsTheUpgradeSteps) {
    TempInstallRoot root;
    root.MakeInstallDir();
    VELM_Utils utils;
    struct Row {
        const char* what;
        bool finds, extracts, starts;
        std::string package;
        std::optional<std::string> answer;
        std::vector<std::string> calls;
    };
    // A pending upgrade with a package runs check, extract, start(false) and change-mode, with no
    // answer. A failed extract or start ends the sequence there. An empty package stops after
    // check, and upgrade never runs from this command.
    const std::vector<Row> rows = {
        {"nothing newer", false, true, true, "/fw/p.zip", "Firmware upgrade NOT required!", {"check"}},
        {"newer firmware", true, true, true, "/fw/p.zip", std::nullopt,
         {"check", "extract", "start(false)", "change-mode"}},
        {"package does not unpack", true, false, true, "/fw/p.zip", std::nullopt, {"check", "extract"}},
        {"preparation refused", true, true, false, "/fw/p.zip", std::nullopt, {"check", "extract", "start(false)"}},
        {"pending without a package", true, true, true, "", std::nullopt, {"check"}},
    };
    for (const Row& r : rows) {
        Device_Comm_Mgmt device(&utils);
        VELM_Core_Helper core(&device, nullptr, &utils, nullptr);
        FakeFirmware firmware(device, core);
        firmware.finds = r.finds;
        firmware.extracts = r.extracts;
        firmware.starts = r.starts;
        firmware.package = r.package;
        velm::support::ServiceSupportActions actions(&core, &device, &utils, nullptr, nullptr, &firmware);
        EXPECT_EQ(velm::support::HandleRequest("CHECK_FW_UPDATE", actions, velm::support::Caller::Administrator).answer, r.answer) << r.what;
        EXPECT_EQ(firmware.calls, r.calls) << r.what;
        // The steps take the scanner themselves (the mode change waits for it): the command
        // must not hold it around them.
        EXPECT_FALSE(firmware.heldDuringCheck) << r.what;
        // The scanner is free again after every row, whichever step stopped the sequence.
        EXPECT_FALSE(core.deviceInUse.load()) << r.what;
    }
    // Without firmware steps nothing runs.
    Device_Comm_Mgmt device(&utils);
    VELM_Core_Helper core(&device, nullptr, &utils, nullptr);
    // Built without firmware steps, the command runs nothing and reports no upgrade required.
    velm::support::ServiceSupportActions actions(&core, &device, &utils, nullptr, nullptr);
    EXPECT_EQ(velm::support::HandleRequest("CHECK_FW_UPDATE", actions, velm::support::Caller::Administrator).answer, "Firmware upgrade NOT required!");
    EXPECT_FALSE(core.deviceInUse.load());
}

// A support command that needs the scanner waits for the request holding it, and runs as soon
// as the request lets go, not at the end of its wait.
TEST(ServiceSupportActions, ScannerCommandRunsAsSoonAsTheHolderLetsGo) {
    TempInstallRoot root;
    root.MakeInstallDir();
    VELM_Utils utils;
    Device_Comm_Mgmt device(&utils);
    VELM_Core_Helper core(&device, nullptr, &utils, nullptr);
    velm::support::ServiceSupportActions actions(&core, &device, &utils, nullptr, nullptr);
    // The test thread takes the scanner as a capture would, so Calibrate on the other thread must
    // wait.
    ASSERT_TRUE(core.TryAcquireDevice());  // a capture holds the scanner
    std::atomic<bool> done{false};
    std::thread command([&] {
        actions.Calibrate();
        done.store(true);
    });
    // After 300 ms the command must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "ran while the capture held the scanner";
    const auto released = std::chrono::steady_clock::now();
    core.ReleaseDevice();
    command.join();
    EXPECT_TRUE(done.load());
    // Finishing within a quarter of kScannerWait after the release shows the waiting command was
    // woken by it rather than running out its wait.
    EXPECT_LT(std::chrono::steady_clock::now() - released, velm::support::kScannerWait / 4);
    EXPECT_FALSE(core.deviceInUse.load()) << "the command lets go of the scanner afterwards";
}

}  // namespace
