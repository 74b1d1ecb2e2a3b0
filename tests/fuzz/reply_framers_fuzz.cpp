// The scanner's text replies: the line and capture-reply framers give the same answer however
// the bytes are chunked, never keep more than their limits, and a complete capture reply starts
// at a status word and ends with a CR LF.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/ReplyFramers.h"
#include "fuzz_check.h"
#include "fuzz_split.h"

namespace {

using velm::device::CaptureReplyFramer;
using velm::device::Framed;
using velm::device::LineReplyFramer;

template <class Framer>
Framed FeedAll(Framer& framer, const std::vector<std::string_view>& chunks) {
    Framed f;
    for (std::string_view c : chunks) {
        f = framer.Feed(c);
        if (!f.NeedsMore()) break;
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body;
    const auto chunks = FuzzChunks(data, size, body);
    const std::vector<std::string_view> whole = {body};

    constexpr size_t kMaxLength = 256;
    LineReplyFramer a(kMaxLength), b(kMaxLength);
    // The line framer is only ever given as many bytes as it has room for.
    Framed fa;
    for (std::string_view c : chunks) {
        while (!c.empty() && fa.NeedsMore()) {
            const size_t take = std::min(c.size(), a.Room());
            FUZZ_CHECK(take > 0);
            fa = a.Feed(c.substr(0, take));
            c.remove_prefix(take);
        }
        if (!fa.NeedsMore()) break;
    }
    const Framed fb = FeedAll(b, {body.substr(0, std::min(body.size(), kMaxLength))});
    if (fa.Complete() && fb.Complete()) FUZZ_CHECK(fa.reply == fb.reply);
    if (fa.Complete()) FUZZ_CHECK(fa.reply.size() <= kMaxLength && fa.reply.find('\0') == std::string::npos);

    constexpr size_t kMaxReply = 4096;
    CaptureReplyFramer c(kMaxReply), d(kMaxReply);
    const Framed fc = FeedAll(c, chunks);
    const Framed fd = FeedAll(d, whole);
    if (fc.Complete()) {
        FUZZ_CHECK(fd.Complete() && fc.reply == fd.reply);
        FUZZ_CHECK(velm::device::HasCaptureStatusWord(fc.reply));
        FUZZ_CHECK(fc.reply.size() >= 2 && fc.reply.compare(fc.reply.size() - 2, 2, "\r\n") == 0);
        FUZZ_CHECK(fc.reply.size() <= body.size());
    }
    if (fc.Failed()) FUZZ_CHECK(body.size() > kMaxReply || fd.Failed());

    velm::device::LateCaptureFilter filter;
    for (std::string_view c2 : chunks) (void)filter.Classify(c2);
    return 0;
}
