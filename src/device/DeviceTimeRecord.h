#pragma once
// The scanner's time record ("VELM_GetTime"): one line of eight comma-separated fields,
// parsed once into its named parts.
//   0 clock        the scanner's clock reading, "YYYY-MM-DDTHH:MM:SS"; the first input of
//                  every encrypted request
//   1 status word  unsigned decimal; bit 29 set: the scanner detected tampering
//   2 environment  the scanner's own environment: "P", "PP" or "S"
//   3 firmware     firmware version text (digits with a point)
//   4..7           further scanner state, kept as text
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velm::device {

inline constexpr std::size_t kTimeRecordFields = 8;

// Bit 29 of the status word: the scanner detected tampering.
inline constexpr unsigned long long kTamperBit = 1ULL << 29;

struct DeviceTimeRecord {
    std::string text;                 // the line as read, surrounding blanks removed
    std::vector<std::string> fields;  // every field, in order; empty when the line was empty

    // A record the service relies on has exactly eight fields.
    bool Complete() const { return fields.size() == kTimeRecordFields; }
    std::size_t FieldCount() const { return fields.size(); }

    std::string clock;            // field 0
    std::string statusText;       // field 1 as sent
    bool statusValid = false;     // field 1 is an unsigned decimal number
    unsigned long long statusWord = 0;
    std::string environment;      // field 2
    std::string firmwareVersion;  // field 3

    bool TamperDetected() const { return statusValid && (statusWord & kTamperBit) != 0; }
};

// Splits the line (surrounding blanks and line ends removed first) at every ",". Fields that
// the line does not have are left empty.
DeviceTimeRecord ParseDeviceTimeRecord(std::string_view line);

// Reads an unsigned decimal number (digits only, no sign, no blanks). False for anything else
// and for values beyond 64 bits; out is then left as it was.
bool ParseStatusWord(const std::string& text, unsigned long long& out);

// The firmware version as kept for DEVICEINFO: at most two characters after the first point
// ("1.234" -> "1.23"); a text without a point is kept as it is.
std::string ShortFirmwareVersion(const std::string& version);

}  // namespace velm::device
