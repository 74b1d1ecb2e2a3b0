/*
 * Keeps, in debug builds only, a per-thread count of held locks for each rank. Taking aborts
 * before a thread blocks on a lock out of order, Taken and Released keep the counts, and
 * AssertNoneHeld aborts when any ranked lock is held. Name works in all builds.
 */
#include "service/LockOrder.h"

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>
#include <string>
#endif

namespace velm::lockorder {

const char* Name(LockRank rank) {
    switch (rank) {
        case LockRank::Link: return "scanner link";
        case LockRank::ConfigStore: return "configuration store";
        case LockRank::NotificationSink: return "notification sink";
        case LockRank::Logger: return "logger";
    }
    return "unknown lock";
}

#ifndef NDEBUG
namespace {

// Logger is the last rank. Slot 0 is unused because Link starts at 1.
constexpr int kRanks = static_cast<int>(LockRank::Logger) + 1;
// How many times this thread holds a lock of each rank (a recursive lock counts each time).
thread_local int held[kRanks] = {};

[[noreturn]] void Broken(const std::string& doing, LockRank holding) {
    std::fprintf(stderr, "lock order broken: %s while holding the %s\n", doing.c_str(), Name(holding));
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void Taking(LockRank rank, bool recursive) {
    const int r = static_cast<int>(rank);
    // Checks every rank from the highest down to rank itself. For example, taking ConfigStore (2)
    // while holding Logger (4) aborts.
    for (int s = kRanks - 1; s >= r; --s) {
        if (held[s] == 0 || (s == r && recursive)) continue;
        Broken(std::string("taking the ") + Name(rank), static_cast<LockRank>(s));
    }
}

void Taken(LockRank rank) { ++held[static_cast<int>(rank)]; }

void Released(LockRank rank) { --held[static_cast<int>(rank)]; }

void AssertNoneHeld(const char* waitingFor) {
    // s > 0 skips the unused slot 0.
    for (int s = kRanks - 1; s > 0; --s)
        if (held[s] != 0) Broken(waitingFor, static_cast<LockRank>(s));
}
#endif

}  // namespace velm::lockorder
