#pragma once
// Holds a busy flag (an atomic test-and-set) for one scope. `held()` is false when someone
// else had it first; the flag is then left alone, and not cleared on the way out.
#include <atomic>

namespace velm {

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
        if (held_) flag_->store(false);
        held_ = false;
    }

private:
    std::atomic<bool>* flag_;
    bool held_;
};

}  // namespace velm
