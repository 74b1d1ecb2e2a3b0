// The request-head parser on arbitrary bytes: a result is a complete head inside the buffer,
// -1 (malformed) or -2 (incomplete), and every slice it hands out lies inside the buffer.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "server/velmhttpparser.h"

namespace {

bool Inside(const char* p, size_t n, const char* begin, size_t size) {
    if (n == 0) return true;
    return p != nullptr && p >= begin && p + n <= begin + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string buf(reinterpret_cast<const char*>(data), size);
    const char* method = nullptr;
    const char* path = nullptr;
    size_t methodLen = 0, pathLen = 0, count = 64;
    int minor = -1;
    phr_header headers[64];
    const int r = phr_parse_request(buf.data(), buf.size(), &method, &methodLen, &path, &pathLen, &minor, headers,
                                    &count, 0);
    FUZZ_CHECK(r == -1 || r == -2 || (r > 0 && static_cast<size_t>(r) <= buf.size()));
    if (r > 0) {
        FUZZ_CHECK(methodLen > 0 && pathLen > 0);
        FUZZ_CHECK(Inside(method, methodLen, buf.data(), buf.size()));
        FUZZ_CHECK(Inside(path, pathLen, buf.data(), buf.size()));
        FUZZ_CHECK(count <= 64);
        for (size_t i = 0; i < count; ++i) {
            FUZZ_CHECK(headers[i].name == nullptr || Inside(headers[i].name, headers[i].name_len, buf.data(), buf.size()));
            FUZZ_CHECK(Inside(headers[i].value, headers[i].value_len, buf.data(), buf.size()));
        }
        // A complete head stays complete and the same length with more bytes behind it.
        const std::string longer = buf + "X";
        size_t count2 = 64;
        const int r2 = phr_parse_request(longer.data(), longer.size(), &method, &methodLen, &path, &pathLen, &minor,
                                         headers, &count2, 0);
        FUZZ_CHECK(r2 == r);
    }
    return 0;
}
