// The server over real sockets, each test in a network namespace of its own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "security/MbedtlsCompat.h"
#include "server/VELM_Local_Server_Handler.h"
#include "server_test_support.h"
#include "service/Profile.h"

namespace fs = std::filesystem;
using velm::servertest::FakeOperations;

namespace {

constexpr int kGuardMs = 30000;  // failure guard only; no test depends on it

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool EnterOwnNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags |= IFF_UP;
    return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// A connection to the loopback of the given family.
Fd Connect(int port, int family = AF_INET) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int r;
    if (family == AF_INET6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_loopback;
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    EXPECT_EQ(r, 0) << "port " << port << " family " << family;
    return fd;
}

Fd Listen(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

void SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may have closed; the reply tells
        off += static_cast<size_t>(n);
    }
}

// Everything the server sends until it closes (or the guard ends the wait).
std::string ReadUntilClose(int fd) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ADD_FAILURE() << "server did not close the connection";
            return out;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string Exchange(int port, const std::string& request) {
    Fd fd = Connect(port);
    SendAll(fd.get(), request);
    return ReadUntilClose(fd.get());
}

// A small TLS client that accepts exactly the installed server certificate (the TLS library
// cannot load the local CA, whose name constraints it does not support).
using velm::security::TlsVersion;
constexpr TlsVersion kTls12 = TlsVersion::tls12;
constexpr TlsVersion kTls13 = TlsVersion::tls13;

struct TlsOptions {
    TlsVersion min = kTls12;
    TlsVersion max = kTls12;
    std::vector<int> suites;  // empty: the library's defaults
    int family = AF_INET;
    // 1 or 2: a TLS 1.0 or 1.1 client instead (only the older library line still speaks them).
    int legacyMinor = 0;
    // false: a client that asks for no session ticket (its session is resumed by its id).
    bool tickets = true;
};

