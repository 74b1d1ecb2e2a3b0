#pragma once
// The device-monitoring thread: one discovery pass every two seconds while no request uses
// the scanner, and one at once when a tty of a supported scanner comes or the connected one
// goes, until the process stops. While tty events are live, a connected scanner is only
// checked for its device node between events, and enumerated in full now and then.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/ConnectSequence.h"
#include "device/TtyEvents.h"

class Device_Comm_Mgmt;
class VELM_Core_Helper;
class VELM_FW_Upgrade;
class VELM_Secure_Helper;

// The service steps of the connect sequence, bound to the service logic, the request security,
// the log and the notifications.
class ServiceConnectSteps : public velm::discovery::ServiceSteps {
public:
    ServiceConnectSteps(VELM_Core_Helper* core, VELM_Secure_Helper* secure) : core_(core), secure_(secure) {}

    bool SetDeviceTime() override;
    void SetRDSVER(const std::string& version) override;
    int CheckAndDownloadUidaiCertificates() override;
    int IsDeviceRegistered(bool skipExpiryCheck) override;
    bool RegisterDevice() override;
    void Log(int level, const std::string& message) override;
    void Notify(const std::string& message) override;

private:
    VELM_Core_Helper* core_;
    VELM_Secure_Helper* secure_;
};

// The firmware steps of the connect sequences, bound to the firmware check of the service
// logic and to the firmware upgrade. The check first reports how an upgrade applied to this
// scanner ended (its version after the restart), then looks for a new one.
//
// The steps that own the scanner hold the service's busy flag, so requests get their busy
// answers and the time-sync thread keeps away: the mode change (until the scanner is back in
// its update firmware), the flashing (erase to apply), and every step while the scanner runs
// its update firmware. In between, the link is closed while the scanner re-enumerates. A
// request that holds the flag when a step starts is waited for, up to kHoldWait.
class ServiceFirmwareSteps : public velm::discovery::FirmwareSteps {
public:
    static constexpr std::chrono::milliseconds kHoldWait{60000};

    ServiceFirmwareSteps(VELM_Core_Helper* core, VELM_FW_Upgrade* firmware) : core_(core), firmware_(firmware) {}

    void CheckForFirmwareUpgradeEx() override;
    bool ExtractDownloadedFirmwareFiles() override;
    bool StartFirmwareUpgradeProcess(bool inUpdateMode) override;
    bool ChangeMode() override;
    bool UpgradeDeviceFirmware() override;
    void SendToSupportTool(const std::string& text) override;

private:
    // Runs step with the busy flag held (when hold is set); false when it could not be had.
    bool Holding(bool hold, const char* what, const std::function<bool()>& step);

    VELM_Core_Helper* core_;
    VELM_FW_Upgrade* firmware_;
};

// The discovery pass bound to the service's objects: the scanner link, the service steps and
// the firmware steps (null: none).
class DeviceMonitoring {
public:
    DeviceMonitoring(Device_Comm_Mgmt* device, VELM_Core_Helper* core, VELM_Secure_Helper* secure,
                     velm::discovery::FirmwareSteps* firmware);

    velm::discovery::ConnectSequence& Discovery() { return discovery_; }

private:
    velm::discovery::CommLink link_;
    ServiceConnectSteps steps_;
    velm::discovery::ConnectSequence discovery_;
};

struct DeviceMonitoringContext {
    velm::discovery::ConnectSequence* discovery = nullptr;
    // The process stop flag; the thread leaves its loop once it is set.
    const std::atomic<bool>* stop = nullptr;
    // Pause between passes.
    std::chrono::milliseconds interval{2000};
    // Opens the tty hot-plug events that wake a pass at once (the thread calls it when it
    // starts); without it, or when it gives none, the periodic pass does alone.
    std::function<std::unique_ptr<velm::discovery::TtyEventSource>()> openEvents;
    // While tty events are live and a scanner is connected, plugging and unplugging wake the
    // loop, so between events a pass only checks that the connected scanner's node is still
    // there; a full enumeration runs on events and at least this often.
    std::chrono::milliseconds fullPassInterval{30000};
};

// Thread body; arg is a DeviceMonitoringContext*. Returns null (0) when the process stops.
void* StartDeviceMonitoring(void* arg);
