// Process entry of the RD service: the process-wide objects, the start-up sequence, the
// termination signals and the orderly stop.
#include <errno.h>
#include <malloc.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "core/VELM_Core_Helper.h"
#include "device/Device_Comm_Mgmt.h"
#include "firmware/VELM_FW_Upgrade.h"
#include "net/VELM_HTTP_Helper.h"
#include "security/VELM_Secure_Helper.h"
#include "server/VELM_Local_Server_Handler.h"
#include "service/Commons.h"
#include "service/CoreRdOperations.h"
#include "service/DeviceMonitoring.h"
#include "service/Logger.h"
#include "service/NotificationSink.h"
#include "service/Profile.h"
#include "service/SupportTool.h"
#include "service/Threads.h"
#include "service/TimeSync.h"
#include "service/VELM_Utils.h"
#include "update/ReleaseArchive.h"
#include "update/VELM_RD_Update.h"
#include "velm_provision.h"


namespace {
using velm::provision::kServiceVersion;
}  // namespace

// ---- Process-wide flags --------------------------------------------------------------------

// Set once, by the signal handler or when the local server cannot start; every loop of the
// process leaves when it sees it. Stored from a signal handler, so it must be lock-free.
std::atomic<bool> STOP_ALL_THREADS{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is stored from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "descriptors are exchanged in a signal handler");

// Listening socket of the support tool (-1 while none is open); the signal handler shuts it
// down so that the support-tool thread's accept fails, and that thread closes it and ends.
std::atomic<int> rdSupportSock{-1};

// ---- Process-wide objects, in construction order -------------------------------------------
// Each object gets plain pointers to those constructed before it and owns none of them.

// 1. Time of the last check against the management server's clock.
std::atomic<int64_t> lastTimeCheck{static_cast<int64_t>(std::time(nullptr))};
// 2.
VELM_Utils velmUtils;
// 3.
Device_Comm_Mgmt devCommMgmtHelper(&velmUtils);
// 4.
VELM_Secure_Helper velmSecureHelper;
// 5. The HTTPS client of the management server.
VELM_HTTP_Helper velmHttpHelper(&velmUtils);
// 6. Reads the anti-spoof settings from the configuration store: the store must answer
//    "empty" here, before the installation directories or the log exist.
VELM_Core_Helper velmCoreHelper(&devCommMgmtHelper, &velmHttpHelper, &velmUtils, &velmSecureHelper);
// 7. The local RD server, answering the RD API through the service logic.
CoreRdOperations rdOperations(&velmCoreHelper, &velmUtils);
VELM_Local_Server_Handler rdServerHandler(&rdOperations, false);
// 8. The firmware upgrade of the scanner. An upgrade waiting for the scanner to come back stops
//    waiting when the service stops.
VELM_FW_Upgrade velmFWUpgrade(&devCommMgmtHelper, &velmHttpHelper, &velmUtils, &velmSecureHelper, [] {
    VELM_FW_Upgrade::Options options;
    options.stop = &STOP_ALL_THREADS;
    return options;
}());
// 9. Self-update.
VELM_RD_Update velmRDUpdate(&velmHttpHelper, &velmUtils);

// Device monitoring: the discovery pass bound to the objects above and the firmware steps, run
// by its thread. The steps are first used once the thread runs, after the upgrade's resume.
ServiceFirmwareSteps firmwareSteps(&velmCoreHelper, &velmFWUpgrade);
DeviceMonitoring deviceMonitoring(&devCommMgmtHelper, &velmCoreHelper, &velmSecureHelper, &firmwareSteps);
DeviceMonitoringContext deviceMonitoringContext{&deviceMonitoring.Discovery(), &STOP_ALL_THREADS,
                                                std::chrono::milliseconds(2000), velm::discovery::OpenUdevTtyMonitor};

// Support tool: the commands bound to the objects above, and the listener's context.
velm::support::ServiceSupportActions supportActions(&velmCoreHelper, &devCommMgmtHelper, &velmUtils, &rdServerHandler,
                                                    &velmRDUpdate, &firmwareSteps);
