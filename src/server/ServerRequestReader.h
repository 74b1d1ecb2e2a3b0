#pragma once
// One request (head and body) assembled from the bytes of a connection as they arrive. No I/O:
// the event loop hands in what it read and asks where the request stands.
#include <cstddef>
#include <string>
#include <utility>

#include "server/VELM_Local_Server_Handler.h"

namespace velm::server {

// The body bytes that all the connections of one server may hold at once. Used by the event
// loop's thread only.
class BodyBudget {
public:
    explicit BodyBudget(size_t limit) : limit_(limit) {}
    // Takes n bytes of the budget; false, with nothing taken, when they are not left.
    bool TryTake(size_t n) {
        if (n > limit_ - used_) return false;
        used_ += n;
        return true;
    }
    void Give(size_t n) { used_ -= n < used_ ? n : used_; }
    size_t used() const { return used_; }
    size_t limit() const { return limit_; }

private:
    size_t limit_;
    size_t used_ = 0;
};

class RequestReader {
public:
    enum class State {
        Head,          // the head is not complete yet
        Body,          // the head is complete, the body announced by Content-Length is not
        Complete,      // request() holds the request
        Malformed,     // no request: a malformed head, or one too long or with too many headers
        BodyTooLarge,  // Content-Length above the limit: the body is not read
        OverBudget,    // the body fits the limit but not what the budget has left: not read
    };

    // Without a budget, only the limit of one body applies. With one, a body is read only when
    // its announced length can be taken from the budget; it is given back with the reader.
    RequestReader() = default;
    explicit RequestReader(BodyBudget* budget) : budget_(budget) {}
    ~RequestReader() { GiveBack(); }
    RequestReader(RequestReader&& other) noexcept { *this = std::move(other); }
    RequestReader& operator=(RequestReader&& other) noexcept;
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Takes the next bytes of the connection.
    State Take(const char* data, size_t n);
    // No more bytes will come (the peer closed, or the deadline of the current state passed):
    // a request still waiting for its body is served with what arrived; a head that never
    // completed stays without a request.
    State Finish();

    State state() const { return state_; }
    const VELM_Http_Request& request() const { return request_; }
    VELM_Http_Request& request() { return request_; }

private:
    State ParseHead();
    void GiveBack();

    State state_ = State::Head;
    std::string buf_;  // the head's bytes until it is complete
    size_t scanFrom_ = 0;
    unsigned long long length_ = 0;  // announced body length
    BodyBudget* budget_ = nullptr;
    size_t taken_ = 0;  // bytes of the budget this request holds
    VELM_Http_Request request_;
};

// The request's Origin header, "" when it has none.
inline std::string OriginOf(const VELM_Http_Request& request) {
    auto it = request.headers.find("origin");
    return it == request.headers.end() ? std::string() : it->second;
}

}  // namespace velm::server
