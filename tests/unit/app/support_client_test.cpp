// velm-support, the command-line client, against the support-tool listener with recording
// actions: what it prints, its exit status, and its watch mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/Commons.h"
#include "service/NotificationSink.h"
#include "support_fixture.h"

// Runs the velm-support client as a child process against an in-process Listener backed by
// FakeActions, and checks its standard output, standard error and exit status. ClientRun starts
// the binary with both output streams on pipes and collects them through Pump, which WaitForOutput
// and Wait drive; its destructor kills and reaps a child that is still running. SetUp builds one
// Listener per test. Tests that change the actions first drop the listener, then edit actions_,
// then build a new one. Notifications posted with Commons::ShowNotification while a command runs,
// or while watching, show up on the client's standard output.
extern char** environ;

namespace {

using namespace supporttest;

// SetUp skips every test when nothing exists at this path.
const std::string kClient = std::string(VELM_BINARY_DIR) + "/velm-support";

// The client as a child process; standard output and error are read through one pipe each.
class ClientRun {
public:
    explicit ClientRun(const std::vector<std::string>& args) {
        int out[2], err[2];
        // When either pipe fails, the child is never started and pid_ stays -1.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // O_CLOEXEC keeps the parent's pipe ends out of the child, while dup2 gives descriptors 1
        // and 2 copies without that flag, so the child still writes to them.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> all = {kClient};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // posix_spawn takes non-const char pointers; the strings in all outlive the call, so the
        // pointers stay valid.
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // On failure pid_ is -1, so the destructor and Signal do nothing.
        if (::posix_spawn(&pid_, kClient.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        // The parent has already closed its write ends, so once the child exits the reads see end
        // of file and Pump can report that both pipes have ended.
        out_.reset(out[0]);
        err_.reset(err[0]);
    }
    // Kill and reap so a failing test leaves no client running behind it.
    ~ClientRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait(10000);
        }
    }

    // Reads standard output until it holds `text` (true) or timeoutMs passes.
    bool WaitForOutput(const std::string& text, int timeoutMs = 10000) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // Pump gets only the time left before the deadline; once both pipes have ended, no
            // more text can arrive, so the current output decides the result.
            if (left <= 0 || !Pump(static_cast<int>(left))) return out.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits for the exit; its status, -1 when it did not exit within timeoutMs or not normally.
    int Wait(int timeoutMs = 30000) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // First drain both pipes until they end or the deadline passes; a child that exits
        // normally closes them, which ends this loop early.
        while (Clock::now() < until && Pump(50)) {
        }
        for (;;) {
            int status = 0;
            // WNOHANG with a 10 ms sleep keeps the deadline in force even when the child never
            // exits.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                // Collect whatever is still buffered in the pipes after the exit, without waiting.
                while (Pump(0)) {
                }
                // A child ended by a signal, such as the SIGKILL from the destructor, yields -1
                // rather than a status.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() >= until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void Signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    std::string out, err;

private:
    // Reads what is there within waitMs; false once both pipes have ended.
    bool Pump(int waitMs) {
        // poll ignores negative descriptors, so a pipe that has already ended is skipped while the
        // other is still read.
        pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        if (!out_.valid() && !err_.valid()) return false;
        // A timeout or a poll error counts as still open, so callers rely on their own deadlines.
        if (::poll(p, 2, waitMs) <= 0) return true;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is included so that end of file is read and closes that pipe.
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            // A read of 0 or an error resets that descriptor, which marks the pipe as ended.
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
            } else {
                (i == 0 ? out_ : err_).reset();
            }
        }
        return out_.valid() || err_.valid();
    }

    pid_t pid_ = -1;
    velm::UniqueFd out_, err_;
};

class SupportClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st {};
        if (::stat(kClient.c_str(), &st) != 0) GTEST_SKIP() << "velm-support not built: " << kClient;
        listener_ = std::make_unique<Listener>(actions_);
        // A port of 0 means the listener could not be opened.
        ASSERT_NE(listener_->port(), 0);
        port_ = std::to_string(listener_->port());
    }
    void TearDown() override { listener_.reset(); }

    FakeActions actions_;
    std::unique_ptr<Listener> listener_;
    std::string port_;
};

