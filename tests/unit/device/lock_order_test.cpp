// The order of the service's locks: nesting them the right way round works, the wrong way round
// stops the process in debug builds, naming both locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "device/Device_Comm_Mgmt.h"
#include "service/BusyFlag.h"
#include "service/Commons.h"
#include "service/LockOrder.h"
#include "service/Logger.h"
#include "service/VELM_Utils.h"

namespace {

using velm::LockRank;
using velm::RankedMutex;
using LinkM = RankedMutex<std::recursive_mutex, LockRank::Link, true>;
using StoreM = RankedMutex<std::mutex, LockRank::ConfigStore>;
using SinkM = RankedMutex<std::mutex, LockRank::NotificationSink>;
using LogM = RankedMutex<std::mutex, LockRank::Logger>;

#ifdef NDEBUG
// Under NDEBUG the rank checks are not built in, so both tests skip rather than expect deaths that
// cannot happen.
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

// Each case gets a fresh set. The ranks run link, configuration store, notification sink, logger,
// from outermost to innermost. store and store2 share one rank so that nesting two locks of the
// same rank can be tested.
struct Locks {
    LinkM link;
    StoreM store, store2;
    SinkM sink;
    LogM log;
};

// Takes inner while holding outer.
template <class Outer, class Inner>
void Nest(Outer& outer, Inner& inner) {
    // Construction order is the nesting order: outer is held when inner is taken. Destruction then
    // releases inner first.
    std::lock_guard<Outer> a(outer);
    std::lock_guard<Inner> b(inner);
}

struct Case {
    const char* what;
    std::function<void(Locks&)> run;
    // Passed to EXPECT_DEATH as the pattern the dying process's output must match.
    const char* dies;  // the message, or null when the nesting is allowed
};

TEST(LockOrder, NestingIsCheckedAgainstTheRanks) {
    if (!kChecked) GTEST_SKIP() << "checked in debug builds only";
    const Case cases[] = {
        {"the whole chain, outermost first",
         [](Locks& l) {
             std::lock_guard<LinkM> a(l.link);
             std::lock_guard<StoreM> b(l.store);
             std::lock_guard<SinkM> c(l.sink);
             std::lock_guard<LogM> d(l.log);
         },
         nullptr},
        {"the link again by its holder",
         [](Locks& l) {
             std::lock_guard<LinkM> a(l.link);
             // The link's holder takes it a second time through Nest and then takes the logger.
             // Re-entering the recursive link while it is the innermost held lock is allowed.
             Nest(l.link, l.log);
         },
         nullptr},
        {"one after the other, not nested",
         [](Locks& l) {
             { std::lock_guard<LogM> a(l.log); }
             { std::lock_guard<SinkM> b(l.sink); }
             // unique_lock lets the store be released before the link is taken. Going back up the
             // ranks is allowed once nothing is held.
             std::unique_lock<StoreM> c(l.store);
             c.unlock();
             std::lock_guard<LinkM> d(l.link);
         },
         nullptr},
        {"a try that cannot block",
         [](Locks& l) {
             std::lock_guard<LogM> a(l.log);
             // A try-lock on the outermost rank while holding the logger passes, because it cannot
             // block. The test does not depend on whether it got the lock.
             std::unique_lock<LinkM> b(l.link, std::try_to_lock);
         },
         nullptr},
        {"the sink under the logger", [](Locks& l) { Nest(l.log, l.sink); },
         "lock order broken: taking the notification sink while holding the logger"},
        {"the link under the sink", [](Locks& l) { Nest(l.sink, l.link); },
         "lock order broken: taking the scanner link while holding the notification sink"},
        {"the link under the store, under the link",
         [](Locks& l) {
             std::lock_guard<LinkM> a(l.link);
             std::lock_guard<StoreM> b(l.store);
             // Even for the link's holder, re-taking it dies once a lower-ranked lock is held
             // after it. The message names the store, not the earlier link hold.
             std::lock_guard<LinkM> c(l.link);
         },
         "lock order broken: taking the scanner link while holding the configuration store"},
        {"two locks of one rank", [](Locks& l) { Nest(l.store, l.store2); },
         "lock order broken: taking the configuration store while holding the configuration store"},
        {"waiting for a busy flag while holding the link",
         [](Locks& l) {
             // The flag already reads busy, so the call would have to wait while the link is held.
             // That wait is what dies.
             std::atomic<bool> busy{true};
             std::lock_guard<LinkM> a(l.link);
             velm::AcquireBusyFlagWithin(busy, std::chrono::milliseconds(1));
         },
         "lock order broken: waiting for a busy flag while holding the scanner link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.dies == nullptr) {
            // Allowed cases run in this process, so any bookkeeping they leave behind carries into
            // the next case.
            Locks locks;
            c.run(locks);
            // Every count went back: the chain can be taken again from the top.
            Locks again;
            std::lock_guard<LinkM> a(again.link);
            std::lock_guard<LogM> b(again.log);
        } else {
            // The dying run happens in a child process. Its locks are built inside the statement,
            // so the parent's state is untouched.
            EXPECT_DEATH(
                {
                    Locks locks;
                    c.run(locks);
                },
                c.dies);
        }
    }
}

// The service's own locks carry their ranks: a notification shown while holding the logger, or
// the scanner link taken under it, is caught; the link, then a notification and a log line, is
// the order the service uses.
TEST(LockOrder, TheServiceLocksAreRanked) {
    if (!kChecked) GTEST_SKIP() << "checked in debug builds only";
    VELM_Utils utils;
    Device_Comm_Mgmt device(&utils);
    {
        // The guard holds the scanner link until the end of this block.
        auto link = device.LockLink();
        // A report made under the link goes out as a notification on stdout. The sink ranks below
        // the link, so this nesting is allowed.
        testing::internal::CaptureStdout();
        velm::Report(INFO, "under the link");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Notification: under the link\n");
    }
    // Holding the logger's mutex and then showing a notification reverses the sink/logger order.
    EXPECT_DEATH(
        {
            std::lock_guard<Logger::Mutex> held(Logger::getMutex());
            Commons::ShowNotification("under the logger");
        },
        "taking the notification sink while holding the logger");
    // The link is the outermost rank, so taking it under the logger dies.
    EXPECT_DEATH(
        {
            std::lock_guard<Logger::Mutex> held(Logger::getMutex());
            auto link = device.LockLink();
        },
        "taking the scanner link while holding the logger");
}

}  // namespace
