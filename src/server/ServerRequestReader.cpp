#include "server/ServerRequestReader.h"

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

RequestReader& RequestReader::operator=(RequestReader&& other) noexcept {
    if (this != &other) {
        GiveBack();
        state_ = other.state_;
        buf_ = std::move(other.buf_);
        scanFrom_ = other.scanFrom_;
        length_ = other.length_;
        request_ = std::move(other.request_);
        budget_ = other.budget_;
        taken_ = std::exchange(other.taken_, 0);
    }
    return *this;
}

void RequestReader::GiveBack() {
    if (budget_ != nullptr && taken_ > 0) budget_->Give(taken_);
    taken_ = 0;
}

RequestReader::State RequestReader::Take(const char* data, size_t n) {
    switch (state_) {
        case State::Head:
            buf_.append(data, n);
            state_ = ParseHead();
            break;
        case State::Body: {
            const size_t want = static_cast<size_t>(length_) - request_.body.size();
            request_.body.append(data, n < want ? n : want);
            if (request_.body.size() == length_) state_ = State::Complete;
            break;
        }
        default:
            break;  // bytes after the request are not part of it
    }
    return state_;
}

RequestReader::State RequestReader::Finish() {
    if (state_ == State::Head) state_ = State::Malformed;
    if (state_ == State::Body) state_ = State::Complete;
    return state_;
}

RequestReader::State RequestReader::ParseHead() {
    int headLen = -2;
    phr_header headers[VELM_Local_Server_Handler::kMaxHeaders];
    size_t numHeaders = 0;
    const char* method = nullptr;
    const char* path = nullptr;
    size_t methodLen = 0, pathLen = 0;
    int minor = 0;
    if (MayHoldHeadEnd(buf_, scanFrom_)) {
        numHeaders = VELM_Local_Server_Handler::kMaxHeaders;
        headLen = phr_parse_request(buf_.data(), buf_.size(), &method, &methodLen, &path, &pathLen, &minor, headers,
                                    &numHeaders, 0);
        if (headLen == -1) return State::Malformed;
    }
    if (headLen <= 0) {
        // Not complete: a head that grew beyond the limit is not read further.
        if (buf_.size() > VELM_Local_Server_Handler::kMaxHeadBytes) return State::Malformed;
        scanFrom_ = buf_.size() < 2 ? 0 : buf_.size() - 2;
        return State::Head;
    }

    request_.method.assign(method, methodLen);
    request_.path.assign(path, pathLen);
    request_.headers.clear();
    for (size_t i = 0; i < numHeaders; ++i) {
        std::string name = headers[i].name != nullptr ? LowerAscii(headers[i].name, headers[i].name_len) : std::string();
        request_.headers[name].assign(headers[i].value, headers[i].value_len);
    }

    // Content-Length, in any letter case: a leading run of decimal digits; anything else means
    // no body to wait for. A number too large to hold is a body too large.
    bool haveLength = false;
    auto it = request_.headers.find("content-length");
    if (it != request_.headers.end()) {
        const std::string& v = it->second;
        size_t i = 0;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        size_t digits = 0;
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
            unsigned d = static_cast<unsigned>(v[i] - '0');
            if (length_ > (ULLONG_MAX - d) / 10) return State::BodyTooLarge;
            length_ = length_ * 10 + d;
        }
        haveLength = digits > 0;
    }
    if (haveLength && length_ > VELM_Local_Server_Handler::kMaxBodyBytes) return State::BodyTooLarge;
    // Judged from the announced length, before any of the body is kept.
    if (haveLength && length_ > 0 && budget_ != nullptr) {
        if (!budget_->TryTake(static_cast<size_t>(length_))) return State::OverBudget;
        taken_ = static_cast<size_t>(length_);
    }

    // Bytes after the head belong to the body up to the announced length; without a length the
    // request is served with what came together with the head.
    if (haveLength) request_.body.reserve(static_cast<size_t>(length_));
    request_.body.assign(buf_, static_cast<size_t>(headLen), std::string::npos);
    std::string().swap(buf_);
    if (!haveLength) return State::Complete;
    if (request_.body.size() >= length_) {
        request_.body.resize(static_cast<size_t>(length_));
        return State::Complete;
    }
    return State::Body;
}

}  // namespace velm::server