TEST_F(SupportClientTest, PrintsAnswersAndEndsWithTheirStatus) {
    struct Row {
        std::string command;
        std::function<void(FakeActions&)> setup;
        std::string out;
        int status;
    };
    const auto none = [](FakeActions&) {};
    // Each row gives the command argument, the change to the actions, the exact standard output
    // and the exit status. Answers starting with ERR: end with status 1, while a pending firmware
    // upgrade prints nothing and still ends with 0. Notifications sent during the command are
    // printed before its answer.
    const std::vector<Row> rows = {
        {"GET_RD_DETAILS", none, "11101,N\n", 0},
        {"SET_PROXY,TRUE,proxy.local,3128", none, "SUCCESS\n", 0},
        {"SET_PROXY,TRUE,proxy.local", none, "ERR:INVALID_REQUEST\n", 1},
        {"GET_PROXY_DETAILS", none, ",,,,\n", 0},
        {"register_dev", none, "ERR:INVALID_REQUEST\n", 1},
        {"REGISTER_DEV", none, "<RegisterDeviceResp isregsuccess=\"true\" error=\"\" />\n", 0},
        {"REGISTER_DEV",
         [](FakeActions& a) {
             a.registration = "<RegisterDeviceResp isregsuccess=\"false\" error=\"L1 Device not connected.\" />";
         },
         "<RegisterDeviceResp isregsuccess=\"false\" error=\"L1 Device not connected.\" />\n", 1},
        {"CALIBRATE_SENSOR", none, "ERR:Device not connected.\n", 1},
        {"FORCE_UIDAI_CERT_DOWNLOAD", [](FakeActions& a) { a.certificates = -2; }, "ERR:-2\n", 1},
        {"FORCE_UIDAI_CERT_DOWNLOAD", none, "SUCCESS\n", 0},
        {"CHECK_FW_UPDATE", none, "Firmware upgrade NOT required!\n", 0},
        {"CHECK_FW_UPDATE", [](FakeActions& a) { a.upgradePending = true; }, "", 0},
        {"ENABLE_HTTPS,1", none, "SUCCESS\n", 0},
        {"CHECK_RD_UPDATE",
         [](FakeActions& a) {
             a.onRdUpdate = [] {
                 Commons::ShowNotification("Checking RD Service update.");
                 Commons::ShowNotification("ERR:RD update is not required.");
             };
         },
         "Checking RD Service update.\nERR:RD update is not required.\n", 0},
        {"CHECK_RD_UPDATE",
         [](FakeActions& a) { a.onRdUpdate = [] { Commons::ShowNotification("ERR:Can't download update file from server."); }; },
         "ERR:Can't download update file from server.\n", 1},
        {"REGISTER_DEV",
         [](FakeActions& a) { a.onRegister = [] { Commons::ShowNotification("Device is registered with UIDAI."); }; },
         "Device is registered with UIDAI.\n<RegisterDeviceResp isregsuccess=\"true\" error=\"\" />\n", 0},
    };
    for (const Row& r : rows) {
        // Each row with fresh actions, set before the listener serves anyone.
        listener_.reset();
        // Put back every field a row's setup may have changed, so no row inherits the previous
        // row's state.
        actions_.onRegister = nullptr;
        actions_.onRdUpdate = nullptr;
        actions_.registration = "<RegisterDeviceResp isregsuccess=\"true\" error=\"\" />";
        actions_.certificates = 1;
        actions_.upgradePending = false;
        actions_.settings.clear();
        r.setup(actions_);
        listener_ = std::make_unique<Listener>(actions_);
        // A 30 s timeout leaves ample time for every row's command to finish.
        ClientRun run({"--timeout", "30", "--port", std::to_string(listener_->port()), r.command});
        EXPECT_EQ(run.Wait(), r.status) << r.command << "\n" << run.err;
        EXPECT_EQ(run.out, r.out) << r.command;
    }
}

