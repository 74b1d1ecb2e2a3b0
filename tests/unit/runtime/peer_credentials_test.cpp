// The owner of a connection's other end, asked of the kernel, with real sockets of two users
// (root and uid 65534) in a network namespace of the test's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "service/PeerCredentials.h"
#include "service/UniqueFd.h"

namespace {

using velm::UniqueFd;
using velm::peer::Connection;
using velm::peer::Endpoint;

// The second user of the tests; the Administrators cases expect it to have a passwd entry whose
// primary group is nogroup.
constexpr uid_t kNobody = 65534;

// Runs as root only and moves the whole test process into a new network namespace, where the
// kernel's socket tables show just this test's sockets. The new namespace's loopback starts down,
// so its flags are read and IFF_UP is set.
bool EnterOwnNetworkNamespace() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags |= IFF_UP;
    return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// A loopback address of the family with the port.
sockaddr_storage Loopback(int family, uint16_t port) {
    // Zero-filled storage with family, port and loopback address in network byte order; port 0
    // lets bind pick a free port.
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
    }
    return ss;
}

socklen_t LengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

class PeerUidTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace and a second user";
    }

    // A listener on the family's loopback, any free port.
    UniqueFd Listen(int family, uint16_t& port) {
        UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage addr = Loopback(family, 0);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), LengthOf(family)), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        // Binding to port 0 lets the kernel choose, so the port actually bound is read back from
        // getsockname.
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        return fd;
    }

    // A child that becomes `uid`, connects, and holds the connection until the write end of the
    // release pipe is closed.
    pid_t ConnectAs(uid_t uid, int family, uint16_t port, int release, int releaseWrite) {
        // The child first closes its copy of the write end. The read below sees end of file only
        // when every write end is closed, so after the parent resets its own, the child exits.
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        ::close(releaseWrite);
        // The group is set before the user, since after setuid to a non-root uid setgid would no
        // longer be allowed; exit codes 2 and 3 tell which step failed.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        const int fd = ::socket(family, SOCK_STREAM, 0);
        sockaddr_storage addr = Loopback(family, port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), LengthOf(family)) != 0) ::_exit(3);
        // The read blocks, keeping the connection open while the parent looks up its owner, until
        // the release pipe reaches end of file.
        char byte;
        (void)::read(release, &byte, 1);
        ::_exit(0);
    }
};

TEST_F(PeerUidTest, EachConnectionIsItsOwnersByEveryWay) {
    struct Row {
        int family;
        uid_t uid;
    };
    // Each family is tried with uid 65534 and with root, so a lookup that always answered root, or
    // always the same uid, would fail a row.
    const std::vector<Row> rows = {{AF_INET, kNobody}, {AF_INET, 0}, {AF_INET6, kNobody}, {AF_INET6, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.family == AF_INET ? "IPv4" : "IPv6") + " uid " + std::to_string(r.uid));
        uint16_t port = 0;
        UniqueFd listener = Listen(r.family, port);
        int release[2];
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        UniqueFd releaseRead(release[0]), releaseWrite(release[1]);
        const pid_t child = ConnectAs(r.uid, r.family, port, releaseRead.get(), releaseWrite.get());
        ASSERT_GT(child, 0);
        pollfd waiting{listener.get(), POLLIN, 0};
        // Waits up to ten seconds for the child's connection to be pending on the listener.
        ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the child did not connect";
        UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.valid());

        const auto ends = velm::peer::EndsOf(accepted.get());
        ASSERT_TRUE(ends) << ends.error().message();
        // The accepted socket's local end is the listener's address, so its port is the listened
        // port.
        EXPECT_EQ(ends->local.port, port);
        // Both lookups are asked directly, and PeerUid on the fd must agree with them.
        const auto byDiag = velm::peer::UidBySockDiag(*ends);
        const auto byProc = velm::peer::UidByProcNet(*ends);
        const auto either = velm::peer::PeerUid(accepted.get());
        ASSERT_TRUE(byDiag) << byDiag.error().message();
        ASSERT_TRUE(byProc) << byProc.error().message();
        ASSERT_TRUE(either) << either.error().message();
        EXPECT_EQ(*byDiag, r.uid);
        EXPECT_EQ(*byProc, r.uid);
        EXPECT_EQ(*either, r.uid);

        // Closing the parent's write end releases the child; exit status 0 shows that setuid and
        // connect both succeeded.
        releaseWrite.reset();
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(PeerUidTest, ConnectionThatIsGoneHasNoOwner) {
    uint16_t port = 0;
    UniqueFd listener = Listen(AF_INET, port);
    // An address pair no socket has.
    Connection c;
    c.peer.family = c.local.family = AF_INET;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(c.peer.address.data(), &loopback, 4);
    std::memcpy(c.local.address.data(), &loopback, 4);
    // Port 1 on the peer side matches no socket, so neither lookup may find an owner.
    c.peer.port = 1;
    c.local.port = port;
    EXPECT_FALSE(velm::peer::UidBySockDiag(c));
    EXPECT_FALSE(velm::peer::UidByProcNet(c));
}

