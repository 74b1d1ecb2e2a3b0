/*
 * Turns firmware version texts into integers by dropping each "V" and ".", so "V1.23" gives 123.
 */
#include "core/CoreFirmwareVersion.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "service/VELM_Utils.h"

namespace velm::core {

bool ParseFirmwareVersionNumber(const std::string& version, long& out) {
    const VELM_Utils utils;
    const std::string digits = utils.ReplaceString(utils.ReplaceString(version, "V", ""), ".", "");
    const char* s = digits.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // Limited to the 32-bit range even where long is wider.
    if (end == s || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return false;
    out = v;
    return true;
}

}  // namespace velm::core
