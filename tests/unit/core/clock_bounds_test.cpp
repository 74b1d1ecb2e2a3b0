// The host clock is set only from a server time between the build's day and 20 years after the
// build; anything else is refused whatever the server says.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/CoreClockText.h"

namespace {

using velm::core::ServerTimeBound;

// Builds a UTC time_t from calendar fields through timegm, so each row means the same instant
// whatever the host's time zone; tm_year counts from 1900 and tm_mon from 0.
time_t Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// The rows pin both edges. The lower edge is the start of the build's UTC day, not the build
// second: 00:00:00 on the 12th is Within, but 23:59:59 on the 11th is BeforeBuild. The upper edge
// is the build's clock time twenty calendar years on, inclusive: 18:48:24 in 2046 is already
// TooFarAhead.
TEST(ClockBounds, ServerTimeAgainstTheBuildDate) {
    struct Row {
        const char* what;
        time_t build, server;
        ServerTimeBound bound;
    };
    const time_t build = Utc(2026, 12, 12, 18, 48, 23);
    // 31556952 seconds is 365.2425 days of 86400 seconds, so the fifty-year rows sit about 1.58
    // billion seconds off, well past either edge.
    const std::vector<Row> rows = {
        {"the build's own moment", build, build, ServerTimeBound::Within},
        {"earlier on the build's day", build, Utc(2026, 12, 12, 0, 0, 0), ServerTimeBound::Within},
        {"the day before the build", build, Utc(2026, 12, 11, 23, 59, 59), ServerTimeBound::BeforeBuild},
        {"fifty years back", build, build - 50LL * 31556952, ServerTimeBound::BeforeBuild},
        {"1976", build, Utc(1976, 5, 1), ServerTimeBound::BeforeBuild},
        {"the epoch", build, 0, ServerTimeBound::BeforeBuild},
        {"a year on", build, Utc(2027, 12, 12, 18, 48, 23), ServerTimeBound::Within},
        {"twenty years on, to the second", build, Utc(2046, 12, 12, 18, 48, 23), ServerTimeBound::Within},
        {"a second past twenty years", build, Utc(2046, 12, 12, 18, 48, 24), ServerTimeBound::TooFarAhead},
        {"2099", build, Utc(2099, 1, 1), ServerTimeBound::TooFarAhead},
        {"fifty years on", build, build + 50LL * 31556952, ServerTimeBound::TooFarAhead},
        // 2100 has no 29 February: twenty years after 2080-02-29 is 2100-03-01.
        {"built on 29 February: twenty years on is 1 March", Utc(2080, 2, 29, 12), Utc(2100, 3, 1, 12),
         ServerTimeBound::Within},
        {"built on 29 February: a second later is too far", Utc(2080, 2, 29, 12), Utc(2100, 3, 1, 12, 0, 1),
         ServerTimeBound::TooFarAhead},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(velm::core::JudgeServerTime(r.server, r.build), r.bound) << r.what;
    }
}

// 23:59:59 is the day's last second, so any local offset would show up as another date; 0 pins the
// epoch itself.
TEST(ClockBounds, DayTextIsUtc) {
    EXPECT_EQ(velm::core::UtcDay(Utc(2026, 12, 12, 23, 59, 59)), "2026-12-12");
    EXPECT_EQ(velm::core::UtcDay(0), "1970-01-01");
}

}  // namespace