class TlsClient {
public:
    explicit TlsClient(int port, TlsOptions options = {}) : fd_(Connect(port, options.family)), options_(options) {
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_x509_crt_init(&ca_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_entropy_init(&entropy_);
        EXPECT_TRUE(velm::security::InitCryptoLayer());
        mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
        const std::string cert = std::string(VELM_SOURCE_DIR) + "/install/localhost.cer";
        EXPECT_EQ(mbedtls_x509_crt_parse_file(&ca_, cert.c_str()), 0);
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
        mbedtls_ssl_conf_verify(&conf_, Verify, &ca_);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        mbedtls_ssl_conf_read_timeout(&conf_, kGuardMs);
        if (!options_.tickets) mbedtls_ssl_conf_session_tickets(&conf_, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
        if (options_.legacyMinor != 0) {
            EXPECT_TRUE(velm::security::ConfLegacyClientVersion(&conf_, options_.legacyMinor));
        } else {
            velm::security::ConfTlsVersions(&conf_, options_.min, options_.max);
        }
        if (!options_.suites.empty()) {
            options_.suites.push_back(0);
            mbedtls_ssl_conf_ciphersuites(&conf_, options_.suites.data());
        }
        mbedtls_ssl_setup(&ssl_, &conf_);
        mbedtls_ssl_set_hostname(&ssl_, "localhost");
        mbedtls_ssl_set_bio(&ssl_, &fdValue_, Send, nullptr, RecvTimeout);
        fdValue_ = fd_.get();
    }
    ~TlsClient() {
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&ca_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }

    int Handshake() { return mbedtls_ssl_handshake(&ssl_); }
    TlsVersion Version() const { return velm::security::NegotiatedVersion(&ssl_); }
    // Runs the client's side of the handshake until it reaches `state` (and stops there).
    int HandshakeUntil(int state) {
        while (velm::security::HandshakeState(&ssl_) != state) {
            int r = mbedtls_ssl_handshake_step(&ssl_);
            if (r != 0) return r;
        }
        return 0;
    }
    int fd() const { return fd_.get(); }

    std::string Exchange(const std::string& request) {
        if (Handshake() != 0) return "<handshake failed>";
        size_t off = 0;
        while (off < request.size()) {
            int n = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(request.data()) + off, request.size() - off);
            if (n <= 0) return "<write failed>";
            off += static_cast<size_t>(n);
        }
        std::string out;
        for (;;) {
            unsigned char buf[4096];
            int n = mbedtls_ssl_read(&ssl_, buf, sizeof buf);
            if (n <= 0) return out;
            out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
    }

private:
    static int Verify(void* expected, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
        auto* want = static_cast<mbedtls_x509_crt*>(expected);
        if (depth == 0 && crt->raw.len == want->raw.len && std::memcmp(crt->raw.p, want->raw.p, crt->raw.len) == 0) {
            *flags = 0;
        }
        return 0;
    }
    static int Send(void* ctx, const unsigned char* buf, size_t len) {
        ssize_t n = ::send(*static_cast<int*>(ctx), buf, len, MSG_NOSIGNAL);
        return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(n);
    }
    static int RecvTimeout(void* ctx, unsigned char* buf, size_t len, uint32_t timeoutMs) {
        pollfd p{*static_cast<int*>(ctx), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeoutMs)) == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        ssize_t n = ::recv(p.fd, buf, len, 0);
        return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(n);
    }

    Fd fd_;
    TlsOptions options_;
    int fdValue_ = -1;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_x509_crt ca_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_entropy_context entropy_;
};

std::string Body(const std::string& response) {
    auto p = response.find("\r\n\r\n");
    return p == std::string::npos ? std::string("<no head>") : response.substr(p + 4);
}

class ServerNet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace of its own";
        const fs::path base = fs::path(VELM_BINARY_DIR) / "test-tmp";
        fs::create_directories(base);
        std::string tmpl = (base / "server-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        const fs::path install = root_ / "opt";
        fs::create_directories(install);
        for (const char* f : {"localhost.cer", "localhost_legacy.key", "velm_localhost_ca.crt"}) {
            fs::copy_file(fs::path(VELM_SOURCE_DIR) / "install" / f, install / f);
        }
        fs::create_directories(root_ / "ca-certificates");
        const fs::path bin = root_ / "bin";
        fs::create_directories(bin);
        record_ = root_ / "update-ca-certificates.calls";
        {
            std::ofstream script(bin / "update-ca-certificates");
            script << "#!/bin/sh\necho \"called $#\" >> '" << record_.string() << "'\n";
        }
        fs::permissions(bin / "update-ca-certificates", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

        velm::profile::Profile p = velm::profile::BuiltIn();
        // The fingerprint the build recorded for the shipped CA, as the package records it.
        fingerprint_ = root_ / "local-ca.sha256";
        fs::copy_file(p.localCaFingerprintFile, fingerprint_);
        p.installDir = install.string();
        p.trustStoreDir = (root_ / "ca-certificates").string();
        p.localCaFingerprintFile = fingerprint_.string();
        velm::profile::OverrideForTesting(p);
    }

    void TearDown() override {
        server_.reset();
        if (!root_.empty()) fs::remove_all(root_);
    }

    VELM_Local_Server_Handler& Start() {
        server_ = std::make_unique<VELM_Local_Server_Handler>(&ops_, false, VELM_Local_Server_Handler::Ports{});
        EXPECT_TRUE(server_->StartRDServiceServer());
        return *server_;
    }

    FakeOperations ops_;
    std::unique_ptr<VELM_Local_Server_Handler> server_;
    fs::path root_;
    fs::path record_;
    fs::path fingerprint_;
};

const std::string kRdService = "RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(ServerNet, InstallsLocalCaAndServesPlainAndTlsOnBothPorts) {
    testing::internal::CaptureStdout();
    auto& server = Start();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VELM RD server started on ports: 11100 and 11200\n"), std::string::npos) << out;

    std::ifstream calls(record_);
    std::string line;
    ASSERT_TRUE(std::getline(calls, line));
    EXPECT_EQ(line, "called 0");
    std::ifstream a(root_ / "opt/velm_localhost_ca.crt"), b(root_ / "ca-certificates/velm_localhost_ca.crt");
    std::stringstream sa, sb;
    sa << a.rdbuf();
    sb << b.rdbuf();
    EXPECT_FALSE(sa.str().empty());
    EXPECT_EQ(sa.str(), sb.str());

