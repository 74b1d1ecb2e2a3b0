// The device-monitoring thread routine.
#include "service/DeviceMonitoring.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "core/CoreFirmwareCheck.h"
#include "core/VELM_Core_Helper.h"
#include "core/ConnectSequence.h"
#include "device/Device_Comm_Mgmt.h"
#include "firmware/VELM_FW_Upgrade.h"
#include "security/VELM_Secure_Helper.h"
#include "service/BusyFlag.h"
#include "service/Commons.h"
#include "service/Logger.h"
#include "service/NotificationSink.h"

bool ServiceConnectSteps::SetDeviceTime() { return core_->SetDeviceTime(); }
void ServiceConnectSteps::SetRDSVER(const std::string& version) { secure_->SetRDSVER(version); }
int ServiceConnectSteps::CheckAndDownloadUidaiCertificates() { return core_->CheckAndDownloadUidaiCertificates(); }
int ServiceConnectSteps::IsDeviceRegistered(bool skipExpiryCheck) { return core_->IsDeviceRegistered(skipExpiryCheck); }
bool ServiceConnectSteps::RegisterDevice() { return core_->RegisterDevice(); }
void ServiceConnectSteps::Log(int level, const std::string& message) { Logger::log(level, message); }
void ServiceConnectSteps::Notify(const std::string& message) { Commons::ShowNotification(message); }

bool ServiceFirmwareSteps::Holding(bool hold, const char* what, const std::function<bool()>& step) {
    if (!hold) return step();
    if (!velm::AcquireBusyFlagWithin(core_->deviceInUse, kHoldWait)) {
        const std::string text = std::string("Firmware upgrade: ") + what + ": the scanner stayed in use by a request";
        velm::Report(ERROR, text);
        return false;
    }
    velm::BusyFlagGuard held(core_->deviceInUse, true);
    return step();
}

void ServiceFirmwareSteps::CheckForFirmwareUpgradeEx() {
    velm::core::ReportFirmwareUpgradeOutcome(*core_, *firmware_);
    Holding(core_->device->updateMode.load(), "check", [this] {
        core_->CheckForFirmwareUpgradeEx();
        return true;
    });
}
bool ServiceFirmwareSteps::ExtractDownloadedFirmwareFiles() { return firmware_->ExtractDownloadedFirmwareFiles(); }
bool ServiceFirmwareSteps::StartFirmwareUpgradeProcess(bool inUpdateMode) {
    // In the normal firmware the preparation's exchanges take the link one by one; the secret's
    // round trip to the server does not keep requests waiting.
    return Holding(inUpdateMode, "preparation", [&] { return firmware_->StartFirmwareUpgradeProcess(inUpdateMode); });
}
bool ServiceFirmwareSteps::ChangeMode() {
    return Holding(true, "mode change", [this] { return firmware_->ChangeMode(); });
}
bool ServiceFirmwareSteps::UpgradeDeviceFirmware() {
    // Success or failure has been told by notifications.
    return Holding(true, "flashing", [this] {
        firmware_->UpgradeDeviceFirmware();
        return true;
    });
}
void ServiceFirmwareSteps::SendToSupportTool(const std::string& text) { velm::NotificationSink::Instance().Send(text); }

DeviceMonitoring::DeviceMonitoring(Device_Comm_Mgmt* device, VELM_Core_Helper* core, VELM_Secure_Helper* secure,
                                   velm::discovery::FirmwareSteps* firmware)
    : link_(*device), steps_(core, secure), discovery_(link_, core->deviceInUse, steps_, firmware) {}

namespace {

using Clock = std::chrono::steady_clock;

// One pass; a failure is logged and notified, and the loop goes on.
void RunPass(velm::discovery::ConnectSequence& discovery) {
    std::string failure;
    try {
        discovery.MonitorL1Devices();
    } catch (const std::exception& e) {
        failure = std::string("Error while processing Device Monitoring task: ") + e.what();
    } catch (...) {
        failure = "Error while processing Device Monitoring task: Fatal Error";
    }
    if (!failure.empty()) {
        try {
            discovery.Service().Report(ERROR, failure);
        } catch (...) {
            // Reporting must not end the thread.
        }
    }
}

// Waits up to span for tty events; true when one of them calls for a pass.
bool WaitForEvents(velm::discovery::TtyEventSource* events, velm::discovery::ConnectSequence& discovery,
                   std::chrono::milliseconds span) {
    if (events == nullptr || events->Descriptor() < 0) {
        std::this_thread::sleep_for(span);
        return false;
    }
    struct pollfd p = {events->Descriptor(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(span.count()));
    if (rc <= 0 || !(p.revents & POLLIN)) return false;
    const std::vector<velm::discovery::TtyEvent> taken = events->Take();
    if (!velm::discovery::EventsConcernScanner(taken, discovery.CurrentLink())) return false;
    for (const velm::discovery::TtyEvent& e : taken)
        if (!e.devnode.empty()) discovery.Service().Log(INFO, "USB tty " + e.action + ": " + e.devnode);
    return true;
}

}  // namespace

void* StartDeviceMonitoring(void* arg) {
    auto* context = static_cast<DeviceMonitoringContext*>(arg);
    if (!context || !context->discovery || !context->stop) return nullptr;
    velm::discovery::ConnectSequence& discovery = *context->discovery;
    const std::atomic<bool>& stop = *context->stop;

    std::unique_ptr<velm::discovery::TtyEventSource> events;
    if (context->openEvents && !stop.load()) {
        events = context->openEvents();
        if (!events) discovery.Service().Log(WARNING, "No USB tty events: a scanner is looked for every 2 s only.");
    }

    // A pass at the start, then one per interval; an event that concerns the scanner brings
    // the next pass forward (as soon as no request holds the scanner). With live events, a
    // connected scanner whose node is still there needs no enumeration until the next event
    // or the next full pass.
    const bool eventsLive = events && events->Descriptor() >= 0;
    constexpr std::chrono::milliseconds kSlice{500};  // how soon the stop flag is seen
    auto nextPass = Clock::now();
    auto nextFullPass = nextPass;
    bool eventPending = false;
    while (!stop.load()) {
        const auto now = Clock::now();
        if (eventPending || now >= nextPass) {
            if (!discovery.DeviceBusy()) {
                const bool full = eventPending || !eventsLive || now >= nextFullPass ||
                                  !discovery.ConnectedScannerStillPresent();
                if (full) {
                    RunPass(discovery);
                    nextFullPass = Clock::now() + context->fullPassInterval;
                }
                eventPending = false;
                nextPass = Clock::now() + context->interval;
            } else if (!eventPending) {
                nextPass = now + context->interval;  // a request uses the scanner: skip this pass
            }
        }
        const auto untilPass = std::chrono::duration_cast<std::chrono::milliseconds>(nextPass - Clock::now());
        const auto wait = std::max(std::chrono::milliseconds(0), std::min(untilPass, kSlice));
        if (WaitForEvents(events.get(), discovery, wait)) eventPending = true;
    }
    std::fputs("Device monitoring thread stopped. returning..\r\n", stdout);
    std::fflush(stdout);
    return nullptr;
}
