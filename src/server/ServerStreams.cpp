#include "server/ServerStreams.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace velm::server {

int RemainingMs(Deadline d) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(d - Clock::now()).count();
    if (left <= 0) return 0;
    auto ms = (left + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

WaitResult WaitFor(int fd, short events, Deadline deadline, int stopFd) {
    for (;;) {
        int ms = RemainingMs(deadline);
        if (ms == 0) return WaitResult::Timeout;
        pollfd pfd[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int r = ::poll(pfd, stopFd >= 0 ? 2 : 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Error;
        }
        if (r == 0) continue;  // the loop re-checks the deadline
        if (stopFd >= 0 && (pfd[1].revents & POLLIN)) return WaitResult::Stopped;
        if (pfd[0].revents != 0) return WaitResult::Ready;
    }
}

long PlainStream::Read(char* buf, size_t n, Deadline deadline) {
    for (;;) {
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (WaitFor(fd_, POLLIN, deadline, stopFd_) != WaitResult::Ready) return -1;
    }
}

bool PlainStream::WriteAll(const std::string& data, Deadline deadline) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFor(fd_, POLLOUT, deadline, stopFd_) != WaitResult::Ready) return false;
            continue;
        }
        return false;
    }
    return true;
}

int net_send_wrapper(void* ctx, const unsigned char* buf, size_t len) {
    int fd = *static_cast<int*>(ctx);
    ssize_t r = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int net_recv_wrapper(void* ctx, unsigned char* buf, size_t len) {
    int fd = *static_cast<int*>(ctx);
    ssize_t r = ::recv(fd, buf, len, 0);
    if (r >= 0) return static_cast<int>(r);  // 0 tells the library the peer closed
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

TlsStream::TlsStream(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) { mbedtls_ssl_init(&ssl_); }

TlsStream::~TlsStream() { mbedtls_ssl_free(&ssl_); }

bool TlsStream::Setup(const mbedtls_ssl_config* conf) {
    if (mbedtls_ssl_setup(&ssl_, conf) != 0) return false;
    mbedtls_ssl_set_bio(&ssl_, &fd_, net_send_wrapper, net_recv_wrapper, nullptr);
    return true;
}

int TlsStream::Handshake(Deadline deadline) {
    for (;;) {
        int r = mbedtls_ssl_handshake(&ssl_);
        if (r == 0) return 0;
        if (!WaitForLibrary(r, deadline)) return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE ? 1 : r;
    }
}

long TlsStream::Read(char* buf, size_t n, Deadline deadline) {
    for (;;) {
        int r = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(buf), n);
        if (r > 0) return r;
        if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
        if (!WaitForLibrary(r, deadline)) return -1;
    }
}

bool TlsStream::WriteAll(const std::string& data, Deadline deadline) {
    size_t off = 0;
    while (off < data.size()) {
        int r = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(data.data()) + off, data.size() - off);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        if (!WaitForLibrary(r, deadline)) return false;
    }
    return true;
}

void TlsStream::CloseNotify() { (void)mbedtls_ssl_close_notify(&ssl_); }

bool TlsStream::WaitForLibrary(int r, Deadline deadline) {
    short events;
    if (r == MBEDTLS_ERR_SSL_WANT_READ) {
        events = POLLIN;
    } else if (r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        events = POLLOUT;
    } else {
        return false;
    }
    return WaitFor(fd_, events, deadline, stopFd_) == WaitResult::Ready;
}

}  // namespace velm::server