    const std::string expected = server.resp_200_ok(ops_.rdInfo);
    for (int port : {11100, 11200}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(Exchange(port, kRdService), expected);
        TlsClient tls(port);
        EXPECT_EQ(tls.Exchange(kRdService), expected);
    }
    // A method outside the RD API gets 405 both ways.
    EXPECT_EQ(Exchange(11200, "GET / HTTP/1.1\r\n\r\n"), server.resp_405());
    TlsClient tls(11100);
    EXPECT_EQ(tls.Exchange("GET / HTTP/1.1\r\n\r\n"), server.resp_405());
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(ServerNet, OnlyTheCaThisInstallationMadeGoesIntoTheTrustStore) {
    const fs::path ca = root_ / "opt/velm_localhost_ca.crt";
    const std::string made = FileText(ca);
    const std::string other = FileText(root_ / "opt/localhost.cer");
    struct Row {
        std::string what;
        std::function<void()> arrange;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"a CA file replaced by another certificate", [&] { std::ofstream(ca, std::ios::trunc) << other; },
         "left out of the trust store: the CA certificate is not the one this installation made"},
        {"a second certificate appended", [&] { std::ofstream(ca, std::ios::app) << other; },
         "left out of the trust store: the CA file holds more than its one certificate"},
        {"no fingerprint recorded", [&] { fs::remove(fingerprint_); }, "no usable fingerprint recorded"},
        {"the fingerprint of another certificate recorded",
         [&] { std::ofstream(fingerprint_, std::ios::trunc) << std::string(64, 'a') << "\n"; },
         "left out of the trust store: the CA certificate is not the one this installation made"},
    };
    const fs::path saved = root_ / "fingerprint.saved";
    fs::copy_file(fingerprint_, saved);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::ofstream(ca, std::ios::trunc) << made;
        fs::copy_file(saved, fingerprint_, fs::copy_options::overwrite_existing);
        r.arrange();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Start();
        testing::internal::GetCapturedStdout();
        const std::string log = testing::internal::GetCapturedStderr();
        server_.reset();
        EXPECT_NE(log.find(r.logged), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(root_ / "ca-certificates/velm_localhost_ca.crt"));
        EXPECT_FALSE(fs::exists(record_)) << "the trust store was refreshed";
    }
}

TEST_F(ServerNet, CaMissingFromAnUnwritableTrustStoreIsLogged) {
    // The trust store's place is taken by a file: nothing can be written there, as in the
    // production unit, whose trust store is read-only.
    fs::remove_all(root_ / "ca-certificates");
    std::ofstream(root_ / "ca-certificates") << "not a directory";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto& server = Start();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Local CA: this installation's CA is not installed in the trust store"), std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(record_));
    // The server serves all the same.
    EXPECT_NE(out.find("VELM RD server started on ports: 11100 and 11200\n"), std::string::npos) << out;
    EXPECT_EQ(Exchange(11100, kRdService), server.resp_200_ok(ops_.rdInfo));
}

TEST_F(ServerNet, CaAlreadyInstalledIsLeftAsItIs) {
    fs::copy_file(root_ / "opt/velm_localhost_ca.crt", root_ / "ca-certificates/velm_localhost_ca.crt");
    testing::internal::CaptureStdout();
    Start();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(record_)) << "no refresh for a CA that was there";
}

