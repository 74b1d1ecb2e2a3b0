#pragma once
// Rules of the registration answer and of the model certificate's expiry. Pure, unit-testable.
#include <cstdint>
#include <string>

namespace velm::core {

struct SpoofSettingsText {
    std::string attempt = "99";   // "ATTEMPT"
    std::string timelock = "15";  // "TIMELOCK"
    std::string level = "2000";   // "LEVEL"
};

// Takes fields 3, 4 and 5 of a registration result when it has at least six fields,
// otherwise the defaults.
SpoofSettingsText SpoofSettingsFromResult(const std::string& resultText);

// Keeps each text whose base-10 value lies in its range (ATTEMPT 5..99, TIMELOCK 5..44,
// LEVEL -5000..20000) and replaces the others ("99", "15", "0"). Unparsable text counts as 0.
SpoofSettingsText ApplySpoofSettingRanges(SpoofSettingsText settings);

// base-10 strtol value of text, 0 when it has no digits; clamped to the 32-bit range.
int32_t TextToInt(const std::string& text);

// Registration state from d = now - expiry (seconds): 0 expired, 1 valid (or expiring within
// ten minutes), 2 valid but expiring within five days.
int ClassifyCertificateExpiry(double secondsSinceExpiry);

}  // namespace velm::core
