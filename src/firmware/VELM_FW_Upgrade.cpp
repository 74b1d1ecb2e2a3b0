// The upgrade driver: the actions of the upgrade machine's steps, the operations that run the
// machine over a range of its steps, and the wait for the scanner to come back. The package
// checks are in UpgradePackage.cpp, the flash programming in UpgradeFlash.cpp.
#include "firmware/VELM_FW_Upgrade.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "device/DeviceDiscovery.h"
#include "device/Device_Comm_Mgmt.h"
#include "firmware/PackageArchive.h"
#include "firmware/UpgradeMachine.h"
#include "security/MbedtlsCompat.h"
#include "security/SecuredRequest.h"
#include "security/VELM_Secure_Helper.h"
#include "service/AtomicFile.h"
#include "service/Commons.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/Steps.h"
#include "service/VELM_Utils.h"

using velm::Errc;
using velm::Error;
using velm::Status;
namespace fw = velm::firmware;

namespace {

constexpr const char* kProcedure = fw::kUpgradeProcedure;
// Capacity, in bytes, of the buffer a run decodes the secret into.
constexpr std::size_t kSecretBuffer = 2048;

using velm::Step;

// Runs a list of named steps under the procedure name, so log lines and progress read "Firmware
// upgrade: <step>: ...".
Status RunSteps(const std::vector<Step>& steps) { return velm::RunSteps(kProcedure, steps); }

// Flushes at once so progress text appears even when stdout is buffered.
void Console(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

using Presence = VELM_FW_Upgrade::ScannerPresence;

// The bus as udev sees it.
Presence ProbeBus(bool isBRX500) {
    using namespace velm::discovery;
    // The first TTY with a USB parent whose vendor and product IDs identify a supported scanner of
    // the asked model decides the answer; any enumeration failure counts as Absent.
    std::vector<TtyCandidate> ttys;
    if (EnumerateUsbTtys(ttys) != EnumerationResult::Ok) return Presence::Absent;
    for (const TtyCandidate& tty : ttys) {
        if (!tty.hasUsbParent) continue;
        const ScannerIdentity id = IdentifyUsbScanner(tty.idVendor, tty.idProduct);
        if (!id.supported || id.isBRX500 != isBRX500) continue;
        // Update mode on the bus means the scanner runs its update firmware; any other supported
        // mode is taken as its normal firmware.
        return id.mode == UsbMode::Update ? Presence::UpdateFirmware : Presence::NormalFirmware;
    }
    return Presence::Absent;
}

}  // namespace

VELM_FW_Upgrade::VELM_FW_Upgrade(Device_Comm_Mgmt* device, VELM_HTTP_Helper* http, VELM_Utils* utils,
                                 VELM_Secure_Helper* secure)
    : VELM_FW_Upgrade(device, http, utils, secure, Options{}) {}

VELM_FW_Upgrade::VELM_FW_Upgrade(Device_Comm_Mgmt* device, VELM_HTTP_Helper* http, VELM_Utils* utils,
                                 VELM_Secure_Helper* secure, Options options)
    : tr460VersionRecordPath(velm::profile::InstallPath(std::string("Firmware/") + fw::ModelFor(false).versionRecordName)),
      brx500VersionRecordPath(velm::profile::InstallPath(std::string("Firmware/") + fw::ModelFor(true).versionRecordName)),
      device(device),
      http(http),
      utils(utils),
      secure(secure),
      options_(std::move(options)) {
    // The upgrade record is given its file before any machine reads or saves it; with a null
    // device nothing is bound.
    if (device != nullptr) device->upgrade.SetStorePath(UpgradeStatePath());
}

VELM_FW_Upgrade::~VELM_FW_Upgrade() = default;

// Nothing returns at once. All clears the pending upgrade and also forgets the package and its
// update information; State clears only the pending upgrade and the update-firmware flag.
void VELM_FW_Upgrade::ClearUpgradeState(Clear what) {
    if (what == Clear::Nothing) return;
    fw::UpgradeMachine(device->upgrade, FirmwareDir()).ClearUpgrade(what == Clear::All);
}

// ---------------------------------------------------------------------------------------------
// The actions of the upgrade machine's steps (UpgradeMachine.h), and the operations that run
// the machine over a range of its steps.

// What the steps of one run hand on to each other. Whatever holds the secret is wiped when the
// run ends, on every way out.
struct VELM_FW_Upgrade::UpgradeRun {
    // Set by the caller: StartFirmwareUpgradeProcess passes its argument, RunFlashing always sets
    // it; Validate hands it to DecideUpgrade.
    bool force = false;          // the scanner was found in its update firmware
    // Read by Validate from the link's applicationMode; it chooses how the current version and
    // identity are read and whether Prepare leads to a mode request or straight to Load.
    bool normalFirmware = false;
    ScannedFiles files;
    std::array<uint8_t, 32> packageValue{};
    fw::UpgradeRule rule;
    std::string deviceKey, deviceId, hardwareId;
    uint32_t current = 0;
    fw::RuleVerdict verdict = fw::RuleVerdict::Allowed;
    std::optional<velm::device::PreparedImage> prepared;
    // The decoded secret lives only in this buffer; Load wipes it as soon as the write plan is
    // built, and Cleanup and the destructor wipe it again.
    std::vector<uint8_t> secret = std::vector<uint8_t>(kSecretBuffer);
    std::size_t secretLength = 0;
    std::vector<uint8_t> eupk = std::vector<uint8_t>(fw::kMaxEupkBytes);
    std::size_t eupkLength = 0;
    struct ImageHolder {
        // Filled by srecReadFile in Load; its data is released with std::free when the run ends.
        SrecReaderImage image{nullptr, 0, 0, 0};
        ~ImageHolder() { std::free(image.data); }
    } image;
    // The flash image with the secret block built in; Write wipes it after sending, and Cleanup
    // and the destructor wipe it too.
    std::vector<uint8_t> blob;
    // From the erase to the apply no other exchange may come between the frames.
    std::unique_lock<Device_Comm_Mgmt::LinkMutex> linkLock;

