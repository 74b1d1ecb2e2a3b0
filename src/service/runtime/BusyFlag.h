#pragma once
// Busy flags: an atomic test-and-set that says one job holds something (the scanner, a
// background check). BusyFlagGuard holds one for a scope; `held()` is false when someone else
// had it first, and the flag is then left alone, not cleared on the way out.
//
// Every release goes through ReleaseBusyFlag, which wakes the threads waiting in
// AcquireBusyFlagUntil, so that a waiter takes the flag as soon as it is let go instead of
// polling for it.
#include <atomic>
#include <chrono>

namespace velm {

// Clears the flag and wakes every waiter of AcquireBusyFlagUntil.
void ReleaseBusyFlag(std::atomic<bool>& flag);

// Takes the flag (test-and-set) as soon as it is free, waiting at most until deadline; false
// when it stayed held until then. A release between the check and the wait is not missed.
bool AcquireBusyFlagUntil(std::atomic<bool>& flag, std::chrono::steady_clock::time_point deadline);

inline bool AcquireBusyFlagWithin(std::atomic<bool>& flag, std::chrono::milliseconds wait) {
    return AcquireBusyFlagUntil(flag, std::chrono::steady_clock::now() + wait);
}

class BusyFlagGuard {
public:
    // Takes the flag when it is free.
    explicit BusyFlagGuard(std::atomic<bool>& flag) : flag_(&flag), held_(!flag.exchange(true)) {}
    // Adopts a flag the caller already took (held = true) or none at all (held = false).
    BusyFlagGuard(std::atomic<bool>& flag, bool alreadyHeld) : flag_(&flag), held_(alreadyHeld) {}
    ~BusyFlagGuard() { Release(); }
    BusyFlagGuard(const BusyFlagGuard&) = delete;
    BusyFlagGuard& operator=(const BusyFlagGuard&) = delete;

    bool held() const { return held_; }
    // Lets go early; the destructor then does nothing.
    void Release() {
        if (held_) ReleaseBusyFlag(*flag_);
        held_ = false;
    }

private:
    std::atomic<bool>* flag_;
    bool held_;
};

}  // namespace velm
