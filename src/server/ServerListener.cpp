// Listeners, the accept loop and the worker pool of the local server, and the serving of one
// connection by a worker.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/error.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "server/ServerDiag.h"
#include "server/ServerRequestReader.h"
#include "server/ServerStreams.h"
#include "server/ServerTls.h"
#include "server/VELM_Local_Server_Handler.h"
#include "service/Profile.h"
#include "service/UniqueFd.h"

using velm::UniqueFd;
using velm::server::After;
using velm::server::Clock;
using velm::server::Deadline;
using velm::server::DiagErr;
using velm::server::DiagOut;
using velm::server::PlainStream;
using velm::server::ReadOutcome;
using velm::server::ReadRequest;
using velm::server::RemainingMs;
using velm::server::Stream;
using velm::server::TlsStream;
using velm::server::WaitFor;
using velm::server::WaitResult;

namespace {

constexpr int kBusyLingerMs = 2000;     // how long a refused connection is drained before it is closed
constexpr size_t kMaxLingering = 64;    // refused connections drained at once; beyond, closed at once
constexpr int kMaxEpollEvents = 16;

}  // namespace

int VELM_Local_Server_Handler::try_bind_listen(int port) const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (::listen(fd.get(), 128) != 0) return -1;
    return fd.release();
}

void VELM_Local_Server_Handler::close_all_descriptors() {
    rangeListenFd_.reset();
    fixedListenFd_.reset();
    epollFd_.reset();
    stopEventFd_.reset();
}

bool VELM_Local_Server_Handler::StartRDServiceServer() {
    if (started_.load()) return true;
    stopRequested_.store(false);

    install_local_ca();

    if (!init_mbedtls_global(velm::profile::InstallPath("localhost.cer"),
                             velm::profile::InstallPath("localhost_legacy.key"))) {
        DiagErr("TLS initialization failed");
        return false;
    }

    for (int port = ports_.firstRangePort; port <= ports_.lastRangePort; ++port) {
        int fd = try_bind_listen(port);
        if (fd >= 0) {
            rangeListenFd_.reset(fd);
            currentPort_.store(port);
            break;
        }
    }
    if (!rangeListenFd_.valid()) {
        DiagErr("No free port in range");
        return false;
    }
    fixedListenFd_.reset(try_bind_listen(ports_.fixedPort));
    if (!fixedListenFd_.valid()) {
        rangeListenFd_.reset();
        DiagErr("Failed to bind fixed port");
        return false;
    }

    epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd_.valid()) {
        DiagErr("epoll_create1 failed");
        close_all_descriptors();
        return false;
    }
    auto add = [this](int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        return ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    if (!add(rangeListenFd_.get())) {
        DiagErr("epoll_ctl add range failed");
        close_all_descriptors();
        return false;
    }
    if (!add(fixedListenFd_.get())) {
        DiagErr("epoll_ctl add fixed failed");
        close_all_descriptors();
        return false;
    }
    stopEventFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEventFd_.valid() || !add(stopEventFd_.get())) {
        DiagErr("eventfd setup failed");
        close_all_descriptors();
        return false;
    }

    try {
        for (int i = 0; i < kWorkerCount; ++i) workerThreads_.emplace_back(&VELM_Local_Server_Handler::worker_loop, this);
        acceptThread_ = std::thread(&VELM_Local_Server_Handler::accept_loop, this);
    } catch (const std::system_error&) {
        DiagErr("Can't create server threads");
        started_.store(true);
        StopRDServiceServer();
        return false;
    }
    started_.store(true);
    DiagOut("VELM RD server started on ports: " + std::to_string(currentPort_.load()) + " and " +
            std::to_string(ports_.fixedPort));
    return true;
}

bool VELM_Local_Server_Handler::StopRDServiceServer() {
    {
        std::lock_guard<std::mutex> lock(slotMtx_);
        stopRequested_.store(true);
    }
    slotCv_.notify_all();
    if (stopEventFd_.valid()) {
        uint64_t one = 1;
        ssize_t w = ::write(stopEventFd_.get(), &one, sizeof one);
        (void)w;
    }
    for (auto& t : workerThreads_) {
        if (t.joinable()) t.join();
    }
    workerThreads_.clear();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(slotMtx_);
        for (int fd : pending_) ::close(fd);
        pending_.clear();
        activeWorkers_ = 0;
    }
    close_all_descriptors();
    free_mbedtls_global();
    started_.store(false);
    DiagOut("VELM RD server stopped");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Threads

bool VELM_Local_Server_Handler::hand_over(int fd) {
    std::lock_guard<std::mutex> lock(slotMtx_);
    // Every worker may be busy and one more connection may wait; the rest are refused.
    if (static_cast<int>(pending_.size()) + activeWorkers_ >= kWorkerCount + 1) return false;
    pending_.push_back(fd);
    slotCv_.notify_one();
    return true;
}

