// The firmware update check: which packages the update service offers for the scanner, whether
// one is newer than the scanner's firmware, and its download into the firmware directory.
#include "core/CoreFirmwareCheck.h"

#include <cstdio>
#include <exception>
#include <string>

#include "core/CoreCertificateAnswer.h"
#include "core/CoreFirmwareVersion.h"
#include "core/VELM_Core_Helper.h"
#include "device/Device_Comm_Mgmt.h"
#include "firmware/FirmwarePackage.h"
#include "firmware/PackageArchive.h"
#include "firmware/UpgradeMachine.h"
#include "firmware/VELM_FW_Upgrade.h"
#include "net/VELM_HTTP_Helper.h"
#include "service/Commons.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/VELM_Utils.h"
#include "velm_provision.h"

namespace velm::core {

namespace {

constexpr const char* kResultOpen = "<GetUpdateDetailsModelResult>";
constexpr const char* kResultClose = "</GetUpdateDetailsModelResult>";
// Upper bound on the decoded update list in bytes. Anything beyond 2048 is not read.
constexpr std::size_t kUpdateListBuffer = 2048;

// True for an empty text as well as for one made only of spaces, tabs, CR and LF.
bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

// Both the namespace and the serial number are escaped, so neither can break the envelope.
std::string BuildUpdateDetailsBody(const std::string& namespaceUri, const std::string& serialNumber) {
    return "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<soap:Body><GetUpdateDetailsModel  xmlns=\"" +
           net::XmlEscape(namespaceUri) + "\"><argSrNo>" + net::XmlEscape(serialNumber) +
           "</argSrNo></GetUpdateDetailsModel></soap:Body></soap:Envelope>";
}

Expected<std::string> ExtractUpdateList(const std::string& answer) {
    // The checks run in this order: no answer, then a "FAIL:" anywhere, which returns the whole
    // answer as the message, then the result element.
    if (answer.empty()) return Error(Errc::io, "no answer from the update service");
    if (answer.find("FAIL:") != std::string::npos) return Error(Errc::io, answer);
    std::string result;
    const std::size_t open = answer.find(kResultOpen);
    if (open != std::string::npos) {
        const std::size_t from = open + std::string(kResultOpen).size();
        const std::size_t close = answer.find(kResultClose, from);
        // Without a closing tag, everything after the opening tag is taken. Without an opening
        // tag, the result stays empty, so decoding gives nothing and the function answers
        // Errc::refused.
        result = answer.substr(from, close == std::string::npos ? std::string::npos : close - from);
    }
    const std::vector<uint8_t> decoded = DecodeBase64Bounded(result, kUpdateListBuffer);
    std::string list(decoded.begin(), decoded.end());
    // Cuts the decoded bytes at the first NUL. With no NUL, find gives npos and the whole text is
    // kept.
    list = list.substr(0, list.find('\0'));
    if (list.empty() || list.find("Err:") != std::string::npos || list.find("ERR:") != std::string::npos)
        return Error(Errc::refused, list);
    return list;
}

UpdatePlan PlanFirmwareUpdate(const std::string& list, const ScannerFacts& scanner) {
    UpdatePlan plan;
    std::string text = list;
    // The search restarts from the beginning after each replacement, so any run of bars shrinks to
    // one. For example, "a|||b" becomes "a||b" and then "a|b".
    for (std::size_t pos; (pos = text.find("||")) != std::string::npos;) text.replace(pos, 2, "|");
    const std::vector<std::string> entries = firmware::SplitFields(text, '|');

    long device = 0;
    // Parsed once for all entries. A failure only matters when a normal-firmware entry matches the
    // scanner.
    const bool deviceKnown = ParseFirmwareVersionNumber(scanner.firmwareVersion, device);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (IsBlank(entries[i])) continue;
        const std::vector<std::string> f = firmware::SplitFields(entries[i], ',');
        // The message numbers entries from 1 while step.entry keeps the 0-based index. Blank
        // entries still count in both.
        const std::string where = "update list entry " + std::to_string(i + 1) + " \"" + entries[i] + "\"";
        // This check runs before the model match, so a short entry for another model also ends the
        // plan. Steps already added stay in it.
        if (f.size() < 3) {
            plan.failure = Error(Errc::malformed, where + " has fewer than three fields");
            return plan;
        }
        UpdateStep step;
        step.entry = i;
        step.url = f[2];
        // Without a '/', find_last_of gives npos, which wraps to 0 after +1, so the whole field
        // becomes the name.
        step.localName = f[2].substr(f[2].find_last_of('/') + 1);

        // In update mode only the hardware id is compared, and any matching entry is downloaded
        // without a version comparison.
        if (scanner.updateMode) {
            const bool mine = f[0] == firmware::ModelFor(scanner.isBRX500).hardwareId;
            if (!mine) continue;
            step.action = UpdateAction::Download;
            step.isBRX500 = scanner.isBRX500;
        } else {
            bool isBRX500;
            // In normal firmware, the model name and the hardware id must both belong to the same
            // model, or the entry is skipped.
            if (scanner.modelId == firmware::ModelFor(false).name && f[0] == firmware::ModelFor(false).hardwareId)
                isBRX500 = false;
            else if (scanner.modelId == firmware::ModelFor(true).name && f[0] == firmware::ModelFor(true).hardwareId)
                isBRX500 = true;
            else
                continue;
            long server = 0;
            // The server's version is checked before the scanner's. So an unreadable scanner
            // version only ends the plan when a matching entry exists.
            if (!ParseFirmwareVersionNumber(f[1], server)) {
                plan.failure = Error(Errc::malformed, where + ": version \"" + f[1] + "\" is not a number");
                return plan;
            }
            if (!deviceKnown) {
                plan.failure =
                    Error(Errc::malformed, "scanner firmware version \"" + scanner.firmwareVersion + "\" is not a number");
                return plan;
            }
            step.isBRX500 = isBRX500;
            // For example, a server "V1.25" (125) against a scanner "1.23" (123) gives Download,
            // and 123 against 125 gives a downgrade action.
            if (server > device)
                step.action = UpdateAction::Download;
            else if (server < device)
                step.action = isBRX500 ? UpdateAction::DowngradeNotice : UpdateAction::DowngradeStdout;
            else
                step.action = UpdateAction::Current;
        }
        if (step.action == UpdateAction::Download) {
            // Only entries to download need the fourth field and a safe file name. Downgrade and
            // Current steps are kept without them.
            if (f.size() < 4) {
                plan.failure = Error(Errc::malformed, where + " has no fourth field");
                return plan;
            }
            if (!net::IsSafeFileName(step.localName)) {
                plan.failure = Error(Errc::unsafe, where + ": \"" + step.localName + "\" is not a plain file name");
                return plan;
            }
            // updateInfo leaves out the URL field.
            step.updateInfo = f[0] + "," + f[1] + "," + f[3];
        }
        plan.steps.push_back(std::move(step));
    }
    return plan;
}

void ReportFirmwareUpgradeOutcome(VELM_Core_Helper& core, VELM_FW_Upgrade& firmware) {
    if (core.device == nullptr) return;
    // Nothing is reported unless the firmware code recorded an applied image for this serial
    // number.
    const auto applied = firmware.TakeAppliedUpgrade(core.device->serialNumber);
    if (!applied) return;
    const std::string version = core.device->firmwareVersion;
    long now = 0;
    const bool known = ParseFirmwareVersionNumber(version, now);
    // Success needs a readable current version that differs from the recorded one, or no recorded
    // version at all. An unreadable version counts as a failure.
    if (known && (!applied->versionBefore || now != static_cast<long>(*applied->versionBefore))) {
        velm::Report(INFO, "Firmware upgraded to V" + version);
        return;
    }
    velm::Report(ERROR, "Firmware upgrade failed: the scanner still reports V" + version);
}

}  // namespace velm::core

