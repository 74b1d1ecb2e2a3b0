// The reply framers on their own: the same bytes must frame the same way whether they come
// in the chunks given, one byte at a time, or all in one piece.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/ReplyFramers.h"

using velm::device::CaptureReplyFramer;
using velm::device::Framed;
using velm::device::LineReplyFramer;

namespace {

// The three outcomes a framer can reach for one reply.
enum class Expect { need_more, complete, overflow };

struct Outcome {
    Expect state;
    std::string reply;
};

// The framer is passed by value, so each chunking starts from a fresh framer. Feeding stops at the
// first complete or failed result, so chunks after the end are never seen. The only failure
// allowed is overflow.
template <class Framer>
Outcome Frame(Framer framer, const std::vector<std::string>& chunks) {
    for (const std::string& chunk : chunks) {
        const Framed f = framer.Feed(chunk);
        if (f.Complete()) return {Expect::complete, f.reply};
        if (f.Failed()) {
            EXPECT_EQ(f.error, velm::Errc::overflow);
            return {Expect::overflow, ""};
        }
    }
    return {Expect::need_more, ""};
}

// Splits every chunk into one-byte chunks, so a framer that relies on a marker arriving whole
// would fail here.
std::vector<std::string> Bytewise(const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    for (const std::string& c : chunks)
        for (char b : c) out.emplace_back(1, b);
    return out;
}

// Joins all chunks into one, so every marker and line end comes in a single Feed call.
std::vector<std::string> Merged(const std::vector<std::string>& chunks) {
    std::string all;
    for (const std::string& c : chunks) all += c;
    return {all};
}

struct FramerCase {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t limit;
    Expect state;
    std::string reply;
    bool anyChunking = true;  // false: the outcome depends on how the bytes are chunked
};

// A case is always checked as given. It is also checked byte by byte and merged unless its outcome
// depends on chunk boundaries.
void CheckAllChunkings(const FramerCase& c, const std::function<Outcome(const std::vector<std::string>&)>& run) {
    std::vector<std::pair<const char*, std::vector<std::string>>> ways = {{"as given", c.chunks}};
    if (c.anyChunking) {
        ways.emplace_back("byte by byte", Bytewise(c.chunks));
        ways.emplace_back("merged", Merged(c.chunks));
    }
    for (const auto& [how, chunks] : ways) {
        const Outcome got = run(chunks);
        EXPECT_EQ(static_cast<int>(got.state), static_cast<int>(c.state)) << c.name << ", " << how;
        EXPECT_EQ(got.reply, c.reply) << c.name << ", " << how;
    }
}

TEST(LineReplyFramer, Table) {
    const std::string nul("ab\0cd\n", 6);
    // The reply is cut at the first NUL, keeps a CR before the line feed and stops at the first
    // line feed. Once the limit is reached the line is complete without a line feed: with limit
    // 32, 20 x's and then 20 y's give the 20 x's plus 12 y's.
    const FramerCase cases[] = {
        {"plain", {"SN000123\n"}, 32, Expect::complete, "SN000123"},
        {"keeps the CR", {"TR460U L1\r\n"}, 32, Expect::complete, "TR460U L1\r"},
        {"split line", {"2026-12-11T10:20", ":30,0,P,", "1.2.3,a,b,c,d\n"}, 1024, Expect::complete,
         "2026-12-11T10:20:30,0,P,1.2.3,a,b,c,d"},
        {"cut at NUL", {nul}, 32, Expect::complete, "ab"},
        {"empty line", {"\n"}, 32, Expect::complete, ""},
        {"only the first line", {"one\ntwo\n"}, 32, Expect::complete, "one"},
        {"no line feed yet", {"half a line"}, 1024, Expect::need_more, ""},
        {"cut at the limit", {std::string(20, 'x'), std::string(20, 'y') + "\n"}, 32, Expect::complete,
         std::string(20, 'x') + std::string(12, 'y')},
        {"limit reached just before the line feed", {"abcd", "\n"}, 4, Expect::complete, "abcd"},
    };
    for (const FramerCase& c : cases) {
        CheckAllChunkings(c, [&](const std::vector<std::string>& chunks) { return Frame(LineReplyFramer(c.limit), chunks); });
    }
}

TEST(LineReplyFramer, RoomNeverReachesPastTheLimit) {
    // Room is the limit minus the bytes held: 8 at the start, and 8 - 3 = 5 after "abc".
    LineReplyFramer framer(8);
    EXPECT_EQ(framer.Room(), 8u);
    EXPECT_TRUE(framer.Feed("abc").NeedsMore());
    EXPECT_EQ(framer.Room(), 5u);
    // Only the 5 free bytes "defgh" are taken. That fills the limit, so the reply completes
    // without reaching the line feed.
    const Framed f = framer.Feed("defghijk\n");  // more than the room: the rest is not taken
    ASSERT_TRUE(f.Complete());
    EXPECT_EQ(f.reply, "abcdefgh");
    EXPECT_EQ(framer.Room(), 0u);
}

TEST(CaptureReplyFramer, Table) {
    const std::size_t big = 256 * 1024;
    // Lines without a status word are dropped. The reply starts at the status word and ends with
    // the CR LF of a line that holds an end marker. ERR: wins over an earlier STATUS_OK on the
    // same line. An end marker before any status word does not close the reply, and a lone LF ends
    // no line.
    const FramerCase cases[] = {
        {"noise lines dropped", {"boot 1.2\r\n", "place finger\r\n", "STATUS_OK,812,41,1,x,91\r\n", "END@VELM\r\n"},
         big, Expect::complete, "STATUS_OK,812,41,1,x,91\r\nEND@VELM\r\n"},
        {"split anywhere, CR and LF apart", {"STAT", "US_OK,812,41\r", "\n", "1,x,91,END@", "VELM\r", "\n"}, big,
         Expect::complete, "STATUS_OK,812,41\r\n1,x,91,END@VELM\r\n"},
        {"error cut at ERR:", {"xx ERR:Capture FAIL\r\n"}, big, Expect::complete, "ERR:Capture FAIL\r\n"},
        {"ERR: before STATUS_OK", {"STATUS_OK,1 ERR:bad,ENDFIR@VELM\r\n"}, big, Expect::complete,
         "ERR:bad,ENDFIR@VELM\r\n"},
        {"timeout word", {"noise\r\n", "CAPTURE_TIMEOUT\r\n", "ENDFIR@VELM\r\n"}, big, Expect::complete,
         "CAPTURE_TIMEOUT\r\nENDFIR@VELM\r\n"},
        {"bytes after the closing line dropped", {"noise\r\nSTATUS_OK,5,6,END@VELM\r\ntrailing"}, big,
         Expect::complete, "STATUS_OK,5,6,END@VELM\r\n"},
        {"locked device", {"ERR:Device LOCK\r\n"}, big, Expect::complete, "ERR:Device LOCK\r\n"},
        {"end marker on a noise line is noise", {"FAIL boot\r\n", "STATUS_OK,1\r\n", "END@VELM\r\n"}, big,
         Expect::complete, "STATUS_OK,1\r\nEND@VELM\r\n"},
        {"closing line without its CR LF", {"STATUS_OK,1,2,END@VELM"}, big, Expect::need_more, ""},
        {"no end marker", {"STATUS_OK,1,2\r\n", "more data without end\r\n"}, big, Expect::need_more, ""},
        {"a lone LF ends no line", {"STATUS_OK,1,END@VELM\n"}, big, Expect::need_more, ""},
        {"beyond the bound", {"STATUS_OK,", std::string(40, 'z')}, 32, Expect::overflow, ""},
        // Noise lines are dropped as they come, so they do not count towards the bound; all in
        // one piece they do.
        {"dropped noise does not count", {"noise line number one\r\n", "noise line number two\r\n", "STATUS_OK,END@VELM\r\n"},
         32, Expect::complete, "STATUS_OK,END@VELM\r\n", false},
    };
    for (const FramerCase& c : cases) {
        CheckAllChunkings(c, [&](const std::vector<std::string>& chunks) { return Frame(CaptureReplyFramer(c.limit), chunks); });
    }
}

TEST(CaptureReplyWords, StatusWordsAndEndMarkers) {
    // The status words are case-sensitive: "status_ok" and a bare "ERR" without its colon do not
    // match.
    for (const char* line : {"ERR:x", "a STATUS_OK b", "CAPTURE_TIMEOUT"}) EXPECT_TRUE(velm::device::HasCaptureStatusWord(line)) << line;
    for (const char* line : {"ERR", "status_ok", "SUCCESS"}) EXPECT_FALSE(velm::device::HasCaptureStatusWord(line)) << line;
    // The end markers are case-sensitive as well, so "END@velm", "NOT ALLOW" and "fail" are
    // refused.
    for (const char* line : {"END@VELM", "x,ENDFIR@VELM", "Device LOCK", "NOT Allow", "Invalid_ts", "FAIL", "Tamper Detected"})
        EXPECT_TRUE(velm::device::HasCaptureEndMarker(line)) << line;
    for (const char* line : {"END@velm", "NOT ALLOW", "fail"}) EXPECT_FALSE(velm::device::HasCaptureEndMarker(line)) << line;
}

// Lines read for a command while a late capture reply is outstanding, in the order they come.
TEST(LateCaptureFilter, Table) {
    using V = velm::device::LateCaptureFilter::Verdict;
    // Lines are classified in order by one filter. Lines that belong to a late capture reply are
    // capture_line, lines before any such reply are maybe_noise, and once the capture reply has
    // ended every later line is a reply to the new command.
    const V C = V::capture_line, N = V::maybe_noise, R = V::reply;
    struct Case {
        const char* name;
        // A line with an end marker and no status word, such as the tail "0,1,2,88,END@VELM",
        // still counts as part of the capture reply. A line starting "FAIL:" stays maybe_noise
        // even though it contains FAIL.
        std::vector<std::pair<std::string, V>> lines;
    } cases[] = {
        {"one-line reply, then the answer", {{"STATUS_OK,900,30,1,2,88,END@VELM\r", C}, {"SN000123", R}, {"x", R}}},
        {"status line, data lines, end line", {{"STATUS_OK,900,30\r", C}, {"1,2,88\r", C}, {"END@VELM\r", C}, {"SN", R}}},
        {"chatter ahead of the late reply", {{"place finger\r", N}, {"CAPTURE_TIMEOUT\r", C}, {"ENDFIR@VELM\r", C}, {"SN", R}}},
        {"error reply", {{"ERR:FAIL sensor\r", C}, {"TR460U L1", R}}},
        {"tail of a flushed reply", {{"0,1,2,88,END@VELM\r", C}, {"SN", R}}},
        {"a late reply that never comes", {{"SN000123", N}, {"TR460U L1", N}}},
        {"a failure reply is no capture reply", {{"FAIL:Unknown command", N}}},
    };
    for (const Case& c : cases) {
        velm::device::LateCaptureFilter filter;
        for (const auto& [line, verdict] : c.lines)
            EXPECT_EQ(static_cast<int>(filter.Classify(line)), static_cast<int>(verdict)) << c.name << ": " << line;
    }
}

TEST(LineReplyFramer, RestIsWhatFollowsTheLineFeed) {
    LineReplyFramer framer(64);
    // Only the first line is returned; the bytes after its line feed stay in the framer for the
    // next reply.
    const Framed f = framer.Feed("one\r\ntwo\nthree");
    ASSERT_TRUE(f.Complete());
    EXPECT_EQ(f.reply, "one\r");
    EXPECT_EQ(framer.Rest(), "two\nthree");
    // When the limit cuts the line, the bytes beyond it are not kept, so Rest is empty.
    LineReplyFramer cutAtLimit(3);
    ASSERT_TRUE(cutAtLimit.Feed("abcdef").Complete());
    EXPECT_EQ(cutAtLimit.Rest(), "");
}

}  // namespace
