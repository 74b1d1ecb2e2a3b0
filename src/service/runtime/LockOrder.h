#pragma once
// The order in which the service's locks nest, outermost first:
//
//   busy flag (waited for only with no lock below held)
//   -> scanner link (Device_Comm_Mgmt, recursive)
//   -> configuration store
//   -> notification sink
//   -> logger
//
// A thread may take a lock only when every ranked lock it holds ranks before it (the link may
// also be taken again by its holder). Debug builds check this on every lock of a ranked mutex
// and stop the process with both names when it is broken; release builds compile the checks
// away, leaving the plain mutex.
#include <mutex>

namespace velm {

enum class LockRank : int { Link = 1, ConfigStore, NotificationSink, Logger };

namespace lockorder {

const char* Name(LockRank rank);

#ifndef NDEBUG
// Before a thread blocks on a lock of rank: stops the process when it holds a lock ranked at
// or after it (the same rank is allowed again when recursive).
void Taking(LockRank rank, bool recursive);
void Taken(LockRank rank);
void Released(LockRank rank);
// Before a thread waits for something held by a thread that may need any ranked lock: stops
// the process when this thread holds one.
void AssertNoneHeld(const char* waitingFor);
#else
inline void Taking(LockRank, bool) {}
inline void Taken(LockRank) {}
inline void Released(LockRank) {}
inline void AssertNoneHeld(const char*) {}
#endif

}  // namespace lockorder

// A mutex with its place in the order; Lockable, so std::lock_guard and std::unique_lock take it.
template <class Mutex, LockRank Rank, bool Recursive = false>
class RankedMutex {
public:
    RankedMutex() = default;
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
        lockorder::Taking(Rank, Recursive);
        mutex_.lock();
        lockorder::Taken(Rank);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        lockorder::Taken(Rank);
        return true;
    }
    void unlock() {
        lockorder::Released(Rank);
        mutex_.unlock();
    }

private:
    Mutex mutex_;
};

}  // namespace velm
