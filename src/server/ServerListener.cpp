// Listeners, start and stop, the accept thread's event loop and the worker pool.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "server/ServerConnections.h"
#include "server/ServerDiag.h"
#include "server/ServerStreams.h"
#include "server/ServerTls.h"
#include "server/VELM_Local_Server_Handler.h"
#include "service/Profile.h"
#include "service/Threads.h"
#include "service/UniqueFd.h"

using velm::UniqueFd;
using velm::server::DiagErr;
using velm::server::DiagOut;

namespace {

// The most events taken per epoll_wait; any more that are ready are reported by the next wait.
constexpr int kMaxEpollEvents = 64;
constexpr int kListenBacklog = 1024;

// Event-loop tags of the server's own descriptors (connections have theirs from kFirstId on).
enum Tag : uint64_t { kTagRange = 1, kTagFixed, kTagRange6, kTagFixed6, kTagStop, kTagAnswer };

// A listening socket on the loopback of one family; -1 with *error set when it cannot be had.
int try_bind_listen(int port, int family, int* error) {
    // The socket is non-blocking and close-on-exec. fail reads errno before returning, which is
    // before fd's destructor closes the socket and could change errno.
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    auto fail = [&] {
        *error = errno;
        return -1;
    };
    if (!fd.valid()) return fail();
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
    int bound;
    if (family == AF_INET6) {
        // With V6ONLY set, the IPv6 socket does not take the IPv4 port as well, so both families
        // can bind the same port separately.
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return fail();
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_loopback;
        bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (bound != 0 || ::listen(fd.get(), kListenBacklog) != 0) return fail();
    // Ownership of the descriptor passes to the caller.
    return fd.release();
}

// True when a failure to bind the IPv6 loopback means that this host has none (as opposed to
// the port being taken).
bool NoIpv6Loopback(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT; }

}  // namespace

// The first port of the range free on both loopbacks, then the fixed port on both. A host
// without an IPv6 loopback is served on IPv4 alone.
bool VELM_Local_Server_Handler::bind_listeners() {
    bool ipv6 = true;
    // The loop stops at the first port where both families bound, because rangeListenFd_ then
    // becomes valid.
    for (int port = ports_.firstRangePort; port <= ports_.lastRangePort && !rangeListenFd_.valid(); ++port) {
        int error = 0;
        UniqueFd v4(try_bind_listen(port, AF_INET, &error));
        if (!v4.valid()) continue;
        UniqueFd v6;
        if (ipv6) {
            v6.reset(try_bind_listen(port, AF_INET6, &error));
            // If the port is taken on IPv6, v4 closes as it leaves scope and the next port is
            // tried. A missing IPv6 loopback instead turns IPv6 off for the rest of the range and
            // for the fixed port.
            if (!v6.valid() && !NoIpv6Loopback(error)) continue;
            if (!v6.valid()) {
                ipv6 = false;
                DiagErr("No IPv6 loopback: serving on 127.0.0.1 only");
            }
        }
        rangeListenFd_ = std::move(v4);
        rangeListenFd6_ = std::move(v6);
        // For example, with a range of 8000 to 8010, where 8000 is taken on IPv4 and 8001 is free
        // on both, 8001 is chosen.
        currentPort_.store(port);
    }
    if (!rangeListenFd_.valid()) {
        DiagErr("No free port in range");
        return false;
    }
    int error = 0;
    fixedListenFd_.reset(try_bind_listen(ports_.fixedPort, AF_INET, &error));
    // The IPv6 fixed listener is tried only after the IPv4 one has bound.
    if (fixedListenFd_.valid() && ipv6) fixedListenFd6_.reset(try_bind_listen(ports_.fixedPort, AF_INET6, &error));
    if (!fixedListenFd_.valid() || (ipv6 && !fixedListenFd6_.valid())) {
        // A failure on the fixed port also closes the range listeners that were already bound.
        close_all_descriptors();
        DiagErr("Failed to bind fixed port");
        return false;
    }
    ipv6_.store(ipv6);
    return true;
}

void VELM_Local_Server_Handler::close_all_descriptors() {
    rangeListenFd_.reset();
    fixedListenFd_.reset();
    rangeListenFd6_.reset();
    fixedListenFd6_.reset();
    epollFd_.reset();
    stopEventFd_.reset();
    answerEventFd_.reset();
}

bool VELM_Local_Server_Handler::ServesIpv6() const { return ipv6_.load(); }

bool VELM_Local_Server_Handler::StartRDServiceServer() {
    // Starting a running server does nothing and reports success.
    if (started_.load()) return true;
    stopRequested_.store(false);
    eventLoopStop_.store(false);

    install_local_ca();

    if (!init_mbedtls_global(velm::profile::InstallPath("localhost.cer"),
                             velm::profile::InstallPath("localhost_legacy.key"))) {
        DiagErr("TLS initialization failed");
        return false;
    }

    // Nothing needs closing here: bind_listeners has already released whatever it bound when it
    // fails.
    if (!bind_listeners()) return false;

    epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd_.valid()) {
        DiagErr("epoll_create1 failed");
        close_all_descriptors();
        return false;
    }
    // The listeners and eventfds are registered level-triggered, tagged in data.u64 so the loop
    // can tell them from connection ids.
    auto add = [this](const UniqueFd& fd, uint64_t tag) {
        if (!fd.valid()) return true;  // no IPv6 listener on a host without IPv6
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        return ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd.get(), &ev) == 0;
    };
    if (!add(rangeListenFd_, kTagRange) || !add(rangeListenFd6_, kTagRange6)) {
        DiagErr("epoll_ctl add range failed");
        close_all_descriptors();
        return false;
    }
    if (!add(fixedListenFd_, kTagFixed) || !add(fixedListenFd6_, kTagFixed6)) {
        DiagErr("epoll_ctl add fixed failed");
        close_all_descriptors();
        return false;
    }
    // Non-blocking, so the read loop in takeAnswers ends at EAGAIN instead of blocking.
    stopEventFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    answerEventFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEventFd_.valid() || !answerEventFd_.valid() || !add(stopEventFd_, kTagStop) ||
        !add(answerEventFd_, kTagAnswer)) {
        DiagErr("eventfd setup failed");
        close_all_descriptors();
        return false;
    }

    // After a failure no further thread starts; the stop below ends those already running.
    bool threadsStarted = true;
    // A thread that fails to start leaves threadsStarted false, and every later call returns a
    // default std::thread, which is not joinable and is skipped by the joins in
    // StopRDServiceServer.
    auto start = [&threadsStarted](const char* name, auto body) {
        if (!threadsStarted) return std::thread();
        velm::Expected<std::thread> t = velm::StartThread(name, std::move(body));
        threadsStarted = t.has_value();
        return t ? std::move(*t) : std::thread();
    };
    // The workers and the key-exchange thread start before the accept thread, so no job or key
    // step is submitted before their consumers exist.
    for (int i = 0; i < kWorkerCount; ++i) workerThreads_.push_back(start("velm-worker", [this] { worker_loop(); }));
    keyExchangeThread_ = start("velm-keyx", [this] { key_exchange_loop(); });
    acceptThread_ = start("velm-accept", [this] { accept_loop(); });
    if (!threadsStarted) {
        DiagErr("Can't create server threads");
        started_.store(true);
        // StopRDServiceServer joins whatever threads did start, releases the descriptors and TLS
        // state, and leaves started_ false again.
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
        // The flag is set under slotMtx_ so that a thread between its predicate check and its wait
        // in take_next cannot miss the notify below.
        stopRequested_.store(true);
    }
    slotCv_.notify_all();
    keyStepCv_.notify_all();
    // A worker inside process_parsed_request finishes that call first. Its hand_back can still
    // write answerEventFd_, which stays open until close_all_descriptors.
    for (auto& t : workerThreads_) {
        if (t.joinable()) t.join();
    }
    workerThreads_.clear();
    // The key-exchange thread may be inside a connection's handshake: it ends before the event
    // thread, which closes the connections.
    if (keyExchangeThread_.joinable()) keyExchangeThread_.join();
    // The flag, together with a write to stopEventFd_, wakes epoll_wait; the loop checks the flag
    // right after waking.
    eventLoopStop_.store(true);
    if (stopEventFd_.valid()) {
        uint64_t one = 1;
        ssize_t w = ::write(stopEventFd_.get(), &one, sizeof one);
        (void)w;
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(slotMtx_);
        // This runs after every thread has been joined, so jobs and key steps still queued are
        // dropped without an answer.
        jobs_.clear();
        answers_.clear();
        keySteps_.clear();
        keyStepsDone_.clear();
    }
    // Descriptors and TLS state go only after the accept thread has ended, since its Connections
    // object is destroyed inside accept_loop.
    close_all_descriptors();
    free_mbedtls_global();
    ipv6_.store(false);
    started_.store(false);
    DiagOut("VELM RD server stopped");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Threads