    // Wipes the secret and the blob however the run ends, including by exception.
    ~UpgradeRun() {
        velm::security::Wipe(secret);
        velm::security::Wipe(blob);
    }
};

// The actions capture `run` by reference, so the machine must not outlive the run it was built
// with; each operation below creates both on its own stack.
fw::UpgradeMachine VELM_FW_Upgrade::Machine(UpgradeRun& run) {
    using S = fw::UpgradeStep;
    fw::UpgradeMachine machine(device->upgrade, FirmwareDir());
    machine.On(S::Unpack, [this] { return Unpack(); });
    machine.On(S::Validate, [this, &run] { return Validate(run); });
    machine.On(S::Prepare, [this, &run] { return Prepare(run); });
    machine.On(S::ModeRequest, [this] { return ModeRequest(); });
    machine.On(S::WaitUpdateFirmware, [this] { return fw::StepOutcome::From(Replug(true, options_.modeChangeWait)); });
    machine.On(S::Load, [this, &run] { return Load(run); });
    machine.On(S::Erase, [this, &run] { return Erase(run); });
    machine.On(S::Write, [this, &run] { return Write(run); });
    machine.On(S::Apply, [this, &run] { return Apply(run); });
    machine.On(S::WaitNormalFirmware, [this, &run] {
        // Apply normally releases the link already; this covers a run where the lock is still held
        // when the scanner goes away.
        if (run.linkLock.owns_lock()) run.linkLock.unlock();
        Logger::log(INFO, std::string(kProcedure) + ": image applied; waiting for the scanner to restart");
        return fw::StepOutcome::From(Replug(false, options_.applyWait));
    });
    // Cleanup is the way out of every failure, including one in the middle of flashing, so it must
    // release the link lock and wipe the secret material held so far.
    machine.On(S::Cleanup, [&run] {
        if (run.linkLock.owns_lock()) run.linkLock.unlock();
        velm::security::Wipe(run.secret);
        velm::security::Wipe(run.blob);
        return fw::StepOutcome::Ok();
    });
    return machine;
}

// The machine built here has no actions registered; it only reads the saved record and moves the
// state.
fw::UpgradeStep VELM_FW_Upgrade::Resume() {
    return fw::UpgradeMachine(device->upgrade, FirmwareDir()).Resume();
}

std::string VELM_FW_Upgrade::UpgradeStatePath() const { return velm::profile::InstallPath("Firmware/upgrade.state"); }

// ---- Unpack ----

fw::StepOutcome VELM_FW_Upgrade::Unpack() {
    // The download's archive path, recorded on the link when the download finished.
    const std::string archive = device->firmwarePackagePath;
    // CheckStagedPackage is handed in as the check of the staged files before they are taken as
    // the model's package.
    auto unpacked = fw::UnpackPackage(archive, FirmwareDir(), Model(),
                                      [this](const std::string& staging, const std::vector<std::string>& names) {
                                          return CheckStagedPackage(staging, names);
                                      });
    if (unpacked) {
        Logger::log(INFO, std::string(kProcedure) + ": unpacked " + std::to_string(unpacked->size()) + " files from " +
                              velm::BaseName(archive));
        return fw::StepOutcome::Ok();
    }
    Logger::log(ERROR, std::string(kProcedure) + ": unpack: " + unpacked.error().message());
    Commons::ShowNotification("Firmware package refused: " + unpacked.error().message());
    // The firmware directory keeps what it held; only the refused download goes.
    if (!archive.empty()) (void)::unlink(archive.c_str());
    // A refused package ends the pending upgrade completely, so the next check starts fresh.
    ClearUpgradeState(Clear::All);
    return fw::StepOutcome::Failed(unpacked.error().WithContext("unpack"));
}

// Runs the Unpack step alone, stopping before Validate; true when no failure ended the run.
bool VELM_FW_Upgrade::ExtractDownloadedFirmwareFiles() {
    UpgradeRun run;
    return static_cast<bool>(Machine(run).Run(fw::UpgradeStep::Unpack, {fw::UpgradeStep::Validate}));
}

// ---- Validate: package, version record, validation, rule, current version, rule decision ----

fw::StepOutcome VELM_FW_Upgrade::Validate(UpgradeRun& run) {
    // Read once, so every step of this validation works with the same firmware mode even if the
    // link changes meanwhile.
    run.normalFirmware = device->applicationMode.load();
    const fw::ModelInfo& model = Model();
    const std::vector<Step> steps = {
        {"package", [&] { return ScanPackageFiles(run.files); },
         [&](const Error& e) { ClearUpgradeState(e.Is(Errc::not_found) ? Clear::All : Clear::Nothing); }},
        {"version record", [&] { return RefreshVersionRecord(run.files); },
         [&](const Error&) {
             // The files are there but cannot be trusted, so the package and its update
             // information are forgotten and the user is told.
             ClearUpgradeState(Clear::All);
             Commons::ShowNotification("Can't validate downloaded firmware files");
         }},
        {"validation", [&] { return ValidatePackage(run.files, run.packageValue); },
         [&](const Error&) {
             ClearUpgradeState(Clear::All);
             Commons::ShowNotification("Can't validate downloaded firmware files");
         }},
        {"rule",
         [&]() -> Status {
             // An empty result means no rule could be found or the image could not be opened.
             const std::string line = GetVersionInfoFromSSRECFile(run.files.imageFile);
             if (line.empty()) return Error(Errc::not_found, "the image has no upgrade rule");
             auto parsed = fw::ParseUpgradeRule(line);
             if (!parsed) return parsed.error();
             run.rule = *parsed;
             return {};
         },
         [&](const Error&) { ClearUpgradeState(Clear::State); }},
        {"current version",
         [&]() -> Status {
             // In normal firmware the identity is the device key, the model's hardware ID and the
             // serial number, and the version comes from the info string.
             if (run.normalFirmware) {
                 run.deviceKey = device->GetDeviceKey();
                 auto v = fw::VersionFromInfoString(device->GetDeviceInfoString());
                 if (!v) {
                     Logger::log(ERROR, "GetInfo data error");
                     return v.error();
                 }
                 run.current = *v;
                 run.hardwareId = model.hardwareId;
                 run.deviceId = device->serialNumber.get();
                 return {};
             }
             // In update firmware the identity comes from the OEM queries instead: chip "C1" and
             // serial "123" give the device ID "C1_123", with the literal hardware ID "HW_ID".
             run.deviceKey = velm::Trimmed(device->GetOEMDeviceKeyString());
             const std::string chip = velm::Trimmed(device->GetOEMChipNumber());
             uint8_t version[Device_Comm_Mgmt::kOEMReplyBufferSize];
             const int n = device->GetOEMDeviceVer(version, sizeof version);
             if (n <= 0) return Error(Errc::not_found, "the update firmware reports no version");
             auto v = fw::VersionFromOemVersion(version, static_cast<std::size_t>(n));
             if (!v) return v.error();
             run.current = *v;
             run.hardwareId = "HW_ID";
             run.deviceId = chip + "_" + device->serialNumber.get();
             return {};
         },
         [&](const Error&) { ClearUpgradeState(Clear::State); }},
        {"rule decision",
         [&]() -> Status {
             // Decided from the image's rule, the current version, whether the scanner is in its
             // update firmware, and the run's force flag.
             run.verdict = fw::DecideUpgrade(run.rule, run.current, !run.normalFirmware, run.force);
             if (run.verdict == fw::RuleVerdict::TypeNotAllowed)
                 return Error(Errc::refused, "image type " + std::to_string(run.rule.type) + " is above " +
                                                 std::to_string(fw::kMaxImageType));
             if (run.verdict == fw::RuleVerdict::NotRequired)
                 return Error(Errc::refused, "image version " + std::to_string(run.rule.version) +
                                                 " is not for version " + std::to_string(run.current) + " (from:" +
                                                 run.rule.fromList + ")");
             return {};
         },
         [&](const Error&) {
             // A package not needed keeps its files and update information; a refused type forgets
             // everything in normal firmware but only the pending state in update firmware.
             if (run.verdict == fw::RuleVerdict::NotRequired) {
                 // The machine tells the user (the table's text of a package not needed).
                 Logger::log(INFO, "Firmware update not required");
                 ClearUpgradeState(Clear::State);
             } else {
                 ClearUpgradeState(run.normalFirmware ? Clear::All : Clear::State);
             }
         },
         INFO},
    };
    Status validated = RunSteps(steps);
    if (validated) return fw::StepOutcome::Ok();
    // A package that is not needed is reported as NotNeeded, not Failed, so the machine follows
    // its own row and tells the user with the table's text.
    if (run.verdict == fw::RuleVerdict::NotRequired) return {fw::UpgradeEvent::NotNeeded, validated.error()};
    return fw::StepOutcome::Failed(validated.error());
}

// ---- Prepare: the per-device secret ----

fw::StepOutcome VELM_FW_Upgrade::Prepare(UpgradeRun& run) {
    const fw::ModelInfo& model = Model();
    const std::vector<Step> steps = {
        {"secret",
         [&]() -> Status {
             // Stored on the link even when unusable, so the failure handler can show a refusal
             // and Load can later decode the same text.
             const std::string secret = GetFirmwareSecret(run.deviceKey, run.hardwareId, run.deviceId);
             device->firmwareSecret = secret;
             if (fw::IsSecretRefusal(secret)) return Error(Errc::refused, "the update service refused: " + secret);
             std::vector<uint8_t> decoded(kSecretBuffer);
             const int n = utils->ConvertFromBase64(secret, decoded.data(), decoded.size());
             // Only the decoded length matters here, so the plain secret is wiped at once; Load
             // decodes it again into the run.
             velm::security::Wipe(decoded);
             if (n <= 0) return Error(Errc::malformed, "the secret is not Base64");
             if (static_cast<std::size_t>(n) < model.secretNeeded)
                 return Error(Errc::malformed, "the secret has " + std::to_string(n) + " bytes, the " + model.name +
                                                   " needs " + std::to_string(model.secretNeeded));
             return {};
         },
         [&](const Error& e) {
             const std::string secret = device->firmwareSecret;
             if (fw::IsSecretRefusal(secret))
                 velm::Report(ERROR, secret);
             else
                 Commons::ShowNotification("Firmware secret from the server is unusable: " + e.message());
             ClearUpgradeState(Clear::State);
         }},
    };
    // A prepared image is recorded only after the secret passed.
    if (Status prepared = RunSteps(steps); !prepared) return fw::StepOutcome::Failed(prepared.error());
    velm::device::PreparedImage prepared;
    prepared.isBRX500 = device->isBRX500.load();
    // Load compares this hash with the key file it finds, to refuse a package changed between
    // preparation and flashing.
    prepared.keyFileHash = GetBinFileHash(run.files.keyFile);
    prepared.imageVersion = run.rule.version;
    prepared.versionBefore = run.current;
    prepared.serialNumber = device->serialNumber.get();
    device->upgrade.SetPrepared(prepared);
    Logger::log(INFO, std::string(kProcedure) + ": package checked, image version " + std::to_string(run.rule.version) +
                          " over version " + std::to_string(run.current));
    // A scanner already in its update firmware is flashed without a mode change.
    return fw::StepOutcome::With(run.normalFirmware ? fw::UpgradeEvent::Done : fw::UpgradeEvent::InUpdateFirmware);
}

// Runs Validate and Prepare, stopping before ModeRequest or Load.
bool VELM_FW_Upgrade::StartFirmwareUpgradeProcess(bool force) {
    UpgradeRun run;
    run.force = force;
    try {
        fw::UpgradeMachine machine = Machine(run);
        if (!machine.Run(fw::UpgradeStep::Validate, {fw::UpgradeStep::ModeRequest, fw::UpgradeStep::Load}))
            return false;
        // A successful run can still end the upgrade, for example when the package is not needed,
        // so only standing at ModeRequest or Load counts as prepared.
        const fw::UpgradeStep at = device->upgrade.Step();
        return at == fw::UpgradeStep::ModeRequest || at == fw::UpgradeStep::Load;
    } catch (const std::exception& e) {
        Logger::log(ERROR, std::string(kProcedure) + ": preparation: " + e.what());
    } catch (...) {
        Logger::log(ERROR, std::string(kProcedure) + ": preparation: Fatal Error");
    }
    ClearUpgradeState(Clear::State);
    return false;
}

// ---- Mode request and the scanner's return ----

Status VELM_FW_Upgrade::WaitForScanner(bool updateFirmware, std::chrono::milliseconds limit) {
    // An injected probe replaces the udev bus scan, and an optional stop flag ends the wait early.
    const ReplugProbe& probe = options_.probe;
    const std::atomic<bool>* stop = options_.stop;
    const bool brx = device->isBRX500.load();
    const Presence wanted = updateFirmware ? Presence::UpdateFirmware : Presence::NormalFirmware;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool wentAway = false;
    for (;;) {
        const Presence now = probe ? probe(brx) : ProbeBus(brx);
        // Back in the wanted firmware, or gone and back under the other product id (the
        // connect sequence tells the firmware apart by its model identifier then).
        if (now == wanted || (wentAway && now != Presence::Absent)) return {};
        // Going Absent once is remembered, so a return under either product ID then counts.
        if (now == Presence::Absent) wentAway = true;
        if (stop != nullptr && stop->load()) return Error(Errc::woken, "the service is stopping");
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // Sleeps the lesser of the time left and 200 ms, so the last probe lands near the
        // deadline; a 5000 ms limit gives about 25 probes.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200)));
    }
    // Whole seconds by integer division: a 1500 ms limit is reported as "1 s".
    return Error(Errc::timeout, std::string("the scanner did not come back in its ") +
                                    (updateFirmware ? "update" : "normal") + " firmware within " +
                                    std::to_string(limit.count() / 1000) + " s");
}

Status VELM_FW_Upgrade::Replug(bool updateFirmware, std::chrono::milliseconds limit) {
    const std::vector<Step> steps = {
        // The scanner leaves the bus: the link is closed, so no request talks to it meanwhile.
        {"detach",
         [&]() -> Status {
             // Runs first, so no request reaches the old link while the scanner restarts.
             device->DisconnectDevice();
             return {};
         },
         nullptr},
        {updateFirmware ? "wait for update firmware" : "wait for normal firmware",
         [&] { return WaitForScanner(updateFirmware, limit); },
         [&](const Error& e) {
             // Only a timeout is shown to the user, but a stop also clears the upgrade.
             if (e.Is(Errc::timeout))
                 Commons::ShowNotification(
                     updateFirmware ? "Firmware upgrade: the scanner in update mode did not come back"
                                    : "Firmware upgrade: the scanner with its new firmware did not come back");
             // The next plug-in starts over with a check.
             ClearUpgradeState(Clear::All);
         }},
    };
    return RunSteps(steps);
}

// Sends the request to switch the scanner into its update firmware; the wait for its return is the
// separate WaitUpdateFirmware step.
fw::StepOutcome VELM_FW_Upgrade::ModeRequest() {
    const std::vector<Step> steps = {
        {"mode request",
         [&]() -> Status {
             // Serial number, time record, device code and the request, one after the other
             // on the link. The mode text names the scanner: its serial number and device code.
             velm::Expected<velm::security::SecuredLink> link = velm::security::SecuredLink::Open(device, secure, utils);
             if (!link) return link.error();
             const std::string serial = velm::Trimmed(device->GetDeviceSerialNumber());
             if (Status read = link->ReadInputs(1); !read) return read;
             // For example serial "123" and device code "AB" give the mode text "123,AB".
             const std::string mode = serial + "," + link->DeviceCodeText();
             if (Status sent = link->Request(velm::security::SecuredLink::Kind::Mode, mode); !sent) return sent;
             Logger::log(INFO, std::string(kProcedure) + ": mode request sent; waiting for the update firmware");
             return {};
         },
         nullptr},
    };
    return fw::StepOutcome::From(RunSteps(steps));
}

// Runs ModeRequest and the wait for the update firmware, stopping before Load.
bool VELM_FW_Upgrade::ChangeMode() {
    UpgradeRun run;
    try {
        return static_cast<bool>(Machine(run).Run(fw::UpgradeStep::ModeRequest, {fw::UpgradeStep::Load}));
    } catch (const std::exception& e) {
        Logger::log(ERROR, std::string(kProcedure) + ": mode request: " + e.what());
    } catch (...) {
        Logger::log(ERROR, std::string(kProcedure) + ": mode request: Fatal Error");
    }
    return false;
}

// ---- Load: secret, package, version record, validation, prepared package, secret decoding,
//      image, EUPK, write plan ----

fw::StepOutcome VELM_FW_Upgrade::Load(UpgradeRun& run) {
    const fw::ModelInfo& model = Model();
    // Builds a failure handler that only shows the given text.
    auto notice = [](const char* text) { return [text](const Error&) { Commons::ShowNotification(text); }; };
    // Taken and then cleared at once, so each preparation allows one flashing; a second Load
    // without a new preparation fails the "prepared package" check.
    run.prepared = device->upgrade.Prepared();
    // One flashing per preparation.
    device->upgrade.SetPrepared(std::nullopt);
    const std::vector<Step> checks = {
        {"secret",
         [&]() -> Status {
             if (!device->connected.load()) return Error(Errc::not_connected, "the scanner is not connected");
             // Only a refusal is rejected here; a secret that does not decode is caught by "secret
             // decoding".
             if (fw::IsSecretRefusal(device->firmwareSecret.get()))
                 return Error(Errc::refused, "no usable secret from the update service");
             return {};
         },
         [&](const Error&) {
             std::string text = device->firmwareSecret;
             // Shows the service's text only when it carries an "ERR:" or "ERR_" marker, with
             // "ERR:" removed: "ERR:Denied" shows as "Denied".
             if (text.find("ERR:") == std::string::npos && text.find("ERR_") == std::string::npos) return;
             Commons::ShowNotification(utils->ReplaceString(text, "ERR:", ""));
         }},
        {"package", [&] { return ScanPackageFiles(run.files); }, nullptr},
        {"version record", [&] { return RefreshVersionRecord(run.files); },
         notice("Can't validate downloaded firmware files")},
        {"validation", [&] { return ValidatePackage(run.files, run.packageValue); },
         notice("Can't validate downloaded firmware files")},
        {"prepared package",
         [&]() -> Status {
             // A missing record, or one made for the other model, stops the flashing.
             if (!run.prepared || run.prepared->isBRX500 != device->isBRX500.load())
                 return Error(Errc::not_found, "the package was not checked for this scanner");
             if (run.prepared->keyFileHash != GetBinFileHash(run.files.keyFile))
                 return Error(Errc::verification, "the package changed after it was checked");
             return {};
         },
         notice("Firmware upgrade stopped: the package was not checked for this scanner.")},
        {"secret decoding",
         [&]() -> Status {
             const int n = utils->ConvertFromBase64(device->firmwareSecret.get(), run.secret.data(), run.secret.size());
             if (n <= 0) return Error(Errc::malformed, "the secret is not Base64");
             run.secretLength = static_cast<std::size_t>(n);
             if (run.secretLength < model.secretNeeded)
                 return Error(Errc::malformed, "the secret has " + std::to_string(run.secretLength) + " bytes, the " +
                                                   model.name + " needs " + std::to_string(model.secretNeeded));
             return {};
         },
         [&](const Error& e) {
             // A zero length means the text never decoded, so the plainer message is shown.
             Commons::ShowNotification(run.secretLength == 0
                                           ? std::string("Invalid secret value received from server.")
                                           : "Firmware secret from the server is unusable: " + e.message());
         }},
        {"image",
         [&]() -> Status {
             const auto start = std::chrono::steady_clock::now();
             std::string reason;
             if (!srecReadFile(run.files.imageFile.c_str(), &run.image.image, &reason))
                 return Error(Errc::malformed, "cannot read the S-record image " + velm::BaseName(run.files.imageFile) +
                                                   (reason.empty() ? std::string() : ": " + reason));
             const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
             char text[160];
             std::snprintf(text, sizeof text, "%s: image of %u bytes read in %.2f ms", kProcedure,
                           run.image.image.highestAddress - run.image.image.lowestAddress + 1, ms);
             Logger::log(INFO, text);
             return {};
         },
         notice("Can't read SSREC file.")},
        {"EUPK",
         [&]() -> Status {
             const std::string text = fw::UpToNul(utils->ReadDataFromFile(run.files.eupkFile));
             if (text.empty()) return Error(Errc::not_found, "the EUPK file is empty");
             // Decoding is bounded by the run's EUPK buffer, fw::kMaxEupkBytes.
             const int n = utils->ConvertFromBase64(text, run.eupk.data(), run.eupk.size());
             if (n <= 0) return Error(Errc::malformed, "the EUPK file does not decode to at most 1024 bytes");
             run.eupkLength = static_cast<std::size_t>(n);
             return {};
         },
         [&](const Error& e) {
             Commons::ShowNotification(e.Is(Errc::not_found) ? "Can't read EUPK file." : "Can't decode EUPK file.");
         }},
        {"write plan",
         [&]() -> Status {
             // Combines the secret, the package value from validation and the EUPK into the block
             // written with the image.
             auto block = fw::BuildSecretBlock(model, run.secret.data(), run.secretLength, run.packageValue,
                                               run.eupk.data(), run.eupkLength);
             if (!block) return block.error();
             auto blob = ImageBlob(run.image.image, block->data(), block->size());
             // Wiped as soon as ImageBlob returns, whether or not a blob was built.
             velm::security::Wipe(*block);
             if (!blob) return blob.error();
             run.blob = std::move(*blob);
             return {};
         },
         notice("Can't transfer firmware to device.")},
    };
    Status checked = RunSteps(checks);
    // Wiped whatever the checks returned; from here on only the blob holds the secret.
    velm::security::Wipe(run.secret);
    return fw::StepOutcome::From(checked);
}

// ---- Erase, write, apply ----

fw::StepOutcome VELM_FW_Upgrade::Erase(UpgradeRun& run) {
    // Held from the erase through the write to the apply, so no other exchange comes between their
    // frames; Apply or Cleanup releases it.
    run.linkLock = device->LockLink();
    const std::vector<Step> steps = {
        {"erase",
         [&]() -> Status {
             if (!device->EraseFlash()) return Error(Errc::refused, "the scanner did not acknowledge the erase");
             return {};
         },
         nullptr},
    };
    return fw::StepOutcome::From(RunSteps(steps));
}

fw::StepOutcome VELM_FW_Upgrade::Write(UpgradeRun& run) {
    const std::vector<Step> steps = {
        {"write",
         [&]() -> Status {
             Console("Sending image to device: \n");
             return WriteAt(flashR7FS5D9, fw::kBlobAddress, run.blob.data(), run.blob.size(), true);
         },
         nullptr},
    };
    Status written = RunSteps(steps);
    // The blob is wiped whether or not the write succeeded.
    velm::security::Wipe(run.blob);
    return fw::StepOutcome::From(written);
}

fw::StepOutcome VELM_FW_Upgrade::Apply(UpgradeRun& run) {
    const std::vector<Step> steps = {
        {"apply",
         [&]() -> Status {
             // The scanner restarts right after it acknowledges the apply, so the
             // acknowledgement can be lost with the link; then its return tells.
             uint8_t frame[16];
             const int n = velm::device::oem::BuildApplyFrame(frame, sizeof frame);
             Status applied = Exchange(frame, n, velm::device::oem::kApply.command);
             // A timeout counts as applied, and WaitNormalFirmware then decides by the scanner's
             // return; any other error fails the step.
             if (!applied && applied.error().Is(Errc::timeout)) {
                 Logger::log(WARNING, std::string(kProcedure) + ": apply: " + applied.error().message() +
                                          "; the scanner may be restarting");
                 return {};
             }
             return applied;
         },
         nullptr},
    };
    Status applied = RunSteps(steps);
    // Released before the scanner restarts, so the wait and later connects can use the link.
    if (run.linkLock.owns_lock()) run.linkLock.unlock();
    if (!applied) return fw::StepOutcome::Failed(applied.error());
    velm::device::AppliedImage image;
    image.serialNumber = device->serialNumber.get();
    image.isBRX500 = device->isBRX500.load();
    // Without a prepared record the applied image reports version 0 and no earlier version.
    image.imageVersion = run.prepared ? run.prepared->imageVersion : 0;
    image.versionBefore = run.prepared ? run.prepared->versionBefore : std::nullopt;
    device->upgrade.SetApplied(image);
    // The image is in: nothing is pending any more, only the check of the version it brings.
    device->upgrade.pending = false;
    return fw::StepOutcome::Ok();
}

// The flashing's result is dropped here; only exceptions reach the user, as notifications.
void VELM_FW_Upgrade::UpgradeDeviceFirmware() {
    try {
        (void)RunFlashing();
    } catch (const std::exception& e) {
        Commons::ShowNotification(std::string("Can't upgrade device firmware: ") + e.what());
    } catch (...) {
        Commons::ShowNotification("Can't upgrade device firmware: Fatal Error");
    }
}

Status VELM_FW_Upgrade::RunFlashing() {
    Console("Updating device\n");
    using S = fw::UpgradeStep;
    // An upgrade resumed after a restart stands before the preparation (the secret is never
    // kept across a restart): it is prepared again here, in the update firmware.
    const S at = device->upgrade.Step();
    // A resumed upgrade standing at Unpack, Validate or Prepare runs from there, so the secret is
    // fetched again; any other step starts at Load.
    const S from = (at == S::Unpack || at == S::Validate || at == S::Prepare) ? at : S::Load;
    UpgradeRun run;
    run.force = true;
    // Runs to VerifyVersion and stops there; the version check happens when the scanner
    // reconnects, through TakeAppliedUpgrade.
    return Machine(run).Run(from, {S::VerifyVersion});
}

// Returns nothing when no applied record matches the serial number, and then leaves the upgrade as
// it stands.
std::optional<VELM_FW_Upgrade::AppliedUpgrade> VELM_FW_Upgrade::TakeAppliedUpgrade(const std::string& serialNumber) {
    std::optional<AppliedUpgrade> applied = device->upgrade.TakeApplied(serialNumber);
    if (!applied) return applied;
    // The version check is done: the upgrade ends.
    fw::UpgradeMachine machine(device->upgrade, FirmwareDir());
    // Standing at VerifyVersion, Done leads on to Cleanup and so ends the upgrade; an upgrade
    // already Idle is entered as Idle again, and any other step is left alone.
    if (device->upgrade.Step() == fw::UpgradeStep::VerifyVersion)
        machine.Follow(fw::UpgradeStep::VerifyVersion, fw::UpgradeEvent::Done);
    else if (device->upgrade.Step() == fw::UpgradeStep::Idle)
        (void)machine.Enter(fw::UpgradeStep::Idle);
    return applied;
}