bool VELM_Core_Helper::IsFirmwareUpgradeRequired(std::string serverVersion) {
    long server = 0, scanner = 0;
    const std::string current = device->firmwareVersion;
    // An unreadable version on either side answers false. An upgrade is needed only when the
    // scanner's number is strictly lower.
    if (!velm::core::ParseFirmwareVersionNumber(serverVersion, server)) return false;
    if (!velm::core::ParseFirmwareVersionNumber(current, scanner)) return false;
    return scanner < server;
}

void VELM_Core_Helper::CheckForFirmwareUpgradeEx() {
    using namespace velm::core;
    try {
        if (device == nullptr || http == nullptr || utils == nullptr) return;
        using velm::firmware::UpgradeEvent;
        using velm::firmware::UpgradeStep;
        const std::string dir = velm::profile::InstallPath("Firmware");
        velm::firmware::UpgradeMachine machine(device->upgrade, dir);
        // Begin is called before anything else, so the machine can be led out of the check step.
        machine.Begin();
        // However the check ends, an upgrade still at the check has nothing to go on with.
        struct CheckEnd {
            velm::firmware::UpgradeMachine& machine;
            UpgradeEvent event = UpgradeEvent::NotNeeded;
            // The destructor runs on every return and while an exception unwinds. It closes the
            // check step with NotNeeded, or with Failed when the list could not be read. Once a
            // download has moved the machine past Check, it does nothing.
            ~CheckEnd() {
                if (machine.State().Step() == UpgradeStep::Check) machine.Follow(UpgradeStep::Check, event);
            }
        } end{machine};
        Commons::ShowNotification("Checking for firmware update.");
        const std::string body = BuildUpdateDetailsBody(velm::provision::kNamespace_update, device->serialNumber);
        const std::string answer = http->SendRequestToServer(velm::net::ServerUrl(velm::net::kUpdateServicePath),
                                                             "GetUpdateDetailsModel", body);
        auto list = ExtractUpdateList(answer);
        if (!list) {
            // A refused list is an error text from the server and is reported. Other failures are
            // logged in full and shown only as a generic notification.
            if (list.error().Is(velm::Errc::refused)) {
                velm::Report(ERROR, "Error while checking firmware update on Server => " + list.error().message());
            } else {
                Logger::log(ERROR, "Error while checking firmware update on Server. (" + list.error().message() + ")");
                Commons::ShowNotification("Error while checking firmware update on Server.");
            }
            end.event = UpgradeEvent::Failed;
            return;
        }

        ScannerFacts facts;
        facts.updateMode = device->updateMode.load();
        facts.isBRX500 = device->isBRX500.load();
        facts.firmwareVersion = device->firmwareVersion;
        // The model identifier is read only in normal firmware. In update mode the model comes
        // from isBRX500.
        if (!facts.updateMode) facts.modelId = velm::Trimmed(device->GetDeviceModelId());
        const UpdatePlan plan = PlanFirmwareUpdate(*list, facts);

        // Steps run in list order. A plan failure is reported only after the steps before it have
        // run.
        for (const UpdateStep& step : plan.steps) {
            switch (step.action) {
                case UpdateAction::Current:
                    break;
                case UpdateAction::DowngradeStdout:
                    std::fputs("Firmware downgrade is not allowed\n", stdout);
                    std::fflush(stdout);
                    break;
                case UpdateAction::DowngradeNotice:
                    Commons::ShowNotification("Firmware downgrade is not allowed");
                    break;
                case UpdateAction::Download: {
                    const velm::firmware::ModelInfo& model = velm::firmware::ModelFor(step.isBRX500);
                    // Failing to remove old files is only logged; the download still goes ahead.
                    if (velm::Status removed = velm::firmware::RemoveOldModelFiles(dir, model); !removed)
                        Logger::log(ERROR, "Firmware check: " + removed.error().message());
                    Commons::ShowNotification("Downloading latest firmware file from server.");
                    const std::string local = dir + "/" + step.localName;
                    const UpgradeStep at = machine.State().Step();
                    // The first download leaves the check step with Done. A later download in the
                    // same check enters Download directly, and Enter's result is ignored.
                    if (at == UpgradeStep::Check) machine.Follow(UpgradeStep::Check, UpgradeEvent::Done);
                    else (void)machine.Enter(UpgradeStep::Download);
                    if (!http->DownloadFileFromServer(step.url, local, velm::net::AnswerKind::FirmwarePackage)) {
                        Logger::log(ERROR, "Firmware check: download of " + step.localName + " failed");
                        // A failed download marks the Download step failed and moves on to the
                        // next step in the plan.
                        machine.Follow(UpgradeStep::Download, UpgradeEvent::Failed);
                        break;
                    }
                    // The model's version record is removed only after a successful download,
                    // before the machine is told of the new package.
                    std::remove((dir + "/" + model.versionRecordName).c_str());
                    machine.Downloaded(step.updateInfo, local, facts.updateMode);
                    Logger::log(INFO, "Firmware check: downloaded " + step.localName);
                    break;
                }
            }
        }
        if (plan.failure) {
            velm::Report(ERROR, "Error while checking firmware update: " + plan.failure->message());
        }
    } catch (const std::exception& e) {
        // Exceptions end the check with only a notification; CheckEnd has already closed the check
        // step by then.
        Commons::ShowNotification(e.what());
    } catch (...) {
        Commons::ShowNotification("Fatal");
    }
}
