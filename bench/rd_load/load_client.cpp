// Load client: C clients at once, each sending N requests one after the other, every request on
// a new connection; plain, or TLS where each client resumes the session of its first connection
// (as a browser does), or TLS with a full handshake every time (OpenSSL).
// Prints one line: ok=.. empty=.. failed=.. p50_us=.. p99_us=.. max_us=..
//   empty: the answer was the empty busy answer; failed: no complete answer (refused, reset,
//   closed early, or not the expected document).
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../rd_latency/bench_net.h"

namespace {

// Any mode string other than "plain" or "tls-full" selects TlsResumed, so a mistyped mode runs the
// resumed TLS benchmark.
enum class Mode { Plain, TlsResumed, TlsFull };

// Read by every client thread without locking: main fills it completely before any thread starts,
// and the single SSL_CTX is shared by all threads. ctx stays null in Plain mode.
struct Config {
    Mode mode;
    int port;
    int requests;
    std::string expect;
    SSL_CTX* ctx = nullptr;
};

// Each client thread writes only its own Outcome, so no lock is needed; main merges them after
// every thread has joined.
struct Outcome {
    std::vector<long> latencies;  // of the complete answers, microseconds
    long empty = 0;
    long failed = 0;
};

// One request on a new connection; the whole answer, "" when there was none.
std::string Exchange(const Config& cfg, SSL_SESSION*& session) {
    // "Connection: close" makes the server end its answer by closing, which is the only thing that
    // stops the read loops below.
    static const std::string request = "RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    int fd = ConnectLoopback(cfg.port, 30);
    if (fd < 0) return "";
    std::string got;
    char buf[16384];
    if (cfg.mode == Mode::Plain) {
        // A short or failed send skips the read, so the exchange returns "" and is counted as
        // failed.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        }
    } else {
        SSL* ssl = SSL_new(cfg.ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        // session belongs to the calling thread; it is null on that thread's first exchange, which
        // therefore always makes a full handshake.
        if (session) SSL_set_session(ssl, session);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            int n;
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
            if (cfg.mode == Mode::TlsResumed) {
                SSL_shutdown(ssl);  // without close-notify OpenSSL would not resume the session
                // Only the first session is kept. SSL_get1_session takes a reference, which the
                // thread frees after its last request.
                if (!session) session = SSL_get1_session(ssl);
            }
        }
        // OpenSSL's error queue is per thread, so a failed handshake or read would otherwise leave
        // errors behind for this thread's next exchange.
        ERR_clear_error();
        SSL_free(ssl);
    }
    ::close(fd);
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s plain|tls-resumed|tls-full PORT CLIENTS REQUESTS EXPECTED CAFILE\n", argv[0]);
        return 2;
    }
    Config cfg;
    const std::string mode = argv[1];
    cfg.mode = mode == "plain" ? Mode::Plain : mode == "tls-full" ? Mode::TlsFull : Mode::TlsResumed;
    cfg.port = std::atoi(argv[2]);
    const int clients = std::atoi(argv[3]);
    cfg.requests = std::atoi(argv[4]);
    cfg.expect = argv[5];
    if (cfg.mode != Mode::Plain) {
        cfg.ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(cfg.ctx, TLS1_2_VERSION);  // what both servers speak
        if (cfg.mode == Mode::TlsFull) {
            SSL_CTX_set_options(cfg.ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_session_cache_mode(cfg.ctx, SSL_SESS_CACHE_OFF);
        }
        // argc requires a CAFILE even in plain mode, but it is loaded only for TLS.
        if (SSL_CTX_load_verify_locations(cfg.ctx, argv[6], nullptr) != 1) {
            std::fprintf(stderr, "cannot load CA\n");
            return 2;
        }
        SSL_CTX_set_verify(cfg.ctx, SSL_VERIFY_PEER, nullptr);
    }

    // Sized before any thread starts, so the per-thread references into it stay valid.
    std::vector<Outcome> outcomes(static_cast<size_t>(clients));
    std::mutex mtx;
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // Start barrier: each thread counts itself ready and waits for go, and main sets go only
        // once all have arrived, so every client begins together rather than staggered by thread
        // creation.
        threads.emplace_back([&, c] {
            {
                std::unique_lock<std::mutex> lock(mtx);
                ++ready;
                cv.notify_all();
                cv.wait(lock, [&] { return go; });
            }
            Outcome& out = outcomes[static_cast<size_t>(c)];
            out.latencies.reserve(static_cast<size_t>(cfg.requests));
            SSL_SESSION* session = nullptr;
            for (int i = 0; i < cfg.requests; ++i) {
                // The latency spans connect, handshake, request and the read up to the server's
                // close.
                const auto t0 = std::chrono::steady_clock::now();
                const std::string got = Exchange(cfg, session);
                const auto t1 = std::chrono::steady_clock::now();
                // Example: a bare "HTTP/1.1 200 OK" head with "Content-Length: 0" that ends
                // exactly at the blank line counts as empty; an empty string, a body without the
                // expected text, or extra bytes after the head count as failed.
                const size_t headEnd = got.find("\r\n\r\n");
                if (got.compare(0, 15, "HTTP/1.1 200 OK") == 0 && got.find(cfg.expect) != std::string::npos) {
                    out.latencies.push_back(static_cast<long>(
                        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
                } else if (got.compare(0, 15, "HTTP/1.1 200 OK") == 0 && headEnd != std::string::npos &&
                           got.size() == headEnd + 4 && got.find("\r\nContent-Length: 0\r\n") < headEnd) {
                    ++out.empty;
                } else {
                    ++out.failed;
                }
            }
            if (session) SSL_SESSION_free(session);
        });
    }
    {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [&] { return ready == clients; });
        go = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();

    std::vector<long> all;
    long empty = 0, failed = 0;
    for (const auto& o : outcomes) {
        all.insert(all.end(), o.latencies.begin(), o.latencies.end());
        empty += o.empty;
        failed += o.failed;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) -> long {
        if (all.empty()) return 0;
        // Nearest rank, rounded: with 200 latencies, p99 gives k = 198 and index 197, and p50
        // gives index 99. The clamp keeps k within the vector.
        size_t k = static_cast<size_t>(p / 100.0 * static_cast<double>(all.size()) + 0.5);
        k = std::min(all.size() - 1, k == 0 ? 0 : k - 1);
        return all[k];
    };
    // ok is the number of complete answers, the only ones whose latencies are gathered.
    std::printf("ok=%zu empty=%ld failed=%ld p50_us=%ld p99_us=%ld max_us=%ld\n", all.size(), empty, failed, pct(50),
                pct(99), all.empty() ? 0 : all.back());
    if (cfg.ctx) SSL_CTX_free(cfg.ctx);
    return 0;
}
