#pragma once
// Firmware upgrade of the scanner: the downloaded package (unpacking, validation, version
// record, upgrade rule, per-device secret), the flash programming of the update firmware, and
// the actions of the upgrade machine's steps (firmware/UpgradeMachine.h), which carry a scanner
// from its normal firmware through the update firmware to the new firmware. The members are
// defined by job: the package in UpgradePackage.cpp, the flash programming in UpgradeFlash.cpp,
// the driver and the machine's actions in VELM_FW_Upgrade.cpp.
//
// The operations below run the machine over a range of its steps; a failure names its step in
// the log ("erase: the scanner refused the command") and is told to the user with the
// notification of that step:
//
//   ExtractDownloadedFirmwareFiles  Unpack
//   StartFirmwareUpgradeProcess     Validate (package, version record, validation, rule, current
//                                   version, rule decision), Prepare (secret)
//   ChangeMode                      ModeRequest, WaitUpdateFirmware (detach, wait)
//   UpgradeDeviceFirmware           Load (secret, package, version record, validation, prepared
//                                   package, secret decoding, image, EUPK, write plan), Erase,
//                                   Write, Apply, WaitNormalFirmware (detach, wait); after a
//                                   restart, from Unpack, Validate or Prepare first
//   TakeAppliedUpgrade              VerifyVersion
//
// Nothing is written to the scanner before the package, the rule and the secret have been
// checked. From the mode request to the end of apply the scanner belongs to the upgrade: the
// monitoring pass that runs it holds the service's busy flag, the link is closed while the
// scanner re-enumerates (so requests see no scanner), and the flashing holds the link lock.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firmware/FirmwarePackage.h"
#include "firmware/FlashProtocol.h"
#include "firmware/UpgradeMachine.h"
#include "firmware/srec_file.h"
#include "service/Result.h"

class Device_Comm_Mgmt;
class VELM_HTTP_Helper;
class VELM_Utils;
class VELM_Secure_Helper;

class VELM_FW_Upgrade {
public:
    // Whether a scanner of the model is on the bus, and in which firmware.
    enum class ScannerPresence { Absent, NormalFirmware, UpdateFirmware };
    using ReplugProbe = std::function<ScannerPresence(bool isBRX500)>;

    static constexpr std::chrono::milliseconds kDefaultModeChangeWait{30000};
    static constexpr std::chrono::milliseconds kDefaultApplyWait{90000};

    // How the upgrade waits for the scanner to come back after the mode request and the apply.
    struct Options {
        ReplugProbe probe;  // empty: udev is asked
        std::chrono::milliseconds modeChangeWait = kDefaultModeChangeWait;
        std::chrono::milliseconds applyWait = kDefaultApplyWait;
        const std::atomic<bool>* stop = nullptr;  // the waits end early once *stop is set
    };

    VELM_FW_Upgrade(Device_Comm_Mgmt* device, VELM_HTTP_Helper* http, VELM_Utils* utils, VELM_Secure_Helper* secure);
    VELM_FW_Upgrade(Device_Comm_Mgmt* device, VELM_HTTP_Helper* http, VELM_Utils* utils, VELM_Secure_Helper* secure,
                    Options options);
    virtual ~VELM_FW_Upgrade();

    VELM_FW_Upgrade(const VELM_FW_Upgrade&) = delete;
    VELM_FW_Upgrade& operator=(const VELM_FW_Upgrade&) = delete;

    // ---- Package and secret ----

    // Unpacks firmwarePackagePath into the firmware directory (checked, see PackageArchive.h).
    // False when the archive is refused or cannot be unpacked; nothing of it is left behind.
    bool ExtractDownloadedFirmwareFiles();
    // Base64 of SHA-256 over the key file's text (up to its first NUL) and the provisioned
    // salt; empty when the file cannot be read.
    std::string GetBinFileHash(const std::string& path);
    // HMAC-SHA256 in standard Base64.
    std::string CalculateSHA256HMAC(const uint8_t* data, std::size_t dataLength, const uint8_t* key,
                                    std::size_t keyLength);
    // Checks the version record and both HMACs of the key file; on success out (32 bytes)
    // receives the package value. Every failure after the version record has been read
    // removes the model's files from the firmware directory.
    bool ValidateFWFiles(const std::string& keyFilePath, const std::string& eupkPath, const std::string& imagePath,
                         uint8_t* out);
    // The upgrade rule line of an image file (or its last line when it has none); empty when
    // the file cannot be read.
    std::string GetVersionInfoFromSSRECFile(const std::string& path);
    // The secret text the update service returns for this scanner, or empty. Never logged.
    std::string GetFirmwareSecret(const std::string& deviceKey, const std::string& hardwareId,
                                  const std::string& deviceId);

    // ---- Flash programming ----