void VELM_Local_Server_Handler::submit(Job job) {
    {
        std::lock_guard<std::mutex> lock(slotMtx_);
        jobs_.push_back(std::move(job));
    }
    slotCv_.notify_one();
}

void VELM_Local_Server_Handler::submit(KeyStep step) {
    {
        std::lock_guard<std::mutex> lock(slotMtx_);
        // The step is copied; it carries the connection id and a raw TlsStream pointer that stays
        // owned by the connection.
        keySteps_.push_back(step);
    }
    keyStepCv_.notify_one();
}

void VELM_Local_Server_Handler::accept_loop() {
    // A spare descriptor lets the loop accept and drop a connection when descriptors run out,
    // instead of spinning on a listener that stays readable.
    UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Connections connections(*this, epollFd_.get());
    try {
        // One connection per readiness report: the listeners are level-triggered, so the next
        // wait reports the rest, and no accept is spent on learning that none is left.
        auto acceptOne = [&](int listenFd) {
            for (;;) {
                // Accepted sockets are non-blocking, because every step in Connections expects
                // reads and writes not to block.
                int c = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c >= 0) {
                    connections.Accepted(UniqueFd(c));
                    return;
                }
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                // Closing the spare frees one descriptor, so the pending connection can be
                // accepted and closed at once; the listener then stops reporting it. The spare is
                // reopened for next time.
                if ((errno == EMFILE || errno == ENFILE) && spare.valid()) {
                    spare.reset();
                    int dropped = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (dropped >= 0) ::close(dropped);
                    spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                    return;
                }
                DiagErr("accept_loop: accept failed");
                return;
            }
        };
        auto takeAnswers = [&] {
            uint64_t count;
            // Each hand_back adds 1 to the eventfd counter, and a single read resets it; the value
            // is unused, and reading until EAGAIN just empties it.
            while (::read(answerEventFd_.get(), &count, sizeof count) > 0) {
            }
            std::vector<Answer> answers;
            std::vector<KeyStepDone> steps;
            {
                std::lock_guard<std::mutex> lock(slotMtx_);
                // The queues are swapped out under the lock and handled outside it, so workers can
                // hand back results while connections advance.
                answers.swap(answers_);
                steps.swap(keyStepsDone_);
            }
            // Key steps are handled before answers; both only look up their connection by id and
            // ignore ids already closed.
            for (const auto& s : steps) connections.KeyStepDone(s.connection, static_cast<velm::server::Io>(s.io), s.error);
            for (auto& a : answers) connections.Answered(a.connection, std::move(a.response));
        };

        epoll_event events[kMaxEpollEvents];
        // The loop first waits without a timeout; after each pass, Expire gives the milliseconds
        // until the nearest deadline, or -1 when there is none.
        int timeout = -1;
        while (!eventLoopStop_.load()) {
            int n = ::epoll_wait(epollFd_.get(), events, kMaxEpollEvents, timeout);
            if (eventLoopStop_.load()) break;
            // On EINTR, n is -1, so no events are handled, but Expire still runs below.
            if (n < 0 && errno != EINTR) DiagErr("accept_loop: epoll_wait error");
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = events[i].data.u64;
                switch (tag) {
                    case kTagRange:
                        acceptOne(rangeListenFd_.get());
                        break;
                    case kTagFixed:
                        acceptOne(fixedListenFd_.get());
                        break;
                    case kTagRange6:
                        acceptOne(rangeListenFd6_.get());
                        break;
                    case kTagFixed6:
                        acceptOne(fixedListenFd6_.get());
                        break;
                    // The stop eventfd only wakes the wait; it is not read, because the flag ends
                    // the loop.
                    case kTagStop:
                        break;
                    case kTagAnswer:
                        takeAnswers();
                        break;
                    default:
                        // Any other tag is a connection id, which starts at kFirstId and so above
                        // every fixed tag.
                        connections.OnEvent(tag);
                        break;
                }
            }
            timeout = connections.Expire();
        }
    } catch (...) {
        DiagErr("accept_loop: FATAL exception");
        // Connections still at the key-exchange thread are released unfreed before the destructor
        // of connections runs.
        connections.Abandon();
    }
}

