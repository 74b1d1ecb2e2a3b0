#pragma once
// The firmware update check as data: the request body, the update list taken from the
// server's answer, and what the list means for the attached scanner. The check itself
// (VELM_Core_Helper::CheckForFirmwareUpgradeEx) runs the plan: it downloads, prints or
// notifies as the plan says.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "service/Result.h"

class VELM_Core_Helper;
class VELM_FW_Upgrade;

namespace velm::core {

// The GetUpdateDetailsModel request body (serial number XML-escaped).
std::string BuildUpdateDetailsBody(const std::string& namespaceUri, const std::string& serialNumber);

// The decoded update list of the server's answer (the result element's text, Base64, up to
// its first NUL). Fails with Errc::io when there was no answer or a transport failure
// ("FAIL:" anywhere), and with Errc::refused and the list as message when the list is empty,
// does not decode, or is an error text ("Err:" or "ERR:").
Expected<std::string> ExtractUpdateList(const std::string& answer);

// What the scanner reports about itself when the check runs.
struct ScannerFacts {
    bool updateMode = false;      // runs its update firmware (no version, no model identifier)
    bool isBRX500 = false;        // model by USB identity (update mode)
    std::string modelId;          // trimmed model identifier (normal firmware)
    std::string firmwareVersion;  // e.g. "1.23"
};

enum class UpdateAction {
    Download,          // newer (or, in update mode, any) firmware for this model
    DowngradeStdout,   // older firmware for a TR460U L1: said on standard output only
    DowngradeNotice,   // older firmware for a BRX500: a notification
    Current,           // the same version
};

struct UpdateStep {
    UpdateAction action;
    std::size_t entry;          // index in the list
    bool isBRX500 = false;      // model the entry is for
    std::string url;            // field 2
    std::string localName;      // last path segment of the URL
    std::string updateInfo;     // fields 0, 1 and 3 joined with ","
};

struct UpdatePlan {
    std::vector<UpdateStep> steps;  // in list order
    std::optional<Error> failure;   // the entry that ended the check, after the steps before it
};

// Reads the update list entry by entry ("||" counts as "|", blank entries are skipped) and
// decides for each. An entry with fewer than three fields, a version that is not a number,
// an entry to download with fewer than four fields, or a URL whose last segment is not a
// plain safe file name ends the plan.
UpdatePlan PlanFirmwareUpdate(const std::string& list, const ScannerFacts& scanner);

// After a scanner returns in its normal firmware: when the firmware code applied an image to
// this scanner, tells whether its version changed ("Firmware upgraded to V...") or not.
void ReportFirmwareUpgradeOutcome(VELM_Core_Helper& core, VELM_FW_Upgrade& firmware);

}  // namespace velm::core
