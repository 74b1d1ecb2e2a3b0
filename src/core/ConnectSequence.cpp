// The connect sequence of a freshly attached scanner.
#include "core/ConnectSequence.h"

#include "service/Logger.h"
#include "service/VELM_Utils.h"
#include "velm_provision.h"

namespace velm::discovery {

namespace {

// The TR460U L1 reports the service's own version.
constexpr const char* kRdsVersionTr460 = provision::kServiceVersion;
// Reported as the RD service version once the time record identifies a BRX500.
constexpr const char* kRdsVersionBrx500 = provision::kRdsVersionBrx500;

}  // namespace

// True whenever an upgrade is pending after the check, even if unpacking or preparation fails, in
// which case nothing more happens. In the update firmware the pending mark is cleared after
// flashing, whatever the flashing returned; after a mode change it stays set, so the later
// update-mode pass flashes without checking again.
bool CheckAndStartFirmwareUpgrade(FirmwareSteps& firmware, ScannerLink& link, bool updateFirmware) {
    firmware.CheckForFirmwareUpgradeEx();
    const LinkState state = link.State();
    // False only here, when the check left nothing pending; the callers then report that no
    // upgrade is needed.
    if (!state.firmwareUpgradePending) return false;
    if (state.hasFirmwarePackage && firmware.ExtractDownloadedFirmwareFiles() &&
        firmware.StartFirmwareUpgradeProcess(updateFirmware)) {
        if (updateFirmware) {
            firmware.UpgradeDeviceFirmware();
            link.ClearFirmwareUpgradePending();
        } else {
            firmware.ChangeMode();
        }
    }
    return true;
}

ConnectSequence::ConnectSequence(ScannerLink& link, std::atomic<bool>& deviceInUse, ServiceSteps& service,
                                 FirmwareSteps* firmware, Enumerator enumerate, NodeProbe probe)
    : link_(link),
      service_(service),
      tracker_(link, deviceInUse, service, std::move(enumerate), std::move(probe)),
      firmware_(firmware) {}

void ConnectSequence::MonitorL1Devices() {
    std::optional<BusyFlagGuard> busy;
    // Look returns true only for a scanner it has just connected, and it has then filled busy,
    // which both sequences dereference.
    if (!tracker_.Look(busy)) return;
    FirmwareSteps* firmware = firmware_;
    if (link_.State().updateMode) {
        RunUpdateModeSequence(*busy, firmware);
    } else {
        RunNormalSequence(*busy, firmware);
    }
}

void ConnectSequence::RunUpdateModeSequence(BusyFlagGuard& busy, FirmwareSteps* firmware) {
    // The serial is emptied before the OEM read, so the link carries none instead of the previous
    // one until the read finishes.
    link_.SetSerialNumber(std::string());
    const std::string serial = velm::Trimmed(link_.ReadOemSerialNumber());
    link_.SetSerialNumber(serial);
    service_.Report(INFO, "Device Connected in Update Mode: " + link_.State().portPath + "\tSERIAL NUMBER: " + serial);
    // Released once the identity is known: the flashing below runs without the busy flag.
    busy.Release();

    if (firmware == nullptr) return;

    // Pending from an earlier normal-firmware pass that changed mode, so the image is flashed
    // without a new check.
    if (link_.State().firmwareUpgradePending) {
        service_.Notify("Starting device firmware upgrade process");
        firmware->UpgradeDeviceFirmware();
        link_.ClearFirmwareUpgradePending();
        return;
    }
    if (!CheckAndStartFirmwareUpgrade(*firmware, link_, true))
        firmware->SendToSupportTool("Firmware upgrade NOT required!\r\n");
}

void ConnectSequence::RunNormalSequence(BusyFlagGuard& busy, FirmwareSteps* firmware) {
    const std::string serial = velm::Trimmed(link_.ReadSerialNumber());
    link_.SetSerialNumber(serial);
    service_.Report(INFO, "Device Connected: " + link_.State().portPath + "\tSERIAL NUMBER: " + serial);

    // This first reading is only logged; the values used come from the reading taken after the
    // clock is set.
    service_.Log(INFO, "Device Time Before Time Sync: " + link_.ReadTimeRecord().text);
    service_.Report(INFO, "Setting Device Time");
    service_.SetDeviceTime();
    const device::DeviceTimeRecord record = link_.ReadTimeRecord();
    service_.Log(INFO, "Device Time After Time Sync: " + record.text);

    // Only a complete record sets the firmware version, the RD service version and the tamper
    // state.
    if (record.Complete()) {
        link_.SetFirmwareVersion(ShortFirmwareVersion(record.firmwareVersion));
        const bool brx500 = link_.State().isBRX500;
        if (brx500) {
            service_.SetRDSVER(kRdsVersionBrx500);
            service_.Report(INFO, std::string("Model BRX500 Detected. RD Service version : ") + kRdsVersionBrx500);
        } else {
            service_.SetRDSVER(kRdsVersionTr460);
            service_.Report(INFO, std::string("Model TR460U L1 Detected. RD Service version : ") + kRdsVersionTr460);
        }
        if (record.statusValid) {
            link_.SetTamperDetected(record.TamperDetected());
        } else {
            // Keep the previous tamper state and go on: the keys and the registration must not
            // be skipped for the whole connection because of one unreadable field.
            service_.Report(ERROR, "Invalid device status word: " + record.statusText);
        }
    }

    // The steps below wait on the management server; they take the link only for their
    // exchanges with the scanner.
    busy.Release();

    service_.Notify("Downloading UIDAI Public Key Certificate.");
    // 1 leads straight to registration, 0 to a registration check first; any other value skips
    // registration entirely.
    const int certificates = service_.CheckAndDownloadUidaiCertificates();
    if (certificates == 1) {
        service_.Report(INFO, "Registering device with UIDAI.");
        service_.RegisterDevice();
    } else if (certificates == 0) {
        if (service_.IsDeviceRegistered(false) == 1) {
            service_.Report(INFO, "Device is registered with UIDAI.");
        } else {
            service_.Report(INFO, "Registering device with UIDAI.");
            service_.RegisterDevice();
        }
    }

    if (firmware == nullptr) return;
    // false selects the mode change instead of flashing, since this scanner is running its normal
    // firmware.
    if (!CheckAndStartFirmwareUpgrade(*firmware, link_, false)) service_.Report(INFO, "Fimware upgrade NOT required.");
}

}  // namespace velm::discovery
