// The request reader alone: bytes in, in whatever pieces they arrive; the request or the reason
// there is none out.
#include "server/ServerRequestReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using velm::server::RequestReader;
using State = RequestReader::State;

// Feeds `bytes` in pieces of `piece` bytes (0: all at once); optionally tells the reader that
// no more bytes come.
RequestReader Feed(const std::string& bytes, size_t piece, bool finish = false) {
    RequestReader r;
    if (piece == 0) piece = bytes.size() ? bytes.size() : 1;
    for (size_t off = 0; off < bytes.size(); off += piece) r.Take(bytes.data() + off, std::min(piece, bytes.size() - off));
    if (finish) r.Finish();
    return r;
}

// Each request whole and byte by byte. Without a usable length, the body is what came together
// with the head: nothing when the head's last byte came alone.
TEST(RequestReader, RequestsWholeAndByteByByte) {
    struct Row {
        const char* what;
        std::string bytes;
        bool finish;
        State state;
        std::string method, path, body;
        std::string bodyByteByByte;
    };
    const std::vector<Row> rows = {
        {"no length: the bytes after the head", "RDSERVICE / HTTP/1.1\r\n\r\nxy", false, State::Complete, "RDSERVICE",
         "/", "xy", ""},
        {"length in any case", "CAPTURE /rd/capture HTTP/1.1\r\ncontent-LENGTH: 4\r\n\r\nABCD", false,
         State::Complete, "CAPTURE", "/rd/capture", "ABCD", "ABCD"},
        {"bytes beyond the length are not the body", "CAPTURE /c HTTP/1.1\r\nContent-Length: 2\r\n\r\nABCD", false,
         State::Complete, "CAPTURE", "/c", "AB", "AB"},
        {"zero length", "CAPTURE /c HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, State::Complete, "CAPTURE", "/c", "",
         ""},
        {"not a number: no body waited for", "CAPTURE /c HTTP/1.1\r\nContent-Length: x5\r\n\r\nA", false,
         State::Complete, "CAPTURE", "/c", "A", ""},
        {"lone LF line ends", "RDSERVICE /rd HTTP/1.1\nHost: a\n\n", false, State::Complete, "RDSERVICE", "/rd", "", ""},
        {"body still arriving", "CAPTURE /c HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", false, State::Body, "CAPTURE",
         "/c", "0123", "0123"},
        {"body cut short: served as it arrived", "CAPTURE /c HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", true,
         State::Complete, "CAPTURE", "/c", "0123", "0123"},
        {"head not complete", "RDSERVICE / HTTP/1.1\r\nHost: a\r\n", false, State::Head, "", "", "", ""},
        {"head never completed", "RDSERVICE / HTTP/1.1\r\nHost: a\r\n", true, State::Malformed, "", "", "", ""},
        {"malformed request line", "RDSERVICE /\x01 HTTP/1.1\r\n\r\n", false, State::Malformed, "", "", "", ""},
        {"body above the limit", "CAPTURE /c HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", false, State::BodyTooLarge,
         "", "", "", ""},
        {"a mebibyte announced", "CAPTURE /c HTTP/1.1\r\nContent-Length: 1048576\r\n\r\nAB", false,
         State::BodyTooLarge, "", "", "", ""},
        {"the largest body waited for", "CAPTURE /c HTTP/1.1\r\nContent-Length: 65536\r\n\r\nAB", false, State::Body,
         "CAPTURE", "/c", "AB", "AB"},
        {"length beyond any number", "CAPTURE /c HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false,
         State::BodyTooLarge, "", "", "", ""},
    };
    for (const auto& r : rows) {
        for (size_t piece : {size_t(0), size_t(1)}) {
            SCOPED_TRACE(std::string(r.what) + (piece ? " byte by byte" : " whole"));
            RequestReader reader = Feed(r.bytes, piece, r.finish);
            EXPECT_EQ(reader.state(), r.state);
            if (r.state == State::Complete || r.state == State::Body) {
                EXPECT_EQ(reader.request().method, r.method);
                EXPECT_EQ(reader.request().path, r.path);
                EXPECT_EQ(reader.request().body, piece ? r.bodyByteByByte : r.body);
            }
        }
    }
}

// The budget is taken from the announced length before any body byte is kept, and given back
// with the reader, whatever state it ended in.
TEST(RequestReader, BodyBudgetAcrossReaders) {
    auto head = [](size_t length) {
        return "CAPTURE /c HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    struct Row {
        const char* what;
        size_t budget;
        std::vector<size_t> lengths;  // one reader each, all alive together
        std::vector<State> states;
        size_t usedAfter;  // budget in use while they are all alive
    };
    const std::vector<Row> rows = {
        {"all fit", 100, {40, 60}, {State::Body, State::Body}, 100},
        {"the third does not fit", 100, {40, 50, 20}, {State::Body, State::Body, State::OverBudget}, 90},
        {"a later smaller one still fits", 100, {40, 70, 60}, {State::Body, State::OverBudget, State::Body}, 100},
        {"no body takes nothing", 10, {0, 10}, {State::Complete, State::Body}, 10},
        {"above the limit: refused before the budget", 1u << 30,
         {65537}, {State::BodyTooLarge}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        velm::server::BodyBudget budget(r.budget);
        {
            std::vector<RequestReader> readers;
            for (size_t i = 0; i < r.lengths.size(); ++i) {
                readers.emplace_back(&budget);
                const std::string bytes = head(r.lengths[i]);
                EXPECT_EQ(readers.back().Take(bytes.data(), bytes.size()), r.states[i]) << "reader " << i;
            }
            EXPECT_EQ(budget.used(), r.usedAfter);
        }
        EXPECT_EQ(budget.used(), 0u) << "every reader gives its share back";
    }
    // A complete body keeps its share until the reader goes; a moved reader takes it along.
    velm::server::BodyBudget budget(10);
    RequestReader a(&budget);
    const std::string bytes = head(4) + "ABCD";
    ASSERT_EQ(a.Take(bytes.data(), bytes.size()), State::Complete);
    EXPECT_EQ(a.request().body, "ABCD");
    EXPECT_EQ(budget.used(), 4u);
    {
        RequestReader b = std::move(a);
        EXPECT_EQ(budget.used(), 4u);
        a = RequestReader(&budget);
        EXPECT_EQ(budget.used(), 4u);
    }
    EXPECT_EQ(budget.used(), 0u);
}

TEST(RequestReader, LimitsOfTheHead) {
    // A head that grows past its limit without an end is not read further.
    EXPECT_EQ(Feed(std::string(70000, 'A'), 4096).state(), State::Malformed);
    // One header more than the limit.
    std::string many = "RDSERVICE / HTTP/1.1\r\n";
    for (int i = 0; i < 65; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(Feed(many + "\r\n", 0).state(), State::Malformed);
    // Header names are lower-cased; the later of two lines wins; the origin is found.
    RequestReader r = Feed("OPTIONS / HTTP/1.1\r\nOrigin: http://a.test\r\nX-A: 1\r\nx-a: 2\r\n\r\n", 3);
    ASSERT_EQ(r.state(), State::Complete);
    EXPECT_EQ(r.request().headers.at("x-a"), "2");
    EXPECT_EQ(velm::server::OriginOf(r.request()), "http://a.test");
    EXPECT_EQ(velm::server::OriginOf(Feed("OPTIONS / HTTP/1.1\r\n\r\n", 0).request()), "");
}

}  // namespace