TEST_F(ServerNet, ForeignHostIsRefusedBeforeAnythingElse) {
    auto& server = Start();
    const std::string forbidden = server.resp_403();
    struct Row {
        std::string request;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"RDSERVICE / HTTP/1.1\r\nHost: rebind.example\r\n\r\n", true},
        {"RDSERVICE / HTTP/1.1\r\nHost: REBIND.example:11100\r\nOrigin: http://rebind.example\r\n\r\n", true},
        {"OPTIONS /rd/capture HTTP/1.1\r\nHost: rebind.example\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n",
         true},
        {"DEVICEINFO /rd/info HTTP/1.1\r\nHost: 192.168.1.5:11100\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", true},
        // The body is announced but never sent: the refusal does not wait for it.
        {"CAPTURE /rd/capture HTTP/1.1\r\nHost: rebind.example\r\nContent-Length: 5000\r\n\r\n", true},
        {"CAPTURE /rd/capture HTTP/1.1\r\nHost: rebind.example\r\nContent-Length: 99999999\r\n\r\n", true},
        {"RDSERVICE / HTTP/1.1\r\nHost: localhost:11100\r\n\r\n", false},
        {"RDSERVICE / HTTP/1.1\r\nHost: [::1]:11200\r\n\r\n", false},
        {"RDSERVICE / HTTP/1.0\r\n\r\n", false},
    };
    for (int port : {11100, 11200}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::to_string(port) + " " + r.request);
            const std::string plain = Exchange(port, r.request);
            TlsClient tls(port);
            const std::string secure = tls.Exchange(r.request);
            if (r.refused) {
                EXPECT_EQ(plain, forbidden);
                EXPECT_EQ(secure, forbidden);
            } else {
                EXPECT_EQ(plain, server.resp_200_ok(ops_.rdInfo));
                EXPECT_EQ(secure, server.resp_200_ok(ops_.rdInfo));
            }
        }
    }
    EXPECT_TRUE(ops_.CaptureBodies().empty());
}

TEST_F(ServerNet, TrustStoreUpdateStartsWithDefaultSignalDispositions) {
    // The service ignores SIGPIPE; the program it runs must not inherit that.
    const fs::path script = root_ / "bin" / "update-ca-certificates";
    const fs::path status = root_ / "sigign";
    {
        std::ofstream out(script, std::ios::trunc);
        out << "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > '" << status.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    testing::internal::CaptureStdout();
    Start();
    testing::internal::GetCapturedStdout();
    ::sigaction(SIGPIPE, &previous, nullptr);

    std::ifstream in(status);
    std::string mask;
    ASSERT_TRUE(std::getline(in, mask)) << "the program did not run";
    const unsigned long long ignored = std::stoull(mask, nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SigIgn " << mask;
}

TEST_F(ServerNet, TakenRangePortsAreSkippedAndLocationNamesTheBoundPort) {
    Fd a = Listen(11100), b = Listen(11101);
    auto& server = Start();
    EXPECT_EQ(server.CurrentPort(), 11102);
    const std::string reply = Exchange(11200, kRdService);
    EXPECT_NE(reply.find("\r\nLocation: HTTP://127.0.0.1:11102/\r\n"), std::string::npos) << reply;
}

TEST_F(ServerNet, StartFailsWithoutFreePorts) {
    {
        std::vector<Fd> held;
        for (int p = 11100; p <= 11120; ++p) held.push_back(Listen(p));
        VELM_Local_Server_Handler server(&ops_, false, {});
        testing::internal::CaptureStderr();
        EXPECT_FALSE(server.StartRDServiceServer());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("No free port in range\n"), std::string::npos);
    }
    {
        Fd fixed = Listen(11200);
        VELM_Local_Server_Handler server(&ops_, false, {});
        testing::internal::CaptureStderr();
        EXPECT_FALSE(server.StartRDServiceServer());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to bind fixed port\n"), std::string::npos);
        // The range socket was released again.
        Fd again = Listen(11100);
    }
}

TEST_F(ServerNet, StartFailsWithoutTlsMaterial) {
    fs::remove(root_ / "opt/localhost_legacy.key");
    VELM_Local_Server_Handler server(&ops_, false, {});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.StartRDServiceServer());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed load key\nTLS initialization failed\n"), std::string::npos) << err;
}

