/*
 * Pure conversions used by registration: a registration result's comma-separated text becomes
 * spoof settings, settings outside their ranges are replaced by fixed values, and a certificate's
 * time to expiry becomes a registration state. Nothing here touches shared state or the device.
 */
#include "core/CoreRegistrationRules.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "service/VELM_Utils.h"

namespace velm::core {

int32_t TextToInt(const std::string& text) {
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    // Clamps where long is wider than 32 bits: "5000000000" yields INT32_MAX.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

SpoofSettingsText SpoofSettingsFromResult(const std::string& resultText) {
    SpoofSettingsText s;
    const auto fields = VELM_Utils().Split(resultText, ",");
    // A result with fewer than six fields keeps the struct defaults "99", "15" and "2000".
    if (fields.size() >= 6) {
        s.attempt = fields[3];
        s.timelock = fields[4];
        s.level = fields[5];
    }
    return s;
}

SpoofSettingsText ApplySpoofSettingRanges(SpoofSettingsText s) {
    const auto in = [](const std::string& t, long lo, long hi) {
        const long v = TextToInt(t);
        return v >= lo && v <= hi;
    };
    // Values that pass are kept as their original text, so "10x" stays "10x" because strtol reads
    // it as 10.
    if (!in(s.attempt, 5, 99)) s.attempt = "99";
    if (!in(s.timelock, 5, 44)) s.timelock = "15";
    if (!in(s.level, -5000, 20000)) s.level = "0";
    return s;
}

// Worked cases: d = 0 or more gives 0, d = -300 gives 1, d = -86400 gives 2, d = -500000 gives 1.
int ClassifyCertificateExpiry(double d) {
    if (d >= 0) return 0;
    if (d >= -600) return 1;
    if (d < -432000) return 1;
    return 2;
}

}  // namespace velm::core
