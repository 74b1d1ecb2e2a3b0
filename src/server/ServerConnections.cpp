#include "server/ServerConnections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <mbedtls/error.h>

#include <cerrno>

#include "server/ServerDiag.h"
#include "server/ServerHost.h"
#include "server/ServerTls.h"

using velm::server::DiagErr;
using velm::server::Io;
using velm::server::IoResult;
using velm::server::RequestReader;

namespace {

constexpr size_t kChunk = 4096;
constexpr int kMaxDrainReads = 16;  // reads of one drain step; the rest waits for the next event
constexpr unsigned char kTlsHandshakeRecord = 0x16;

}  // namespace

void VELM_Local_Server_Handler::Connections::Accepted(velm::UniqueFd fd) {
    Slot slot = Slot::Served;
    // Requests with the workers count only beyond the workers' number: a capture in progress
    // never turns a cheap request away, while scanner calls queued for the workers still do.
    const size_t queued = atWorker_ > static_cast<size_t>(kWorkerCount) ? atWorker_ - kWorkerCount : 0;
    if (served_ + queued >= kMaxConnections) {
        if (refusing_ >= kMaxRefusing) return;  // closed at once
        slot = Slot::Refusing;
    }
    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->fd = std::move(fd);
    c->slot = slot;
    c->reader = RequestReader(&bodyBudget_);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) return;
    ++Count(slot);
    // The first byte tells TLS from plain HTTP; it and a plain head must come in time.
    SetDeadline(*c, kPlainHeadTimeoutMs);
    open_.emplace(c->id, std::move(c));
}

void VELM_Local_Server_Handler::Connections::OnEvent(uint64_t id) {
    auto it = open_.find(id);
    if (it != open_.end()) Advance(*it->second);
}

void VELM_Local_Server_Handler::Connections::Answered(uint64_t id, std::string response) {
    auto it = open_.find(id);
    if (it == open_.end() || it->second->phase != Phase::AtWorker) return;
    Connection& c = *it->second;
    if (response.empty()) {
        Close(c);
        return;
    }
    Respond(c, std::move(response));
}

void VELM_Local_Server_Handler::Connections::KeyStepDone(uint64_t id, Io io, int error) {
    auto it = open_.find(id);
    if (it == open_.end() || it->second->phase != Phase::KeyExchange) return;
    Connection& c = *it->second;
    c.phase = Phase::Handshake;
    if (c.expiredWhileAway) {
        Close(c);
    } else if (io == Io::Done || ((io == Io::WantRead || io == Io::WantWrite) && c.eventWhileAway)) {
        Handshake(c);  // on with the handshake, or again now that the descriptor has news
    } else if (io == Io::WantRead || io == Io::WantWrite) {
        Wait(c, io);
    } else {
        HandshakeFailed(c, error);
    }
}

int VELM_Local_Server_Handler::Connections::Expire() {
    const auto now = velm::server::Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Connection& c = *open_.at(deadlines_.begin()->second);
        ClearDeadline(c);
        // A body that stopped short is served with what arrived; a connection at the
        // key-exchange thread ends when it comes back; anything else ends here.
        if (c.phase == Phase::KeyExchange) {
            c.expiredWhileAway = true;
        } else if (c.phase == Phase::Reading && c.reader.state() == RequestReader::State::Body) {
            c.reader.Finish();
            Dispatch(c);
        } else {
            Close(c);
        }
    }
    return deadlines_.empty() ? -1 : velm::server::RemainingMs(deadlines_.begin()->first);
}

void VELM_Local_Server_Handler::Connections::Abandon() {
    for (auto& [id, c] : open_) {
        if (c->phase == Phase::KeyExchange) (void)c.release();
    }
}

bool VELM_Local_Server_Handler::Connections::Advance(Connection& c) {
    switch (c.phase) {
        case Phase::Sniff:
            return Sniff(c);
        case Phase::Handshake:
            return Handshake(c);
        case Phase::KeyExchange:
            c.eventWhileAway = true;  // looked at when the step comes back
            return true;
        case Phase::Reading:
            return Read(c);
        case Phase::AtWorker:
            return true;  // the worker's answer moves it on
        case Phase::Writing:
            return Write(c);
        case Phase::Closing:
            return Drain(c);
    }
    return true;
}