void VELM_Local_Server_Handler::accept_loop() {
    struct Lingering {
        int fd;
        Deadline until;
    };
    std::vector<Lingering> lingering;
    // A spare descriptor lets the loop accept and drop a connection when descriptors run out,
    // instead of spinning on a listener that stays readable.
    UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::string busy = resp_device_busy();

    auto dropLingering = [&](size_t i) {
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, lingering[i].fd, nullptr);
        ::close(lingering[i].fd);
        lingering[i] = lingering.back();
        lingering.pop_back();
    };

    auto refuse = [&](int fd) {
        ssize_t s = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)s;
        ::shutdown(fd, SHUT_WR);
        // Keep reading what the client still sends for a moment, so that closing does not
        // reset the connection before the client has read the answer.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (lingering.size() < kMaxLingering && ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0) {
            lingering.push_back({fd, After(kBusyLingerMs)});
        } else {
            ::close(fd);
        }
    };

    try {
        epoll_event events[kMaxEpollEvents];
        while (!stopRequested_.load()) {
            int timeout = -1;
            for (const auto& l : lingering) {
                int ms = RemainingMs(l.until);
                if (timeout < 0 || ms < timeout) timeout = ms;
            }
            int n = ::epoll_wait(epollFd_.get(), events, kMaxEpollEvents, timeout);
            if (stopRequested_.load()) break;
            if (n < 0) {
                if (errno != EINTR) DiagErr("accept_loop: epoll_wait error");
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == stopEventFd_.get()) continue;
                if (fd == rangeListenFd_.get() || fd == fixedListenFd_.get()) {
                    for (;;) {
                        int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0) {
                            if (errno == EINTR) continue;
                            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                            if ((errno == EMFILE || errno == ENFILE) && spare.get() >= 0) {
                                spare.reset();
                                int dropped = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                                if (dropped >= 0) ::close(dropped);
                                spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                                continue;
                            }
                            DiagErr("accept_loop: accept failed");
                            break;
                        }
                        // Handshake messages go out in several writes; do not hold them back.
                        int on = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                        if (!hand_over(c)) refuse(c);
                    }
                    continue;
                }
                // A refused connection: drain it until the client closes.
                for (size_t k = 0; k < lingering.size(); ++k) {
                    if (lingering[k].fd != fd) continue;
                    char scratch[4096];
                    ssize_t r;
                    while ((r = ::recv(fd, scratch, sizeof scratch, 0)) > 0) {
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) dropLingering(k);
                    break;
                }
            }
            const Deadline now = Clock::now();
            for (size_t k = lingering.size(); k-- > 0;) {
                if (lingering[k].until <= now) dropLingering(k);
            }
        }
    } catch (...) {
        DiagErr("accept_loop: FATAL exception");
    }
    while (!lingering.empty()) dropLingering(lingering.size() - 1);
}

void VELM_Local_Server_Handler::worker_loop() {
    try {
        for (;;) {
            int fd;
            {
                std::unique_lock<std::mutex> lock(slotMtx_);
                slotCv_.wait(lock, [this] { return stopRequested_.load() || !pending_.empty(); });
                if (stopRequested_.load()) return;
                fd = pending_.front();
                pending_.pop_front();
                ++activeWorkers_;
            }
            serve_connection(fd);
            {
                std::lock_guard<std::mutex> lock(slotMtx_);
                --activeWorkers_;
            }
        }
    } catch (...) {
        DiagErr("worker_loop: FATAL exception");
    }
}

void VELM_Local_Server_Handler::serve_connection(int rawFd) {
    UniqueFd fd(rawFd);
    const int stopFd = stopEventFd_.get();
    const Deadline plainHeadDeadline = After(kPlainHeadTimeoutMs);

    // The first byte tells TLS (a handshake record) from plain HTTP. A peer that sends nothing
    // in time, or closes, is dropped without an answer.
    if (WaitFor(fd.get(), POLLIN, plainHeadDeadline, stopFd) != WaitResult::Ready) return;
    unsigned char first = 0;
    ssize_t peeked;
    do {
        peeked = ::recv(fd.get(), &first, 1, MSG_PEEK);
    } while (peeked < 0 && errno == EINTR);
    if (peeked != 1) return;

    auto serve = [this](Stream& stream, Deadline headDeadline) {
        VELM_Http_Request request;
        switch (ReadRequest(stream, headDeadline, request)) {
            case ReadOutcome::NoRequest:
                return;
            case ReadOutcome::BodyTooLarge:
                stream.WriteAll(resp_413(), After(kSendTimeoutMs));
                return;
            case ReadOutcome::Complete:
                break;
        }
        const std::string response = process_parsed_request(request);
        stream.WriteAll(response, After(kSendTimeoutMs));
    };

    if (first == 0x16) {
        if (!tls_) return;
        TlsStream stream(fd.get(), stopFd);
        if (!stream.Setup(&tls_->conf)) return;
        int hs = stream.Handshake(After(kTlsHandshakeTimeoutMs));
        if (hs != 0) {
            if (hs < 0) {
                char text[201] = {0};
                mbedtls_strerror(hs, text, sizeof text);
                DiagErr("[TLS] handshake failed: " + std::to_string(hs) + " " + text);
            }
            return;
        }
        try {
            serve(stream, After(kTlsHeadTimeoutMs));
        } catch (...) {
            DiagErr("worker_loop: exception in TLS block");
            return;
        }
        stream.CloseNotify();
    } else {
        PlainStream stream(fd.get(), stopFd);
        try {
            serve(stream, plainHeadDeadline);
        } catch (...) {
            DiagErr("worker_loop: exception in plain HTTP");
            return;
        }
    }

    // Half-close and take in what is already queued, so that closing does not reset the
    // connection under a response the client has not read yet.
    ::shutdown(fd.get(), SHUT_WR);
    char scratch[4096];
    while (::recv(fd.get(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}