// A /proc/net/tcp row as the kernel writes it: each 32-bit word of the address in this
// machine's byte order, in hex.
std::string ProcAddress(const Endpoint& e) {
    std::string out;
    const size_t words = e.family == AF_INET ? 1 : 4;
    for (size_t i = 0; i < words; ++i) {
        uint32_t word;
        std::memcpy(&word, e.address.data() + i * 4, 4);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", word);
        out += text;
    }
    char port[6];
    std::snprintf(port, sizeof port, ":%04X", e.port);
    return out + port;
}

TEST(ProcNetTable, RowOfTheConnectionOnly) {
    Connection c;
    c.peer.family = c.local.family = AF_INET;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(c.peer.address.data(), &loopback, 4);
    std::memcpy(c.local.address.data(), &loopback, 4);
    c.peer.port = 40000;
    c.local.port = 11189;
    Connection reversed{c.local, c.peer};
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Builds one table row, with the uid in the column after the three zero fields, where the real
    // table puts it.
    const auto row = [](const std::string& local, const std::string& remote, const std::string& uid) {
        return "   3: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000 " + uid +
               "        0 4711 1 0000000000000000 20 4 30 10 -1\n";
    };
    const std::string peer = ProcAddress(c.peer), local = ProcAddress(c.local);
    struct Row {
        std::string what;
        std::string table;
        std::optional<uid_t> uid;
    };
    // Only a row whose local address is the peer and whose remote address is our side belongs to
    // the peer. Our own socket's row and a row on another port give no owner. An unreadable row
    // and a non-numeric uid are skipped, and a matching row after them still counts.
    const std::vector<Row> rows = {
        {"the peer's row", header + row(peer, local, "65534"), 65534},
        {"among others", header + row(local, "00000000:0000", "0") + row(local, peer, "0") + row(peer, local, "1000"),
         1000},
        {"our own side only", header + row(local, peer, "0"), std::nullopt},
        {"another port", header + row(ProcAddress(Endpoint{AF_INET, c.peer.address, 40001}), local, "7"), std::nullopt},
        {"a broken row before it", header + "   1: zz:zz\n" + row(peer, local, "x") + row(peer, local, "33"), 33},
        {"empty", "", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(velm::peer::FindUidInProcNetTable(r.table, c), r.uid) << r.what;
    // With the ends swapped, the same row is this side's own and must give no owner.
    EXPECT_EQ(velm::peer::FindUidInProcNetTable(header + row(peer, local, "5"), reversed), std::nullopt);
}

// Root counts even for a group that does not exist. Another user counts only through membership,
// here nobody's primary group, and a uid with no passwd entry does not.
TEST(Administrators, RootAndMembersOfTheGroupOnly) {
    struct Row {
        uid_t uid;
        std::string group;
        bool admin;
    };
    const std::vector<Row> rows = {
        {0, "velm-admin-that-does-not-exist", true},
        {0, "root", true},
        {kNobody, "root", false},
        {kNobody, "velm-admin-that-does-not-exist", false},
        {kNobody, "nogroup", true},  // its primary group
        {54321, "nogroup", false},   // no passwd entry
    };
    for (const Row& r : rows)
        EXPECT_EQ(velm::peer::IsAdministrator(r.uid, r.group), r.admin) << r.uid << " in " << r.group;
}

}  // namespace
