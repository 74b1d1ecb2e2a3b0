// Waiting for a busy flag: woken by the release, bounded by the deadline, no wake-up lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "service/BusyFlag.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(BusyFlagWait, FreeFlagIsTakenAtOnce) {
    std::atomic<bool> flag{false};
    const auto start = Clock::now();
    EXPECT_TRUE(velm::AcquireBusyFlagWithin(flag, milliseconds(10000)));
    EXPECT_TRUE(flag.load());
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(BusyFlagWait, HeldFlagTimesOutAtTheDeadlineAndStaysWithItsHolder) {
    std::atomic<bool> flag{true};
    const auto start = Clock::now();
    EXPECT_FALSE(velm::AcquireBusyFlagWithin(flag, milliseconds(150)));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(150));
    EXPECT_LT(waited, milliseconds(5000));
    EXPECT_TRUE(flag.load());
    // A past deadline still takes a free flag.
    flag.store(false);
    EXPECT_TRUE(velm::AcquireBusyFlagUntil(flag, Clock::now() - milliseconds(1)));
}

// Each way of letting go wakes a waiter long before its deadline.
TEST(BusyFlagWait, EveryReleaseWakesTheWaiter) {
    struct Case {
        const char* how;
        void (*release)(std::atomic<bool>&);
    };
    const Case cases[] = {
        {"ReleaseBusyFlag", [](std::atomic<bool>& f) { velm::ReleaseBusyFlag(f); }},
        {"guard going out of scope", [](std::atomic<bool>& f) { velm::BusyFlagGuard adopted(f, true); }},
        {"guard released early", [](std::atomic<bool>& f) {
             velm::BusyFlagGuard adopted(f, true);
             adopted.Release();
             EXPECT_FALSE(adopted.held());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::atomic<bool> flag{true};
        std::atomic<bool> waiting{false};
        std::atomic<bool> got{false};
        Clock::duration took{};
        std::thread waiter([&] {
            waiting.store(true);
            const auto start = Clock::now();
            got.store(velm::AcquireBusyFlagWithin(flag, milliseconds(20000)));
            took = Clock::now() - start;
        });
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(milliseconds(100));  // let it block
        c.release(flag);
        waiter.join();
        EXPECT_TRUE(got.load());
        EXPECT_TRUE(flag.load()) << "the waiter holds the flag now";
        EXPECT_LT(took, milliseconds(5000)) << "woken by the release, not by its deadline";
    }
}

// Threads hand one flag around many times, each waiting with a long deadline: a lost wake-up
// shows as a failed acquisition (or a run that takes the deadline), a double grant as two
// holders at once.
TEST(BusyFlagWait, ManyHandOversLoseNoWakeUpAndGrantOneHolder) {
    std::atomic<bool> flag{false};
    std::atomic<int> holders{0};
    std::atomic<int> doubleGrants{0};
    std::atomic<int> failures{0};
    std::atomic<int> rounds{0};
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!velm::AcquireBusyFlagWithin(flag, milliseconds(30000))) {
                    failures.fetch_add(1);
                    continue;
                }
                velm::BusyFlagGuard held(flag, true);
                if (holders.fetch_add(1) != 0) doubleGrants.fetch_add(1);
                std::this_thread::yield();
                holders.fetch_sub(1);
                rounds.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(doubleGrants.load(), 0);
    EXPECT_EQ(rounds.load(), kThreads * kRounds);
    EXPECT_FALSE(flag.load());
    EXPECT_LT(Clock::now() - start, milliseconds(20000));
}

}  // namespace
