// Scanner discovery through libudev: enumeration, identities, plug and unplug.
#include "device/DeviceDiscovery.h"

#include <libudev.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <optional>

#include "device/Device_Comm_Mgmt.h"
#include "device/UdevHandles.h"
#include "service/BusyFlag.h"
#include "service/VELM_Utils.h"
#include "service/Logger.h"
#include "velm_provision.h"

namespace velm::discovery {

namespace {

// Turns the null that libudev getters return for a missing value into an empty string.
const char* OrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// Returns the default, unsupported identity unless the vendor matches and the product is either
// the application or the update id.
ScannerIdentity IdentifyUsbScanner(const std::string& idVendor, const std::string& idProduct) {
    ScannerIdentity id;
    const std::string tr460 = provision::kUsbVendorTr460;
    const std::string brx500 = provision::kUsbVendorBrx500;
    // Exact text in either spelling; a mixed-case id is not one of the four.
    const bool isTr460 = idVendor == tr460 || idVendor == VELM_Utils().to_upper(tr460);
    const bool isBrx500 = idVendor == brx500 || idVendor == VELM_Utils().to_upper(brx500);
    // isBRX500 and mode are filled only for a supported identity; otherwise the caller gets the
    // default fields.
    if (!isTr460 && !isBrx500) return id;
    if (idProduct == kProductApplication) {
        id.mode = UsbMode::Application;
    } else if (idProduct == kProductUpdate) {
        id.mode = UsbMode::Update;
    } else {
        return id;
    }
    id.supported = true;
    id.isBRX500 = isBrx500;
    return id;
}

// Without a USB parent, hasUsbParent stays false and the vendor and product ids stay empty.
TtyCandidate DescribeUsbTty(udev_device* tty) {
    TtyCandidate candidate;
    candidate.syspath = OrEmpty(udev_device_get_syspath(tty));
    candidate.devnode = OrEmpty(udev_device_get_devnode(tty));
    // The parent belongs to the child device and is released with it.
    udev_device* parent = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (parent) {
        candidate.hasUsbParent = true;
        candidate.idVendor = OrEmpty(udev_device_get_sysattr_value(parent, "idVendor"));
        candidate.idProduct = OrEmpty(udev_device_get_sysattr_value(parent, "idProduct"));
    }
    return candidate;
}

// Lists every tty, including ones without USB; Look does the filtering. Each udev handle is
// released automatically when its smart pointer goes out of scope.
EnumerationResult EnumerateUsbTtys(std::vector<TtyCandidate>& out) {
    out.clear();
    UdevPtr context(udev_new());
    if (!context) return EnumerationResult::NoContext;
    UdevEnumeratePtr enumerate(udev_enumerate_new(context.get()));
    if (!enumerate) return EnumerationResult::NoEnumerator;
    udev_enumerate_add_match_subsystem(enumerate.get(), "tty");
    udev_enumerate_scan_devices(enumerate.get());

    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        if (!syspath) continue;
        // The per-device handle is released at the end of each iteration, after DescribeUsbTty has
        // copied its strings, including the parent's, into the candidate.
        UdevDevicePtr device(udev_device_new_from_syspath(context.get(), syspath));
        if (!device) continue;
        out.push_back(DescribeUsbTty(device.get()));
    }
    return EnumerationResult::Ok;
}

// An empty node counts as absent without calling stat.
bool DeviceNodePresent(const std::string& devnode) {
    struct stat st {};
    return !devnode.empty() && ::stat(devnode.c_str(), &st) == 0;
}

// ---- CommLink --------------------------------------------------------------------------------

LinkState CommLink::State() const {
    // Each field is read separately from the device object, so the snapshot is not a single atomic
    // read.
    LinkState state;
    state.connected = device_.connected.load();
    state.applicationMode = device_.applicationMode.load();
    state.updateMode = device_.updateMode.load();
    state.isBRX500 = device_.isBRX500.load();
    state.portPath = device_.portPath.get();
    state.firmwareUpgradePending = device_.firmwareUpgradePending.load();
    state.hasFirmwarePackage = !device_.firmwarePackagePath.empty();
    return state;
}

// Only records the port and the mode; nothing is opened until Connect.
void CommLink::Take(const std::string& devnode, UsbMode mode, bool isBRX500) {
    device_.portPath = devnode;
    device_.isBRX500 = false;
    const bool update = mode == UsbMode::Update;
    device_.applicationMode = !update;
    device_.updateMode = update;
    device_.isBRX500 = isBRX500;
}

// connected becomes true only after ConnectDevice succeeds.
bool CommLink::Connect() {
    if (!device_.ConnectDevice()) return false;
    device_.connected = true;
    return true;
}

void CommLink::Disconnect() { device_.DisconnectDevice(); }

// Switches the mode flags only; the open connection is kept.
void CommLink::MarkUpdateFirmware() {
    device_.updateMode = true;
    device_.applicationMode = false;
}

std::string CommLink::ReadModelId() { return device_.GetDeviceModelId(); }
std::string CommLink::ReadSerialNumber() { return device_.GetDeviceSerialNumber(); }
std::string CommLink::ReadOemSerialNumber() { return device_.GetOEMDeviceSerialNumber(); }
device::DeviceTimeRecord CommLink::ReadTimeRecord() { return device_.ReadDeviceTimeRecord(); }
void CommLink::SetSerialNumber(const std::string& serialNumber) { device_.serialNumber = serialNumber; }
void CommLink::SetFirmwareVersion(const std::string& version) { device_.firmwareVersion = version; }
void CommLink::SetTamperDetected(bool tamper) { device_.tamperDetected = tamper; }
void CommLink::ClearFirmwareUpgradePending() { device_.firmwareUpgradePending = false; }

// ---- The tracker ---------------------------------------------------------------------------------

ScannerTracker::ScannerTracker(ScannerLink& link, std::atomic<bool>& deviceInUse, DiscoveryReport& report,
                               Enumerator enumerate, NodeProbe probe)
    : link_(link),
      deviceInUse_(deviceInUse),
      report_(report),
      enumerate_(std::move(enumerate)),
      probe_(std::move(probe)) {}

// True only while the link is connected and the probe still finds its device node.
bool ScannerTracker::ConnectedScannerStillPresent() const {
    const LinkState state = link_.State();
    return state.connected && probe_(state.portPath);
}

void ScannerTracker::Disconnect() {
    link_.Disconnect();
    report_.Report(INFO, "Device disconnected.");
}

// One discovery pass. It returns true only when this pass opened a new connection. The caller's
// busy guard may remain engaged on return, so the scanner stays held until the caller releases it.
bool ScannerTracker::Look(std::optional<BusyFlagGuard>& busy) {
    std::vector<TtyCandidate> ttys;
    switch (enumerate_(ttys)) {
        case EnumerationResult::NoContext:
            report_.Report(ERROR, "Failed to initialize UDEV");
            return false;
        case EnumerationResult::NoEnumerator:
            report_.Report(ERROR, "Failed to create UDEV enumeration");
            return false;
        case EnumerationResult::Ok:
            break;
    }

    const TtyCandidate* match = nullptr;
    ScannerIdentity identity;
    // The first supported tty with a USB parent wins; any other scanners are ignored in this pass.
    for (const TtyCandidate& tty : ttys) {
        if (!tty.hasUsbParent) continue;
        identity = IdentifyUsbScanner(tty.idVendor, tty.idProduct);
        if (identity.supported) {
            match = &tty;
            break;
        }
    }

    // Held from the first step that touches the scanner until the connect sequence turns to
    // the management server: requests and the time-sync thread keep off the scanner meanwhile.
    auto acquire = [&]() {
        // The guard is created once per pass; held() is false when another request already owns
        // the flag.
        if (!busy) busy.emplace(deviceInUse_);
        return busy->held();
    };

    bool taken = false;
    const LinkState state = link_.State();
    if (match) {
        bool sameConnection = false;
        if (state.connected) {
            // Example: a link connected in update mode (updateMode true, applicationMode false)
            // and a scanner now reporting the application product do not count as the same mode,
            // so the link is taken again.
            const bool sameMode = identity.mode == UsbMode::Application ? (!state.updateMode || state.applicationMode)
                                                                        : (state.updateMode || !state.applicationMode);
            // A different node means a different link, even in the same mode.
            sameConnection = sameMode && match->devnode == state.portPath;
        }
        if (!sameConnection) {
            if (match->devnode.empty()) {
                // A tty without a device node cannot be opened; the next pass looks again.
                report_.Report(ERROR, "Device discovered without a device node: " + match->syspath);
                return false;
            }
            if (!acquire()) return false;  // a request came in meanwhile; the next pass retries
            // The old link is closed before the new node is recorded, so two ports are never held
            // at once.
            if (state.connected) Disconnect();
            link_.Take(match->devnode, identity.mode, identity.isBRX500);
            report_.Report(INFO, identity.isBRX500 ? "Device Model: BRX500" : "Device Model: TR460U L1");
            taken = true;
        }
    } else if (state.connected) {
        if (!acquire()) return false;
        link_.Disconnect();
        // Releases the flag here so that requests are not kept waiting for a scanner that is gone.
        busy->Release();  // the scanner is gone: nothing more to do with it in this pass
        report_.Report(INFO, "Device disconnected.");
    }

    // The enumeration is released; give the freed heap back so an idle service stays flat.
    ttys.clear();
    ttys.shrink_to_fit();
    // Asks glibc to return freed heap pages to the system.
    malloc_trim(0);

    // Stops when nothing new was taken or the link already reports a connection.
    if (!taken || link_.State().connected) return false;

    // From here on the pass talks to the scanner: keep requests off the port meanwhile.
    if (!acquire()) return false;

    if (!link_.Connect()) {
        report_.Report(ERROR, "Device discovered but connection failed => " + link_.State().portPath);
        return false;
    }

    const LinkState now = link_.State();
    // An application-mode scanner whose model id contains OEMRXMODE is switched to the update-mode
    // flags.
    if (!now.updateMode && now.applicationMode) {
        if (link_.ReadModelId().find("OEMRXMODE") != std::string::npos) link_.MarkUpdateFirmware();
    }
    return true;
}

}  // namespace velm::discovery