velm::support::SupportToolContext supportToolContext{&rdSupportSock, &supportActions};

namespace {

// Posted by the signal handler so the entry point notices a stop at once rather than at its
// next 200 ms step.
sem_t stopSignal;

void WriteConsole(const char* line) {
    size_t left = std::strlen(line);
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, line, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line += n;
        left -= static_cast<size_t>(n);
    }
}

void PrintLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Ends the process at once; the detached threads and the objects above are left as they are.
[[noreturn]] void EndProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// A start-up step could not create its thread: log, notify and end with status 1.
[[noreturn]] void FailStartup(const std::string& message) {
    velm::Report(ERROR, message);
    EndProcess(1);
}

// The figures that tell a bounded cache filling up from memory that creeps: the TLS session
// cache against its bound, and the heap (in use, and free but kept by the allocator).
constexpr int kMemoryReportSeconds = 60;

void LogMemoryFigures() {
    const struct mallinfo2 heap = mallinfo2();
    Logger::log(DEBUG, "Memory: TLS session cache " + std::to_string(rdServerHandler.tls_session_cache_entries()) +
                           " of " + std::to_string(VELM_Local_Server_Handler::kTlsSessionCacheEntries) +
                           " entries; heap in use " + std::to_string((heap.uordblks + heap.hblkhd) / 1024) +
                           " KiB, free " + std::to_string(heap.fordblks / 1024) + " KiB");
}

