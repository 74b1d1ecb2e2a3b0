/*
 * Runs the loopback support-tool listener and serves each accepted connection on its own request
 * thread. RunSupportToolListener creates, binds and listens, records the bound port, then loops on
 * accept: each client's caller role comes from the uid owning the peer socket, the connection is
 * attached to the notification sink, and RequestThreads runs ProcessIPCRequest for it.
 * ProcessIPCRequest peeks the first byte to turn away other protocols, reads lines through
 * SocketByteSource, whose per-line deadline starts at a line's first byte, and answers through the
 * sink. ServiceSupportActions carries out commands on the service objects, taking the scanner's
 * busy flag where a command uses the device. The loop ends once the shared listen socket fails to
 * accept or its slot holds -1; then the newest connection is detached and every request thread
 * joined.
 */
#include "service/SupportTool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <list>
#include <system_error>
#include <thread>

#include "core/VELM_Core_Helper.h"
#include "core/ConnectSequence.h"
#include "device/Device_Comm_Mgmt.h"
#include "server/VELM_Local_Server_Handler.h"
#include "service/BusyFlag.h"
#include "service/Commons.h"
#include "service/Logger.h"
#include "service/NotificationSink.h"
#include "service/PeerCredentials.h"
#include "service/Threads.h"
#include "service/VELM_Utils.h"
#include "update/ReleaseArchive.h"
#include "update/VELM_RD_Update.h"
#include "velm_provision.h"

using Clock = std::chrono::steady_clock;

namespace velm::support {
namespace {

// Flushes at once so the line shows even when stdout is fully buffered, as with a pipe or a file.
void PrintLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The request threads of the listener. A finished thread is joined at the next accept; all
// are joined when the listener ends.
class RequestThreads {
public:
    // Joining here keeps any std::thread from being destroyed while still joinable, which would
    // call std::terminate.
    ~RequestThreads() { JoinAll(); }

    // Reaps first, so the list holds only threads still running plus the new one. The thread holds
    // `actions` by reference, so the actions object must outlive every thread, which the listener
    // ensures by joining them all before it returns. On failure nothing is added and the error
    // goes back to the caller.
    Status Start(std::shared_ptr<SupportConnection> connection, SupportActions& actions, Caller caller) {
        Reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        Expected<std::thread> t =
            StartThread("velm-support-rq", [connection = std::move(connection), &actions, caller, done]() mutable {
                ProcessIPCRequest(std::move(connection), actions, caller);
                // Set only after ProcessIPCRequest has returned, so a true flag means the join in
                // Reap waits at most for the thread's exit.
                done->store(true);
            });
        if (!t) return t.error();
        // Reached only when the thread started, so every entry holds a joinable thread.
        threads_.push_back({std::move(*t), std::move(done)});
        return {};
    }

