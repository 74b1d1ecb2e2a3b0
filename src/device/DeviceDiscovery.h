#pragma once
// Finding the scanner on the USB bus and bringing a freshly attached scanner into use.
//
// One pass (`MonitorL1Devices`) enumerates the tty devices through libudev, picks the first
// one whose USB parent carries a supported identity, follows plug, unplug and re-enumeration
// between the normal (8230) and update (8240) firmware, and runs the connect sequence:
// identity, clock, UIDAI keys, registration and firmware check.
//
// The pass talks to three narrow interfaces: the scanner link (ScannerLink), the service
// steps of the connect sequence with the service's log and notifications (ServiceSteps), and
// the firmware steps (FirmwareSteps), which are attached when there is an implementation.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "device/DeviceTimeRecord.h"
#include "service/BusyFlag.h"

class Device_Comm_Mgmt;

namespace velm::discovery {

// Product ids of the two firmware modes.
inline constexpr const char* kProductApplication = "8230";
inline constexpr const char* kProductUpdate = "8240";

// One tty device as enumerated, with the ids of its USB parent.
struct TtyCandidate {
    std::string syspath;
    std::string devnode;    // empty when the device has no node
    bool hasUsbParent = false;
    std::string idVendor;   // parent sysattr, as read
    std::string idProduct;  // parent sysattr, as read
};

enum class UsbMode { None, Application, Update };

struct ScannerIdentity {
    bool supported = false;
    bool isBRX500 = false;
    UsbMode mode = UsbMode::None;
};

// Classifies a USB device by its idVendor/idProduct texts. The vendor ids are compared exactly,
// in lower-case and upper-case hexadecimal; the product id must be "8230" or "8240".
ScannerIdentity IdentifyUsbScanner(const std::string& idVendor, const std::string& idProduct);

enum class EnumerationResult { Ok, NoContext, NoEnumerator };

// Lists the devices of subsystem "tty" in udev enumeration order, each with the idVendor and
// idProduct of its "usb"/"usb_device" parent. Builds and releases its own udev context.
EnumerationResult EnumerateUsbTtys(std::vector<TtyCandidate>& out);

using Enumerator = std::function<EnumerationResult(std::vector<TtyCandidate>&)>;

// True when a device node is still there (stat succeeds).
bool DeviceNodePresent(const std::string& devnode);

using NodeProbe = std::function<bool(const std::string&)>;

// The time-record helpers, where discovery's callers have always found them.
using velm::device::kTamperBit;
using velm::device::ParseStatusWord;
using velm::device::ShortFirmwareVersion;

// The state of the scanner link as the pass sees it.
struct LinkState {
    bool connected = false;
    bool applicationMode = false;
    bool updateMode = false;
    bool isBRX500 = false;
    std::string portPath;
    bool firmwareUpgradePending = false;
    bool hasFirmwarePackage = false;
};

// The scanner link, as far as discovery uses it.
class ScannerLink {
public:
    virtual ~ScannerLink() = default;

    virtual LinkState State() const = 0;
    // Takes a discovered scanner (not yet open): its device node, firmware mode and model.
    virtual void Take(const std::string& devnode, UsbMode mode, bool isBRX500) = 0;
    // Opens the taken node; true when the link is open and marked connected.
    virtual bool Connect() = 0;
    virtual void Disconnect() = 0;
    // The scanner turned out to run its update firmware under the normal product id.
    virtual void MarkUpdateFirmware() = 0;

    virtual std::string ReadModelId() = 0;
    virtual std::string ReadSerialNumber() = 0;
    virtual std::string ReadOemSerialNumber() = 0;
    virtual device::DeviceTimeRecord ReadTimeRecord() = 0;

    // What the pass learnt about the scanner, kept for the service.
    virtual void SetSerialNumber(const std::string& serialNumber) = 0;
    virtual void SetFirmwareVersion(const std::string& version) = 0;
    virtual void SetTamperDetected(bool tamper) = 0;
    virtual void ClearFirmwareUpgradePending() = 0;
};

// ScannerLink on the service's Device_Comm_Mgmt.
class CommLink : public ScannerLink {
public:
    explicit CommLink(Device_Comm_Mgmt& device) : device_(device) {}

