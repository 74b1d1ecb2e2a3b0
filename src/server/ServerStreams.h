#pragma once
// One connection's byte stream, plain or TLS, with every call bounded by a deadline and by the
// server's stop descriptor.
#include <mbedtls/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace velm::server {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Milliseconds left until d, rounded up so that a short remainder does not turn into a busy poll.
int RemainingMs(Deadline d);

enum class WaitResult { Ready, Timeout, Stopped, Error };

// Waits until fd reports one of events, the deadline passes or the stop descriptor turns readable.
WaitResult WaitFor(int fd, short events, Deadline deadline, int stopFd);

class Stream {
public:
    virtual ~Stream() = default;
    // > 0: bytes read; 0: the peer closed; < 0: error, deadline passed or stop requested.
    virtual long Read(char* buf, size_t n, Deadline deadline) = 0;
    virtual bool WriteAll(const std::string& data, Deadline deadline) = 0;
};

class PlainStream : public Stream {
public:
    PlainStream(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
    long Read(char* buf, size_t n, Deadline deadline) override;
    bool WriteAll(const std::string& data, Deadline deadline) override;

private:
    int fd_;
    int stopFd_;
};

// Transport callbacks of the TLS library over a non-blocking descriptor (ctx points to the int).
int net_send_wrapper(void* ctx, const unsigned char* buf, size_t len);
int net_recv_wrapper(void* ctx, unsigned char* buf, size_t len);

class TlsStream : public Stream {
public:
    TlsStream(int fd, int stopFd);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    bool Setup(const mbedtls_ssl_config* conf);
    // 0 when done; the library's error code; 1 when the deadline passed or a stop was requested.
    int Handshake(Deadline deadline);
    long Read(char* buf, size_t n, Deadline deadline) override;
    bool WriteAll(const std::string& data, Deadline deadline) override;
    void CloseNotify();

private:
    // For a want-read or want-write result waits for the descriptor; false for anything else
    // or when the wait ends without the descriptor being ready.
    bool WaitForLibrary(int r, Deadline deadline);

    int fd_;
    int stopFd_;
    mbedtls_ssl_context ssl_;
};

}  // namespace velm::server
