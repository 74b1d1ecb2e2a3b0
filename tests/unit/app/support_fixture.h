/*
 * Backs the socket tests with a recording implementation of SupportActions, a running listener and
 * a connecting tool. FakeActions answers from public fields and logs step names in calls, all
 * under one mutex, because the listener's request thread calls it while the test thread reads it
 * through Calls or changes it through Set. Listener starts RunSupportToolListener on its own
 * thread with port 0 and waits for the bound port. Tool needs that port, so a Listener must exist
 * first. Stop shuts the listen socket down and joins the thread.
 */
#pragma once
// Fixtures of the support-tool tests: recording actions behind the commands, the listener
// run on a free loopback port, and a tool that connects to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/Commons.h"
#include "service/SupportCommands.h"
#include "service/SupportTool.h"
#include "service/UniqueFd.h"

namespace supporttest {

using Clock = std::chrono::steady_clock;

// Records what the commands asked for; answers from its fields. Thread-safe: the commands run
// on the listener's request thread.
class FakeActions : public velm::support::SupportActions {
public:
    std::string RegisterDevice() override {
        Call("register");
        // Hook copies onRegister under the lock, and the copy runs unlocked, so a hook that calls
        // back into FakeActions does not deadlock on the non-recursive mutex m.
        if (const std::function<void()> hook = Hook(onRegister)) hook();
        std::lock_guard<std::mutex> l(m);
        return registration;
    }
    bool CheckFirmwareUpdate() override {
        Call("firmware");
        std::lock_guard<std::mutex> l(m);
        return upgradePending;
    }
    void CheckRdUpdate() override {
        Call("rd-update");
        // Same pattern as RegisterDevice: the hook is copied under the lock and run outside it.
        if (const std::function<void()> hook = Hook(onRdUpdate)) hook();
    }
    int DownloadUidaiCertificates() override {
        Call("certificates");
        std::lock_guard<std::mutex> l(m);
        return certificates;
    }
    std::string ReadSetting(const std::string& key) override {
        std::lock_guard<std::mutex> l(m);
        // operator[] inserts an empty value for a missing key and returns "", so unset settings
        // read as empty. Reads are not recorded in calls.
        return settings[key];
    }
    void WriteSettings(const std::vector<std::pair<std::string, std::string>>& entries) override {
        // One "write" per call whatever the number of entries; entries apply in order, so a
        // repeated key keeps its last value.
        Call("write");
        std::lock_guard<std::mutex> l(m);
        for (const auto& [k, v] : entries) settings[k] = v;
    }
    // Fixed at 11101, the first field of every GET_RD_DETAILS answer in these tests.
    int RangePort() override { return 11101; }
    velm::support::ScannerState Scanner() override {
        std::lock_guard<std::mutex> l(m);
        return scanner;
    }
    bool Calibrate() override {
        Call("calibrate");
        std::lock_guard<std::mutex> l(m);
        return calibrates;
    }
    void RestartAfterConfigChange() override { Call("restart"); }

    // Changes the answers while the listener may be serving.
    void Set(const std::function<void(FakeActions&)>& change) {
        std::lock_guard<std::mutex> l(m);
        change(*this);
    }
    std::function<void()> Hook(const std::function<void()>& hook) {
        std::lock_guard<std::mutex> l(m);
        return hook;
    }

    void Call(const std::string& what) {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(what);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }

    // Guards every field below; tests write fields directly only while no request thread can run a
    // command.
    std::mutex m;
    std::vector<std::string> calls;
    std::map<std::string, std::string> settings;
    std::string registration = "<RegisterDeviceResp isregsuccess=\"true\" error=\"\" />";
    bool upgradePending = false;
    // 1, a non-negative count, so FORCE_UIDAI_CERT_DOWNLOAD answers SUCCESS unless a test sets it.
    int certificates = 1;
    velm::support::ScannerState scanner;
    bool calibrates = true;
    std::function<void()> onRegister;   // runs inside REGISTER_DEV
    std::function<void()> onRdUpdate;   // runs inside CHECK_RD_UPDATE
};

// The listener on a free loopback port, stopped the way the signal handler stops it.
class Listener {
public:
    explicit Listener(velm::support::SupportActions& actions) {
        // The listener publishes its socket here, which lets Stop reach it from another thread;
        // ListensOnLoopbackOnly shows it is -1 again after a stop.
        ctx_.listenSocket = &socket_;
        ctx_.actions = &actions;
        // Port 0 lets the system pick a free port; the chosen one appears in boundPort.
        ctx_.port = 0;
        thread_ = std::thread([this] { velm::support::RunSupportToolListener(ctx_); });
        const auto until = Clock::now() + std::chrono::seconds(10);
        // Polls every 5 ms for up to 10 s. If the listener never binds, port() stays 0, which
        // SupportToolTest::SetUp asserts.
        while (ctx_.boundPort.load() == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Listener() { Stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return ctx_.boundPort.load(); }
    int socket() const { return socket_.load(); }

    void Stop() {
        const int fd = socket_.load();
        // shutdown rather than close, so the descriptor stays the listener's to close. A second
        // Stop, as from the destructor, finds -1 and an unjoinable thread and does nothing.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<int> socket_{-1};
    velm::support::SupportToolContext ctx_;
    std::thread thread_;
};

// A support tool connected to the listener.
class Tool {
public:
    explicit Tool(int port, int rcvbuf = 0) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A small receive buffer is set before connect so a tool that never reads fills up
        // quickly. A failed connect resets fd_, leaving ok() false.
        if (rcvbuf > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.reset();
    }
    bool ok() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    bool Send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; true only when
        // one call took every byte.
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `count` CR LF-ended lines have arrived or timeoutMs passed; the raw bytes.
    std::string ReadLines(size_t count, int timeoutMs = 10000, bool* ended = nullptr) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t lines = 0;
            // Lines are recounted from the start of buffer_ each pass, so bytes kept from earlier
            // reads count too.
            for (size_t p = buffer_.find("\r\n"); p != std::string::npos; p = buffer_.find("\r\n", p + 2)) ++lines;
            if (lines >= count) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                if (ended) *ended = true;
                break;
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
        std::string out;
        // Everything received is returned and the buffer emptied, so lines beyond count that
        // arrived in the same recv come back as well.
        out.swap(buffer_);
        return out;
    }
    // True when the service closed the connection within timeoutMs (data before that is dropped).
    bool SeesEnd(int timeoutMs = 10000) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            // recv returning 0 or an error means the service closed or reset the connection; data
            // that arrives first is read and dropped.
            if (n <= 0) return true;
        }
    }
    void Close() { fd_.reset(); }

private:
    velm::UniqueFd fd_;
    std::string buffer_;
};

// A loopback port nobody listens on (bound, read and released).
inline int UnusedPort() {
    velm::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the system choose. The socket is closed on return, so the port is
    // free but not reserved; -1 if bind or getsockname fails.
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

// Waits until pred() holds; false after timeoutMs.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // pred is tried before any sleep, so a condition that already holds returns true at once;
    // otherwise it retries every 5 ms.
    while (!pred()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace supporttest
