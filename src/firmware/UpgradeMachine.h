#pragma once
// The scanner's firmware upgrade as one state machine.
//
//   Check -> Download -> Unpack -> Validate -> Prepare -> ModeRequest -> WaitUpdateFirmware
//         -> Load -> Erase -> Write -> Apply -> WaitNormalFirmware -> VerifyVersion -> Cleanup
//
// A scanner found in its update firmware goes from Prepare straight to Load. Every failure, and
// the end of every upgrade, goes through Cleanup, which always runs: it wipes the secret,
// removes what an unpacking left behind, drops the checked package and ends the upgrade (Idle).
//
// Which step follows which is one table (UpgradeTransitions), data rather than code paths; a
// failure that is told the same way whatever its reason carries its notification in the table.
// The state lives in the scanner link's UpgradeState; this machine moves it: each step is
// entered (counted and saved) before it runs. A step entered more than kMaxStepEntries times
// in one upgrade (a restart loop, say) ends the upgrade. After a restart, Resume() follows the
// table's Resumed row of the saved step: the steps that need the secret, which is never saved,
// go back to the validation to get a new one; an applied image is still verified.
//
// The machine owns no step: the caller gives the actions of the steps it runs (the firmware
// upgrade's operations, or the service logic's update check).
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/UpgradeState.h"
#include "service/Result.h"

namespace velm::firmware {

using device::UpgradeStep;

// The procedure's name in front of its log lines and progress ("Firmware upgrade: erase: ...").
inline constexpr const char* kUpgradeProcedure = "Firmware upgrade";

enum class UpgradeEvent {
    Start,             // an upgrade begins (a check)
    Done,              // the step did its work
    InUpdateFirmware,  // prepared while the scanner already runs its update firmware
    NotNeeded,         // nothing newer, or the rule does not allow the package for this scanner
    Failed,
    Resumed,           // the service restarted while the upgrade stood at this step
};
const char* UpgradeEventName(UpgradeEvent event);

struct UpgradeTransition {
    UpgradeStep from;
    UpgradeEvent event;
    UpgradeStep to;
    // What the failure tells the user; null when the step tells it itself (its reasons vary)
    // or tells nothing.
    const char* failure;
};

// The one table.
const std::vector<UpgradeTransition>& UpgradeTransitions();
// The row of (from, event); null when the table has none (the event cannot happen there).
const UpgradeTransition* FindTransition(UpgradeStep from, UpgradeEvent event);

inline constexpr int kMaxStepEntries = 3;

// What a step's action reports.
struct StepOutcome {
    UpgradeEvent event = UpgradeEvent::Done;
    std::optional<Error> failure;  // with Failed (and NotNeeded), what happened, named by its step

    static StepOutcome Ok() { return {}; }
    static StepOutcome With(UpgradeEvent e) { return {e, std::nullopt}; }
    static StepOutcome From(const Status& s) { return s ? Ok() : StepOutcome{UpgradeEvent::Failed, s.error()}; }
    static StepOutcome Failed(Error e) { return {UpgradeEvent::Failed, std::move(e)}; }
};

class UpgradeMachine {
public:
    using Action = std::function<StepOutcome()>;

    // firmwareDir: where the packages are unpacked (Cleanup removes staging left there).
    UpgradeMachine(device::UpgradeState& state, std::string firmwareDir);

    void On(UpgradeStep step, Action action) { actions_[static_cast<std::size_t>(step)] = std::move(action); }

    // Runs the steps from `from` on, as the table leads, until the next step is one of
    // stopBefore (left for a later run) or the upgrade has ended. The result is the failure that
    // ended it, as its step named it. An exception escaping a step runs Cleanup, then goes on.
    // Unless the flashing is still ahead (ModeRequest, WaitUpdateFirmware, Load), the secret is
    // wiped when the run ends.
    Status Run(UpgradeStep from, const std::vector<UpgradeStep>& stopBefore);

    // A new upgrade begins with its check; one that stood elsewhere is superseded (cleaned up).
    void Begin();
    // For steps run by a caller outside the machine (the update check and the download):
    // enters `step` (counted and saved; the loop cap applies).
    Status Enter(UpgradeStep step);
    // Follows (from, event) to the next step and enters it; Cleanup runs at once. Returns the
    // step the upgrade stands at afterwards.
    UpgradeStep Follow(UpgradeStep from, UpgradeEvent event);

    // The download's result: the package and what the update list said of it; the upgrade
    // goes on to Unpack.
    UpgradeStep Downloaded(const std::string& updateInfo, const std::string& packagePath, bool updateMode);
    // A preparation that failed: no upgrade pending, the scanner no longer taken to be in its
    // update firmware; `all` also forgets the package and its update information.
    void ClearUpgrade(bool all);

    // After a restart: reads the saved record and resumes (or ends) the upgrade it describes.
    // Returns the step the upgrade stands at.
    UpgradeStep Resume();

    device::UpgradeState& State() { return state_; }

private:
    // Counts and saves the entry; false when the step was entered too often (the upgrade then
    // ends through Cleanup).
    bool EnterCapped(UpgradeStep step, std::optional<Error>& failure);
    void RunCleanup();
    void ReportFailure(const UpgradeTransition* row, const std::optional<Error>& failure);

    device::UpgradeState& state_;
    std::string firmwareDir_;
    std::array<Action, device::kUpgradeStepCount> actions_;
};

}  // namespace velm::firmware
