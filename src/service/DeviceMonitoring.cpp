// The device-monitoring thread routine.
#include "service/DeviceMonitoring.h"

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "core/VELM_Core_Helper.h"
#include "device/DeviceDiscovery.h"
#include "device/Device_Comm_Mgmt.h"
#include "security/VELM_Secure_Helper.h"
#include "service/Commons.h"
#include "service/Logger.h"

// Each step forwards to the core helper, the secure helper, the log or the notifications, so that
// discovery only ever sees the ServiceSteps interface.
bool ServiceConnectSteps::SetDeviceTime() { return core_->SetDeviceTime(); }
void ServiceConnectSteps::SetRDSVER(const std::string& version) { secure_->SetRDSVER(version); }
int ServiceConnectSteps::CheckAndDownloadUidaiCertificates() { return core_->CheckAndDownloadUidaiCertificates(); }
int ServiceConnectSteps::IsDeviceRegistered(bool skipExpiryCheck) { return core_->IsDeviceRegistered(skipExpiryCheck); }
bool ServiceConnectSteps::RegisterDevice() { return core_->RegisterDevice(); }
void ServiceConnectSteps::Log(int level, const std::string& message) { Logger::log(level, message); }
void ServiceConnectSteps::Notify(const std::string& message) { Commons::ShowNotification(message); }

// The order of the members in the class matters: discovery_ is given references to link_ and
// steps_, so those two have to be built before it. Both device and core are dereferenced here, so
// neither may be null.
DeviceMonitoring::DeviceMonitoring(Device_Comm_Mgmt* device, VELM_Core_Helper* core, VELM_Secure_Helper* secure)
    : link_(*device), steps_(core, secure), discovery_(link_, core->deviceInUse, steps_) {}

namespace {

// Waits for the pause between passes, returning early once the stop flag is set.
void PauseUnlessStopped(const std::atomic<bool>& stop, std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    // Sleeping in 100 ms slices means a stop is noticed within about 100 ms. A 2000 ms interval
    // therefore takes about 20 slices.
    constexpr std::chrono::milliseconds kSlice{100};
    const auto deadline = Clock::now() + interval;
    while (!stop.load()) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The last slice is cut to the time that is left. For example, with 2000 ms and 1950 ms
        // already gone, it sleeps 50 ms rather than 100.
        std::this_thread::sleep_for(left < kSlice ? left : kSlice);
    }
}

}  // namespace

void* StartDeviceMonitoring(void* arg) {
    auto* context = static_cast<DeviceMonitoringContext*>(arg);
    // If the context is incomplete, the thread returns at once without running a single pass.
    if (!context || !context->discovery || !context->stop) return nullptr;
    velm::discovery::DeviceDiscovery& discovery = *context->discovery;
    const std::atomic<bool>& stop = *context->stop;

    while (!stop.load()) {
        if (!discovery.DeviceBusy()) {
            std::string failure;
            // Any exception is caught and turned into a message, so one failed pass never ends the
            // thread. Reporting happens after the catch.
            try {
                discovery.MonitorL1Devices();
            } catch (const std::exception& e) {
                failure = std::string("Error while processing Device Monitoring task: ") + e.what();
            } catch (...) {
                failure = "Error while processing Device Monitoring task: Fatal Error";
            }
            if (!failure.empty()) {
                // A throw from the log or the notification is swallowed as well.
                try {
                    discovery.Service().Log(ERROR, failure);
                    discovery.Service().Notify(failure);
                } catch (...) {
                    // Reporting must not end the thread.
                }
            }
        }
        // The pause follows every turn, including the ones skipped because the device is busy, so
        // the loop never spins.
        PauseUnlessStopped(stop, context->interval);
    }
    std::fputs("Device monitoring thread stopped. returning..\r\n", stdout);
    std::fflush(stdout);
    return nullptr;
}
