// The device-monitoring thread over the connect sequence: passes, failures, stop, tty events.
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../core/connect_sequence_fakes.h"
#include "service/DeviceMonitoring.h"

using namespace velm::test;

namespace {

// Counts passes and lets the test wait for a given count.
class PassCounter {
public:
    void Tick() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    void WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; }))
            << "the monitoring loop stopped making passes";
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Tty events handed to the monitoring loop by the test: an eventfd says they are pending.
// Tty events handed to the monitoring loop by the test: an eventfd says they are pending.
class ScriptedEvents : public TtyEventSource {
public:
    ScriptedEvents() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ScriptedEvents() override { ::close(fd_); }
    int Descriptor() const override { return fd_; }
    std::vector<TtyEvent> Take() override {
        uint64_t n = 0;
        ssize_t ignored = ::read(fd_, &n, sizeof n);
        (void)ignored;
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(pending_, {});
    }
    void Post(TtyEvent e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(std::move(e));
        }
        const uint64_t one = 1;
        ssize_t ignored = ::write(fd_, &one, sizeof one);
        (void)ignored;
    }

private:
    int fd_;
    std::mutex mutex_;
    std::vector<TtyEvent> pending_;
};

// The monitoring thread over a discovery whose enumeration only counts passes.
struct CountingLoop {
    explicit CountingLoop(std::chrono::milliseconds interval) {
        context.discovery = &discovery;
        context.stop = &stop;
        context.interval = interval;
    }
    ~CountingLoop() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    void Start() {
        thread = std::thread([this] { StartDeviceMonitoring(&context); });
    }
    bool Logged(const std::string& line) {
        std::lock_guard<std::mutex> lock(scanner.mutex);
        return std::find(scanner.logs.begin(), scanner.logs.end(), line) != scanner.logs.end();
    }

    Device_Comm_Mgmt link{nullptr};
    std::atomic<bool> busy{false};
    std::atomic<bool> stop{false};
    RecordingScanner scanner{link, busy};
    PassCounter passes;
    std::vector<TtyCandidate> attached;  // what each pass finds; set before Start
    std::atomic<bool> nodePresent{true};
    std::atomic<int> probes{0};
    ConnectSequence discovery{scanner, busy, scanner, nullptr,
                              [this](std::vector<TtyCandidate>& out) {
                                  out = attached;
                                  passes.Tick();
                                  return EnumerationResult::Ok;
                              },
                              [this](const std::string&) {
                                  ++probes;
                                  return nodePresent.load();
                              }};
    DeviceMonitoringContext context;
    std::thread thread;
};

