// Scanner discovery through libudev and the connect sequence of a freshly attached scanner.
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

const char* OrEmpty(const char* text) { return text ? text : ""; }

// The TR460U L1 reports the service's own version.
constexpr const char* kRdsVersionTr460 = provision::kServiceVersion;
constexpr const char* kRdsVersionBrx500 = provision::kRdsVersionBrx500;

}  // namespace

ScannerIdentity IdentifyUsbScanner(const std::string& idVendor, const std::string& idProduct) {
    ScannerIdentity id;
    const std::string tr460 = provision::kUsbVendorTr460;
    const std::string brx500 = provision::kUsbVendorBrx500;
    // Exact text in either spelling; a mixed-case id is not one of the four.
    const bool isTr460 = idVendor == tr460 || idVendor == VELM_Utils().to_upper(tr460);
    const bool isBrx500 = idVendor == brx500 || idVendor == VELM_Utils().to_upper(brx500);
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
        UdevDevicePtr device(udev_device_new_from_syspath(context.get(), syspath));
        if (!device) continue;
        out.push_back(DescribeUsbTty(device.get()));
    }
    return EnumerationResult::Ok;
}

bool DeviceNodePresent(const std::string& devnode) {
    struct stat st {};
    return !devnode.empty() && ::stat(devnode.c_str(), &st) == 0;
}

// ---- CommLink --------------------------------------------------------------------------------

