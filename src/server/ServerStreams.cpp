/*
 * Implements the non-blocking plain and TLS streams. Each read first serves the Prefix, the bytes
 * already read while the connection's kind was being told, and only then reads the descriptor.
 * PlainStream calls the socket directly. TlsStream gives the socket to the TLS library through
 * net_send_wrapper and net_recv_wrapper, which turn EAGAIN into the library's want-read and
 * want-write codes, and FromLibrary maps those codes back to Io. Setup has to succeed before
 * HandshakeStep, Read or Write on a TlsStream.
 */
#include "server/ServerStreams.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace velm::server {

// For example, 1.2 ms left is 1200 microseconds, which rounds up to 2. Anything above INT_MAX
// milliseconds is clamped so the value stays in int range.
int RemainingMs(Deadline d) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(d - Clock::now()).count();
    if (left <= 0) return 0;
    auto ms = (left + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

size_t Prefix::Take(unsigned char* buf, size_t n) {
    n = std::min(n, bytes_.size() - used_);
    std::memcpy(buf, bytes_.data() + used_, n);
    used_ += n;
    // Once every byte is handed out, the string's memory is released. empty() stays true because
    // used_ and the size are then both zero.
    if (used_ == bytes_.size()) {
        std::string().swap(bytes_);
        used_ = 0;
    }
    return n;
}

IoResult PlainStream::Read(char* buf, size_t n) {
    if (!prefix_.empty()) return {Io::Done, prefix_.Take(reinterpret_cast<unsigned char*>(buf), n)};
    for (;;) {
        ssize_t r = ::recv(fd_, buf, n, 0);
        // A read shorter than the buffer, including a 0 return, means the socket queue was
        // emptied.
        drained_ = r >= 0 && static_cast<size_t>(r) < n;
        if (r > 0) return {Io::Done, static_cast<size_t>(r)};
        if (r == 0) return {Io::Closed, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained_ = true;
            return {Io::WantRead, 0};
        }
        return {Io::Failed, 0};
    }
}

IoResult PlainStream::Write(const char* buf, size_t n) {
    for (;;) {
        // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. A partial send is
        // reported as Done with its count, so the caller sends the rest later.
        ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
        if (r >= 0) return {Io::Done, static_cast<size_t>(r)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WantWrite, 0};
        return {Io::Failed, 0};
    }
}

int net_send_wrapper(void* ctx, const unsigned char* buf, size_t len) {
    auto* self = static_cast<TlsStream*>(ctx);
    ssize_t r;
    do {
        r = ::send(self->fd_, buf, len, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int net_recv_wrapper(void* ctx, unsigned char* buf, size_t len) {
    auto* self = static_cast<TlsStream*>(ctx);
    // The prefix is handed to the library as record bytes before the socket is read at all.
    if (!self->prefix_.empty()) return static_cast<int>(self->prefix_.Take(buf, len));
    ssize_t r;
    do {
        r = ::recv(self->fd_, buf, len, 0);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) return static_cast<int>(r);  // 0 tells the library the peer closed
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

TlsStream::TlsStream(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) { mbedtls_ssl_init(&ssl_); }

TlsStream::~TlsStream() { mbedtls_ssl_free(&ssl_); }

bool TlsStream::Setup(const mbedtls_ssl_config* conf) {
    if (mbedtls_ssl_setup(&ssl_, conf) != 0) return false;
    // The library keeps this pointer for its callbacks, so the stream must stay at this address
    // for as long as the context is in use.
    mbedtls_ssl_set_bio(&ssl_, this, net_send_wrapper, net_recv_wrapper, nullptr);
    return true;
}

Io TlsStream::FromLibrary(int r) {
    if (r == MBEDTLS_ERR_SSL_WANT_READ) return Io::WantRead;
    if (r == MBEDTLS_ERR_SSL_WANT_WRITE) return Io::WantWrite;
    return Io::Failed;
}

Io TlsStream::HandshakeStep(int* error) {
    // error receives the library's code for every step, 0 included.
    const int r = mbedtls_ssl_handshake_step(&ssl_);
    *error = r;
    return r == 0 ? Io::Done : FromLibrary(r);
}

IoResult TlsStream::Read(char* buf, size_t n) {
    const int r = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(buf), n);
    if (r > 0) return {Io::Done, static_cast<size_t>(r)};
    // An orderly close-notify alert and a plain 0 return both count as the peer closing.
    if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return {Io::Closed, 0};
    return {FromLibrary(r), 0};
}

IoResult TlsStream::Write(const char* buf, size_t n) {
    const int r = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(buf), n);
    if (r >= 0) return {Io::Done, static_cast<size_t>(r)};
    return {FromLibrary(r), 0};
}

// A want-write result is ignored here, so the alert may go out only in part.
void TlsStream::CloseNotify() { (void)mbedtls_ssl_close_notify(&ssl_); }

}  // namespace velm::server
