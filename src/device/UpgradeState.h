#pragma once
// Where the scanner's firmware upgrade stands: one object, owned by the scanner link, that
// holds everything the upgrade carries from one step to the next and from one thread to the
// other (device monitoring, the support tool).
//
//   pending, updateMode, packagePath, updateInfo, secret   read everywhere (the link's fields
//                                                           of the same names are views of these)
//   the record: the step the upgrade stands at, how often each step was entered, the checked
//   package (prepared) and the applied image (applied)      under the object's lock
//
// The firmware upgrade machine (firmware/UpgradeMachine.h) is the only writer in the service;
// it moves the upgrade from step to step. Before each step the record is saved (atomically, to
// the store path when one is set), so that a service that restarts in the middle resumes the
// upgrade or ends it cleanly. The secret is never saved: it lives in memory only and is wiped
// when the upgrade no longer needs it.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "device/GuardedText.h"
#include "service/Result.h"

namespace velm::device {

// The named steps of the upgrade, in their usual order. Idle: no upgrade under way.
enum class UpgradeStep : int {
    Idle = 0,
    Check,               // the update service's list for this scanner
    Download,            // the newer package into the firmware directory
    Unpack,              // the package's files out of the archive
    Validate,            // package, version record, HMACs, upgrade rule against the scanner's version
    Prepare,             // the per-device secret from the update service
    ModeRequest,         // the scanner told to start its update firmware
    WaitUpdateFirmware,  // the scanner back on the bus in its update firmware
    Load,                // image, EUPK and secret block read and checked, write plan made
    Erase,
    Write,
    Apply,
    WaitNormalFirmware,  // the scanner back on the bus with its new firmware
    VerifyVersion,       // the version the scanner reports compared with the one before
    Cleanup,             // always last: the secret wiped, staging removed, the upgrade ended
};
inline constexpr int kUpgradeStepCount = static_cast<int>(UpgradeStep::Cleanup) + 1;

// The step's name as logs and the saved record write it ("erase", "wait for update firmware").
const char* UpgradeStepName(UpgradeStep step);
std::optional<UpgradeStep> UpgradeStepFromName(const std::string& name);

// The package as checked by the preparation, which the flashing must find unchanged.
struct PreparedImage {
    bool isBRX500 = false;
    std::string keyFileHash;
    uint32_t imageVersion = 0;
    std::optional<uint32_t> versionBefore;  // the scanner's version when the package was checked
    std::string serialNumber;
};

// An image applied and not yet confirmed by the scanner's new version.
struct AppliedImage {
    std::string serialNumber;
    bool isBRX500 = false;
    uint32_t imageVersion = 0;               // the rule's version of the image written
    std::optional<uint32_t> versionBefore;   // the scanner's version when the upgrade was prepared
};

// What is saved before each step: everything but the secret (and the link's mode, which the
// next connection finds out again).
struct UpgradeRecord {
    UpgradeStep step = UpgradeStep::Idle;
    std::array<int, kUpgradeStepCount> entries{};  // times each step was entered in this upgrade
    bool pending = false;
    std::string packagePath;
    std::string updateInfo;
    std::optional<PreparedImage> prepared;
    std::optional<AppliedImage> applied;
};

// The record as text ("key=value" lines) and back. Parsing refuses unknown steps, keys and
// values that are not what they should be, so that a damaged file ends the upgrade cleanly.
std::string FormatUpgradeRecord(const UpgradeRecord& record);
Expected<UpgradeRecord> ParseUpgradeRecord(const std::string& text);

class UpgradeState {
public:
    UpgradeState() = default;
    UpgradeState(const UpgradeState&) = delete;
    UpgradeState& operator=(const UpgradeState&) = delete;

    // ---- The fields read across the service ----
    std::atomic<bool> pending{false};     // a newer package was downloaded for the scanner
    std::atomic<bool> updateMode{false};  // the scanner runs (or is about to run) its update firmware
    GuardedText packagePath;              // the downloaded archive
    GuardedText updateInfo;               // model id, version and field 3 of the update list entry
    GuardedText secret;                   // the update service's secret for this scanner (memory only)

    // ---- The record, under the lock ----
    UpgradeStep Step() const;
    int Entries(UpgradeStep step) const;
    std::optional<PreparedImage> Prepared() const;
    std::optional<AppliedImage> Applied() const;
    void SetPrepared(std::optional<PreparedImage> prepared);
    void SetApplied(std::optional<AppliedImage> applied);
    // Hands out (and forgets) the applied image of this serial number, if there is one.
    std::optional<AppliedImage> TakeApplied(const std::string& serialNumber);

    // Records that step begins: counts its entry and saves the record. Entering Idle forgets
    // the counts, the checked package and the saved file.
    Status Enter(UpgradeStep step);
    // The record as it stands (the secret left out).
    UpgradeRecord Snapshot() const;
    // Takes a record read back after a restart.
    void Restore(const UpgradeRecord& record);

    // Wipes the secret's bytes and empties it.
    void WipeSecret();

    // Where the record is saved; empty (the default) keeps it in memory only.
    void SetStorePath(const std::string& path);
    std::string StorePath() const;
    // Reads the saved record; not_found when there is none.
    Expected<UpgradeRecord> Load() const;

private:
    Status SaveLocked(const UpgradeRecord& record) const;

    mutable std::mutex mutex_;
    UpgradeStep step_ = UpgradeStep::Idle;
    std::array<int, kUpgradeStepCount> entries_{};
    std::optional<PreparedImage> prepared_;
    std::optional<AppliedImage> applied_;
    std::string storePath_;
};

}  // namespace velm::device