bool VELM_Local_Server_Handler::Connections::Sniff(Connection& c) {
    char buf[kChunk];
    ssize_t n;
    do {
        n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {  // closed or failed before a byte came: nothing to answer
        Close(c);
        return false;
    }
    if (static_cast<unsigned char>(buf[0]) == kTlsHandshakeRecord) {
        if (!server_.tls_) {
            Close(c);
            return false;
        }
        // Handshake messages go out in several writes; do not hold them back.
        int on = 1;
        ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto tls = std::make_unique<velm::server::TlsStream>(c.fd.get(), std::string(buf, static_cast<size_t>(n)));
        if (!tls->Setup(&server_.tls_->conf)) {
            Close(c);
            return false;
        }
        c.tls = tls.get();
        c.stream = std::move(tls);
        c.phase = Phase::Handshake;
        SetDeadline(c, kTlsHandshakeTimeoutMs);
        return Handshake(c);
    }
    auto plain = std::make_unique<velm::server::PlainStream>(c.fd.get(), std::string(buf, static_cast<size_t>(n)),
                                                             static_cast<size_t>(n) < sizeof buf);
    c.plain = plain.get();
    c.stream = std::move(plain);
    if (c.slot == Slot::Refusing) return Respond(c, server_.resp_device_busy());
    c.phase = Phase::Reading;  // the deadline from the accept bounds the head
    return Read(c);
}

bool VELM_Local_Server_Handler::Connections::Handshake(Connection& c) {
    while (!c.tls->HandshakeOver()) {
        if (c.tls->NextStepIsCostly()) {
            c.phase = Phase::KeyExchange;
            c.eventWhileAway = false;
            server_.submit(KeyStep{c.id, c.tls});
            return true;
        }
        int error = 0;
        const Io step = c.tls->HandshakeStep(&error);
        if (step == Io::Done) continue;
        if (step == Io::WantRead || step == Io::WantWrite) return Wait(c, step);
        return HandshakeFailed(c, error);
    }
    if (c.slot == Slot::Refusing) return Respond(c, server_.resp_device_busy());
    c.phase = Phase::Reading;
    SetDeadline(c, kTlsHeadTimeoutMs);
    return Read(c);
}

bool VELM_Local_Server_Handler::Connections::HandshakeFailed(Connection& c, int error) {
    char text[201] = {0};
    mbedtls_strerror(error, text, sizeof text);
    DiagErr("[TLS] handshake failed: " + std::to_string(error) + " " + text);
    Close(c);
    return false;
}

bool VELM_Local_Server_Handler::Connections::Read(Connection& c) {
    char buf[kChunk];
    for (;;) {
        const IoResult r = c.stream->Read(buf, sizeof buf);
        RequestReader::State now;
        if (r.status == Io::Done) {
            const auto before = c.reader.state();
            now = c.reader.Take(buf, r.bytes);
            if (before == RequestReader::State::Head && now == RequestReader::State::Body) SetDeadline(c, kBodyTimeoutMs);
        } else if (r.status == Io::Closed) {
            now = c.reader.Finish();  // a body cut short is served as it arrived
        } else if (r.status == Io::WantRead || r.status == Io::WantWrite) {
            return Wait(c, r.status);
        } else {
            break;
        }
        // A request for another host name is refused as soon as its head is in, before its body
        // is read and before anything else, preflights included.
        if (now != RequestReader::State::Head && now != RequestReader::State::Malformed &&
            !velm::server::HostAllowed(c.reader.request()))
            return Respond(c, server_.resp_403());
        switch (now) {
            case RequestReader::State::Head:
            case RequestReader::State::Body:
                continue;
            case RequestReader::State::Complete:
                return Dispatch(c);
            case RequestReader::State::BodyTooLarge:
                return Respond(c, server_.resp_413(velm::server::OriginOf(c.reader.request())));
            case RequestReader::State::OverBudget:
                return Respond(c, server_.resp_503(velm::server::OriginOf(c.reader.request())));
            case RequestReader::State::Malformed:
                break;
        }
        break;
    }
    Close(c);
    return false;
}

bool VELM_Local_Server_Handler::Connections::Dispatch(Connection& c) {
    std::string response;
    try {
        if (server_.answer_without_worker(c.reader.request(), response)) return Respond(c, std::move(response));
        c.phase = Phase::AtWorker;
        if (c.slot == Slot::Served) MoveTo(c, Slot::AtWorker);
        ClearDeadline(c);  // the operation takes as long as it takes
        server_.submit(Job{c.id, std::move(c.reader.request()), c.tls != nullptr});
        return true;
    } catch (...) {
        DiagErr(c.tls ? "accept_loop: exception in TLS block" : "accept_loop: exception in plain HTTP");
    }
    Close(c);
    return false;
}

bool VELM_Local_Server_Handler::Connections::Respond(Connection& c, std::string response) {
    c.out = std::move(response);
    c.outSent = 0;
    c.phase = Phase::Writing;
    SetDeadline(c, kSendTimeoutMs);
    return Write(c);
}

bool VELM_Local_Server_Handler::Connections::Write(Connection& c) {
    while (c.outSent < c.out.size()) {
        const IoResult r = c.stream->Write(c.out.data() + c.outSent, c.out.size() - c.outSent);
        if (r.status == Io::Done) {
            c.outSent += r.bytes;
        } else if (r.status == Io::WantRead || r.status == Io::WantWrite) {
            return Wait(c, r.status);
        } else {
            Close(c);
            return false;
        }
    }
    return StartClosing(c);
}

// The answer is out. A plain connection whose request was read to the end of what had arrived
// is closed at once. Any other is half-closed and takes in what the client still sends until it
// closes, so that closing does not reset the connection under an answer the client has not read
// yet: a refused one whose request was never read, and TLS, whose client answers the
// close-notify.
bool VELM_Local_Server_Handler::Connections::StartClosing(Connection& c) {
    if (c.plain && c.plain->Drained() && (c.slot == Slot::Served || c.slot == Slot::AtWorker)) {
        Close(c);
        return false;
    }
    if (c.tls) c.tls->CloseNotify();
    ::shutdown(c.fd.get(), SHUT_WR);
    c.tls = nullptr;
    c.plain = nullptr;
    c.stream.reset();
    std::string().swap(c.out);
    c.phase = Phase::Closing;
    if (closing_ >= kMaxClosing) {
        if (Drain(c)) Close(c);
        return false;
    }
    MoveTo(c, Slot::Closing);
    SetDeadline(c, kCloseLingerMs);
    return Drain(c);
}

bool VELM_Local_Server_Handler::Connections::Drain(Connection& c) {
    char scratch[kChunk];
    for (int i = 0; i < kMaxDrainReads; ++i) {
        const ssize_t n = ::recv(c.fd.get(), scratch, sizeof scratch, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        Close(c);  // the client closed (or failed)
        return false;
    }
    return true;
}

bool VELM_Local_Server_Handler::Connections::Wait(Connection& c, Io want) {
    if (want == Io::WantWrite && !c.writeInterest) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = c.id;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd.get(), &ev) != 0) {
            Close(c);
            return false;
        }
        c.writeInterest = true;
    }
    return true;
}

void VELM_Local_Server_Handler::Connections::Close(Connection& c) {
    ClearDeadline(c);
    --Count(c.slot);
    open_.erase(c.id);  // closing the descriptor takes it out of the event set
}

void VELM_Local_Server_Handler::Connections::SetDeadline(Connection& c, int ms) {
    ClearDeadline(c);
    c.deadline = velm::server::After(ms);
    c.timed = true;
    deadlines_.emplace(c.deadline, c.id);
}

void VELM_Local_Server_Handler::Connections::ClearDeadline(Connection& c) {
    if (!c.timed) return;
    deadlines_.erase({c.deadline, c.id});
    c.timed = false;
}

void VELM_Local_Server_Handler::Connections::MoveTo(Connection& c, Slot slot) {
    --Count(c.slot);
    c.slot = slot;
    ++Count(slot);
}

size_t& VELM_Local_Server_Handler::Connections::Count(Slot slot) {
    switch (slot) {
        case Slot::Served:
            return served_;
        case Slot::AtWorker:
            return atWorker_;
        case Slot::Refusing:
            return refusing_;
        case Slot::Closing:
            break;
    }
    return closing_;
}