// Waits (bounded) until the loop has checked the connected scanner's node n times.
bool WaitForProbes(CountingLoop& loop, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (loop.probes.load() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(MonitoringThread, RunsPassesReportsFailuresAndStops) {
    Device_Comm_Mgmt link(nullptr);
    std::atomic<bool> busy{false};
    std::atomic<bool> stop{false};
    RecordingScanner scanner(link, busy);
    PassCounter passes;
    std::atomic<int> throwKind{0};
    ConnectSequence discovery(scanner, busy, scanner, nullptr, [&](std::vector<TtyCandidate>& out) {
        out.clear();
        const int kind = throwKind.exchange(0);
        passes.Tick();
        if (kind == 1) throw std::runtime_error("boom");
        if (kind == 2) throw 42;
        return EnumerationResult::Ok;
    });
    DeviceMonitoringContext context;
    context.discovery = &discovery;
    context.stop = &stop;
    context.interval = std::chrono::milliseconds(1);

    throwKind = 1;
    std::thread thread([&] { EXPECT_EQ(StartDeviceMonitoring(&context), nullptr); });
    passes.WaitFor(2);  // the loop survived the exception
    throwKind = 2;
    // The pass that takes the request to throw may already be under way; two passes after
    // this point, the throw has been handled whichever pass took it.
    passes.WaitFor(passes.Count() + 2);
    stop = true;
    thread.join();

    std::lock_guard<std::mutex> lock(scanner.mutex);
    EXPECT_NE(std::find(scanner.logs.begin(), scanner.logs.end(),
                        "ERROR Error while processing Device Monitoring task: boom"),
              scanner.logs.end());
    EXPECT_NE(std::find(scanner.notes.begin(), scanner.notes.end(),
                        "Error while processing Device Monitoring task: Fatal Error"),
              scanner.notes.end());
}

TEST(MonitoringThread, StopsAtOnceWhenTheStopFlagIsAlreadySet) {
    Device_Comm_Mgmt link(nullptr);
    std::atomic<bool> busy{false};
    std::atomic<bool> stop{true};
    RecordingScanner scanner(link, busy);
    int enumerations = 0;
    ConnectSequence discovery(scanner, busy, scanner, nullptr, [&](std::vector<TtyCandidate>& out) {
        out.clear();
        ++enumerations;
        return EnumerationResult::Ok;
    });
    DeviceMonitoringContext context;
    context.discovery = &discovery;
    context.stop = &stop;
    context.interval = std::chrono::hours(1);  // a pause that never ends would hang the test
    EXPECT_EQ(StartDeviceMonitoring(&context), nullptr);
    EXPECT_EQ(enumerations, 0);
    EXPECT_EQ(StartDeviceMonitoring(nullptr), nullptr);
}

TEST(MonitoringThread, WithLiveEventsAConnectedScannerIsOnlyCheckedBetweenEvents) {
    CountingLoop loop(std::chrono::milliseconds(1));
    loop.context.fullPassInterval = std::chrono::hours(1);
    loop.link.portPath = "/dev/ttyACM0";
    loop.link.connected = true;
    loop.link.applicationMode = true;
    loop.attached = {Tty("/dev/ttyACM0", kTr, "8230")};
    auto owned = std::make_unique<ScriptedEvents>();
    ScriptedEvents* events = owned.get();
    loop.context.openEvents = [&owned]() -> std::unique_ptr<TtyEventSource> { return std::move(owned); };
    loop.Start();
    loop.passes.WaitFor(1);  // the full pass at the start
    ASSERT_TRUE(WaitForProbes(loop, 5)) << "the loop stopped checking the scanner";
    EXPECT_EQ(loop.passes.Count(), 1) << "a connected scanner was enumerated again with nothing happening";
    // An event about the scanner still brings a full pass.
    events->Post(Event("remove", "/dev/ttyACM0", false));
    loop.passes.WaitFor(2);
    // So does a node that went away without an event.
    loop.nodePresent = false;
    loop.passes.WaitFor(3);
    loop.stop = true;
    loop.thread.join();
    EXPECT_TRUE(loop.link.connected.load()) << "the scanner the passes found was let go";
}

TEST(MonitoringThread, FullPassesGoOnAtTheirOwnInterval) {
    struct Case {
        const char* what;
        bool eventsLive;
        bool connected;
    } cases[] = {
        {"live events, scanner connected: the full pass's own interval", true, true},
        {"live events, no scanner: every pass is full", true, false},
        {"no events: every pass is full", false, true},
    };
    for (const Case& c : cases) {
        CountingLoop loop(std::chrono::milliseconds(1));
        loop.context.fullPassInterval = c.eventsLive && c.connected ? std::chrono::milliseconds(5) : std::chrono::hours(1);
        if (c.connected) {
            loop.link.portPath = "/dev/ttyACM0";
            loop.link.connected = true;
            loop.link.applicationMode = true;
            loop.attached = {Tty("/dev/ttyACM0", kTr, "8230")};
        }
        if (c.eventsLive) {
            auto owned = std::make_shared<std::unique_ptr<TtyEventSource>>(std::make_unique<ScriptedEvents>());
            loop.context.openEvents = [owned]() { return std::move(*owned); };
        } else {
            loop.context.openEvents = []() -> std::unique_ptr<TtyEventSource> { return nullptr; };
        }
        loop.Start();
        loop.passes.WaitFor(4);
        loop.stop = true;
        loop.thread.join();
        EXPECT_GE(loop.passes.Count(), 4) << c.what;
    }
}

TEST(MonitoringThread, AnEventAboutTheScannerBringsThePassForward) {
    CountingLoop loop(std::chrono::hours(1));  // only events can bring a second pass
    auto owned = std::make_unique<ScriptedEvents>();
    ScriptedEvents* events = owned.get();
    loop.context.openEvents = [&owned]() -> std::unique_ptr<TtyEventSource> { return std::move(owned); };
    loop.Start();
    loop.passes.WaitFor(1);  // the first pass, at the start
    events->Post(Event("add", "/dev/ttyUSB0", false));  // not a scanner: no pass for it
    events->Post(Event("add", "/dev/ttyACM0", true));
    loop.passes.WaitFor(2);
    // A request holds the scanner: the pass the event asks for comes once it lets go.
    loop.busy = true;
    events->Post(Event("add", "/dev/ttyACM1", true));
    loop.busy = false;
    loop.passes.WaitFor(3);
    loop.stop = true;
    loop.thread.join();
    EXPECT_EQ(loop.passes.Count(), 3);
    EXPECT_TRUE(loop.Logged("INFO USB tty add: /dev/ttyACM0"));
}

TEST(MonitoringThread, WithoutEventsThePeriodicPassGoesOn) {
    CountingLoop loop(std::chrono::milliseconds(1));
    loop.context.openEvents = []() -> std::unique_ptr<TtyEventSource> { return nullptr; };  // no udev here
    loop.Start();
    loop.passes.WaitFor(3);
    loop.stop = true;
    loop.thread.join();
    EXPECT_TRUE(loop.Logged("WARNING No USB tty events: a scanner is looked for every 2 s only."));
}