    LinkState State() const override;
    void Take(const std::string& devnode, UsbMode mode, bool isBRX500) override;
    bool Connect() override;
    void Disconnect() override;
    void MarkUpdateFirmware() override;
    std::string ReadModelId() override;
    std::string ReadSerialNumber() override;
    std::string ReadOemSerialNumber() override;
    device::DeviceTimeRecord ReadTimeRecord() override;
    void SetSerialNumber(const std::string& serialNumber) override;
    void SetFirmwareVersion(const std::string& version) override;
    void SetTamperDetected(bool tamper) override;
    void ClearFirmwareUpgradePending() override;

protected:
    Device_Comm_Mgmt& device_;
};

// The service's steps of the connect sequence, and its log and notifications.
class ServiceSteps {
public:
    virtual ~ServiceSteps() = default;

    virtual bool SetDeviceTime() = 0;
    virtual void SetRDSVER(const std::string& version) = 0;
    virtual int CheckAndDownloadUidaiCertificates() = 0;
    virtual int IsDeviceRegistered(bool skipExpiryCheck) = 0;
    virtual bool RegisterDevice() = 0;

    virtual void Log(int level, const std::string& message) = 0;
    virtual void Notify(const std::string& message) = 0;
};

// The firmware steps of the connect sequences. Without them attached, the normal sequence ends
// after the registration and the update-mode sequence after the scanner's identity. They run
// without the busy flag (they wait on the management server); exchanges with the scanner that
// must not be split, such as writing the flash, hold the link (Device_Comm_Mgmt::LockLink).
class FirmwareSteps {
public:
    virtual ~FirmwareSteps() = default;

    // Looks for a newer firmware; sets the link's firmwareUpgradePending and
    // firmwarePackagePath when it finds and downloads one.
    virtual void CheckForFirmwareUpgradeEx() = 0;
    virtual bool ExtractDownloadedFirmwareFiles() = 0;
    virtual bool StartFirmwareUpgradeProcess(bool inUpdateMode) = 0;
    // Sends the scanner into its update firmware.
    virtual bool ChangeMode() = 0;
    // Flashes the pending image (update firmware).
    virtual bool UpgradeDeviceFirmware() = 0;
    // Sends text on the support tool's connection when one is open.
    virtual void SendToSupportTool(const std::string& text) = 0;
};

class DeviceDiscovery {
public:
    // deviceInUse is the service's busy flag: a pass takes it (test-and-set) while it talks to
    // the scanner on its own (plug, unplug, identity, clock) and leaves the scanner alone when
    // a request holds it. The service and firmware steps that wait on the management server
    // run without it and hold the link (Device_Comm_Mgmt::LockLink) only for their exchanges.
    DeviceDiscovery(ScannerLink& link, std::atomic<bool>& deviceInUse, ServiceSteps& service,
                    Enumerator enumerate = EnumerateUsbTtys, NodeProbe probe = DeviceNodePresent);

    // Firmware steps for the following passes; null detaches them.
    void AttachFirmwareSteps(FirmwareSteps* firmware) { firmware_.store(firmware); }

    // One pass.
    void MonitorL1Devices();

    // True when a scanner is connected and its device node is still there: between tty events,
    // a pass would find nothing new. Costs one stat, where a pass enumerates every tty.
    bool ConnectedScannerStillPresent() const;

    // True while a request holds the busy flag; the monitoring loop skips the pass then.
    bool DeviceBusy() const { return deviceInUse_.load(); }

    ServiceSteps& Service() { return service_; }
    LinkState CurrentLink() const { return link_.State(); }

private:
    void Disconnect();
    void RunUpdateModeSequence(BusyFlagGuard& busy, FirmwareSteps* firmware);
    void RunNormalSequence(BusyFlagGuard& busy, FirmwareSteps* firmware);
    void Report(int level, const std::string& message);

    ScannerLink& link_;
    std::atomic<bool>& deviceInUse_;
    ServiceSteps& service_;
    std::atomic<FirmwareSteps*> firmware_{nullptr};
    Enumerator enumerate_;
    NodeProbe probe_;
};

}  // namespace velm::discovery
