/*
 * Runs the periodic time check. RunTimeSync wakes every kPassSeconds, skips while the scanner is
 * busy, and runs RunCheckPass when over kCheckIntervalSeconds have passed since the recorded check
 * or when wall time and monotonic time moved apart by more than kMaxJumpSeconds. RunCheckPass
 * fetches the server's date and, when the host differs by more than kMaxDriftSeconds, sets the
 * host clock and then, if a scanner is attached, the scanner's clock. All outside effects go
 * through the context's hooks and Clock, which defaults to SystemClock while the loop runs.
 */
#include "service/TimeSync.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "core/CoreClockText.h"

namespace velm::timesync {
namespace {

constexpr int kInfo = 0;   // log levels, as the logger numbers them
constexpr int kError = 2;
constexpr const char* kTaskError = "Error while processing Device Time Monitoring task: ";

// Truncates toward zero: 2.7 gives 2 and -2.7 gives -2.
long WholeSeconds(double s) { return static_cast<long>(std::trunc(s)); }

}  // namespace

// Setting the wall clock doesn't move CLOCK_MONOTONIC, which is what lets the loop see a
// wall-clock step.
double SystemClock::MonotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

time_t SystemClock::WallSeconds() { return time(nullptr); }

void SystemClock::Sleep(int seconds) {
    struct timespec ts{seconds, 0};
    // The remainder goes back into ts, so after a signal only the rest of the sleep is slept.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void RunCheckPass(TimeSyncContext& ctx) {
    ctx.report(kInfo, "Validating and setting both system and device times.");
    const std::string date = ctx.fetchServerTime();
    if (date.size() < 4) return;  // no answer: counts as a check, the next one comes in an hour
    const time_t local = ctx.clock->WallSeconds();
    time_t server = 0;
    // An unparsable date also returns quietly, and the loop still records the pass as a check.
    if (!velm::core::ParseServerDate(date, server)) return;
    // local 1180 and server 1000 give 180 > 179, so the clock is set; a 179 s difference leaves it
    // alone.
    const long diff = std::labs(WholeSeconds(difftime(local, server)));
    if (diff <= kMaxDriftSeconds) return;
    ctx.report(kInfo, "Setting host system time");
    if (!ctx.setSystemTime(date)) {
        ctx.report(kError, std::string(kTaskError) + "Can't set system time. Check logs.");
        return;
    }
    // The scanner clock is set only after the host clock was set successfully.
    if (ctx.deviceConnected()) {
        ctx.report(kInfo, "Setting Device Time");
        if (!ctx.setDeviceTime()) ctx.report(kError, std::string(kTaskError) + "Can't set device time. Check logs.");
    }
}

void RunTimeSync(TimeSyncContext& ctx) {
    SystemClock systemClock;
    // The local SystemClock lives only for this call; the pointer is cleared at the end so ctx
    // never keeps it.
    if (ctx.clock == nullptr) ctx.clock = &systemClock;
    Clock& clock = *ctx.clock;
    double monoAnchor = clock.MonotonicSeconds();
    time_t wallAnchor = clock.WallSeconds();
    try {
        while (!ctx.stop->load()) {
            if (ctx.deviceBusy()) {
                clock.Sleep(kPassSeconds);
                continue;
            }
            const double monoNow = clock.MonotonicSeconds();
            const time_t wallNow = clock.WallSeconds();
            // After 300 s of monotonic time, if wall time advanced 3900 s, jump is -3600; its
            // magnitude exceeds 180, so a check runs at once.
            const long jump = WholeSeconds(monoNow - monoAnchor) - WholeSeconds(difftime(wallNow, wallAnchor));
            // Taken as a magnitude, so a recorded check time ahead of the wall clock counts as
            // elapsed time too.
            const long since = std::labs(WholeSeconds(difftime(wallNow, ctx.lastCheckTime())));
            if (std::labs(jump) <= kMaxJumpSeconds && since <= kCheckIntervalSeconds) {
                clock.Sleep(kPassSeconds);
                continue;
            }
            try {
                RunCheckPass(ctx);
                // Anchors and the check time are updated only when the pass didn't throw; after a
                // throw the interval test still fails, so the check is retried on the next pass.
                monoAnchor = clock.MonotonicSeconds();
                wallAnchor = clock.WallSeconds();
                ctx.recordCheck(wallAnchor);
            } catch (const std::exception& e) {
                ctx.report(kError, std::string(kTaskError) + e.what());
            } catch (...) {
                ctx.report(kError, std::string(kTaskError) + "Fatal Error");
            }
            clock.Sleep(kPassSeconds);
        }
    } catch (const std::exception& e) {
        ctx.report(kError, std::string(kTaskError) + e.what());
    } catch (...) {
        ctx.report(kError, std::string(kTaskError) + "Fatal Error");
    }
    // Cleared only when it points at the local clock; a caller-supplied clock stays set.
    if (ctx.clock == &systemClock) ctx.clock = nullptr;
    std::fputs("Time sync thread stopped. returning..\r\n", stdout);
    std::fflush(stdout);
}

void* StartTimeSyncThread(void* arg) {
    // A null argument returns at once without running the loop.
    if (arg != nullptr) RunTimeSync(*static_cast<TimeSyncContext*>(arg));
    return nullptr;
}

}  // namespace velm::timesync
