// The scanner's time record parsed into its parts.
#include <gtest/gtest.h>

#include <string>

#include "device/DeviceTimeRecord.h"

using velm::device::DeviceTimeRecord;
using velm::device::ParseDeviceTimeRecord;

namespace {

// One row per input line gives the expected field count, completeness, named parts and tamper
// result; status is compared only when statusValid is true.
struct RecordCase {
    const char* name;
    std::string line;
    std::size_t fields;
    bool complete;
    std::string clock;
    bool statusValid;
    unsigned long long status;
    bool tamper;
    std::string environment;
    std::string firmware;
};

// The rows cover several rules. Leading blanks and a trailing CR LF are dropped. Complete is true
// only at exactly eight fields, so seven and nine both fail, while eight empty fields pass. Digits
// parse as the status word, but "abc" and "-1" leave statusValid false. Missing trailing fields
// come back as empty strings, as the three-field and failure rows show.
TEST(DeviceTimeRecord, Table) {
    const RecordCase cases[] = {
        {"the scanner's record", "2026-12-11T10:20:30,0,P,2.04,3,R,APP,0", 8, true, "2026-12-11T10:20:30", true, 0,
         false, "P", "2.04"},
        {"tamper bit", "2026-12-11T10:20:30,536870912,PP,1.5,0,U,APP,0", 8, true, "2026-12-11T10:20:30", true,
         536870912ULL, true, "PP", "1.5"},
        {"other bits only", "2026-12-11T10:20:30,268435455,S,1.5,0,U,APP,0", 8, true, "2026-12-11T10:20:30", true,
         268435455ULL, false, "S", "1.5"},
        {"line end and blanks around it", "  2026-12-11T10:20:30,1,P,2.04,a,b,c,d\r\n", 8, true,
         "2026-12-11T10:20:30", true, 1, false, "P", "2.04"},
        {"unreadable status word", "2026-12-11T10:20:30,abc,P,3.1,a,b,c,d", 8, true, "2026-12-11T10:20:30", false, 0,
         false, "P", "3.1"},
        {"signed status word", "2026-12-11T10:20:30,-1,P,3.1,a,b,c,d", 8, true, "2026-12-11T10:20:30", false, 0, false,
         "P", "3.1"},
        {"seven fields", "a,1,P,9.99,b,c,d", 7, false, "a", true, 1, false, "P", "9.99"},
        {"nine fields", "a,1,P,9.99,b,c,d,e,f", 9, false, "a", true, 1, false, "P", "9.99"},
        {"empty fields kept", ",,P,,,,,", 8, true, "", false, 0, false, "P", ""},
        {"three fields", "2026-12-11T10:20:30,0,S", 3, false, "2026-12-11T10:20:30", true, 0, false, "S", ""},
        {"a failure reply", "FAIL:Unknown command", 1, false, "FAIL:Unknown command", false, 0, false, "", ""},
        {"nothing", "", 0, false, "", false, 0, false, "", ""},
        {"only a line end", "\r\n", 0, false, "", false, 0, false, "", ""},
    };
    for (const RecordCase& c : cases) {
        const DeviceTimeRecord r = ParseDeviceTimeRecord(c.line);
        EXPECT_EQ(r.FieldCount(), c.fields) << c.name;
        EXPECT_EQ(r.Complete(), c.complete) << c.name;
        EXPECT_EQ(r.clock, c.clock) << c.name;
        EXPECT_EQ(r.statusValid, c.statusValid) << c.name;
        // The status word is compared only for rows where it parsed, since an unreadable word
        // carries no value to check.
        if (c.statusValid) {
            EXPECT_EQ(r.statusWord, c.status) << c.name;
        }
        // A status word of 536870912, bit 29 alone, reports tamper, while 268435455, bits 0
        // through 27 all set, does not; a word that failed to parse never reports tamper.
        EXPECT_EQ(r.TamperDetected(), c.tamper) << c.name;
        EXPECT_EQ(r.environment, c.environment) << c.name;
        EXPECT_EQ(r.firmwareVersion, c.firmware) << c.name;
    }
}

TEST(DeviceTimeRecord, KeepsTheTextAndEveryField) {
    // text keeps the line without its leading blank and trailing CR, and fields keeps all eight
    // comma-separated parts, including the later ones past the firmware version.
    const DeviceTimeRecord r = ParseDeviceTimeRecord(" 2026-12-11T10:20:30,0,P,2.04,3,R,APP,0\r");
    EXPECT_EQ(r.text, "2026-12-11T10:20:30,0,P,2.04,3,R,APP,0");
    ASSERT_EQ(r.fields.size(), 8u);
    EXPECT_EQ(r.fields[4], "3");
    EXPECT_EQ(r.fields[5], "R");
    EXPECT_EQ(r.fields[7], "0");
}

}  // namespace
