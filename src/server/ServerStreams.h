#pragma once
// One connection's byte stream, plain or TLS, over a non-blocking descriptor. No call waits:
// a call that cannot go on says so, and the event loop calls again when the descriptor is
// ready. Deadlines belong to the connection (ServerConnections).
#include <mbedtls/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "security/MbedtlsCompat.h"

namespace velm::server {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Milliseconds left until d, rounded up so that a short remainder does not turn into a busy poll.
int RemainingMs(Deadline d);

enum class Io {
    Done,        // bytes moved (count in IoResult::bytes)
    WantRead,    // nothing now: call again when the descriptor turns readable
    WantWrite,   // nothing now: call again when the descriptor turns writable
    Closed,      // the peer closed (reads only)
    Failed,
};

struct IoResult {
    Io status;
    size_t bytes;
};

class Stream {
public:
    virtual ~Stream() = default;
    virtual IoResult Read(char* buf, size_t n) = 0;
    virtual IoResult Write(const char* buf, size_t n) = 0;
};

// Bytes already read from the descriptor (while telling TLS from plain) come first.
class Prefix {
public:
    explicit Prefix(std::string bytes) : bytes_(std::move(bytes)) {}
    bool empty() const { return used_ == bytes_.size(); }
    size_t Take(unsigned char* buf, size_t n);

private:
    std::string bytes_;
    size_t used_ = 0;
};

class PlainStream : public Stream {
public:
    // prefix: bytes already read from the descriptor; drained: that read emptied its queue.
    PlainStream(int fd, std::string prefix, bool drained) : fd_(fd), prefix_(std::move(prefix)), drained_(drained) {}
    IoResult Read(char* buf, size_t n) override;
    IoResult Write(const char* buf, size_t n) override;
    // True when the last read from the descriptor left nothing behind in its queue: closing the
    // descriptor now ends the connection cleanly (nothing unread to turn the close into a reset).
    bool Drained() const { return drained_ && prefix_.empty(); }

private:
    int fd_;
    Prefix prefix_;
    bool drained_;
};

// Transport callbacks of the TLS library; ctx is the TlsStream.
int net_send_wrapper(void* ctx, const unsigned char* buf, size_t len);
int net_recv_wrapper(void* ctx, unsigned char* buf, size_t len);

class TlsStream : public Stream {
public:
    // prefix: bytes already read from the descriptor (the start of the client's first record).
    TlsStream(int fd, std::string prefix);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    bool Setup(const mbedtls_ssl_config* conf);
    // One step of the handshake: Done when the step is through, WantRead/WantWrite when it
    // waits for the descriptor, Failed otherwise (the library's code in *error).
    Io HandshakeStep(int* error);
    bool HandshakeOver() const { return velm::security::HandshakeOver(&ssl_); }
    // True when the next step does the public-key work of a full handshake (see
    // velm::security::NextStepIsCostly); a TLS 1.2 resumption has none.
    bool NextStepIsCostly() const { return velm::security::NextStepIsCostly(&ssl_); }
    IoResult Read(char* buf, size_t n) override;
    IoResult Write(const char* buf, size_t n) override;
    // Sends the close-notify alert as far as the descriptor takes it without waiting.
    void CloseNotify();

private:
    friend int net_send_wrapper(void*, const unsigned char*, size_t);
    friend int net_recv_wrapper(void*, unsigned char*, size_t);
    static Io FromLibrary(int r);

    int fd_;
    Prefix prefix_;
    mbedtls_ssl_context ssl_;
};

}  // namespace velm::server