LinkState CommLink::State() const {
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

void CommLink::Take(const std::string& devnode, UsbMode mode, bool isBRX500) {
    device_.portPath = devnode;
    device_.isBRX500 = false;
    const bool update = mode == UsbMode::Update;
    device_.applicationMode = !update;
    device_.updateMode = update;
    device_.isBRX500 = isBRX500;
}

bool CommLink::Connect() {
    if (!device_.ConnectDevice()) return false;
    device_.connected = true;
    return true;
}

void CommLink::Disconnect() { device_.DisconnectDevice(); }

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

// ---- The pass ----------------------------------------------------------------------------------

DeviceDiscovery::DeviceDiscovery(ScannerLink& link, std::atomic<bool>& deviceInUse, ServiceSteps& service,
                                 Enumerator enumerate, NodeProbe probe)
    : link_(link),
      deviceInUse_(deviceInUse),
      service_(service),
      enumerate_(std::move(enumerate)),
      probe_(std::move(probe)) {}

bool DeviceDiscovery::ConnectedScannerStillPresent() const {
    const LinkState state = link_.State();
    return state.connected && probe_(state.portPath);
}

void DeviceDiscovery::Report(int level, const std::string& message) {
    service_.Log(level, message);
    service_.Notify(message);
}

void DeviceDiscovery::Disconnect() {
    link_.Disconnect();
    Report(INFO, "Device disconnected.");
}

void DeviceDiscovery::MonitorL1Devices() {
    std::vector<TtyCandidate> ttys;
    switch (enumerate_(ttys)) {
        case EnumerationResult::NoContext:
            Report(ERROR, "Failed to initialize UDEV");
            return;
        case EnumerationResult::NoEnumerator:
            Report(ERROR, "Failed to create UDEV enumeration");
            return;
        case EnumerationResult::Ok:
            break;
    }

    const TtyCandidate* match = nullptr;
    ScannerIdentity identity;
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
    std::optional<BusyFlagGuard> busy;
    auto acquire = [&]() {
        if (!busy) busy.emplace(deviceInUse_);
        return busy->held();
    };

    bool taken = false;
    const LinkState state = link_.State();
    if (match) {
        bool sameConnection = false;
        if (state.connected) {
            const bool sameMode = identity.mode == UsbMode::Application ? (!state.updateMode || state.applicationMode)
                                                                        : (state.updateMode || !state.applicationMode);
            // A different node means a different link, even in the same mode.
            sameConnection = sameMode && match->devnode == state.portPath;
        }
        if (!sameConnection) {
            if (match->devnode.empty()) {
                // A tty without a device node cannot be opened; the next pass looks again.
                Report(ERROR, "Device discovered without a device node: " + match->syspath);
                return;
            }
            if (!acquire()) return;  // a request came in meanwhile; the next pass retries
            if (state.connected) Disconnect();
            link_.Take(match->devnode, identity.mode, identity.isBRX500);
            Report(INFO, identity.isBRX500 ? "Device Model: BRX500" : "Device Model: TR460U L1");
            taken = true;
        }
    } else if (state.connected) {
        if (!acquire()) return;
        link_.Disconnect();
        busy->Release();  // the scanner is gone: nothing more to do with it in this pass
        Report(INFO, "Device disconnected.");
    }

    // The enumeration is released; give the freed heap back so an idle service stays flat.
    ttys.clear();
    ttys.shrink_to_fit();
    malloc_trim(0);

    if (!taken || link_.State().connected) return;

    // From here on the pass talks to the scanner: keep requests off the port meanwhile.
    if (!acquire()) return;

    if (!link_.Connect()) {
        Report(ERROR, "Device discovered but connection failed => " + link_.State().portPath);
        return;
    }

    LinkState now = link_.State();
    if (!now.updateMode && now.applicationMode) {
        if (link_.ReadModelId().find("OEMRXMODE") != std::string::npos) link_.MarkUpdateFirmware();
        now = link_.State();
    }

    FirmwareSteps* firmware = firmware_.load();
    if (now.updateMode) {
        RunUpdateModeSequence(*busy, firmware);
    } else {
        RunNormalSequence(*busy, firmware);
    }
}

void DeviceDiscovery::RunUpdateModeSequence(BusyFlagGuard& busy, FirmwareSteps* firmware) {
    link_.SetSerialNumber(std::string());
    const std::string serial = velm::Trimmed(link_.ReadOemSerialNumber());
    link_.SetSerialNumber(serial);
    Report(INFO, "Device Connected in Update Mode: " + link_.State().portPath + "\tSERIAL NUMBER: " + serial);
    busy.Release();

    if (firmware == nullptr) return;

    if (link_.State().firmwareUpgradePending) {
        service_.Notify("Starting device firmware upgrade process");
        firmware->UpgradeDeviceFirmware();
        link_.ClearFirmwareUpgradePending();
        return;
    }
    firmware->CheckForFirmwareUpgradeEx();
    const LinkState state = link_.State();
    if (!state.firmwareUpgradePending) {
        firmware->SendToSupportTool("Firmware upgrade NOT required!\r\n");
        return;
    }
    if (state.hasFirmwarePackage && firmware->ExtractDownloadedFirmwareFiles() &&
        firmware->StartFirmwareUpgradeProcess(true)) {
        firmware->UpgradeDeviceFirmware();
        link_.ClearFirmwareUpgradePending();
    }
}

void DeviceDiscovery::RunNormalSequence(BusyFlagGuard& busy, FirmwareSteps* firmware) {
    const std::string serial = velm::Trimmed(link_.ReadSerialNumber());
    link_.SetSerialNumber(serial);
    Report(INFO, "Device Connected: " + link_.State().portPath + "\tSERIAL NUMBER: " + serial);

    service_.Log(INFO, "Device Time Before Time Sync: " + link_.ReadTimeRecord().text);
    Report(INFO, "Setting Device Time");
    service_.SetDeviceTime();
    const device::DeviceTimeRecord record = link_.ReadTimeRecord();
    service_.Log(INFO, "Device Time After Time Sync: " + record.text);

    if (record.Complete()) {
        link_.SetFirmwareVersion(ShortFirmwareVersion(record.firmwareVersion));
        const bool brx500 = link_.State().isBRX500;
        if (brx500) {
            service_.SetRDSVER(kRdsVersionBrx500);
            Report(INFO, std::string("Model BRX500 Detected. RD Service version : ") + kRdsVersionBrx500);
        } else {
            service_.SetRDSVER(kRdsVersionTr460);
            Report(INFO, std::string("Model TR460U L1 Detected. RD Service version : ") + kRdsVersionTr460);
        }
        if (record.statusValid) {
            link_.SetTamperDetected(record.TamperDetected());
        } else {
            // Keep the previous tamper state and go on: the keys and the registration must not
            // be skipped for the whole connection because of one unreadable field.
            Report(ERROR, "Invalid device status word: " + record.statusText);
        }
    }

    // The steps below wait on the management server; they take the link only for their
    // exchanges with the scanner.
    busy.Release();

    service_.Notify("Downloading UIDAI Public Key Certificate.");
    const int certificates = service_.CheckAndDownloadUidaiCertificates();
    if (certificates == 1) {
        Report(INFO, "Registering device with UIDAI.");
        service_.RegisterDevice();
    } else if (certificates == 0) {
        if (service_.IsDeviceRegistered(false) == 1) {
            Report(INFO, "Device is registered with UIDAI.");
        } else {
            Report(INFO, "Registering device with UIDAI.");
            service_.RegisterDevice();
        }
    }

    if (firmware == nullptr) return;

    firmware->CheckForFirmwareUpgradeEx();
    const LinkState state = link_.State();
    if (!state.firmwareUpgradePending) {
        Report(INFO, "Fimware upgrade NOT required.");
        return;
    }
    if (state.hasFirmwarePackage && firmware->ExtractDownloadedFirmwareFiles() &&
        firmware->StartFirmwareUpgradeProcess(false)) {
        firmware->ChangeMode();
    }
}

}  // namespace velm::discovery
