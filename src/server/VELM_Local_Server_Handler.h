#pragma once
// The local RD API server: plain and TLS HTTP on the first free port of 11100-11120 and on
// port 11200, on the IPv4 and the IPv6 loopback only.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/UniqueFd.h"

namespace velm::server {
class TlsStream;
}

// The RD API calls that use the scanner.
enum class VELM_RD_ScannerCall { DeviceInfo, Capture, RegisterDevice };

// The RD operations the server dispatches to. The service answers them with the RD service
// logic (service/CoreRdOperations); tests plug in their own.
class VELM_RD_Operations {
public:
    virtual ~VELM_RD_Operations() = default;

    // Called on the server's event thread, between the reads and writes of every other
    // connection: these answer from the service state and never wait.
    virtual std::string RDInfo() = 0;
    // The document `call` gets at this moment because another request holds the scanner, or
    // an empty text when the scanner is free.
    virtual std::string BusyAnswer(VELM_RD_ScannerCall call) = 0;
    virtual std::string ToUpper(const std::string& text) = 0;

    // Called on a worker thread: these may wait for the scanner or the management server.
    virtual std::string DeviceInfo() = 0;
    virtual std::string Capture(const std::string& pidOptions, time_t lastCheckTime) = 0;
    virtual std::string RegisterDevice() = 0;
};

// One parsed request as dispatch sees it.
struct VELM_Http_Request {
    std::string method;
    std::string path;  // request target, query string included
    std::map<std::string, std::string> headers;  // names lower-cased; continuation lines under ""
    std::string body;
};

class VELM_Local_Server_Handler {
public:
    struct Ports {
        int firstRangePort = 11100;
        int lastRangePort = 11120;  // inclusive
        int fixedPort = 11200;
    };

    // A server over a set of RD operations (not owned).
    VELM_Local_Server_Handler(VELM_RD_Operations* operations, bool localhostOriginOnly, Ports ports);
    // The same on the service's ports.
    VELM_Local_Server_Handler(VELM_RD_Operations* operations, bool localhostOriginOnly);
    virtual ~VELM_Local_Server_Handler();

    VELM_Local_Server_Handler(const VELM_Local_Server_Handler&) = delete;
    VELM_Local_Server_Handler& operator=(const VELM_Local_Server_Handler&) = delete;

    bool StartRDServiceServer();
    bool StopRDServiceServer();
    void UpdateLastCheckTime(time_t seconds);
    int CurrentPort() const;
    // True while the ports are served on the IPv6 loopback as well.
    bool ServesIpv6() const;
    // Sessions the TLS session cache holds (at most kTlsSessionCacheEntries); 0 while the
    // server is not started. Called by the thread that starts and stops the server.
    std::size_t tls_session_cache_entries() const;

    // Workers: requests that need the scanner or the management server.
    static constexpr int kWorkerCount = 4;
    // Connections served at once. A connection beyond them gets the empty busy answer (inside
    // TLS for a TLS client); beyond kMaxRefusing of those as well, it is closed at once.
    static constexpr size_t kMaxConnections = 256;
    static constexpr size_t kMaxRefusing = 64;
    // Answered connections kept open until their client closes, so that closing does not reset
    // a connection under an answer the client has not read; beyond, closed at once.
    static constexpr size_t kMaxClosing = 256;
    // Deadlines of one connection.
    static constexpr int kPlainHeadTimeoutMs = 3000;  // from the accept to a complete plain head
    static constexpr int kTlsHandshakeTimeoutMs = 5000;
    static constexpr int kTlsHeadTimeoutMs = 5000;
    static constexpr int kBodyTimeoutMs = 5000;
    static constexpr int kSendTimeoutMs = 5000;
    static constexpr int kCloseLingerMs = 2000;
    // Limits of one request.
    static constexpr size_t kMaxHeadBytes = 65535;
    // A PidOptions with demographic data fits a body; more is answered 413.
    static constexpr size_t kMaxBodyBytes = 64 * 1024;
    // Body bytes all connections together may hold; a body beyond it is answered 503.
    static constexpr size_t kBodyBudgetBytes = 4 * 1024 * 1024;
    static constexpr size_t kMaxHeaders = 64;
    // TLS sessions kept for resumption (session cache and tickets).
    static constexpr int kTlsSessionLifetimeS = 3600;
    static constexpr int kTlsSessionCacheEntries = 1024;

