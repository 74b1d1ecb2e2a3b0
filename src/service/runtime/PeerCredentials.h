#pragma once
// Who is at the other end of a TCP connection on this machine: the uid that owns the peer's
// socket, asked of the kernel by the connection's addresses and ports (sock_diag netlink, with
// /proc/net/tcp and tcp6 as the fallback), and whether that uid is an administrator.
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "service/Result.h"

namespace velm::peer {

// One end of a TCP connection.
struct Endpoint {
    int family = AF_INET;               // AF_INET or AF_INET6
    std::array<uint8_t, 16> address{};  // network order; the first 4 bytes for AF_INET
    uint16_t port = 0;                  // host order
};

// The ends of an accepted connection: `peer` is the client's own address, `local` ours.
struct Connection {
    Endpoint peer;
    Endpoint local;
};

// The two ends of a connected socket. Errc::io when the socket has none, Errc::malformed for
// a family other than IPv4 and IPv6.
Expected<Connection> EndsOf(int connectedFd);

// The owner of the socket whose own address is c.peer and whose remote address is c.local.
Expected<uid_t> UidBySockDiag(const Connection& c);
Expected<uid_t> UidByProcNet(const Connection& c);
// sock_diag first, the /proc tables when it fails.
Expected<uid_t> PeerUid(int connectedFd);

// The uid of the row of a /proc/net/tcp or /proc/net/tcp6 table whose local address is c.peer
// and remote address c.local; none when no row matches. Rows that do not parse are skipped.
std::optional<uid_t> FindUidInProcNetTable(const std::string& table, const Connection& c);

// Root, or a user whose passwd entry puts it in `group` (as its primary group or through the
// group database). False for a uid without a passwd entry or a group that does not exist.
bool IsAdministrator(uid_t uid, const std::string& group);

}  // namespace velm::peer
