/*
 * Finds the local user that owns the far end of a TCP connection, and whether that user is an
 * administrator. PeerUid reads both ends with getsockname and getpeername, then asks the kernel
 * through sock_diag netlink for the owner of the peer's socket. If that fails, it scans
 * /proc/net/tcp or /proc/net/tcp6 for the same socket. Both lookups search this host's socket
 * tables, so a peer socket that is not on this host gives not_found. IsAdministrator accepts uid
 * 0, or a user whose group list contains the named group.
 */
#include "service/PeerCredentials.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "service/UniqueFd.h"

namespace velm::peer {
namespace {

// How long the kernel may take to answer one lookup.
constexpr int kNetlinkWaitMs = 1000;

// The address bytes are copied as stored, in network order, while the port is converted to host
// order. Any other family, such as a Unix socket, is refused.
Expected<Endpoint> EndpointOf(const sockaddr_storage& ss) {
    Endpoint e;
    e.family = ss.ss_family;
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        std::memcpy(e.address.data(), &in->sin_addr, 4);
        e.port = ntohs(in->sin_port);
        return e;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        std::memcpy(e.address.data(), &in6->sin6_addr, 16);
        e.port = ntohs(in6->sin6_port);
        return e;
    }
    return Error(Errc::malformed, "not an IPv4 or IPv6 socket");
}

// Any family other than AF_INET counts as 16 bytes.
size_t AddressBytes(int family) { return family == AF_INET ? 4 : 16; }

// "0100007F:2BA5": the address as the kernel prints it (each 32-bit word of it in this
// machine's byte order, in hex) and the port in hex.
bool IsHex(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

// For "0100007F:2BA5" (IPv4), words is 1, the colon must sit at index 8 and the text must be 13
// characters long. The word 0x0100007F is stored in host order, which on a little-endian machine
// gives the bytes 7F 00 00 01, and the port is 0x2BA5, which is 11173. An IPv6 address needs 32
// hex digits, and the port always needs exactly 4.
bool ParseProcAddress(const std::string& text, int family, Endpoint& out) {
    const size_t colon = text.find(':');
    const size_t words = AddressBytes(family) / 4;
    if (colon != words * 8 || text.size() != colon + 5) return false;
    const std::string address = text.substr(0, colon), port = text.substr(colon + 1);
    if (!IsHex(address) || !IsHex(port)) return false;
    out.family = family;
    // Zeroing clears the 12 bytes an IPv4 address leaves unused.
    out.address.fill(0);
    for (size_t i = 0; i < words; ++i) {
        const auto word = static_cast<uint32_t>(std::stoul(address.substr(i * 8, 8), nullptr, 16));
        std::memcpy(out.address.data() + i * 4, &word, 4);
    }
    out.port = static_cast<uint16_t>(std::stoul(port, nullptr, 16));
    return true;
}

// Only the family's own address bytes are compared, so unused trailing bytes never matter.
bool SameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.family == b.family && a.port == b.port &&
           std::memcmp(a.address.data(), b.address.data(), AddressBytes(a.family)) == 0;
}

}  // namespace