// Sleeps in steps of 200 ms until STOP_ALL_THREADS is set; a signal ends the current step.
// Logs the memory figures once a minute meanwhile.
void WaitForStop() {
    time_t nextReport = 0;
    while (!STOP_ALL_THREADS.load()) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec >= nextReport) {
            if (nextReport != 0) LogMemoryFigures();
            nextReport = now.tv_sec + kMemoryReportSeconds;
        }
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += 200000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        while (sem_clockwait(&stopSignal, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace

// SIGINT, SIGTERM, SIGABRT. Only async-signal-safe calls: atomic loads, exchanges and stores,
// shutdown, close, write and sem_post. The scanner exchange that may be waiting (a capture
// waiting for a finger) is woken here, so the request ends and the orderly stop, which runs
// on the entry thread right after this, is not held up; that stop closes the link.
extern "C" void sighandler(int) {
    const int savedErrno = errno;
    devCommMgmtHelper.InterruptForStop();
    // The support tool's connection is shut down, not closed: its owner closes it, and a
    // descriptor number is never freed under another thread's feet.
    velm::NotificationSink::Instance().ShutdownFromSignal();
    const int listener = rdSupportSock.load();
    if (listener != -1) ::shutdown(listener, SHUT_RDWR);
    WriteConsole("STOPPING ALL THREADS\n");
    STOP_ALL_THREADS.store(true);
    WriteConsole("CLOSING SERVER\n");
    WriteConsole("STOPPING RD SERVICE\n");
    sem_post(&stopSignal);
    errno = savedErrno;
}

int main() {
    // Large one-shot buffers (a firmware package, its S-record text and image) are mapped
    // on their own and go back to the system when freed. glibc raises this threshold after the
    // first such buffer is freed, and the later ones then come from the heap and stay resident
    // for the life of the process: a firmware upgrade left about 400 KiB behind that way.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Console lines reach a pipe or a journal as soon as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sem_init(&stopSignal, 0, 0);
    try {
        // 0. A release installation that a cut interrupted is finished (or, cut before it
        //    changed anything, discarded) before anything else reads the installation.
        const velm::Expected<velm::update::Recovery> recovered = velm::update::FinishInterruptedInstall(
            velm::profile::Get().installDir, velm::profile::InstallPath("velm_client.txt"));

        // 1. Signals; a write to a vanished peer returns an error instead of ending the process.
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = sighandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGABRT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        struct sigaction ignore;
        std::memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);

        // 2. Installation directories (the result is not needed: the log reports what fails).
        velmUtils.CreateDirectories();

        // 3. Log.
        Logger::init();

        // 4, 5. Banner.
        PrintLine(std::string("RD SERVICE VERSION: ") + kServiceVersion + " For TR460U L1 and BRX500 devices.");
        Logger::log(INFO, std::string("Starting RD Service (Version: ") + kServiceVersion +
                              ") For TR460U L1 and BRX500 devices.");

        if (!recovered)
            Logger::log(ERROR, "Interrupted RD Service update: " + recovered.error().message());
        else if (*recovered == velm::update::Recovery::Finished)
            Logger::log(INFO, "Finished the RD Service update that was interrupted.");
        else if (*recovered == velm::update::Recovery::Discarded)
            Logger::log(INFO, "Discarded the RD Service update that was interrupted before it changed anything.");

        // The exchanges start-up waits for are bounded to a few seconds each, so a server that
        // does not answer never holds up the service.
        VELM_HTTP_Helper startupHttp(&velmUtils, VELM_HTTP_Helper::Limits::ForStartup());

        // 6. Self-update check, before any other thread starts. A release to install is
        //    downloaded and applied in the background.
        velmRDUpdate.ProcessForRDUpdateAtStartup(&startupHttp);

        // 7. Device-monitoring thread, detached, with the firmware steps. An upgrade that a
        //    restart interrupted resumes (or ends) before the first pass.
        (void)velmFWUpgrade.Resume();
        if (!velm::StartDetachedThread("velm-monitor", [] { StartDeviceMonitoring(&deviceMonitoringContext); })) {
            FailStartup("Can't create device connection monitoring thread.");
        }

        // 8. Support-tool thread, detached; its firmware command runs the monitoring's firmware steps.
        if (!velm::StartDetachedThread("velm-support", [] { StartSupportToolMonitoring(&supportToolContext); }))
            FailStartup("Can't create support tool thread.");

        // 9. Start-up time synchronisation. A short or empty answer skips it; the time-sync
        //    thread tries again later.
        const std::string serverDate =
            startupHttp.GetTimeFromServer(velm::net::ServerUrl(velm::net::kTimeSyncPath));
        if (serverDate.size() > 3) {
            velmCoreHelper.SetSystemTime(serverDate);
            const time_t checked = std::time(nullptr);
            lastTimeCheck.store(static_cast<int64_t>(checked));
            rdServerHandler.UpdateLastCheckTime(checked);
        }

        // 10. Time-sync thread, detached.
        static velm::timesync::TimeSyncContext timeSync = velm::timesync::BindTimeSync(
            &STOP_ALL_THREADS, &lastTimeCheck, &velmCoreHelper, &velmHttpHelper, &devCommMgmtHelper, &rdServerHandler);
        if (!velm::StartDetachedThread("velm-timesync", [] { velm::timesync::StartTimeSyncThread(&timeSync); }))
            FailStartup("Can't create utility thread.");

        // 11. Local RD server; serve until a stop is requested.
        if (rdServerHandler.StartRDServiceServer()) {
            WaitForStop();
        } else {
            Logger::log(ERROR, "Can't start RD Service on this system.");
            Commons::ShowNotification("Can't start RD Service on this system");
            STOP_ALL_THREADS.store(true);
        }

        // 12. Orderly stop. The server's workers are joined first, so no request is using the
        //     scanner when its link is closed.
        PrintLine("Stopping VELM RD Server...");
        rdServerHandler.StopRDServiceServer();
        devCommMgmtHelper.DisconnectDevice();
        PrintLine("VELM RD Server exited cleanly.");
        EndProcess(0);
    } catch (const std::exception& e) {
        velm::Report(ERROR, std::string("Error while starting RD Service: ") + e.what());
    } catch (...) {
        Logger::log(ERROR, "Error while starting RD Service: Fatal Error");
        Commons::ShowNotification("Error while starting RD Service: Fatal Error ");
    }
    EndProcess(0);
}