template <typename T>
bool VELM_Local_Server_Handler::take_next(std::condition_variable& cv, std::deque<T>& queue, T& item) {
    std::unique_lock<std::mutex> lock(slotMtx_);
    // Stop takes precedence: once it is requested, the thread returns false even if items are
    // still queued.
    cv.wait(lock, [&] { return stopRequested_.load() || !queue.empty(); });
    if (stopRequested_.load()) return false;
    item = std::move(queue.front());
    queue.pop_front();
    return true;
}

template <typename T>
void VELM_Local_Server_Handler::hand_back(std::vector<T>& results, T result) {
    {
        std::lock_guard<std::mutex> lock(slotMtx_);
        results.push_back(std::move(result));
    }
    uint64_t one = 1;
    // The eventfd write wakes the event loop, whose takeAnswers collects the result under the same
    // mutex.
    ssize_t w = ::write(answerEventFd_.get(), &one, sizeof one);
    (void)w;
}

void VELM_Local_Server_Handler::key_exchange_loop() {
    try {
        KeyStep step;
        while (take_next(keyStepCv_, keySteps_, step)) {
            int error = 0;
            // The costly handshake step runs here. Meanwhile the event thread keeps the connection
            // in KeyExchange and only records events and expiry for it.
            const velm::server::Io io = step.stream->HandshakeStep(&error);
            hand_back(keyStepsDone_, KeyStepDone{step.connection, static_cast<int>(io), error});
        }
    } catch (...) {
        DiagErr("key_exchange_loop: FATAL exception");
    }
}

void VELM_Local_Server_Handler::worker_loop() {
    try {
        Job job;
        while (take_next(slotCv_, jobs_, job)) {
            // The response starts empty. If process_parsed_request throws, the empty answer makes
            // Answered close the connection without a reply.
            Answer answer{job.connection, std::string()};
            try {
                answer.response = process_parsed_request(job.request);
            } catch (...) {
                DiagErr(job.tls ? "worker_loop: exception in TLS block" : "worker_loop: exception in plain HTTP");
            }
            hand_back(answers_, std::move(answer));
        }
    } catch (...) {
        DiagErr("worker_loop: FATAL exception");
    }
}
