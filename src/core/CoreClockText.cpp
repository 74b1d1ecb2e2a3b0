/*
 * Converts between server date text, UTC and local calendar times, and the timestamp strings used
 * in scanner commands. ParseServerDate reads an HTTP-style date as UTC and refuses impossible days
 * by converting the result back. JudgeServerTime accepts a server time only from midnight UTC of
 * the build day up to kMaxYearsAfterBuild years after the build time. The formatters return an
 * empty string when the time cannot be converted.
 */
#include "core/CoreClockText.h"

#include <cstdio>
#include <cstring>

#include "service/VELM_Utils.h"

namespace velm::core {

bool ParseServerDate(const std::string& text, time_t& out) {
    const std::string clean = VELM_Utils().ReplaceString(text, "GMT", "");  // also trims
    if (clean.empty()) return false;
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    const char* end = strptime(clean.c_str(), "%a, %d %b %Y %H:%M:%S", &tmv);
    // Any text left after the seconds makes the date invalid.
    if (end == nullptr || *end != '\0') return false;
    // The parsed fields are copied first because timegm normalises tmv in place.
    const int year = tmv.tm_year, mon = tmv.tm_mon, day = tmv.tm_mday;
    const int hour = tmv.tm_hour, min = tmv.tm_min, sec = tmv.tm_sec;
    const time_t t = timegm(&tmv);
    if (t == static_cast<time_t>(-1)) return false;
    // strptime checks each field alone; a day beyond the month's end (31 Feb) is refused here.
    struct tm back;
    if (gmtime_r(&t, &back) == nullptr) return false;
    if (back.tm_year != year || back.tm_mon != mon || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != min || back.tm_sec != sec)
        return false;
    out = t;
    return true;
}

ServerTimeBound JudgeServerTime(time_t server, time_t build) {
    struct tm b;
    // A build time that cannot be converted makes every server time count as before the build.
    if (gmtime_r(&build, &b) == nullptr) return ServerTimeBound::BeforeBuild;
    struct tm day = b;
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    // The earliest accepted time is midnight UTC of the build day, so a server clock earlier on
    // that same day still passes.
    const time_t earliest = timegm(&day);
    if (server < earliest) return ServerTimeBound::BeforeBuild;
    struct tm later = b;
    later.tm_year += kMaxYearsAfterBuild;  // 29 February moves on to 1 March
    const time_t latest = timegm(&later);
    // A bound that cannot be represented counts as too far ahead.
    if (latest == static_cast<time_t>(-1) || server > latest) return ServerTimeBound::TooFarAhead;
    return ServerTimeBound::Within;
}

std::string UtcDay(time_t t) {
    struct tm g;
    if (gmtime_r(&t, &g) == nullptr) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &g);
    return buf;
}

std::string FormatClockCommandTime(time_t t) {
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) return "";
    char buf[64];
    // The fields are in local time and zero-padded, so the string always has the form YYYY-MM-DD
    // HH:MM:SS.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                  lt.tm_hour, lt.tm_min, lt.tm_sec);
    return buf;
}

std::string BuildDeviceTimeStamp(time_t t) {
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) return "";
    char date[32], clock[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &lt);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &lt);
    // The result is the date, one weekday digit (0 for Sunday) and the time with no separators
    // between them, so a Wednesday gives "YYYY-MM-DD3HH:MM:SS".
    return std::string(date) + std::to_string(lt.tm_wday) + clock;
}

}  // namespace velm::core
