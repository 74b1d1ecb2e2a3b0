#include "service/BusyFlag.h"

#include <condition_variable>
#include <mutex>

#include "service/LockOrder.h"

namespace velm {
namespace {

// One wake-up for all busy flags: releases are rare and waiters few, so a waiter woken for
// another flag just checks its own again.
struct Waiters {
    std::mutex mutex;
    std::condition_variable released;
};

Waiters& TheWaiters() {
    static Waiters waiters;
    return waiters;
}

}  // namespace

void ReleaseBusyFlag(std::atomic<bool>& flag) {
    Waiters& w = TheWaiters();
    flag.store(false);
    // Taking the mutex orders this release after any waiter's check-then-wait: that waiter is
    // either already asleep (and woken below) or has not checked yet (and sees the flag free).
    { std::lock_guard<std::mutex> lock(w.mutex); }
    w.released.notify_all();
}

bool AcquireBusyFlagUntil(std::atomic<bool>& flag, std::chrono::steady_clock::time_point deadline) {
    if (!flag.exchange(true)) return true;
    // The holder may need any of the ranked locks to finish.
    lockorder::AssertNoneHeld("waiting for a busy flag");
    Waiters& w = TheWaiters();
    std::unique_lock<std::mutex> lock(w.mutex);
    return w.released.wait_until(lock, deadline, [&flag] { return !flag.exchange(true); });
}

}  // namespace velm
