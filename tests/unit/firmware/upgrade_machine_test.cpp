// The firmware upgrade machine: where each (step, outcome) leads and what a failure tells the
// user, the cleanup that always runs, the record saved before each step, and what a restart
// makes of a saved upgrade (resumed, or ended cleanly).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempInstallRoot.h"
#include "device/UpgradeState.h"
#include "firmware/UpgradeMachine.h"

namespace {

namespace fw = velm::firmware;
using velm::device::UpgradeRecord;
using velm::device::UpgradeState;
using S = fw::UpgradeStep;
using E = fw::UpgradeEvent;

// Builds every step by casting each index from 0 to kUpgradeStepCount - 1, so it relies on the
// steps being numbered without gaps from 0. Passed as the list of steps where Run waits, it makes
// Run execute exactly the step it starts at and then halt wherever that outcome leads.
std::vector<S> AllSteps() {
    std::vector<S> all;
    for (int i = 0; i < velm::device::kUpgradeStepCount; ++i) all.push_back(static_cast<S>(i));
    return all;
}

// Reads the whole file as bytes. A file that can't be opened gives an empty string, which
// ParseUpgradeRecord refuses (see the "empty" case further down).
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets its own temporary install root, so records and staging directories from one test
// never reach another.
class Machine : public ::testing::Test {
protected:
    // The directory must exist before the state object writes its record there. SetStorePath ties
    // every later Enter and cleanup of `state` to that one file.
    void SetUp() override {
        std::filesystem::create_directories(dir);
        state.SetStorePath(storePath);
    }
    // An upgrade under way: a package pending, a secret in memory, standing at `step`.
    void StandAt(S step) {
        // Restore loads the record into the state object. The secret is set afterwards, on the
        // object only, since it is not part of the record.
        UpgradeRecord r;
        r.step = step;
        r.pending = true;
        r.packagePath = dir + "/velmtr460l1_125.zip";
        r.updateInfo = "VELM100,V1.25,X";
        state.Restore(r);
        state.secret = "c2VjcmV0";
    }
    // What the tables mean by "cleaned": back at Idle, nothing pending, no secret, no prepared
    // image, and the record file removed. All five must hold.
    bool Cleaned() const {
        return state.Step() == S::Idle && !state.pending.load() && state.secret.empty() && !state.Prepared() &&
               !std::filesystem::exists(storePath);
    }

