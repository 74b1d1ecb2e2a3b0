// The local server's request reader, fed the bytes of a connection in chunks of every size: it
// reaches the same request as when the bytes come in one piece, never holds a body beyond
// what Content-Length announced, and never leaves an accepted head unparsed.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_split.h"
#include "server/ServerRequestReader.h"

using velm::server::RequestReader;

namespace {

// A Content-Length the reader goes by: blanks, then at least one digit.
bool HasLength(const VELM_Http_Request& r) {
    auto it = r.headers.find("content-length");
    if (it == r.headers.end()) return false;
    const size_t at = it->second.find_first_not_of(" \t");
    return at != std::string::npos && it->second[at] >= '0' && it->second[at] <= '9';
}

RequestReader::State Run(RequestReader& r, const std::vector<std::string_view>& chunks) {
    RequestReader::State s = r.state();
    for (std::string_view c : chunks) {
        s = r.Take(c.data(), c.size());
        if (s != RequestReader::State::Head && s != RequestReader::State::Body) return s;
    }
    return r.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body;
    const auto chunks = FuzzChunks(data, size, body);
    RequestReader split, whole;
    const RequestReader::State a = Run(split, chunks);
    const RequestReader::State b = Run(whole, {body});
    FUZZ_CHECK(a == b);
    if (a == RequestReader::State::Complete) {
        const auto& ra = split.request();
        const auto& rb = whole.request();
        FUZZ_CHECK(ra.method == rb.method && ra.path == rb.path && ra.headers == rb.headers);
        // With a Content-Length the body is exactly what it announced, however it arrived;
        // without one, the body is what came along with the head, so a prefix of the rest.
        if (HasLength(ra))
            FUZZ_CHECK(ra.body == rb.body);
        else
            FUZZ_CHECK(rb.body.compare(0, ra.body.size(), ra.body) == 0);
        FUZZ_CHECK(!ra.method.empty() && !ra.path.empty());
        FUZZ_CHECK(ra.body.size() <= body.size());
        for (const auto& h : ra.headers)
            for (char ch : h.first) FUZZ_CHECK(!(ch >= 'A' && ch <= 'Z'));
    }
    return 0;
}
