/*
 * Turns the scanner's time-record line into a DeviceTimeRecord. Surrounding blanks are trimmed,
 * the line is split at every comma, and fields 0 to 3 are copied into the named members, with
 * field 1 also read as a number by ParseStatusWord. ShortFirmwareVersion cuts a version text to
 * two characters after its first point.
 */
#include "device/DeviceTimeRecord.h"

namespace velm::device {

DeviceTimeRecord ParseDeviceTimeRecord(std::string_view line) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    DeviceTimeRecord record;
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return record;
    // find_last_not_of cannot be npos here because a non-blank was found, so "  a,b \r\n" trims to
    // "a,b".
    line = line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
    record.text = std::string(line);

    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        // Every comma closes a field, so "a,,b" gives three fields with an empty middle one, and a
        // trailing comma gives an empty last field.
        record.fields.emplace_back(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    auto field = [&](std::size_t i) { return i < record.fields.size() ? record.fields[i] : std::string(); };
    record.clock = field(0);
    record.statusText = field(1);
    record.statusValid = ParseStatusWord(record.statusText, record.statusWord);
    record.environment = field(2);
    record.firmwareVersion = field(3);
    return record;
}

bool ParseStatusWord(const std::string& text, unsigned long long& out) {
    if (text.empty() || text.size() > 20) return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // The check comes before the multiply, so value * 10 + digit can never wrap. The
        // 20-character cap alone would still let through 20-digit numbers above 2^64 - 1.
        if (value > (~0ULL - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

std::string ShortFirmwareVersion(const std::string& version) {
    const auto point = version.find('.');
    if (point == std::string::npos) return version;
    // Example: "1.2" has 1 character after the point and is kept as it is; "1.234" has 3, so it is
    // cut at point + 3 and gives "1.23".
    if (version.size() - point - 1 <= 2) return version;
    return version.substr(0, point + 3);
}

}  // namespace velm::device
