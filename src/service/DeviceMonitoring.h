#pragma once
// The device-monitoring thread: one discovery pass every two seconds while no request uses
// the scanner, and one at once when a tty of a supported scanner comes or the connected one
// goes, until the process stops.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "device/DeviceDiscovery.h"
#include "device/TtyEvents.h"

class Device_Comm_Mgmt;
class VELM_Core_Helper;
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

// The discovery pass bound to the service's objects: the scanner link, the service steps and,
// once attached, the firmware steps.
class DeviceMonitoring {
public:
    DeviceMonitoring(Device_Comm_Mgmt* device, VELM_Core_Helper* core, VELM_Secure_Helper* secure);

    velm::discovery::DeviceDiscovery& Discovery() { return discovery_; }
    void AttachFirmwareSteps(velm::discovery::FirmwareSteps* firmware) { discovery_.AttachFirmwareSteps(firmware); }

private:
    velm::discovery::CommLink link_;
    ServiceConnectSteps steps_;
    velm::discovery::DeviceDiscovery discovery_;
};

struct DeviceMonitoringContext {
    velm::discovery::DeviceDiscovery* discovery = nullptr;
    // The process stop flag; the thread leaves its loop once it is set.
    const std::atomic<bool>* stop = nullptr;
    // Pause between passes.
    std::chrono::milliseconds interval{2000};
    // Opens the tty hot-plug events that wake a pass at once (the thread calls it when it
    // starts); without it, or when it gives none, the periodic pass does alone.
    std::function<std::unique_ptr<velm::discovery::TtyEventSource>()> openEvents;
};

// Thread body; arg is a DeviceMonitoringContext*. Returns null (0) when the process stops.
void* StartDeviceMonitoring(void* arg);