    // Members are initialised in declaration order: `dir` needs `root`, and `storePath` needs
    // `dir`, so these lines must stay in this order.
    TempInstallRoot root;
    std::string dir = root.path("Firmware");
    std::string storePath = dir + "/upgrade.state";
    UpgradeState state;
};

TEST_F(Machine, EachStepAndOutcomeLeadsWhereTheTableSays) {
    // One row of the transition table: the step run, the outcome its handler reports, and what the
    // machine must leave behind.
    struct Case {
        S from;
        E event;
        S standsAt;               // Idle after a Cleanup (which has then run)
        bool cleaned;
        std::string notification;  // what the failure tells the user ("" for nothing)
    };
    // Failed always ends at Idle with cleanup. NotNeeded from Check ends at Idle without cleanup,
    // but from Validate it cleans up and notifies. The last two rows show that an outcome with no
    // row, such as InUpdateFirmware outside Prepare, also ends the upgrade.
    const std::vector<Case> cases = {
        {S::Check, E::Done, S::Download, false, ""},
        {S::Check, E::NotNeeded, S::Idle, false, ""},
        {S::Check, E::Failed, S::Idle, true, ""},
        {S::Download, E::Done, S::Unpack, false, ""},
        {S::Download, E::Failed, S::Idle, true, ""},
        {S::Unpack, E::Done, S::Validate, false, ""},
        {S::Unpack, E::Failed, S::Idle, true, ""},
        {S::Validate, E::Done, S::Prepare, false, ""},
        {S::Validate, E::NotNeeded, S::Idle, true, "Firmware update not required"},
        {S::Validate, E::Failed, S::Idle, true, ""},
        {S::Prepare, E::Done, S::ModeRequest, false, ""},
        {S::Prepare, E::InUpdateFirmware, S::Load, false, ""},
        {S::Prepare, E::Failed, S::Idle, true, ""},
        {S::ModeRequest, E::Done, S::WaitUpdateFirmware, false, ""},
        {S::ModeRequest, E::Failed, S::Idle, true, ""},
        {S::WaitUpdateFirmware, E::Done, S::Load, false, ""},
        {S::WaitUpdateFirmware, E::Failed, S::Idle, true, ""},
        {S::Load, E::Done, S::Erase, false, ""},
        {S::Load, E::Failed, S::Idle, true, ""},
        {S::Erase, E::Done, S::Write, false, ""},
        {S::Erase, E::Failed, S::Idle, true, "Can't access device memory."},
        {S::Write, E::Done, S::Apply, false, ""},
        {S::Write, E::Failed, S::Idle, true, "Can't transfer firmware to device."},
        {S::Apply, E::Done, S::WaitNormalFirmware, false, ""},
        {S::Apply, E::Failed, S::Idle, true, "Can't apply sent firmware to device."},
        {S::WaitNormalFirmware, E::Done, S::VerifyVersion, false, ""},
        {S::WaitNormalFirmware, E::Failed, S::Idle, true, ""},
        {S::VerifyVersion, E::Done, S::Idle, true, ""},
        // An outcome the table has no row for ends the upgrade.
        {S::Erase, E::InUpdateFirmware, S::Idle, true, ""},
        {S::Check, E::InUpdateFirmware, S::Idle, true, ""},
    };
    // Every case reuses the fixture's state object, which is why it is reset at the bottom of the
    // loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(velm::device::UpgradeStepName(c.from)) + " / " + fw::UpgradeEventName(c.event));
        StandAt(c.from);
        fw::UpgradeMachine machine(state, dir);
        int ran = 0;
        // Only the starting step has a handler. Failed and NotNeeded outcomes carry an error whose
        // message is checked below, while the other outcomes carry none.
        machine.On(c.from, [&] {
            ++ran;
            if (c.event == E::Failed || c.event == E::NotNeeded)
                return fw::StepOutcome{c.event, velm::Error(velm::Errc::refused, "step: why")};
            return fw::StepOutcome::With(c.event);
        });
        // Notifications go to standard output as "Notification: <text>\n", so output is captured
        // around Run alone.
        testing::internal::CaptureStdout();
        const velm::Status result = machine.Run(c.from, AllSteps());
        const std::string out = testing::internal::GetCapturedStdout();
        // Exactly one run shows that Run stopped at the next step instead of running on.
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(state.Step(), c.standsAt);
        EXPECT_EQ(Cleaned(), c.cleaned);
        EXPECT_EQ(out, c.notification.empty() ? std::string() : "Notification: " + c.notification + "\n");
        // Only Failed is required to make Run return an error, and that error is the handler's own
        // message, passed through unchanged.
        if (c.event == E::Failed) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "step: why");
        }
        // Where it stands is what a restart finds (a finished upgrade leaves no file).
        if (!c.cleaned && c.standsAt != S::Idle) {
            const auto saved = velm::device::ParseUpgradeRecord(ReadFile(storePath));
            ASSERT_TRUE(saved) << saved.error().message();
            EXPECT_EQ(saved->step, c.standsAt);
        }
        // An empty record, then Idle, gives the next case a fresh start. The result of Enter is
        // deliberately ignored.
        state.Restore(UpgradeRecord{});
        (void)state.Enter(S::Idle);
    }
}

// With VerifyVersion as the only stop, Run carries on through each Ok outcome: Load leads to
// Erase, then Write, Apply and WaitNormalFirmware, and it halts at VerifyVersion without running
// it.
TEST_F(Machine, RunsThroughTheStepsAndStopsWhereTheCallerWaits) {
    StandAt(S::Idle);
    fw::UpgradeMachine machine(state, dir);
    std::vector<S> ran;
    std::vector<S> savedBefore;
    for (S s : {S::Load, S::Erase, S::Write, S::Apply, S::WaitNormalFirmware}) {
        // `s` is captured by value so each handler keeps its own step after the loop variable
        // moves on.
        machine.On(s, [&, s] {
            ran.push_back(s);
            // The record on disk names the step that runs.
            const auto saved = velm::device::ParseUpgradeRecord(ReadFile(storePath));
            // A record that fails to parse adds nothing, so `savedBefore` would then come out
            // shorter than `flashing`.
            if (saved) savedBefore.push_back(saved->step);
            return fw::StepOutcome::Ok();
        });
    }
    ASSERT_TRUE(machine.Run(S::Load, {S::VerifyVersion}));
    const std::vector<S> flashing = {S::Load, S::Erase, S::Write, S::Apply, S::WaitNormalFirmware};
    EXPECT_EQ(ran, flashing);
    EXPECT_EQ(savedBefore, flashing);
    EXPECT_EQ(state.Step(), S::VerifyVersion);
    // Stopping at VerifyVersion is not the end: pending stays set until that step has run.
    EXPECT_TRUE(state.pending.load());  // the upgrade is not over until the version is checked
}

