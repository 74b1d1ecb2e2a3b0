#pragma once
// Clock texts: the management server's Date header, the argument of the clock command and
// the time stamp the scanner takes. Pure conversions, unit-testable.
#include <ctime>
#include <string>

namespace velm::core {

// Parses the value of an HTTP "Date:" header, e.g. "Wed, 09 Dec 2026 15:31:08 GMT" with or
// without the trailing CR LF, into seconds since the epoch. The header is in GMT. The whole
// text must match "%a, %d %b %Y %H:%M:%S" (after "GMT" is removed and blanks trimmed) and name
// a real calendar date; anything else answers false and leaves out untouched.
bool ParseServerDate(const std::string& text, time_t& out);

// The host clock is set only from a server time that is plausible for this build: not before
// the build's day (UTC) and at most kMaxYearsAfterBuild calendar years after the build.
inline constexpr int kMaxYearsAfterBuild = 20;
enum class ServerTimeBound { Within, BeforeBuild, TooFarAhead };
ServerTimeBound JudgeServerTime(time_t server, time_t build);
// "YYYY-MM-DD" of t in UTC, for the messages about it.
std::string UtcDay(time_t t);

// "YYYY-MM-DD HH:MM:SS" of t in local time: the argument of "date -s".
std::string FormatClockCommandTime(time_t t);

// The 19-character time stamp the scanner takes: "%Y-%m-%d", the weekday digit (0 = Sunday),
// "%H:%M:%S", all in local time. Sunday 2026-01-04 08:05:09 gives "2026-01-04008:05:09".
std::string BuildDeviceTimeStamp(time_t t);

}  // namespace velm::core
