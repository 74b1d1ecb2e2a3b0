#include "server/ServerRequestReader.h"

#include <algorithm>
#include <climits>
#include <string>

#include "server/velmhttpparser.h"

namespace velm::server {

namespace {

std::string LowerAscii(const char* s, size_t n) {
    std::string out(s, n);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// True when an empty line may have arrived: looks for LF LF or LF CR LF in the bytes from `from` on.
bool MayHoldHeadEnd(const std::string& buf, size_t from) {
    for (size_t i = from; i < buf.size(); ++i) {
        if (buf[i] != '\n' || i == 0) continue;
        if (buf[i - 1] == '\n') return true;
        if (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n') return true;
    }
    return false;
}

}  // namespace

ReadOutcome ReadRequest(Stream& stream, Deadline headDeadline, VELM_Http_Request& out) {
    std::string buf;
    buf.reserve(4096);
    char chunk[4096];
    phr_header headers[VELM_Local_Server_Handler::kMaxHeaders];
    size_t numHeaders = 0;
    const char* method = nullptr;
    const char* path = nullptr;
    size_t methodLen = 0, pathLen = 0;
    int minor = 0;
    int headLen = -2;
    size_t scanFrom = 0;
    for (;;) {
        if (MayHoldHeadEnd(buf, scanFrom)) {
            numHeaders = VELM_Local_Server_Handler::kMaxHeaders;
            headLen = phr_parse_request(buf.data(), buf.size(), &method, &methodLen, &path, &pathLen, &minor, headers,
                                        &numHeaders, 0);
            if (headLen > 0) break;
            if (headLen == -1) return ReadOutcome::NoRequest;
        }
        if (buf.size() > VELM_Local_Server_Handler::kMaxHeadBytes) return ReadOutcome::NoRequest;
        scanFrom = buf.size() < 2 ? 0 : buf.size() - 2;
        long n = stream.Read(chunk, sizeof chunk, headDeadline);
        if (n <= 0) return ReadOutcome::NoRequest;
        buf.append(chunk, static_cast<size_t>(n));
    }

    out.method.assign(method, methodLen);
    out.path.assign(path, pathLen);
    out.headers.clear();
    for (size_t i = 0; i < numHeaders; ++i) {
        std::string name = headers[i].name != nullptr ? LowerAscii(headers[i].name, headers[i].name_len) : std::string();
        out.headers[name].assign(headers[i].value, headers[i].value_len);
    }

    // Content-Length: a leading run of decimal digits; anything else means no body to wait for.
    bool haveLength = false;
    unsigned long long length = 0;
    auto it = out.headers.find("content-length");
    if (it != out.headers.end()) {
        const std::string& v = it->second;
        size_t i = 0;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        bool overflow = false;
        size_t digits = 0;
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
            unsigned d = static_cast<unsigned>(v[i] - '0');
            if (length > (ULLONG_MAX - d) / 10) {
                overflow = true;
                break;
            }
            length = length * 10 + d;
        }
        if (overflow || digits == 0) {
            if (overflow) return ReadOutcome::BodyTooLarge;
        } else {
            haveLength = true;
        }
    }
    if (haveLength && length > VELM_Local_Server_Handler::kMaxBodyBytes) return ReadOutcome::BodyTooLarge;

    out.body.assign(buf, static_cast<size_t>(headLen), std::string::npos);
    if (haveLength) {
        const Deadline bodyDeadline = After(VELM_Local_Server_Handler::kBodyTimeoutMs);
        while (out.body.size() < length) {
            size_t want = std::min(sizeof chunk, static_cast<size_t>(length) - out.body.size());
            long n = stream.Read(chunk, want, bodyDeadline);
            if (n <= 0) break;  // serve what arrived
            out.body.append(chunk, static_cast<size_t>(n));
        }
        if (out.body.size() > length) out.body.resize(static_cast<size_t>(length));
    }
    return ReadOutcome::Complete;
}

}  // namespace velm::server