// Fails when either end is neither IPv4 nor IPv6.
Expected<Connection> EndsOf(int connectedFd) {
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
        return SystemError("getsockname");
    if (::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
        return SystemError("getpeername");
    auto l = EndpointOf(local);
    if (!l) return l.error();
    auto p = EndpointOf(peer);
    if (!p) return p.error();
    return Connection{*p, *l};
}

Expected<uid_t> UidBySockDiag(const Connection& c) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return SystemError("sock_diag socket");
    // 1000 ms becomes {1 s, 0 µs}. A kernel that does not answer in time makes recv fail below.
    const timeval wait{kNetlinkWaitMs / 1000, (kNetlinkWaitMs % 1000) * 1000};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        return SystemError("sock_diag receive timeout");

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(c.peer.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the socket matches whatever TCP state it is in.
    message.request.idiag_states = ~0u;
    // The peer's socket: its own address is the source, ours the destination.
    inet_diag_sockid& id = message.request.id;
    // The kernel expects the ports in network order.
    id.idiag_sport = htons(c.peer.port);
    id.idiag_dport = htons(c.local.port);
    std::memcpy(id.idiag_src, c.peer.address.data(), AddressBytes(c.peer.family));
    std::memcpy(id.idiag_dst, c.local.address.data(), AddressBytes(c.local.family));
    // NOCOOKIE makes the kernel match by addresses and ports alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A zeroed nl_pid addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return SystemError("sock_diag request");

    // The alignment makes the cast to nlmsghdr below valid.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do {
        n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return SystemError("sock_diag answer");
    int left = static_cast<int>(n);
    // Walks the messages in the one datagram received. NLMSG_OK stops at a header that does not
    // fit in what remains.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // The kernel reports a negative errno, which is negated here.
            return SystemError("sock_diag lookup", -err->error);
        }
        // Messages of another type, or too short to hold an inet_diag_msg, are skipped.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Only the ports are compared again here; the addresses are not.
        if (ntohs(msg->id.idiag_sport) != c.peer.port || ntohs(msg->id.idiag_dport) != c.local.port) continue;
        return static_cast<uid_t>(msg->idiag_uid);
    }
    return Error(Errc::not_found, "sock_diag gave no socket for the connection");
}

// Rows need at least eight whitespace-separated fields, with the uid in the eighth. The heading
// row fails ParseProcAddress because its address columns are not hex, so it is skipped.
std::optional<uid_t> FindUidInProcNetTable(const std::string& table, const Connection& c) {
    std::istringstream rows(table);
    std::string row;
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        Endpoint own, other;
        // The peer's socket is the row whose local address is the peer and whose remote address is
        // our end.
        if (!ParseProcAddress(local, c.peer.family, own) || !ParseProcAddress(remote, c.local.family, other)) continue;
        if (!SameEndpoint(own, c.peer) || !SameEndpoint(other, c.local)) continue;
        // Only decimal digits are accepted, at most ten of them.
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10) continue;
        return static_cast<uid_t>(std::stoul(uid));
    }
    return std::nullopt;
}

Expected<uid_t> UidByProcNet(const Connection& c) {
    // Any peer that is not AF_INET reads the IPv6 table.
    const char* path = c.peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    std::ifstream in(path);
    if (!in) return SystemError(std::string("can't read ") + path);
    std::stringstream text;
    text << in.rdbuf();
    if (auto uid = FindUidInProcNetTable(text.str(), c)) return *uid;
    return Error(Errc::not_found, std::string("no row for the connection in ") + path);
}

Expected<uid_t> PeerUid(int connectedFd) {
    auto ends = EndsOf(connectedFd);
    if (!ends) return ends.error();
    auto byDiag = UidBySockDiag(*ends);
    if (byDiag) return byDiag;
    auto byProc = UidByProcNet(*ends);
    if (byProc) return byProc;
    // When both lookups fail, the error code comes from the /proc lookup and the message joins
    // both messages.
    return Error(byProc.error().code(), byDiag.error().message() + "; " + byProc.error().message());
}

bool IsAdministrator(uid_t uid, const std::string& groupName) {
    // Root counts without any database lookup.
    if (uid == 0) return true;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* user = nullptr;
    // A failed lookup or an unknown uid counts as not an administrator.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) return false;
    std::vector<char> groupBuffer(16384);
    ::group gr{};
    ::group* admins = nullptr;
    if (::getgrnam_r(groupName.c_str(), &gr, groupBuffer.data(), groupBuffer.size(), &admins) != 0 || admins == nullptr)
        return false;
    // getgrouplist returns -1 when 64 slots are too few and sets count to the number needed, so
    // the second call gets a list of that size.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) return false;
    }
    // The list holds the user's primary group too, because pw_gid is passed in.
    groups.resize(static_cast<size_t>(count));
    for (gid_t g : groups)
        if (g == admins->gr_gid) return true;
    return false;
}

}  // namespace velm::peer