// An exception from a step still reaches the caller, yet cleanup runs first: the registered
// Cleanup handler, the reset of the state, and the removal of staging directories.
TEST_F(Machine, CleanupRunsWhenAStepThrows) {
    StandAt(S::Erase);
    fw::UpgradeMachine machine(state, dir);
    bool extraCleanup = false;
    machine.On(S::Erase, []() -> fw::StepOutcome { throw std::runtime_error("link gone"); });
    machine.On(S::Cleanup, [&] {
        extraCleanup = true;
        return fw::StepOutcome::Ok();
    });
    // A nested directory shows that the staging directory is removed with everything in it.
    std::filesystem::create_directories(dir + "/.unpack.abc123/inner");
    EXPECT_THROW(machine.Run(S::Erase, {}), std::runtime_error);
    EXPECT_TRUE(extraCleanup);
    EXPECT_TRUE(Cleaned());
    EXPECT_FALSE(std::filesystem::exists(dir + "/.unpack.abc123"));  // staging left behind is removed
}

// The record written by Enter is read straight from disk.
TEST_F(Machine, RecordNeverHoldsTheSecretAndReadsBackWhole) {
    StandAt(S::Prepare);
    state.secret = "VGomJ2BfblJ8QCV4uN==";
    velm::device::PreparedImage prepared;
    prepared.isBRX500 = true;
    prepared.keyFileHash = "aGFzaA==";
    prepared.imageVersion = 125;
    prepared.versionBefore = 123;
    prepared.serialNumber = "VT0000012345";
    state.SetPrepared(prepared);
    velm::device::AppliedImage applied;
    applied.serialNumber = "VT0000012345";
    applied.imageVersion = 125;
    state.SetApplied(applied);
    ASSERT_TRUE(state.Enter(S::ModeRequest));
    const std::string text = ReadFile(storePath);
    // The secret must not appear anywhere in the file text, not even encoded.
    EXPECT_EQ(text.find("VGomJ2BfblJ8QCV4uN=="), std::string::npos) << text;
    const auto back = velm::device::ParseUpgradeRecord(text);
    ASSERT_TRUE(back) << back.error().message();
    // Formatting the parsed record gives back the same bytes, so every field that was written is
    // read back.
    EXPECT_EQ(velm::device::FormatUpgradeRecord(*back), text);
    EXPECT_EQ(back->step, S::ModeRequest);
    // `entries` counts how many times each step was begun, indexed by step value. ModeRequest was
    // entered once here.
    EXPECT_EQ(back->entries[static_cast<std::size_t>(S::ModeRequest)], 1);
    ASSERT_TRUE(back->prepared);
    EXPECT_EQ(back->prepared->versionBefore, 123u);
    EXPECT_TRUE(back->prepared->isBRX500);
    ASSERT_TRUE(back->applied);
    // `versionBefore` was never set on the applied image, and it reads back as still unset rather
    // than as zero.
    EXPECT_FALSE(back->applied->versionBefore);

    struct Bad {
        const char* name;
        std::string text;
    };
    // Every record starts with this format line. The "other format" case shows that any other
    // version number is refused.
    const std::string head = "velm-firmware-upgrade 1\n";
    const std::vector<Bad> bad = {
        {"empty", ""},
        {"other format", "velm-firmware-upgrade 2\nstep=erase\n"},
        {"no step", head + "pending=1\n"},
        {"unknown step", head + "step=flash\n"},
        {"unknown key", head + "step=erase\nsecret=abc\n"},
        {"flag not 0 or 1", head + "step=erase\npending=yes\n"},
        {"version not a number", head + "step=erase\nprepared.version=1.25\n"},
        {"too few counts", head + "step=erase\nentries=1,2\n"},
        {"line without =", head + "step=erase\npending\n"},
    };
    // Each malformed record is refused outright, with no partial record: unknown keys (including
    // "secret"), flags other than 0 or 1, non-numeric versions, short count lists and lines
    // without "=".
    for (const Bad& b : bad) EXPECT_FALSE(velm::device::ParseUpgradeRecord(b.text)) << b.name;
}