TEST_F(ServerNet, RequestBodiesAreAssembled) {
    Start();
    const std::string body = "0123456789";
    // Byte by byte.
    {
        Fd fd = Connect(11100);
        const std::string req = "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 10\r\n\r\n" + body;
        for (char c : req) SendAll(fd.get(), std::string(1, c));
        EXPECT_EQ(Body(ReadUntilClose(fd.get())), ops_.capture);
        EXPECT_EQ(ops_.LastCaptureBody(), body);
    }
    // The header name in lower case and the body in a later segment. The pause gives a server that
    // ignored the header the chance to answer before the body is sent.
    for (const char* name : {"Content-Length", "content-length", "CONTENT-LENGTH"}) {
        SCOPED_TRACE(name);
        Fd fd = Connect(11200);
        SendAll(fd.get(), std::string("CAPTURE /rd/capture HTTP/1.1\r\n") + name + ": 10\r\n\r\n01234");
        pollfd p{fd.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered before the body was complete";
        SendAll(fd.get(), "56789");
        EXPECT_EQ(Body(ReadUntilClose(fd.get())), ops_.capture);
        EXPECT_EQ(ops_.LastCaptureBody(), body);
    }
    // Bytes beyond Content-Length are not part of the body; a body cut short by the client's
    // half-close is served as it arrived.
    EXPECT_EQ(Body(Exchange(11100, "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 4\r\n\r\nABCDEFGH")),
              ops_.capture);
    EXPECT_EQ(ops_.LastCaptureBody(), "ABCD");
    {
        Fd fd = Connect(11100);
        SendAll(fd.get(), "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort");
        ::shutdown(fd.get(), SHUT_WR);
        EXPECT_EQ(Body(ReadUntilClose(fd.get())), ops_.capture);
        EXPECT_EQ(ops_.LastCaptureBody(), "short");
    }
}

TEST_F(ServerNet, OversizedAndMalformedRequests) {
    auto& server = Start();
    // A body above the limit is refused without being read.
    {
        Fd fd = Connect(11100);
        SendAll(fd.get(), "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n");
        EXPECT_EQ(ReadUntilClose(fd.get()), server.resp_413());
    }
    // The cap is 64 KiB: one byte more is refused from the head, a body of exactly 64 KiB is read.
    EXPECT_EQ(Exchange(11100, "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"), server.resp_413());
    Exchange(11100, "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'));
    ASSERT_EQ(ops_.CaptureBodies().size(), 1u);
    EXPECT_EQ(ops_.CaptureBodies().back(), std::string(65536, 'b'));
    EXPECT_EQ(Exchange(11100, "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
              server.resp_413());
    // 65 header lines, a broken request line, a head that never ends: no answer at all.
    std::string many = "RDSERVICE / HTTP/1.1\r\n";
    for (int i = 0; i < 65; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(Exchange(11100, many + "\r\n"), "");
    EXPECT_EQ(Exchange(11100, "RDSERVICE /\x01 HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(Exchange(11100, std::string(70000, 'A')), "");
    EXPECT_EQ(ops_.CaptureBodies().size(), 1u) << "only the body within the cap reached the operations";
    // The server is still serving.
    EXPECT_EQ(Exchange(11100, kRdService), server.resp_200_ok(ops_.rdInfo));
}

TEST_F(ServerNet, DiscoveryAndPreflightAnswerWhileCapturesHoldWorkers) {
    auto& server = Start();
    ops_.HoldCaptures();
    std::vector<Fd> captures;
    for (int i = 0; i < 3; ++i) {
        captures.push_back(Connect(11100));
        SendAll(captures.back().get(), "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    }
    ASSERT_TRUE(ops_.WaitForCapturesInside(3));
    EXPECT_EQ(Exchange(11200, kRdService), server.resp_200_ok(ops_.rdInfo));
    EXPECT_EQ(Exchange(11100, "OPTIONS /rd/capture HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n"),
              server.resp_options());
    ops_.ReleaseCaptures();
    for (auto& c : captures) EXPECT_EQ(ReadUntilClose(c.get()), server.resp_200_ok(ops_.capture));
}

// With every worker held inside an operation, the requests that need no worker are answered
// at once, on many connections at the same time, and a scanner call waits for a free worker.
TEST_F(ServerNet, CheapRequestsAnsweredAtOnceWhileEveryWorkerIsHeld) {
    auto& server = Start();
    ops_.HoldCaptures();
    std::vector<Fd> captures;
    for (int i = 0; i < VELM_Local_Server_Handler::kWorkerCount; ++i) {
        captures.push_back(Connect(11100));
        SendAll(captures.back().get(), "CAPTURE /rd/capture HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(ops_.WaitForCapturesInside(VELM_Local_Server_Handler::kWorkerCount));
    // A DEVICEINFO while the scanner is free needs a worker: it waits.
    Fd waiting = Connect(11200);
    SendAll(waiting.get(), "DEVICEINFO /rd/info HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(ops_.WaitForBusyChecks(VELM_Local_Server_Handler::kWorkerCount + 1));

    ops_.scannerBusy = true;
    struct Row {
        std::string request, expected;
    };
    const std::vector<Row> rows = {
        {kRdService, server.resp_200_ok(ops_.rdInfo)},
        {"OPTIONS /rd/capture HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n", server.resp_options()},
        {"GET / HTTP/1.1\r\n\r\n", server.resp_405()},
        {"CAPTURE /elsewhere HTTP/1.1\r\n\r\n", server.resp_404()},
        {"DEVICEINFO /rd/info HTTP/1.1\r\n\r\n", server.resp_200_ok(ops_.deviceInfoBusy)},
        {"CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", server.resp_200_ok(ops_.captureBusy)},
        {"REGISTER_DEV /rd/regdev HTTP/1.1\r\n\r\n", server.resp_200_ok(ops_.registrationBusy)},
    };
    // Every connection is open before the first is answered.
    std::vector<Fd> clients;
    constexpr int kRounds = 10;
    for (size_t i = 0; i < kRounds * rows.size(); ++i) clients.push_back(Connect(i % 2 ? 11100 : 11200));
    for (size_t i = 0; i < clients.size(); ++i) SendAll(clients[i].get(), rows[i % rows.size()].request);
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(rows[i % rows.size()].request);
        EXPECT_EQ(ReadUntilClose(clients[i].get()), rows[i % rows.size()].expected);
    }
    pollfd p{waiting.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the scanner call was answered without a worker";

    ops_.scannerBusy = false;
    ops_.ReleaseCaptures();
    EXPECT_EQ(ReadUntilClose(waiting.get()), server.resp_200_ok(ops_.deviceInfo));
    for (auto& c : captures) EXPECT_EQ(ReadUntilClose(c.get()), server.resp_200_ok(ops_.capture));
}

// Connections up to the cap are served; the next gets the empty busy answer (inside TLS for a
// TLS client), and beyond the refusals' own cap a connection is closed at once. Held captures
// keep the served connections open: those waiting for a worker have no deadline. The ones the
// workers have do not count against the cap; those queued behind them do.
TEST_F(ServerNet, ConnectionsBeyondTheCapGetTheEmptyAnswer) {
    auto& server = Start();
    ops_.HoldCaptures();
    std::vector<Fd> held;
    for (size_t i = 0; i < VELM_Local_Server_Handler::kMaxConnections + VELM_Local_Server_Handler::kWorkerCount; ++i) {
        held.push_back(Connect(11100));
        SendAll(held.back().get(), "CAPTURE /rd/capture HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(ops_.WaitForCapturesInside(VELM_Local_Server_Handler::kWorkerCount));
    // The connections of one listener are taken in order: this one comes after every held one
    // (and so are the refusals after it, on any listener).
    EXPECT_EQ(Exchange(11100, "OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n"),
              server.resp_device_busy());
    EXPECT_EQ(Exchange(11200, kRdService), server.resp_device_busy());
    {
        TlsClient tls(11100);
        EXPECT_EQ(tls.Exchange(kRdService), server.resp_device_busy());
    }
    {
        TlsClient tls(11200, TlsOptions{kTls12, kTls12, {}, AF_INET6});
        EXPECT_EQ(tls.Exchange(kRdService), server.resp_device_busy());
    }
    // Refusals that send nothing fill the refusals' cap; the next connection is closed at once.
    // (One listener: its connections are taken in order.)
    std::vector<Fd> silent;
    for (size_t i = 0; i < VELM_Local_Server_Handler::kMaxRefusing; ++i) silent.push_back(Connect(11100));
    Fd dropped = Connect(11100);
    SendAll(dropped.get(), kRdService);
    EXPECT_EQ(ReadUntilClose(dropped.get()), "");
    for (auto& s : silent) {
        pollfd p{s.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "a refusal was closed before the check";
    }
    silent.clear();

    ops_.ReleaseCaptures();
    for (auto& c : held) EXPECT_EQ(ReadUntilClose(c.get()), server.resp_200_ok(ops_.capture));
    EXPECT_EQ(Exchange(11100, kRdService), server.resp_200_ok(ops_.rdInfo));
}

// The same ports on the IPv6 loopback, plain and TLS, and never beyond the loopback.
TEST_F(ServerNet, ServesTheIpv6LoopbackToo) {
    auto& server = Start();
    ASSERT_TRUE(server.ServesIpv6());
    const std::string expected = server.resp_200_ok(ops_.rdInfo);
    for (int port : {11100, 11200}) {
        SCOPED_TRACE(port);
        Fd fd = Connect(port, AF_INET6);
        SendAll(fd.get(), kRdService);
        EXPECT_EQ(ReadUntilClose(fd.get()), expected);
        TlsClient tls(port, TlsOptions{kTls12, kTls12, {}, AF_INET6});
        EXPECT_EQ(tls.Exchange(kRdService), expected);
    }
    // Bound to the loopback addresses only.
    std::ifstream tcp6("/proc/net/tcp6"), tcp("/proc/net/tcp");
    std::stringstream all;
    all << tcp.rdbuf() << tcp6.rdbuf();
    std::string line;
    int listeners = 0;
    while (std::getline(all, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "0A") continue;  // LISTEN
        ++listeners;
        const std::string address = local.substr(0, local.find(':'));
        EXPECT_TRUE(address == "0100007F" || address == "00000000000000000000000001000000") << line;
    }
    EXPECT_EQ(listeners, 4);
}

// TLS 1.2 at least, and only key exchanges with forward secrecy and authenticated encryption.
TEST_F(ServerNet, OldProtocolsAndWeakSuitesAreRefused) {
    auto& server = Start();
    struct Row {
        const char* what;
        TlsOptions options;
        bool accepted;
        TlsVersion negotiated = kTls12;
    };
    std::vector<Row> rows = {
        {"TLS 1.2", {kTls12, kTls12, {}, AF_INET}, true},
        {"ECDHE AES-GCM",
         {kTls12, kTls12, {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384}, AF_INET},
         true},
        {"ECDHE ChaCha20-Poly1305",
         {kTls12, kTls12,
          {MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256}, AF_INET},
         true},
        {"ECDHE CBC",
         {kTls12, kTls12, {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256}, AF_INET},
         false},
        {"ECDHE CCM",
         {kTls12, kTls12, {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CCM}, AF_INET},
         false},
    };
    if (!velm::security::kMbedtls3) {
        rows.push_back({"TLS 1.0", {kTls12, kTls12, {}, AF_INET, 1}, false});
        rows.push_back({"TLS 1.1", {kTls12, kTls12, {}, AF_INET, 2}, false});
    }
    if (velm::security::kHasTls13) {
        // TLS 1.3 where the library has it, preferred by a client that offers both.
        rows.push_back({"TLS 1.3", {kTls13, kTls13, {}, AF_INET}, true, kTls13});
        rows.push_back({"TLS 1.2-1.3", {kTls12, kTls13, {}, AF_INET}, true, kTls13});
        // (The last TLS 1.3 suite is ChaCha20-Poly1305.)
        rows.push_back({"TLS 1.3 ChaCha20-Poly1305",
                        {kTls13, kTls13, {velm::security::Tls13Suites().back()}, AF_INET}, true, kTls13});
    }
    testing::internal::CaptureStderr();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TlsClient tls(11100, r.options);
        if (r.accepted) {
            EXPECT_EQ(tls.Exchange(kRdService), server.resp_200_ok(ops_.rdInfo));
            EXPECT_EQ(tls.Version(), r.negotiated);
        } else {
            EXPECT_NE(tls.Handshake(), 0);
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[TLS] handshake failed: "), std::string::npos) << err;
}

// The session cache holds a session for each full TLS 1.2 handshake of a client without
// tickets; a client with tickets keeps its session itself.
TEST_F(ServerNet, SessionCacheCountsTheSessionsItHolds) {
    auto& server = Start();
    EXPECT_EQ(server.tls_session_cache_entries(), 0u);
    TlsOptions noTickets;
    noTickets.tickets = false;
    for (int i = 0; i < 3; ++i) {
        TlsClient tls(11100, noTickets);
        EXPECT_EQ(tls.Exchange(kRdService), server.resp_200_ok(ops_.rdInfo));
    }
    EXPECT_EQ(server.tls_session_cache_entries(), 3u);
    for (int i = 0; i < 2; ++i) {
        TlsClient tls(11200);
        EXPECT_EQ(tls.Exchange(kRdService), server.resp_200_ok(ops_.rdInfo));
    }
    EXPECT_EQ(server.tls_session_cache_entries(), 3u);
    server.StopRDServiceServer();
    EXPECT_EQ(server.tls_session_cache_entries(), 0u);
}

TEST_F(ServerNet, StalledClientsAreDroppedAtTheirDeadline) {
    auto& server = Start();
    // Plain clients that send part of a head, TLS clients that stop inside the handshake or
    // after it, and one that sends nothing.
    std::vector<Fd> stalled;
    stalled.push_back(Connect(11100));
    SendAll(stalled.back().get(), "RDSERVICE / HTTP/1.1\r\n");
    stalled.push_back(Connect(11200));
    SendAll(stalled.back().get(), std::string("\x16\x03\x01\x00", 4));
    stalled.push_back(Connect(11100));
    stalled.push_back(Connect(11200));
    SendAll(stalled.back().get(), "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 50\r\n\r\npartial");
    TlsClient tlsStalled(11100);
    ASSERT_EQ(tlsStalled.Handshake(), 0);
    // One that has the server's key exchange and never sends its own: the server waits for it
    // with the key-exchange step pending.
    TlsClient midHandshake(11200);
    ASSERT_EQ(midHandshake.HandshakeUntil(MBEDTLS_SSL_CLIENT_KEY_EXCHANGE), 0);
    // Each stalled connection is closed by the server without an answer, except the one whose
    // body never completed, which is served with what arrived.
    for (size_t i = 0; i < stalled.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string got = ReadUntilClose(stalled[i].get());
        if (i == 3) {
            EXPECT_EQ(got, server.resp_200_ok(ops_.capture));
        } else {
            EXPECT_EQ(got, "");
        }
    }
    EXPECT_EQ(tlsStalled.Exchange(""), "");
    EXPECT_EQ(ReadUntilClose(midHandshake.fd()), "");
    // The next client is served.
    EXPECT_EQ(Exchange(11100, kRdService), server.resp_200_ok(ops_.rdInfo));
    TlsClient tls(11200);
    EXPECT_EQ(tls.Exchange(kRdService), server.resp_200_ok(ops_.rdInfo));
}

TEST_F(ServerNet, StopEndsStalledConnectionsAndTwiceIsHarmless) {
    auto& server = Start();
    Fd stalled = Connect(11100);
    SendAll(stalled.get(), "RDSERVICE / HTTP/1.1\r\n");
    Fd waiting = Connect(11200);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(server.StopRDServiceServer());
    EXPECT_TRUE(server.StopRDServiceServer());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VELM RD server stopped\nVELM RD server stopped\n");
    EXPECT_EQ(ReadUntilClose(stalled.get()), "");
    EXPECT_EQ(ReadUntilClose(waiting.get()), "");
    // Listeners are gone; the ports can be bound again.
    Fd again = Listen(11100);
}

}  // namespace