    // Blocks until each request thread ends, which happens only when its connection ends.
    void JoinAll() {
        for (Entry& e : threads_) e.thread.join();
        threads_.clear();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins just the entries whose flag is set; erase returns the next iterator, so the walk goes
    // on from there.
    void Reap() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::list<Entry> threads_;
};

// Forgets and closes the listening socket (the listener thread owns it; a stop only shuts it
// down).
void CloseListener(std::atomic<int>& listenSocket, int fd) {
    // The exchange succeeds for only one caller: if the slot already holds -1 or another
    // descriptor, fd is not closed here.
    int expected = fd;
    if (listenSocket.compare_exchange_strong(expected, -1)) ::close(fd);
}

// Takes the scanner as a request does, waiting up to kScannerWait for the holder to let go.
bool AcquireScanner(VELM_Core_Helper* core, const std::string& what) {
    // On success the caller holds deviceInUse and must let it go; both callers build their guard
    // only after this returned true.
    if (velm::AcquireBusyFlagWithin(core->deviceInUse, kScannerWait)) return true;
    Logger::log(WARNING, "Support tool: the scanner stayed busy; " + what + " not run.");
    return false;
}

// Who is at the other end of an accepted connection: the owner of the peer's socket, asked of
// the kernel. A connection whose owner can't be found is no administrator's.
Caller CallerOf(int client) {
    const auto uid = velm::peer::PeerUid(client);
    if (!uid) {
        Logger::log(WARNING, "Support tool: can't tell who connected (" + uid.error().message() +
                                 "); serving as a non-administrator.");
        // A failed lookup never grants administrator rights.
        return Caller::Other;
    }
    const bool admin = velm::peer::IsAdministrator(*uid, velm::provision::kAdminGroup);
    Logger::log(DEBUG, "Support tool: connection from uid " + std::to_string(*uid) +
                           (admin ? " (administrator)" : " (not an administrator)"));
    return admin ? Caller::Administrator : Caller::Other;
}

// Closes the tool's connection when what it sent is not a support command; true then.
bool RefuseOtherProtocol(const std::string& bytes) {
    const LineKind kind = ClassifyLine(bytes);
    // Only a Command line lets the connection go on; every other kind returns true and the caller
    // detaches without answering.
    if (kind == LineKind::Command) return false;
    Logger::log(WARNING, std::string("Support tool: a connection sent ") + LineKindText(kind) +
                             " instead of a command; closed without running or answering anything.");
    return true;
}

// The first byte a connection sends, without taking it; false when the connection ended first.
bool PeekFirstByte(int fd, char& byte) {
    for (;;) {
        // MSG_PEEK leaves the byte queued, so the request reader still reads it as the line's
        // first byte. No poll here: this waits without limit.
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        // Returns false for an orderly close (0) and for any error other than EINTR.
        return false;
    }
}

}  // namespace

// ---- Reading -------------------------------------------------------------------------------

int SocketByteSource::WaitReadable(Clock::time_point until) {
    for (;;) {
        // Recomputed on each retry, so an interrupted wait only waits out the rest: with 10 s to
        // go and a signal after 3 s, the next poll gets about 7000 ms. The cast truncates, so
        // under 1 ms left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

int SocketByteSource::Read(char& byte) {
    for (;;) {
        // The first byte of a line is received with no deadline; every later byte must become
        // readable before deadline_.
        if (inLine_) {
            const int w = WaitReadable(deadline_);
            // Only a timeout sets timedOut_; a poll error also returns -1 but leaves it false, so
            // the caller can tell them apart.
            if (w == 0) timedOut_ = true;
            if (w <= 0) return -1;
        }
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        if (n == 1) {
            // The deadline starts at the line's first byte: with a 10 s timeout, a byte at 9.9 s
            // is still read, and none by 10 s gives -1 with TimedOut() true. StartLine clears
            // inLine_ for the next line.
            if (!inLine_) {
                inLine_ = true;
                deadline_ = Clock::now() + lineTimeout_;
            }
            return 1;
        }
        // An orderly close gives 0, distinct from an error's -1.
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return -1;
    }
}

int SocketByteSource::Peek(char& byte) {
    // Waits at most peekWait (500 ms), and within a line never past its deadline: with 200 ms of
    // the line left, it waits only 200 ms. Outside a line the max time_point leaves now + peekWait
    // as the minimum.
    const auto until = std::min(Clock::now() + peekWait_, inLine_ ? deadline_ : Clock::time_point::max());
    const int w = WaitReadable(until);
    // Unlike Read, running out of time here does not set timedOut_.
    if (w <= 0) return w;  // nothing followed in time: the CR ends the line
    for (;;) {
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
        if (n == 1) return 1;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return -1;
    }
}

// ---- Listener ------------------------------------------------------------------------------

void RunSupportToolListener(SupportToolContext& ctx) {
    // SOCK_CLOEXEC keeps the listening descriptor from being inherited by programs this process
    // executes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        velm::Report(ERROR, "Can't create Support Tool server instance");
        return;
    }
    // Stored at once so whoever stops the listener can reach it during setup; each failure path
    // below goes through CloseListener, which also puts -1 back.
    ctx.listenSocket->store(fd);
    const int on = 1;
    // Address and port reuse let a restarted service bind the port while connections from the
    // previous run linger; either option failing aborts the start.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        velm::Report(ERROR, "Can't create Support Tool server instance");
        CloseListener(*ctx.listenSocket, fd);
        return;
    }
    // Loopback only: the channel hands out the proxy password and starts registrations,
    // certificate downloads and upgrades.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; the real port is read back below into boundPort.
    addr.sin_port = htons(ctx.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        velm::Report(ERROR, "Can't bind local address to Support Tool Server");
        CloseListener(*ctx.listenSocket, fd);
        return;
    }
    if (::listen(fd, 5) != 0) {
        velm::Report(ERROR, "Can't start Support Tool server.");
        CloseListener(*ctx.listenSocket, fd);
        return;
    }
    socklen_t len = sizeof addr;
    // boundPort stays 0 if the address can't be read back.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ctx.boundPort.store(ntohs(addr.sin_port));

    RequestThreads threads;
    // The newest tool, to let go of when the listener ends; its request thread owns it.
    std::weak_ptr<SupportConnection> newest;
    for (;;) {
        // Reloaded each time round, since a stop can set the slot to -1 between accepts.
        const int listener = ctx.listenSocket->load();
        const int client = listener < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // An empty slot is handled as EBADF, so it ends the loop like a closed socket.
            const int err = listener < 0 ? EBADF : errno;
            PrintLine("ACCEPT failed: " + std::to_string(err));
            // EBADF or EINVAL mean the socket can no longer accept; it is closed here only if the
            // slot still holds it.
            if (err == EBADF || err == EINVAL) {
                PrintLine("Support tool monitoring thread stopped. returning..\r");
                if (listener >= 0) CloseListener(*ctx.listenSocket, listener);
                break;
            }
            // Out of descriptors or memory: give the service a moment before the next try.
            if (err != EINTR && err != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const Caller caller = CallerOf(client);
        // newest is weak, so it never keeps a connection alive after its request thread and the
        // sink have let go of it.
        std::shared_ptr<SupportConnection> connection = NotificationSink::Instance().Attach(UniqueFd(client));
        newest = connection;
        // On failure no thread serves the connection, so it is detached at once.
        if (!threads.Start(std::move(connection), *ctx.actions, caller)) {
            velm::Report(ERROR, "Can't start Support Tool request processing task.");
            NotificationSink::Instance().Detach(newest.lock());
        }
    }
    // The tool still connected sees the end of its connection, and its thread ends.
    NotificationSink::Instance().Detach(newest.lock());
    // Joined only after the detach above, so the wait doesn't include a thread still reading the
    // newest open connection.
    threads.JoinAll();
}

// ---- Service actions -----------------------------------------------------------------------

std::string ServiceSupportActions::RegisterDevice() { return core_->ProcessRegistrationRequest(); }

// Returns false only when no firmware steps were given; a check already running reports the error
// and returns true; otherwise the upgrade step's own result.
bool ServiceSupportActions::CheckFirmwareUpdate() {
    velm::discovery::FirmwareSteps* firmware = firmware_;
    if (firmware == nullptr) {
        Logger::log(ERROR, "Support tool: no firmware upgrade available in this service.");
        return false;
    }
    // One check at a time: the command of a tool that was replaced by another keeps running.
    velm::BusyFlagGuard busy(firmwareCheckRunning_);
    if (!busy.held()) {
        velm::Report(ERROR, "ERR:Firmware upgrade check is already in progress.");
        return true;
    }
    // The firmware part of device monitoring's connect sequence, on the same upgrade: each step
    // takes the scanner for the exchanges it makes.
    velm::discovery::CommLink link(*device_);
    return velm::discovery::CheckAndStartFirmwareUpgrade(*firmware, link, false);
}

void ServiceSupportActions::CheckRdUpdate() { update_->ProcessForRDUpdate(); }

// Returns -1 without downloading when the scanner stays busy past kScannerWait (30 s); otherwise
// the helper's result. The guard is built only after the acquire succeeded, so a failed wait never
// touches a flag another request holds.
int ServiceSupportActions::DownloadUidaiCertificates() {
    if (!AcquireScanner(core_, "FORCE_UIDAI_CERT_DOWNLOAD")) return -1;
    BusyFlagGuard release(core_->deviceInUse, true);
    return core_->CheckAndDownloadUidaiCertificates();
}

std::string ServiceSupportActions::ReadSetting(const std::string& key) {
    return utils_->ReadParameterFromConfigFile(key);
}

void ServiceSupportActions::WriteSettings(const std::vector<std::pair<std::string, std::string>>& entries) {
    utils_->WriteParametersToConfigFile(entries);
}

int ServiceSupportActions::RangePort() { return server_->CurrentPort(); }

// Copies the connection flag, the model flag and the serial number into a value the caller owns.
ScannerState ServiceSupportActions::Scanner() {
    ScannerState s;
    s.connected = device_->connected.load();
    s.brx500 = device_->isBRX500.load();
    s.serialNumber = device_->serialNumber;
    return s;
}

// False when the scanner stays busy past kScannerWait, otherwise the device's calibration result.
bool ServiceSupportActions::Calibrate() {
    if (!AcquireScanner(core_, "CALIBRATE_SENSOR")) return false;
    BusyFlagGuard release(core_->deviceInUse, true);
    return device_->CalibrateDevice();
}

// ProcessIPCRequest calls this only after sending the answer, so the tool gets its reply before
// the marker is written; the one-second pause comes first. A failed write is only logged.
void ServiceSupportActions::RestartAfterConfigChange() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    velm::Report(INFO, "Restarting RD Service after config change");
    if (const Status s = velm::update::WriteRestartMarker(); !s)
        Logger::log(ERROR, "Can't write the restart marker: " + s.error().message());
}

}  // namespace velm::support

// ---- Thread routines -----------------------------------------------------------------------

void* StartSupportToolMonitoring(void* arg) {
    auto* ctx = static_cast<velm::support::SupportToolContext*>(arg);
    // Every exception is caught so none leaves the thread routine, which would end the process
    // through std::terminate.
    try {
        velm::support::RunSupportToolListener(*ctx);
    } catch (const std::exception& e) {
        velm::Report(ERROR, std::string("Error while running Support Tool server: ") + e.what());
    } catch (...) {
        velm::Report(ERROR, "Error while running Support Tool server: Fatal Error");
    }
    return nullptr;
}

// Every exit, early refusal, break or caught exception, reaches the single Detach at the end.
void ProcessIPCRequest(std::shared_ptr<velm::SupportConnection> connection, velm::support::SupportActions& actions,
                       velm::support::Caller caller) {
    using namespace velm::support;
    velm::NotificationSink& sink = velm::NotificationSink::Instance();
    try {
        SocketByteSource source(connection->fd());
        std::string line;
        char first = 0;
        // The peeked byte is classified on its own before anything is read; an ended connection
        // and a foreign protocol are both detached without an answer.
        if (!PeekFirstByte(connection->fd(), first) || RefuseOtherProtocol(std::string(1, first))) {
            sink.Detach(connection);
            return;
        }
        // Closed() ends the loop once the sink has closed the connection, for example when a newer
        // tool replaced it.
        while (!connection->Closed()) {
            const LineStatus status = ReadRequest(source, line);
            if (status == LineStatus::Closed) break;
            if (status == LineStatus::Failed) {
                // Failed covers both a line timeout and a read error; only the timeout is logged.
                if (source.TimedOut()) Logger::log(WARNING, "Support tool: a request line did not end in time.");
                break;
            }
            Reply reply;
            if (status == LineStatus::Overlong) {
                // Even an overlong line is checked for another protocol first; a command-like one
                // is answered as invalid without running.
                if (RefuseOtherProtocol(line)) break;
                Logger::log(WARNING, "Support tool: request line too long.");
                reply.answer = kInvalidRequest;
            } else {
                if (RefuseOtherProtocol(line)) break;
                const Command command = MatchCommand(line);
                Logger::log(command == Command::Invalid ? DEBUG : INFO, "Support tool request: " + CommandText(command));
                reply = HandleRequest(line, actions, caller);
                if (reply.answer == std::optional<std::string>(kNotPermitted))
                    Logger::log(WARNING, "Support tool: " + CommandText(command) + " refused to a non-administrator.");
            }
            // A reply without an answer sends nothing; a failed send ends the session, and the
            // restart below is then skipped.
            if (reply.answer && !sink.SendTo(connection, *reply.answer + "\r\n")) break;
            if (reply.restartAfterAnswer) actions.RestartAfterConfigChange();
        }
    } catch (const std::exception& e) {
        velm::Report(ERROR, std::string("Error while processing Support Tool request: ") + e.what());
    } catch (...) {
        velm::Report(ERROR, "Error while processing Support Tool request: Fatal Error");
    }
    sink.Detach(connection);
}

long ReadRequestLine(int socket, char* buffer, size_t size) {
    // A fresh source per call, so the line deadline and timeout flag start anew each time.
    velm::support::SocketByteSource source(socket);
    return velm::support::ReadRequestLine(source, buffer, size);
}