TEST_F(Machine, RestartResumesOrEndsTheUpgradeAsTheTableSays) {
    struct Case {
        S saved;
        S resumesAt;  // Idle: the upgrade ended (cleaned up)
        bool cleaned;
    };
    // Before Unpack nothing can resume, so the upgrade is ended. Unpack and Validate resume where
    // they were. Prepare through Apply fall back to Validate, and the flashing tail resumes at
    // VerifyVersion.
    const std::vector<Case> cases = {
        {S::Idle, S::Idle, false},
        {S::Check, S::Idle, true},
        {S::Download, S::Idle, true},
        {S::Unpack, S::Unpack, false},
        {S::Validate, S::Validate, false},
        // The secret was never saved: back to the validation, which leads to a new one.
        {S::Prepare, S::Validate, false},
        {S::ModeRequest, S::Validate, false},
        {S::WaitUpdateFirmware, S::Validate, false},
        {S::Load, S::Validate, false},
        {S::Erase, S::Validate, false},
        {S::Write, S::Validate, false},
        {S::Apply, S::Validate, false},
        // The image went in: what is left is to see the scanner's new version.
        {S::WaitNormalFirmware, S::VerifyVersion, false},
        {S::VerifyVersion, S::VerifyVersion, false},
        {S::Cleanup, S::Idle, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(velm::device::UpgradeStepName(c.saved));
        // Idle is not entered, so no record is written and the restart finds none. That row
        // expects no cleanup and checks nothing about pending.
        StandAt(c.saved);
        if (c.saved != S::Idle) {
            ASSERT_TRUE(state.Enter(c.saved));
        }
        // The service restarts: a fresh state object over the same file.
        UpgradeState restarted;
        restarted.SetStorePath(storePath);
        fw::UpgradeMachine machine(restarted, dir);
        EXPECT_EQ(machine.Resume(), c.resumesAt);
        EXPECT_EQ(restarted.Step(), c.resumesAt);
        // No restart ever brings back a secret, whatever step was saved.
        EXPECT_TRUE(restarted.secret.empty());
        if (c.cleaned) {
            EXPECT_FALSE(restarted.pending.load());
            EXPECT_FALSE(std::filesystem::exists(storePath));
        } else if (c.saved != S::Idle) {
            EXPECT_TRUE(restarted.pending.load());
            EXPECT_EQ(restarted.packagePath.get(), dir + "/velmtr460l1_125.zip");
            EXPECT_EQ(restarted.updateInfo.get(), "VELM100,V1.25,X");
        }
        state.Restore(UpgradeRecord{});
        (void)state.Enter(S::Idle);
        // The file is removed so the next case starts with no saved record.
        std::filesystem::remove(storePath);
    }
}

TEST_F(Machine, RestartLoopsAndDamagedRecordsEndTheUpgradeCleanly) {
    // Interrupted during the erase on every try: each restart goes back to the validation,
    // until it would be begun more than kMaxStepEntries times.
    StandAt(S::Idle);
    // This bound stops a runaway loop: the upgrade must end by attempt kMaxStepEntries + 1.
    for (int attempt = 1;; ++attempt) {
        ASSERT_LE(attempt, fw::kMaxStepEntries + 1);
        (void)state.Enter(S::Erase);  // the service dies here
        UpgradeState restarted;
        restarted.SetStorePath(storePath);
        fw::UpgradeMachine machine(restarted, dir);
        testing::internal::CaptureStdout();
        const S at = machine.Resume();
        const std::string out = testing::internal::GetCapturedStdout();
        // Only the attempt past kMaxStepEntries ends the upgrade. It prints the notification,
        // clears pending and removes the record.
        if (at == S::Idle) {
            EXPECT_EQ(attempt, fw::kMaxStepEntries + 1);
            EXPECT_EQ(out, "Notification: Firmware upgrade stopped: it did not get past the validation step.\n");
            EXPECT_FALSE(restarted.pending.load());
            EXPECT_FALSE(std::filesystem::exists(storePath));
            break;
        }
        EXPECT_EQ(at, S::Validate);
        EXPECT_EQ(out, "");
        // The restarted object's counts are copied back into `state`. Without this, each
        // Enter(Erase) would save fresh counts, the limit would never be reached, and the
        // ASSERT_LE above would fail.
        state.Restore(restarted.Snapshot());
    }

    // A record that cannot be read ends the upgrade and is removed.
    {
        // The temporary stream is flushed and closed at the end of this statement, before Resume
        // reads the file.
        std::ofstream(storePath) << "velm-firmware-upgrade 1\nstep=somewhere\npending=1\n";
    }
    UpgradeState restarted;
    restarted.SetStorePath(storePath);
    fw::UpgradeMachine machine(restarted, dir);
    // An unknown step name makes the record unreadable, and Resume ends the upgrade instead of
    // guessing.
    EXPECT_EQ(machine.Resume(), S::Idle);
    EXPECT_FALSE(restarted.pending.load());
    EXPECT_FALSE(std::filesystem::exists(storePath));
}

}  // namespace
