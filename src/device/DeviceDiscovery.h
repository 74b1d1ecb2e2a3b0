#pragma once
// Finding the scanner on the USB bus.
//
// The tracker enumerates the tty devices through libudev, picks the first one whose USB parent
// carries a supported identity, and follows plug, unplug and re-enumeration between the normal
// (8230) and update (8240) firmware: it takes, connects and disconnects the scanner link. What
// a freshly connected scanner needs (identity, clock, keys, registration, firmware) is the
// connect sequence of the service logic (core/ConnectSequence.h), which runs the tracker first
// in each pass.
#include <atomic>
#include <functional>
#include <optional>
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

// Where the tracker reports what it sees (the service's log and notifications).
class DiscoveryReport {
public:
    virtual ~DiscoveryReport() = default;
    virtual void Log(int level, const std::string& message) = 0;
    virtual void Notify(const std::string& message) = 0;
    // Logs message at level and shows the same text as a notification.
    void Report(int level, const std::string& message) {
        Log(level, message);
        Notify(message);
    }
};

// Plug, unplug and re-enumeration of the scanner, one look at the bus at a time.
class ScannerTracker {
public:
    // deviceInUse is the service's busy flag: the tracker takes it (test-and-set) while it talks
    // to the scanner on its own (plug, unplug, connect) and leaves the scanner alone when a
    // request holds it.
    ScannerTracker(ScannerLink& link, std::atomic<bool>& deviceInUse, DiscoveryReport& report,
                   Enumerator enumerate = EnumerateUsbTtys, NodeProbe probe = DeviceNodePresent);

    // One look at the bus. True when a scanner was taken and connected in this look (its
    // connect sequence is due); busy then holds the busy flag.
    bool Look(std::optional<BusyFlagGuard>& busy);

    // True when a scanner is connected and its device node is still there: between tty events,
    // a look would find nothing new. Costs one stat, where a look enumerates every tty.
    bool ConnectedScannerStillPresent() const;
    // True while a request holds the busy flag.
    bool DeviceBusy() const { return deviceInUse_.load(); }
    LinkState CurrentLink() const { return link_.State(); }

private:
    void Disconnect();

    ScannerLink& link_;
    std::atomic<bool>& deviceInUse_;
    DiscoveryReport& report_;
    Enumerator enumerate_;
    NodeProbe probe_;
};

}  // namespace velm::discovery
