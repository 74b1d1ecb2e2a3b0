#pragma once
// One request (head and body) assembled from the bytes of a connection as they arrive. No I/O:
// the event loop hands in what it read and asks where the request stands.
#include <cstddef>
#include <string>

#include "server/VELM_Local_Server_Handler.h"

namespace velm::server {

class RequestReader {
public:
    enum class State {
        Head,          // the head is not complete yet
        Body,          // the head is complete, the body announced by Content-Length is not
        Complete,      // request() holds the request
        Malformed,     // no request: a malformed head, or one too long or with too many headers
        BodyTooLarge,  // Content-Length above the limit: the body is not read
    };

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

    State state_ = State::Head;
    std::string buf_;  // the head's bytes until it is complete
    size_t scanFrom_ = 0;
    unsigned long long length_ = 0;  // announced body length
    VELM_Http_Request request_;
};

// The request's Origin header, "" when it has none.
inline std::string OriginOf(const VELM_Http_Request& request) {
    auto it = request.headers.find("origin");
    return it == request.headers.end() ? std::string() : it->second;
}

}  // namespace velm::server
