#pragma once
// The support-tool channel: a listener on 127.0.0.1:11189 and a request thread for the
// connected tool. The tool's connection belongs to the notification sink
// (service/NotificationSink.h): a new tool replaces the old one, answers and notifications
// go out through the sink with bounded writes, and the request thread only reads.
//
// Reading is bounded too: a request line has at most 1023 bytes (a longer one is dropped and
// answered as invalid), and once a line has started it must end within kLineTimeoutMs, or the
// connection is closed. Between lines a tool may stay silent as long as it likes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "service/SupportCommands.h"

class VELM_Core_Helper;
class Device_Comm_Mgmt;
class VELM_Utils;
class VELM_Local_Server_Handler;
class VELM_RD_Update;

namespace velm {
class SupportConnection;
namespace discovery {
class FirmwareSteps;
}
}  // namespace velm

namespace velm::support {

// Time a started request line may take to reach its end.
constexpr std::chrono::milliseconds kLineTimeout{10000};
// How long a CR at the end of what arrived waits for an LF to follow.
constexpr std::chrono::milliseconds kPeekWait{500};
// How long a command that needs the scanner waits for a running request to let it go.
constexpr std::chrono::milliseconds kScannerWait{30000};

struct SupportToolContext {
    std::atomic<int>* listenSocket = nullptr;  // the listening socket (rdSupportSock), -1 when none
    SupportActions* actions = nullptr;
    unsigned short port = kSupportToolPort;     // 0: any free port (tests)
    std::atomic<int> boundPort{0};              // the port listened on, once listening
};

// Request bytes from a connected socket, one byte per receive. The first byte of a line may
// be waited for without limit; the rest of the line must arrive within kLineTimeout.
class SocketByteSource final : public ByteSource {
public:
    explicit SocketByteSource(int fd, std::chrono::milliseconds lineTimeout = kLineTimeout,
                              std::chrono::milliseconds peekWait = kPeekWait)
        : fd_(fd), lineTimeout_(lineTimeout), peekWait_(peekWait) {}
    int Read(char& byte) override;
    int Peek(char& byte) override;
    void StartLine() override { inLine_ = false; }
    bool TimedOut() const { return timedOut_; }

private:
    // > 0 when a byte can be read, 0 when the wait ran out, < 0 on an error.
    int WaitReadable(std::chrono::steady_clock::time_point until);

    int fd_;
    std::chrono::milliseconds lineTimeout_;
    std::chrono::milliseconds peekWait_;
    bool inLine_ = false;
    bool timedOut_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

// The listener: binds 127.0.0.1 on ctx.port, stores the socket in *ctx.listenSocket and serves
// each accepted tool on a request thread. Returns when the listening socket is shut down (the
// signal handler does that), after closing it and after the request threads have ended.
void RunSupportToolListener(SupportToolContext& ctx);

// The commands, carried out on the service's objects.
class ServiceSupportActions final : public SupportActions {
public:
    // firmware: the steps CHECK_FW_UPDATE runs (the same ones device monitoring runs); with
    // none, the command finds nothing to upgrade.
    ServiceSupportActions(VELM_Core_Helper* core, Device_Comm_Mgmt* device, VELM_Utils* utils,
                          VELM_Local_Server_Handler* server, VELM_RD_Update* update,
                          velm::discovery::FirmwareSteps* firmware = nullptr)
        : core_(core), device_(device), utils_(utils), server_(server), update_(update), firmware_(firmware) {}

    std::string RegisterDevice() override;
    // The firmware check, and when it found a newer package: unpack, prepare (secret from the
    // server) and send the scanner into its update firmware; device monitoring then flashes
    // it. The steps take the scanner themselves for their exchanges.
    bool CheckFirmwareUpdate() override;
    void CheckRdUpdate() override;
    int DownloadUidaiCertificates() override;
    std::string ReadSetting(const std::string& key) override;
    void WriteSettings(const std::vector<std::pair<std::string, std::string>>& entries) override;
    int RangePort() override;
    ScannerState Scanner() override;
    bool Calibrate() override;
    void RestartAfterConfigChange() override;

private:
    VELM_Core_Helper* core_;
    Device_Comm_Mgmt* device_;
    VELM_Utils* utils_;
    VELM_Local_Server_Handler* server_;
    VELM_RD_Update* update_;
    velm::discovery::FirmwareSteps* const firmware_;
    std::atomic<bool> firmwareCheckRunning_{false};
};

}  // namespace velm::support

// Thread routine of the listener started by the entry point; arg is a
// velm::support::SupportToolContext* that outlives the thread.
void* StartSupportToolMonitoring(void* arg);

// Serves one connected tool: reads request lines, carries them out for `caller`, answers
// through the sink; stops when the tool goes, is replaced, or an answer can't be delivered, and
// closes at once a connection that speaks another protocol (see ClassifyLine). The sink
// forgets the connection at the end.
void ProcessIPCRequest(std::shared_ptr<velm::SupportConnection> connection, velm::support::SupportActions& actions,
                       velm::support::Caller caller);

// One request line from a socket, as velm::support::ReadRequestLine reads it.
long ReadRequestLine(int socket, char* buffer, size_t size);
