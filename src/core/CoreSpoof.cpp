/*
 * Keeps the anti-spoof counters held in VELM_Core_Helper. Each finger's liveness judgement may
 * count a strongly failing finger in spoofAttempts and stamp lastSpoofCheck, and the next
 * capture's lock-out check compares that count with maxSpoofAttempts and lockMinutes. A
 * maxSpoofAttempts of 99 turns off both counting and locking. Counters are written to the
 * configuration store after every judgement, where the constructor reads them back.
 */
#include "core/CoreSpoof.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "core/VELM_Core_Helper.h"
#include "service/VELM_Utils.h"

namespace velm::spoof {

namespace {

constexpr int64_t kTwoDays = 172800;
constexpr int64_t kOneHour = 3600;
constexpr int kCountedBelowThreshold = 2000;
constexpr int kLockOutOff = 99;

// A decimal int32 at the start of text (white space and sign allowed); throws when there is
// none or it does not fit.
int ToInt(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) throw std::invalid_argument("not a number: " + text);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) throw std::out_of_range("number out of range: " + text);
    return static_cast<int>(v);
}

}  // namespace

bool IsLockedOut(VELM_Core_Helper& core, time_t now) {
    const int max = core.maxSpoofAttempts.load();
    if (core.spoofAttempts.load() < max) {
        core.spoofReported = false;
        return false;
    }
    // Example: lastSpoofCheck 1000 and lockMinutes 15 give a lock that ends at 1900.
    const int64_t lockEnds = core.lastSpoofCheck.load() + static_cast<int64_t>(core.lockMinutes.load()) * 60;
    if (static_cast<int64_t>(now) >= lockEnds) {
        // Lowering by 3 rather than resetting means that, at max 5, the count drops from 5 to 2
        // and three more counted failures lock again.
        if (max < kLockOutOff) core.spoofAttempts -= 3;
        core.spoofReported = false;
        return false;
    }
    // At 99 a scanner is never locked, even inside the lock window.
    if (max >= kLockOutOff) {
        core.spoofReported = false;
        return false;
    }
    return true;
}

int LivenessThreshold(bool isBRX500, bool premiumThreshold) {
    if (premiumThreshold) return isBRX500 ? 36300 : 38164;
    return isBRX500 ? 35000 : 36864;
}

bool JudgeLiveness(VELM_Core_Helper& core, const std::string& liveness, const std::string& quality, int threshold,
                   int& q, time_t now) {
    const int L = ToInt(liveness);
    if (quality.find('L') == std::string::npos) q = ToInt(quality);

    bool spoof = L < threshold;
    // Example with threshold 36864: L = 37500 and q = 6 passes the threshold but is still refused
    // because q is at most 7 and L is at most 37999.
    const bool weakForQuality = L >= threshold && q >= 1 && ((q <= 7 && L <= 37999) || (q >= 8 && L <= 40999));
    if (weakForQuality) {
        // Too weak for the reported quality: refused, but not counted.
        spoof = true;
    } else {
        // Only fingers more than 2000 below the threshold are counted, e.g. L under 34864 for
        // 36864; failures between that point and the threshold are refused without being counted.
        if (static_cast<long long>(L) < static_cast<long long>(threshold) - kCountedBelowThreshold &&
            core.maxSpoofAttempts.load() < kLockOutOff) {
            // A counted failure more than an hour after the last one starts the count again at 1
            // instead of adding to it.
            if (core.lastSpoofCheck.load() < static_cast<int64_t>(now) - kOneHour)
                core.spoofAttempts = 1;
            else
                core.spoofAttempts += 1;
            core.lastSpoofCheck = static_cast<int64_t>(now);
        }
        if (!spoof) {
            core.spoofAttempts = 0;
            // A pass clears the count and backdates the stamp by two days, so the next counted
            // failure starts again at 1.
            core.lastSpoofCheck = static_cast<int64_t>(now) - kTwoDays;
        }
    }
    PersistCounters(core);
    return spoof;
}

void PersistCounters(VELM_Core_Helper& core) {
    if (!core.utils) return;
    core.utils->WriteParametersToConfigFile(
        {{"LAST_SPOOF_CHECK",
          core.utils->GetStringFromTime(static_cast<time_t>(core.lastSpoofCheck.load()), "%Y-%m-%d %H:%M:%S")},
         {"SPOOF_ATTEMPT", std::to_string(core.spoofAttempts.load())}});
}

}  // namespace velm::spoof
