#pragma once
// Bringing a freshly attached scanner into use: one monitoring pass (`MonitorL1Devices`) looks
// at the bus (device/DeviceDiscovery.h: plug, unplug, re-enumeration, connection) and runs the
// connect sequence of a scanner it has just connected:
//
//   normal firmware   identity, clock, RD service version, tamper bit, UIDAI keys,
//                     registration, firmware check (and the mode change to flash a newer one)
//   update firmware   identity, then the pending flashing, or a firmware check and flashing
//
// The sequence talks to three narrow interfaces: the scanner link (ScannerLink), the service
// steps with the service's log and notifications (ServiceSteps), and the firmware steps
// (FirmwareSteps), given at construction when there is an implementation. The support tool's
// firmware command runs the same firmware part (CheckAndStartFirmwareUpgrade).
#include <atomic>
#include <optional>
#include <string>

#include "device/DeviceDiscovery.h"
#include "service/BusyFlag.h"

namespace velm::discovery {

// The service's steps of the connect sequence, and its log and notifications.
class ServiceSteps : public DiscoveryReport {
public:
    virtual bool SetDeviceTime() = 0;
    virtual void SetRDSVER(const std::string& version) = 0;
    virtual int CheckAndDownloadUidaiCertificates() = 0;
    virtual int IsDeviceRegistered(bool skipExpiryCheck) = 0;
    virtual bool RegisterDevice() = 0;
};

// The firmware steps of the connect sequences (the names of the firmware upgrade machine's
// operations). Without them, the normal sequence ends after the registration and the
// update-mode sequence after the scanner's identity. They run without the busy flag (they wait
// on the management server); exchanges with the scanner that must not be split, such as
// writing the flash, hold the link (Device_Comm_Mgmt::LockLink).
class FirmwareSteps {
public:
    virtual ~FirmwareSteps() = default;

    // Looks for a newer firmware; the upgrade becomes pending with its package when it finds
    // and downloads one.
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

// The firmware check and what follows when it found a newer package: unpack and prepare; then,
// in the normal firmware, the mode change (the flashing follows when the scanner is back in
// its update firmware), or in the update firmware the flashing itself. False when nothing newer
// was found.
bool CheckAndStartFirmwareUpgrade(FirmwareSteps& firmware, ScannerLink& link, bool updateFirmware);

class ConnectSequence {
public:
    // deviceInUse: the service's busy flag (see ScannerTracker); the service and firmware steps
    // that wait on the management server run without it and hold the link only for their
    // exchanges. firmware may be null: the sequences then end before the firmware check.
    ConnectSequence(ScannerLink& link, std::atomic<bool>& deviceInUse, ServiceSteps& service, FirmwareSteps* firmware,
                    Enumerator enumerate = EnumerateUsbTtys, NodeProbe probe = DeviceNodePresent);

    // One pass.
    void MonitorL1Devices();

    bool ConnectedScannerStillPresent() const { return tracker_.ConnectedScannerStillPresent(); }
    // True while a request holds the busy flag; the monitoring loop skips the pass then.
    bool DeviceBusy() const { return tracker_.DeviceBusy(); }
    ServiceSteps& Service() { return service_; }
    LinkState CurrentLink() const { return link_.State(); }

private:
    void RunUpdateModeSequence(BusyFlagGuard& busy, FirmwareSteps* firmware);
    void RunNormalSequence(BusyFlagGuard& busy, FirmwareSteps* firmware);

    ScannerLink& link_;
    ServiceSteps& service_;
    ScannerTracker tracker_;
    FirmwareSteps* const firmware_;
};

}  // namespace velm::discovery
