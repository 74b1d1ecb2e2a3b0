// The firmware upgrade's transition table and the machine that follows it.
#include "firmware/UpgradeMachine.h"

#include <algorithm>
#include <exception>

#include "firmware/PackageArchive.h"
#include "service/Commons.h"
#include "service/Logger.h"

namespace velm::firmware {

namespace {

constexpr const char* kProcedure = kUpgradeProcedure;

using S = UpgradeStep;
using E = UpgradeEvent;

// FindTransition returns the first matching row, and a step and event pair with no row leads to
// Cleanup in Follow, Run and Resume. The last column is shown only for Failed and NotNeeded. The
// Resumed rows choose where an interrupted upgrade restarts: Prepare through Apply go back to
// Validate, and WaitNormalFirmware moves on to VerifyVersion. Unpack, Validate, VerifyVersion and
// Cleanup repeat, while Check and Download end in cleanup. Check with NotNeeded goes to Idle
// without cleanup.
const std::vector<UpgradeTransition> kTable = {
    // from                   event                to                     failure told to the user
    {S::Idle,                 E::Start,            S::Check,              nullptr},
    {S::Idle,                 E::Resumed,          S::Idle,               nullptr},
    {S::Check,                E::Done,             S::Download,           nullptr},
    {S::Check,                E::NotNeeded,        S::Idle,               nullptr},
    {S::Check,                E::Failed,           S::Cleanup,            nullptr},
    {S::Check,                E::Resumed,          S::Cleanup,            nullptr},
    {S::Download,             E::Done,             S::Unpack,             nullptr},
    {S::Download,             E::Failed,           S::Cleanup,            nullptr},
    {S::Download,             E::Resumed,          S::Cleanup,            nullptr},
    {S::Unpack,               E::Done,             S::Validate,           nullptr},
    {S::Unpack,               E::Failed,           S::Cleanup,            nullptr},
    {S::Unpack,               E::Resumed,          S::Unpack,             nullptr},
    {S::Validate,             E::Done,             S::Prepare,            nullptr},
    {S::Validate,             E::NotNeeded,        S::Cleanup,            "Firmware update not required"},
    {S::Validate,             E::Failed,           S::Cleanup,            nullptr},
    {S::Validate,             E::Resumed,          S::Validate,           nullptr},
    {S::Prepare,              E::Done,             S::ModeRequest,        nullptr},
    {S::Prepare,              E::InUpdateFirmware, S::Load,               nullptr},
    {S::Prepare,              E::Failed,           S::Cleanup,            nullptr},
    {S::Prepare,              E::Resumed,          S::Validate,           nullptr},
    {S::ModeRequest,          E::Done,             S::WaitUpdateFirmware, nullptr},
    {S::ModeRequest,          E::Failed,           S::Cleanup,            nullptr},
    {S::ModeRequest,          E::Resumed,          S::Validate,           nullptr},
    {S::WaitUpdateFirmware,   E::Done,             S::Load,               nullptr},
    {S::WaitUpdateFirmware,   E::Failed,           S::Cleanup,            nullptr},
    {S::WaitUpdateFirmware,   E::Resumed,          S::Validate,           nullptr},
    {S::Load,                 E::Done,             S::Erase,              nullptr},
    {S::Load,                 E::Failed,           S::Cleanup,            nullptr},
    {S::Load,                 E::Resumed,          S::Validate,           nullptr},
    {S::Erase,                E::Done,             S::Write,              nullptr},
    {S::Erase,                E::Failed,           S::Cleanup,            "Can't access device memory."},
    {S::Erase,                E::Resumed,          S::Validate,           nullptr},
    {S::Write,                E::Done,             S::Apply,              nullptr},
    {S::Write,                E::Failed,           S::Cleanup,            "Can't transfer firmware to device."},
    {S::Write,                E::Resumed,          S::Validate,           nullptr},
    {S::Apply,                E::Done,             S::WaitNormalFirmware, nullptr},
    {S::Apply,                E::Failed,           S::Cleanup,            "Can't apply sent firmware to device."},
    {S::Apply,                E::Resumed,          S::Validate,           nullptr},
    {S::WaitNormalFirmware,   E::Done,             S::VerifyVersion,      nullptr},
    {S::WaitNormalFirmware,   E::Failed,           S::Cleanup,            nullptr},
    {S::WaitNormalFirmware,   E::Resumed,          S::VerifyVersion,      nullptr},
    {S::VerifyVersion,        E::Done,             S::Cleanup,            nullptr},
    {S::VerifyVersion,        E::Failed,           S::Cleanup,            nullptr},
    {S::VerifyVersion,        E::Resumed,          S::VerifyVersion,      nullptr},
    {S::Cleanup,              E::Done,             S::Idle,               nullptr},
    {S::Cleanup,              E::Resumed,          S::Cleanup,            nullptr},
};

}  // namespace

const char* UpgradeEventName(UpgradeEvent event) {
    switch (event) {
        case E::Start: return "start";
        case E::Done: return "done";
        case E::InUpdateFirmware: return "in update firmware";
        case E::NotNeeded: return "not needed";
        case E::Failed: return "failed";
        case E::Resumed: return "resumed";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown event";
}

const std::vector<UpgradeTransition>& UpgradeTransitions() { return kTable; }

// A linear search that returns nullptr when no row matches.
const UpgradeTransition* FindTransition(UpgradeStep from, UpgradeEvent event) {
    for (const UpgradeTransition& row : kTable)
        if (row.from == from && row.event == event) return &row;
    return nullptr;
}

// The state is held by reference, so it must outlive the machine.
UpgradeMachine::UpgradeMachine(device::UpgradeState& state, std::string firmwareDir)
    : state_(state), firmwareDir_(std::move(firmwareDir)) {}

bool UpgradeMachine::EnterCapped(UpgradeStep step, std::optional<Error>& failure) {
    // Idle and Cleanup are never capped, so the machine can always end. Any other step is refused
    // once it has been entered kMaxStepEntries times, which ends an upgrade that keeps returning
    // to the same step. The caller must clean up after false.
    if (step != S::Idle && step != S::Cleanup && state_.Entries(step) >= kMaxStepEntries) {
        failure = Error(Errc::busy, std::string(device::UpgradeStepName(step)) + " was begun " +
                                        std::to_string(kMaxStepEntries) + " times; the upgrade ends");
        Logger::log(ERROR, std::string(kProcedure) + ": " + failure->message());
        Commons::ShowNotification("Firmware upgrade stopped: it did not get past the " +
                                  std::string(device::UpgradeStepName(step)) + " step.");
        return false;
    }
    // A failed save is only logged. The step still counts as entered and true is returned.
    if (Status saved = state_.Enter(step); !saved)
        Logger::log(ERROR, std::string(kProcedure) + ": saving the upgrade's state: " + saved.error().message());
    return true;
}

Status UpgradeMachine::Enter(UpgradeStep step) {
    std::optional<Error> failure;
    if (EnterCapped(step, failure)) return {};
    // On refusal the cleanup runs before the error is returned, so the state is left at Idle.
    RunCleanup();
    return *failure;
}

void UpgradeMachine::RunCleanup() {
    // Cleanup is saved first, so an interruption during cleanup resumes into Cleanup (its Resumed
    // row) and the cleanup is redone.
    if (Status saved = state_.Enter(S::Cleanup); !saved)
        Logger::log(ERROR, std::string(kProcedure) + ": saving the upgrade's state: " + saved.error().message());
    try {
        // The registered Cleanup action, if any, runs first, and its outcome is discarded.
        if (const Action& extra = actions_[static_cast<std::size_t>(S::Cleanup)]) (void)extra();
    } catch (...) {
        // The rest of the cleanup runs whatever the extra part did.
    }
    // These steps run whatever the action did: the secret is wiped, pending is cleared, prepared
    // is reset and staging leftovers are removed. A not_found result from the removal is not
    // logged.
    state_.WipeSecret();
    state_.pending = false;
    state_.SetPrepared(std::nullopt);
    if (!firmwareDir_.empty()) {
        if (Status removed = RemoveStagingLeftovers(firmwareDir_); !removed && !removed.error().Is(Errc::not_found))
            Logger::log(WARNING, std::string(kProcedure) + ": cleanup: " + removed.error().message());
    }
    // Idle is saved last and marks the cleanup as complete.
    if (Status saved = state_.Enter(S::Idle); !saved)
        Logger::log(ERROR, std::string(kProcedure) + ": saving the upgrade's state: " + saved.error().message());
}

// Only the table's text reaches the user, and the Error argument is not shown.
void UpgradeMachine::ReportFailure(const UpgradeTransition* row, const std::optional<Error>&) {
    if (row != nullptr && row->failure != nullptr) Commons::ShowNotification(row->failure);
}

UpgradeStep UpgradeMachine::Follow(UpgradeStep from, UpgradeEvent event) {
    const UpgradeTransition* row = FindTransition(from, event);
    // A pair with no row leads to Cleanup.
    const UpgradeStep to = row ? row->to : S::Cleanup;
    // The notice is shown before the cleanup runs.
    if (event == E::Failed || event == E::NotNeeded) ReportFailure(row, std::nullopt);
    if (to == S::Cleanup) {
        RunCleanup();
        return S::Idle;
    }
    std::optional<Error> failure;
    // A cap refusal was already logged and shown in EnterCapped. Its error is dropped here, so
    // Follow's callers see only Idle.
    if (!EnterCapped(to, failure)) {
        RunCleanup();
        return S::Idle;
    }
    return to;
}

void UpgradeMachine::Begin() {
    // A saved step other than Idle means an earlier upgrade did not finish. It is cleaned up
    // before Start moves Idle to Check.
    if (state_.Step() != S::Idle) RunCleanup();
    (void)Follow(S::Idle, E::Start);
}

UpgradeStep UpgradeMachine::Downloaded(const std::string& updateInfo, const std::string& packagePath,
                                       bool updateMode) {
    // Set before Follow, so they are already in the state when Unpack is entered.
    state_.updateInfo = updateInfo;
    state_.packagePath = packagePath;
    state_.updateMode = updateMode;
    state_.pending = true;
    return Follow(S::Download, E::Done);
}

void UpgradeMachine::ClearUpgrade(bool all) {
    state_.pending = false;
    state_.updateMode = false;
    // With all false, updateInfo and packagePath are kept, and only the flags and the prepared
    // value are cleared.
    if (all) {
        state_.updateInfo.clear();
        state_.packagePath.clear();
    }
    state_.SetPrepared(std::nullopt);
}

Status UpgradeMachine::Run(UpgradeStep from, const std::vector<UpgradeStep>& stopBefore) {
    auto stops = [&](UpgradeStep s) { return std::find(stopBefore.begin(), stopBefore.end(), s) != stopBefore.end(); };
    std::optional<Error> failure;
    UpgradeStep step = from;
    // A step the last run stopped before was entered then; this run begins it.
    if (state_.Step() != from && !EnterCapped(step, failure)) {
        RunCleanup();
        return *failure;
    }
    for (;;) {
        if (step == S::Idle) break;
        if (step == S::Cleanup) {
            RunCleanup();
            break;
        }
        const Action& action = actions_[static_cast<std::size_t>(step)];
        StepOutcome outcome;
        // A step with no registered action fails with not_found and then follows its Failed row.
        if (!action) {
            outcome = StepOutcome::Failed(
                Error(Errc::not_found, std::string(device::UpgradeStepName(step)) + ": not a step of this operation"));
        } else {
            try {
                outcome = action();
            } catch (...) {
                // The cleanup runs before the exception is rethrown, so the state is left at Idle.
                RunCleanup();
                throw;
            }
        }
        const UpgradeTransition* row = FindTransition(step, outcome.event);
        // The failure is kept to return. With NotNeeded at Validate, the user sees "Firmware
        // update not required" and the run still ends in cleanup.
        if (outcome.event == E::Failed || outcome.event == E::NotNeeded) {
            if (outcome.failure) failure = outcome.failure;
            ReportFailure(row, outcome.failure);
        }
        const UpgradeStep next = row ? row->to : S::Cleanup;
        // Reaching Idle through the table (Check with NotNeeded) saves Idle without cleanup, and
        // reaching Cleanup runs the cleanup.
        if (next == S::Cleanup || next == S::Idle) {
            if (next == S::Cleanup) RunCleanup();
            else (void)state_.Enter(S::Idle);
            break;
        }
        // A stop step is entered and saved now. The next Run that starts from it therefore begins
        // it without entering it again, and a cap refusal here cleans up instead.
        if (stops(next)) {
            // The next step waits for a later run (the scanner's return, say); saved as begun.
            if (!EnterCapped(next, failure)) RunCleanup();
            break;
        }
        if (!EnterCapped(next, failure)) {
            RunCleanup();
            break;
        }
        step = next;
    }
    // The secret is kept only while the flashing that uses it is still ahead.
    const UpgradeStep at = state_.Step();
    // At every other end, including Idle after cleanup, the secret is wiped.
    if (at != S::ModeRequest && at != S::WaitUpdateFirmware && at != S::Load) state_.WipeSecret();
    // A cap refusal's error is also returned here.
    if (failure) return *failure;
    return {};
}

UpgradeStep UpgradeMachine::Resume() {
    // not_found means nothing was saved: the current step is returned and nothing is cleaned up.
    // Any other read failure ends the saved upgrade.
    auto saved = state_.Load();
    if (!saved) {
        if (!saved.error().Is(Errc::not_found)) {
            Logger::log(ERROR, std::string(kProcedure) + ": the saved upgrade cannot be read (" +
                                   saved.error().message() + "); it ends");
            RunCleanup();
        }
        return state_.Step();
    }
    // Restored before the lookup, so the target step is entered with the saved fields in place.
    state_.Restore(*saved);
    const UpgradeStep at = saved->step;
    // An upgrade saved at Write resumes at Validate, one saved at WaitNormalFirmware resumes at
    // VerifyVersion, and one saved at Download is cleaned up.
    const UpgradeTransition* row = FindTransition(at, E::Resumed);
    const UpgradeStep to = row ? row->to : S::Cleanup;
    // Idle's Resumed row leads back to Idle, so nothing is entered.
    if (to == S::Idle) return S::Idle;
    if (to == S::Cleanup) {
        Logger::log(INFO, std::string(kProcedure) + ": the upgrade interrupted at " + device::UpgradeStepName(at) +
                              " ends");
        RunCleanup();
        return S::Idle;
    }
    std::optional<Error> failure;
    // The resume target counts an entry like any other step, so an upgrade that keeps being
    // interrupted at the same step is eventually stopped by the cap.
    if (!EnterCapped(to, failure)) {
        RunCleanup();
        return S::Idle;
    }
    Logger::log(INFO, std::string(kProcedure) + ": the upgrade interrupted at " + device::UpgradeStepName(at) +
                          " resumes at " + device::UpgradeStepName(to));
    return to;
}

}  // namespace velm::firmware