    // Response framing. origin is the request's Origin header, "" when it had none.
    std::string make_xml_response(const std::string& body, int code, const std::string& reason, bool preflight,
                                  const std::string& origin = std::string()) const;
    std::string resp_200_ok(const std::string& body, const std::string& origin = std::string()) const;
    std::string resp_device_busy() const;
    std::string resp_options(const std::string& origin = std::string()) const;
    std::string resp_404(const std::string& origin = std::string()) const;
    std::string resp_405(const std::string& origin = std::string()) const;
    std::string resp_413(const std::string& origin = std::string()) const;
    std::string resp_503(const std::string& origin = std::string()) const;
    // A request whose Host names no loopback address: no body, no CORS headers.
    std::string resp_403() const;

    // The full response to one parsed request: 405 for methods outside the RD API, otherwise the
    // routed answer. Exceptions of the RD operations pass through.
    std::string process_parsed_request(const VELM_Http_Request& request);
    // The response to a request that needs neither the scanner nor the management server:
    // discovery, preflight, 404 and 405, and the busy answers while another request holds the
    // scanner. False, with response untouched, for a request that needs a worker.
    bool answer_without_worker(const VELM_Http_Request& request, std::string& response);

private:
    struct TlsState;
    class Connections;
    struct Job {
        uint64_t connection;
        VELM_Http_Request request;
        bool tls;
    };
    struct Answer {
        uint64_t connection;
        std::string response;  // empty: close without an answer
    };
    // The public-key steps of full TLS handshakes run on a thread of their own, so that the
    // event thread goes on serving meanwhile.
    struct KeyStep {
        uint64_t connection;
        velm::server::TlsStream* stream;  // not touched by the event thread until the step is back
    };
    struct KeyStepDone {
        uint64_t connection;
        int io;     // velm::server::Io
        int error;  // the library's code when the step failed
    };

    bool init_mbedtls_global(const std::string& certPath, const std::string& keyPath);
    void free_mbedtls_global();
    void install_local_ca() const;
    bool bind_listeners();
    void accept_loop();
    void worker_loop();
    void key_exchange_loop();
    void submit(Job job);
    void submit(KeyStep step);
    // Takes the next item of a queue, waiting on cv; false once a stop is requested.
    template <typename T>
    bool take_next(std::condition_variable& cv, std::deque<T>& queue, T& item);
    // Hands a result to the event thread and wakes it.
    template <typename T>
    void hand_back(std::vector<T>& results, T result);
    void close_all_descriptors();

    VELM_RD_Operations* operations_ = nullptr;
    const bool localhostOriginOnly_;
    const Ports ports_;

    std::atomic<int> currentPort_;
    std::atomic<int64_t> lastCheckTime_;
    std::atomic<bool> stopRequested_{false};  // workers and the key-exchange thread
    std::atomic<bool> eventLoopStop_{false};  // the event thread, once no other thread uses a connection
    std::atomic<bool> started_{false};
    std::atomic<bool> ipv6_{false};

    std::unique_ptr<TlsState> tls_;

    // Descriptors, closed when not in use. Opened and closed only by start/stop (the threads
    // are not running then). Each listener on IPv4 and IPv6 loopback.
    velm::UniqueFd rangeListenFd_;
    velm::UniqueFd fixedListenFd_;
    velm::UniqueFd rangeListenFd6_;
    velm::UniqueFd fixedListenFd6_;
    velm::UniqueFd epollFd_;
    velm::UniqueFd stopEventFd_;
    velm::UniqueFd answerEventFd_;  // an answer in answers_ or a step in keyStepsDone_

    // Between the event thread and the workers: requests for the workers, their answers back.
    std::mutex slotMtx_;
    std::condition_variable slotCv_;
    std::deque<Job> jobs_;
    std::vector<Answer> answers_;
    std::condition_variable keyStepCv_;
    std::deque<KeyStep> keySteps_;
    std::vector<KeyStepDone> keyStepsDone_;

    std::thread acceptThread_;
    std::thread keyExchangeThread_;
    std::vector<std::thread> workerThreads_;
};