    int BuildWriteCommand(uint8_t* buffer, std::size_t bufferSize, uint32_t first, uint32_t last);
    int BuildDataPacket(uint8_t* buffer, std::size_t bufferSize, const uint8_t* data, std::size_t size,
                        uint8_t command);
    // length bytes at address inside one region: one write frame, then data packets.
    bool WriteFlashRegion(const FlashDescriptionRecord_tag& record, uint32_t address, const uint8_t* data,
                          uint32_t length);
    // A range that may span regions; nothing is sent when the range does not fit the map.
    bool FPWrite(const FlashDescription_tag& description, uint32_t address, const uint8_t* data, uint32_t size);
    // The blob (secret, image) at 0x00050000.
    bool SendImageToDevice(const SrecReaderImage& image, const uint8_t* secret, uint32_t secretLength);

    // ---- Upgrade driver ----

    // Package valid, rule allows the upgrade, usable secret stored in firmwareSecret.
    // force: the scanner already runs its update firmware and was found there.
    bool StartFirmwareUpgradeProcess(bool force);
    // Sends the scanner into its update firmware and waits until it is back in it.
    bool ChangeMode();
    // Erases, writes and applies the prepared image; reports by notifications.
    void UpgradeDeviceFirmware();
    // The same, with the reason of a failure ("erase: ...").
    velm::Status RunFlashing();

    // An upgrade that was applied and not yet confirmed by the scanner's new version.
    using AppliedUpgrade = velm::device::AppliedImage;
    // Hands out (and forgets) the applied upgrade of this serial number, if there is one; the
    // upgrade then ends.
    std::optional<AppliedUpgrade> TakeAppliedUpgrade(const std::string& serialNumber);

    // At start-up: the upgrade's state is saved from now on (under the firmware directory), and
    // an upgrade that a restart interrupted resumes or ends. Returns where it stands.
    velm::firmware::UpgradeStep Resume();
    std::string UpgradeStatePath() const;

    // Members in declaration order: the version record paths, then the objects used (not owned).
    std::string tr460VersionRecordPath;
    std::string brx500VersionRecordPath;
    Device_Comm_Mgmt* device;
    VELM_HTTP_Helper* http;
    VELM_Utils* utils;
    VELM_Secure_Helper* secure;

private:
    struct ScannedFiles {
        std::string keyFile, eupkFile, imageFile;  // full paths
    };
    enum class Clear { Nothing, State, All };
    struct UpgradeRun;

    std::string FirmwareDir() const;
    const velm::firmware::ModelInfo& Model() const;
    std::string VersionRecordPath() const;
    // The package as unpacked in the staging directory: the model's three files, their HMACs.
    velm::Status CheckStagedPackage(const std::string& stagingDir, const std::vector<std::string>& names);
    // The model's key, EUPK and image files in the firmware directory.
    velm::Status ScanPackageFiles(ScannedFiles& out);
    velm::Status RefreshVersionRecord(const ScannedFiles& files);
    velm::Status ValidatePackage(const ScannedFiles& files, std::array<uint8_t, 32>& packageValue);
    void RemoveModelFiles();
    void ClearUpgradeState(Clear what);
    velm::Status WaitForScanner(bool updateFirmware, std::chrono::milliseconds limit);
    // Closes the link while the scanner re-enumerates and waits for it in the given firmware.
    velm::Status Replug(bool updateFirmware, std::chrono::milliseconds limit);
    // The machine with the actions of every step, over one run's working data.
    velm::firmware::UpgradeMachine Machine(UpgradeRun& run);
    velm::firmware::StepOutcome Unpack();
    velm::firmware::StepOutcome Validate(UpgradeRun& run);
    velm::firmware::StepOutcome Prepare(UpgradeRun& run);
    velm::firmware::StepOutcome ModeRequest();
    velm::firmware::StepOutcome Load(UpgradeRun& run);
    velm::firmware::StepOutcome Erase(UpgradeRun& run);
    velm::firmware::StepOutcome Write(UpgradeRun& run);
    velm::firmware::StepOutcome Apply(UpgradeRun& run);

    // The one flash write path: size bytes at address, planned over the flash map and sent.
    velm::Status WriteAt(const FlashDescription_tag& description, uint32_t address, const uint8_t* data,
                         std::size_t size, bool reportProgress);
    // The blob (secret, image) for kBlobAddress, checked against the flash map.
    velm::Expected<std::vector<uint8_t>> ImageBlob(const SrecReaderImage& image, const uint8_t* secret,
                                                   std::size_t secretLength);
    velm::Status SendFlashPlan(const std::vector<velm::firmware::RegionWrite>& plan, const uint8_t* data,
                               std::size_t size, bool reportProgress);
    velm::Status Exchange(const uint8_t* frame, int length, uint8_t command);

    const Options options_;
};
