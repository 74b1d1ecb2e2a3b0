#pragma once
// The open connections of one server, driven by the event loop of the accept thread. Every
// read, write and TLS handshake step is non-blocking; each connection has one deadline at a
// time. Requests that need neither the scanner nor the management server are answered here at
// once; the others go to the workers and their answers come back through Answered.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/ServerRequestReader.h"
#include "server/ServerStreams.h"
#include "server/VELM_Local_Server_Handler.h"
#include "service/UniqueFd.h"

class VELM_Local_Server_Handler::Connections {
public:
    // Event-loop tags below this value name the server's own descriptors.
    static constexpr uint64_t kFirstId = 1u << 16;

    Connections(VELM_Local_Server_Handler& server, int epollFd) : server_(server), epollFd_(epollFd) {}
    ~Connections() = default;  // closes every connection
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // A connection from a listener (non-blocking). Beyond the connection cap it only gets the
    // busy answer, beyond the refusal cap as well it is closed at once.
    void Accepted(velm::UniqueFd fd);
    // The descriptor of connection id reported events.
    void OnEvent(uint64_t id);
    // A worker's answer for connection id; empty: close without an answer.
    void Answered(uint64_t id, std::string response);
    // The key-exchange thread has run the handshake step of connection id.
    void KeyStepDone(uint64_t id, velm::server::Io io, int error);
    // Acts on the deadlines that passed; returns the milliseconds until the next one, -1 for none.
    int Expire();
    // The event loop ends while the key-exchange thread may still run: the connections it has
    // are left to it (never freed) instead of being closed under it.
    void Abandon();

private:
    enum class Phase { Sniff, Handshake, KeyExchange, Reading, AtWorker, Writing, Closing };
    // Served connections count against kMaxConnections; those handed to the workers only
    // beyond the workers' number (see Accepted).
    enum class Slot { Served, AtWorker, Refusing, Closing };
    struct Connection {
        uint64_t id = 0;
        velm::UniqueFd fd;
        Phase phase = Phase::Sniff;
        Slot slot = Slot::Served;
        bool writeInterest = false;  // EPOLLOUT registered
        std::unique_ptr<velm::server::Stream> stream;
        velm::server::TlsStream* tls = nullptr;      // the stream, when it is TLS
        velm::server::PlainStream* plain = nullptr;  // the stream, when it is plain
        velm::server::RequestReader reader;
        std::string out;
        size_t outSent = 0;
        bool timed = false;
        velm::server::Deadline deadline{};
        // While the key-exchange thread has the connection: what happened meanwhile.
        bool eventWhileAway = false;
        bool expiredWhileAway = false;
    };

    // Each step returns false once the connection is closed (and c is gone).
    bool Advance(Connection& c);
    bool Sniff(Connection& c);
    bool Handshake(Connection& c);
    bool HandshakeFailed(Connection& c, int error);
    bool Read(Connection& c);
    bool Dispatch(Connection& c);
    bool Respond(Connection& c, std::string response);
    bool Write(Connection& c);
    bool StartClosing(Connection& c);
    bool Drain(Connection& c);
    bool Wait(Connection& c, velm::server::Io want);
    void Close(Connection& c);

    void SetDeadline(Connection& c, int ms);
    void ClearDeadline(Connection& c);
    void MoveTo(Connection& c, Slot slot);
    size_t& Count(Slot slot);

    VELM_Local_Server_Handler& server_;
    const int epollFd_;
    uint64_t nextId_ = kFirstId;
    // Declared before open_: the connections' readers give their share back when they go.
    velm::server::BodyBudget bodyBudget_{kBodyBudgetBytes};
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> open_;
    std::set<std::pair<velm::server::Deadline, uint64_t>> deadlines_;
    size_t served_ = 0;
    size_t atWorker_ = 0;
    size_t refusing_ = 0;
    size_t closing_ = 0;
};
