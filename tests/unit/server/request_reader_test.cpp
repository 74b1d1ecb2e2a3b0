// The request reader alone: bytes in, in whatever pieces they arrive; the request or the reason
// there is none out.
#include "server/ServerRequestReader.h"

#include <gtest/gtest.h>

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
        {"body above the limit", "CAPTURE /c HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", false, State::BodyTooLarge,
         "", "", "", ""},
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