TEST_F(SupportClientTest, UsageErrors) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Every usage error ends with status 2, and its standard error holds both the message and the
    // usage text.
    const std::vector<Row> rows = {
        {{}, 2, "no command given"},
        {{"GET_RD_DETAILS", "REGISTER_DEV"}, 2, "one command at a time"},
        {{"--port", "x", "GET_RD_DETAILS"}, 2, "bad value for --port"},
        {{"--timeout"}, 2, "--timeout needs a value"},
        {{"--bogus", "GET_RD_DETAILS"}, 2, "unknown option --bogus"},
        {{"GET_RD_DETAILS\r\nREGISTER_DEV"}, 2, "a command is one line"},
        {{std::string(2000, 'A')}, 2, "too long"},
    };
    for (const Row& r : rows) {
        ClientRun run(r.args);
        EXPECT_EQ(run.Wait(), r.status);
        EXPECT_NE(run.err.find(r.err), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Usage:"), std::string::npos);
    }
    // Help goes to standard output and ends with 0; it must list every command, the watch option
    // and the exit statuses.
    ClientRun help({"--help"});
    EXPECT_EQ(help.Wait(), 0);
    for (const char* command : {"GET_RD_DETAILS", "REGISTER_DEV", "FORCE_UIDAI_CERT_DOWNLOAD", "CHECK_FW_UPDATE",
                                "CHECK_RD_UPDATE", "CALIBRATE_SENSOR", "GET_PROXY_DETAILS", "SET_PROXY,TRUE,HOST,PORT",
                                "ENABLE_HTTPS,1", "--watch", "Exit status"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    // None of the usage errors or the help reached the listener's actions.
    EXPECT_TRUE(actions_.Calls().empty()) << "nothing reached the service";
}

TEST_F(SupportClientTest, NoServiceAndNoEnd) {
    // Nothing listens on this port, so the connection is refused and the client ends with status
    // 3.
    const int closed = UnusedPort();
    ClientRun refused({"--port", std::to_string(closed), "GET_RD_DETAILS"});
    EXPECT_EQ(refused.Wait(), 3);
    EXPECT_NE(refused.err.find("can't connect to 127.0.0.1"), std::string::npos) << refused.err;

    // A command that does not end in time.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    listener_.reset();
    // Registration blocks for up to 30 s until it is released, so the client's 1 s timeout is
    // reached first.
    actions_.onRegister = [&] {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
    };
    listener_ = std::make_unique<Listener>(actions_);
    ClientRun slow({"--timeout", "1", "--port", std::to_string(listener_->port()), "REGISTER_DEV"});
    // A timeout also ends with status 3, with its own message.
    EXPECT_EQ(slow.Wait(), 3);
    EXPECT_NE(slow.err.find("no end of the command within 1 s"), std::string::npos) << slow.err;
    {
        // Release the blocked action so the listener's handler returns and the listener can be
        // torn down.
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
}

TEST_F(SupportClientTest, WatchPrintsNotificationsUntilInterrupted) {
    ClientRun watch({"--watch", "--port", port_, "GET_RD_DETAILS"});
    // Watch mode prints the command's answer first, then keeps running.
    ASSERT_TRUE(watch.WaitForOutput("11101,N\n")) << watch.err;
    Commons::ShowNotification("Firmware upgrade progress: 10%");
    Commons::ShowNotification("Firmware upgrade progress: 20%");
    ASSERT_TRUE(watch.WaitForOutput("Firmware upgrade progress: 20%\n")) << watch.out;
    // The notifications follow the answer in the order they were sent, each on its own line.
    EXPECT_EQ(watch.out, "11101,N\nFirmware upgrade progress: 10%\nFirmware upgrade progress: 20%\n");
    watch.Signal(SIGTERM);
    // SIGTERM ends watch mode with status 0.
    EXPECT_EQ(watch.Wait(), 0);
}

TEST_F(SupportClientTest, WatchEndsWhenAnotherToolTakesOver) {
    ClientRun watch({"--watch", "--port", port_});
    // Without waiting until the sink has the watcher attached, the notification could be sent
    // before anyone receives it.
    ASSERT_TRUE(WaitUntil([] { return velm::NotificationSink::Instance().HasTool(); }));
    Commons::ShowNotification("before");
    ASSERT_TRUE(watch.WaitForOutput("before\n"));
    // The second client's connection replaces the watcher; it gets its answer normally.
    ClientRun other({"--port", port_, "GET_RD_DETAILS"});
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(other.out, "11101,N\n");
    // The replaced watcher ends with status 3 and reports that the service closed its connection.
    EXPECT_EQ(watch.Wait(), 3);
    EXPECT_NE(watch.err.find("the service closed the connection"), std::string::npos) << watch.err;
}

}  // namespace
