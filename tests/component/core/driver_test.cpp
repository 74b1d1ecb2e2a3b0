// The upgrade driver against the scanner twin and the management-server twin: the firmware
// check, the package, the rule, the secret, the mode change, erase-write-apply and the outcome
// report; every refusal before a write leaves the scanner untouched; flashing failures and a
// scanner that does not come back are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../core/registration_twins.h"
#include "core/CoreFirmwareCheck.h"
#include "firmware/VELM_FW_Upgrade.h"

namespace {

using velm::test::JsonString;
using Presence = VELM_FW_Upgrade::ScannerPresence;

// Each test starts with the twin and the device record both at version 1.23 in application mode, a
// Firmware directory under installDir_, and an upgrade object whose probe asks the twin which
// firmware it runs.
class Driver : public velm::test::TwinsFixture {
protected:
    void SetUp() override {
        TwinsFixture::SetUp();
        // A fatal failure in the base setup ends setup here, before any directory or twin is
        // touched.
        if (HasFatalFailure()) return;
        // create_directories does nothing if the directory exists, so a leftover directory is no
        // error.
        std::filesystem::create_directories(installDir_ + "/Firmware");
        Call("scanner", "set", "{\"firmware_version\": \"1.23\"}");
        // The twin and the device record must agree on 1.23; the package rule's list [120, 123] in
        // Publish is what lets this version upgrade.
        device_->firmwareVersion = "1.23";
        device_->applicationMode = true;
        MakeUpgrade(TwinFirmware());
    }
    void TearDown() override {
        // The upgrade object was built from the fixture's device, HTTP, utility and secure
        // objects, so it is released before the base teardown runs.
        upgrade_.reset();
        TwinsFixture::TearDown();
    }

    // The scanner's firmware as the twin runs it; the link stays on the same pty.
    VELM_FW_Upgrade::Options TwinFirmware() {
        VELM_FW_Upgrade::Options options;
        // The bool argument is ignored; a reply holding the quoted word "update" means update
        // firmware, any other reply means normal firmware.
        options.probe = [this](bool) {
            const std::string mode = Call("scanner", "mode");
            return mode.find("\"update\"") != std::string::npos ? Presence::UpdateFirmware : Presence::NormalFirmware;
        };
        return options;
    }
    // A scanner that stays in the given firmware, and short waits for its return.
    static VELM_FW_Upgrade::Options StaysIn(Presence presence) {
        VELM_FW_Upgrade::Options options;
        // The probe always returns the same presence, so a wait for a mode change or for the
        // scanner's return after apply never succeeds; 300 ms bounds keep those tests short.
        options.probe = [presence](bool) { return presence; };
        options.modeChangeWait = std::chrono::milliseconds(300);
        options.applyWait = std::chrono::milliseconds(300);
        return options;
    }
    void MakeUpgrade(VELM_FW_Upgrade::Options options) {
        // Replaces any earlier upgrade object; the options are moved in.
        upgrade_ = std::make_unique<VELM_FW_Upgrade>(device_.get(), http_.get(), utils_.get(), secure_.get(),
                                                     std::move(options));
    }

    void Publish(const std::string& model, int version, const std::string& extra = "") {
        // extra is added inside the JSON object and so must start with a comma; version 125 is
        // later shown as V1.25, and from_versions [120, 123] covers the scanner's 1.23.
        Call("server", "firmware.publish_package",
             "{\"model\": \"" + model + "\", \"version\": " + std::to_string(version) +
                 ", \"from_versions\": [120, 123], \"image_size\": 20000" + extra + "}");
    }
    // The scanner came back in the other firmware: the monitoring pass reconnects it.
    void Reconnect(bool updateFirmware) {
        // Points the device at the twin's pty again and sets the flags a monitoring pass would;
        // updateMode and applicationMode are always set opposite.
        device_->portPath = tty_;
        ASSERT_TRUE(device_->ConnectDevice());
        device_->connected = true;
        device_->updateMode = updateFirmware;
        device_->applicationMode = !updateFirmware;
    }
    // Texts of the twin's received list: commands and frame names, in order.
    std::string Received() { return Call("scanner", "received"); }
    // Any mode-change command or any frame in the twin's list means something reached the scanner;
    // refusals must leave both absent.
    bool SawFrameOrModeChange() {
        const std::string r = Received();
        return r.find("\"VELM_CHGMODE\"") != std::string::npos || r.find("\"frame\"") != std::string::npos;
    }
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(installDir_ + "/Firmware"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs fn and returns what it printed on standard output (notifications, console lines).
    template <class Fn>
    std::string Stdout(Fn&& fn) {
        // While fn runs nothing else may capture standard output, since the captures do not nest.
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<VELM_FW_Upgrade> upgrade_;
};

TEST_F(Driver, NormalFirmwareToNewFirmwareAndTheOutcome) {
    Publish("TR460U L1", 125);
    // The check downloads the package into the Firmware directory and marks the upgrade pending,
    // with version 125 shown as V1.25.
    const std::string check = Stdout([&] { core_->CheckForFirmwareUpgradeEx(); });
    EXPECT_NE(check.find("Notification: Downloading latest firmware file from server."), std::string::npos) << check;
    ASSERT_TRUE(device_->firmwareUpgradePending.load());
    EXPECT_EQ(device_->firmwarePackagePath.get(), installDir_ + "/Firmware/velmtr460l1_125.zip");
    EXPECT_EQ(device_->firmwareUpdateInfo.get(), "VELM100,V1.25,X");

    ASSERT_TRUE(upgrade_->ExtractDownloadedFirmwareFiles());
    ASSERT_TRUE(upgrade_->StartFirmwareUpgradeProcess(false));
    const std::string secret = device_->firmwareSecret;
    // The secret fetched during preparation is longer than 300 bytes; its first 40 characters are
    // searched for in the output later.
    EXPECT_GT(secret.size(), 300u);
    // Extraction and fetching the secret send nothing to the scanner.
    EXPECT_FALSE(SawFrameOrModeChange());  // nothing went to the scanner yet

    // After the mode change the device is marked disconnected; Reconnect(true) plays the twin
    // coming back in its update firmware.
    ASSERT_TRUE(upgrade_->ChangeMode());
    EXPECT_FALSE(device_->connected.load());  // requests see no scanner while it re-enumerates
    Reconnect(true);

    // Standard error is captured around the standard-output capture, so both the console and the
    // log can be searched for the secret.
    testing::internal::CaptureStderr();
    const std::string flashing = Stdout([&] { upgrade_->UpgradeDeviceFirmware(); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(flashing.find("Updating device\n"), std::string::npos);
    EXPECT_NE(flashing.find("Sending image to device: \n"), std::string::npos);
    // A progress notification appears at every tenth from 10% to 100%.
    for (int p = 10; p <= 100; p += 10) {
        const std::string line = "Notification: Firmware upgrade: " + std::to_string(p) + "%\n";
        EXPECT_NE(flashing.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(flashing.find("Notification: Can't"), std::string::npos) << flashing;
    // The secret never reaches the console or the log.
    EXPECT_EQ(flashing.find(secret.substr(0, 40)), std::string::npos);
    EXPECT_EQ(log.find(secret.substr(0, 40)), std::string::npos);

    // The twin records version 125 as applied and returns to normal firmware, and the device is
    // disconnected again.
    const std::string state = Call("scanner", "last_apply");
    EXPECT_NE(state.find("\"version\": 125"), std::string::npos) << state;
    EXPECT_NE(Call("scanner", "mode").find("\"normal\""), std::string::npos);
    EXPECT_FALSE(device_->connected.load());

    // The scanner returns in its normal firmware; the connect sequence reads its version.
    Reconnect(false);
    device_->firmwareVersion = "1.25";
    // The outcome is reported once: a second call prints nothing.
    const std::string outcome = Stdout([&] { velm::core::ReportFirmwareUpgradeOutcome(*core_, *upgrade_); });
    EXPECT_EQ(outcome, "Notification: Firmware upgraded to V1.25\n");
    EXPECT_EQ(Stdout([&] { velm::core::ReportFirmwareUpgradeOutcome(*core_, *upgrade_); }), "");
}

// Found in its update firmware with no version read, the scanner gets its own model's package at
// V1.25 rather than the other model's 126; the secret is issued for HW_ID with length 288, and
// flashing goes ahead without a mode change.
TEST_F(Driver, Brx500FoundInUpdateFirmwareUsesItsSecretOffset) {
    Call("scanner", "set", "{\"model_id\": \"BRX500\"}");
    Call("scanner", "set_mode", "{\"mode\": \"update\", \"notify\": false}");
    device_->isBRX500 = true;
    device_->updateMode = true;
    device_->applicationMode = false;
    // A scanner found in update firmware has no version in the device record.
    device_->firmwareVersion = "";
    Publish("BRX500", 125);
    Publish("TR460U L1", 126);

    core_->CheckForFirmwareUpgradeEx();
    ASSERT_TRUE(device_->firmwareUpgradePending.load());
    EXPECT_EQ(device_->firmwareUpdateInfo.get(), "VELM200,V1.25,X");
    EXPECT_TRUE(device_->updateMode.load());
    ASSERT_TRUE(upgrade_->ExtractDownloadedFirmwareFiles());
    ASSERT_TRUE(upgrade_->StartFirmwareUpgradeProcess(true));
    const std::string issued = Call("server", "firmware.issued");
    EXPECT_NE(issued.find("\"hardware_id\": \"HW_ID\""), std::string::npos) << issued;
    EXPECT_NE(issued.find("\"length\": 288"), std::string::npos) << issued;

    const std::string out = Stdout([&] { upgrade_->UpgradeDeviceFirmware(); });
    EXPECT_NE(out.find("Notification: Firmware upgrade: 100%"), std::string::npos) << out;
    const std::string state = Call("scanner", "last_apply");
    EXPECT_NE(state.find("\"ok\": true"), std::string::npos) << state;
}

// Publishing 123 for a scanner at 1.23 still yields a package and a successful flashing, because
// the scanner was found in its update firmware.
TEST_F(Driver, SameVersionAgainIsReportedAsAFailedUpgrade) {
    // Found in its update firmware, the scanner takes an image of the version it had.
    Call("scanner", "set_mode", "{\"mode\": \"update\", \"notify\": false}");
    device_->updateMode = true;
    device_->applicationMode = false;
    Publish("TR460U L1", 123);
    core_->CheckForFirmwareUpgradeEx();
    ASSERT_TRUE(upgrade_->ExtractDownloadedFirmwareFiles());
    ASSERT_TRUE(upgrade_->StartFirmwareUpgradeProcess(true));
    ASSERT_TRUE(upgrade_->RunFlashing());
    Reconnect(false);
    // Another scanner's return tells nothing about this one.
    device_->serialNumber = "VT0000099999";
    EXPECT_EQ(Stdout([&] { velm::core::ReportFirmwareUpgradeOutcome(*core_, *upgrade_); }), "");
    device_->serialNumber = "VT0000012345";
    // With serial VT0000012345 and the version still 1.23, the outcome is a failure.
    device_->firmwareVersion = "1.23";
    EXPECT_EQ(Stdout([&] { velm::core::ReportFirmwareUpgradeOutcome(*core_, *upgrade_); }),
              "Notification: Firmware upgrade failed: the scanner still reports V1.23\n");
}

// Package faults fail extraction and delete the package files; a refused or short secret and a
// version outside the rule's list fail in preparation and keep them. Each case clears the pending
// flag and sends nothing.
TEST_F(Driver, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string publishExtra;
        std::string serverOp, serverArgs;
        bool extracted;
        std::string notification;
        bool filesGone;
    };
    const std::vector<Case> cases = {
        {"tampered image", ", \"tamper_image\": true", "", "", false,
         "Firmware package refused: image HMAC does not match the key block", true},
        {"wrong EUPK HMAC", ", \"bad_eupk_mac\": true", "", "", false,
         "Firmware package refused: EUPK HMAC does not match the key block", true},
        {"refused secret", "", "firmware.refuse_secrets", "{\"text\": \"ERR:Device blocked by the maker\"}", true,
         "ERR:Device blocked by the maker", false},
        {"secret too short", "", "firmware.secret_length", "{\"length\": 200}", true,
         "Firmware secret from the server is unusable: the secret has 200 bytes, the TR460U L1 needs 256", false},
        {"version not in the rule's list", ", \"from_versions\": [118, 119]", "", "", true,
         "Firmware update not required", false},
        {"link in the archive", ", \"links\": [[\"velmtr460l1_125.lnk\", \"/etc/passwd\"]]", "", "", false,
         "Firmware package refused: entry \"velmtr460l1_125.lnk\" is a symbolic link", true},
        {"missing EUPK file", ", \"omit\": [\"eupk\"]", "", "", false,
         "Firmware package refused: the package lacks the key, EUPK or image file of the TR460U L1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the server's packages and the twin's received list keeps each case apart from
        // the ones before it.
        Call("server", "firmware.reset");
        Call("scanner", "clear_received");
        std::string extra = c.publishExtra;
        // A case with its own from_versions is published without Publish, which would add a second
        // from_versions key; this request also uses a 4000-byte image.
        if (extra.find("from_versions") != std::string::npos) {
            Call("server", "firmware.publish_package",
                 "{\"model\": \"TR460U L1\", \"version\": 125, \"image_size\": 4000" + extra + "}");
        } else {
            Publish("TR460U L1", 125, extra);
        }
        if (!c.serverOp.empty()) Call("server", c.serverOp, c.serverArgs);
        core_->CheckForFirmwareUpgradeEx();
        ASSERT_TRUE(device_->firmwareUpgradePending.load());
        const std::string out = Stdout([&] {
            // Extraction must give exactly c.extracted, and only after a successful extraction is
            // preparation run, which must then refuse.
            if (upgrade_->ExtractDownloadedFirmwareFiles() != c.extracted) ADD_FAILURE() << "extraction";
            if (c.extracted) {
                EXPECT_FALSE(upgrade_->StartFirmwareUpgradeProcess(false));
            }
        });
        if (!c.notification.empty()) {
            EXPECT_NE(out.find("Notification: " + c.notification + "\n"), std::string::npos) << out;
        }
        EXPECT_FALSE(device_->firmwareUpgradePending.load());
        EXPECT_FALSE(SawFrameOrModeChange());
        const auto files = Files();
        // Package files are those starting with velmtr460; cases with filesGone must leave none,
        // the others at least one.
        const bool anyPackageFile =
            std::any_of(files.begin(), files.end(), [](const std::string& n) { return n.rfind("velmtr460", 0) == 0; });
        EXPECT_EQ(anyPackageFile, !c.filesGone);
        // The flashing refuses without a checked package and sends nothing.
        Reconnect(true);
        const std::string flash = Stdout([&] { upgrade_->UpgradeDeviceFirmware(); });
        EXPECT_FALSE(SawFrameOrModeChange()) << flash;
        Reconnect(false);
    }
}

TEST_F(Driver, FlashingFailuresAreReportedByTheirStep) {
    Publish("TR460U L1", 125);
    core_->CheckForFirmwareUpgradeEx();
    ASSERT_TRUE(upgrade_->ExtractDownloadedFirmwareFiles());
    ASSERT_TRUE(upgrade_->StartFirmwareUpgradeProcess(false));
    ASSERT_TRUE(upgrade_->ChangeMode());
    Reconnect(true);
    Call("scanner", "clear_received");
    // A single refusal of frame command 18 makes the run stop at its erase step: the error starts
    // with "erase: ", an erase frame was sent and no write frame followed.
    Call("scanner", "set_frame_fault", "{\"command\": 18, \"kind\": \"refuse\", \"count\": 1}");
    velm::Status result;
    const std::string out = Stdout([&] { result = upgrade_->RunFlashing(); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("erase: ", 0), 0u) << result.error().message();
    EXPECT_NE(out.find("Notification: Can't access device memory.\n"), std::string::npos) << out;
    const std::string received = Received();
    EXPECT_NE(received.find("\"name\": \"erase\""), std::string::npos);
    EXPECT_EQ(received.find("\"name\": \"write\""), std::string::npos) << received;

    // One flashing per check: the next attempt starts over from the preparation.
    EXPECT_FALSE(upgrade_->RunFlashing());
    ASSERT_TRUE(upgrade_->StartFirmwareUpgradeProcess(true));
    Call("scanner", "set_frame_fault", "{\"command\": 61, \"kind\": \"refuse\", \"count\": 1}");
    const std::string second = Stdout([&] { result = upgrade_->RunFlashing(); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("apply: ", 0), 0u) << result.error().message();
    EXPECT_NE(second.find("Notification: Can't apply sent firmware to device.\n"), std::string::npos) << second;
}

TEST_F(Driver, RefusedSecretIsShownWithoutItsPrefix) {
    // A secret starting with ERR: is a refusal from the server: after "Updating device" only the
    // text behind the prefix is printed, and nothing is sent.
    device_->firmwareSecret = "ERR:Device blocked";
    Reconnect(true);
    const std::string out = Stdout([&] { upgrade_->UpgradeDeviceFirmware(); });
    EXPECT_EQ(out, "Updating device\nNotification: Device blocked\n");
    EXPECT_FALSE(SawFrameOrModeChange());
}

TEST_F(Driver, ScannerThatDoesNotComeBackIsReported) {
    Publish("TR460U L1", 125);
    core_->CheckForFirmwareUpgradeEx();
    ASSERT_TRUE(upgrade_->ExtractDownloadedFirmwareFiles());
    ASSERT_TRUE(upgrade_->StartFirmwareUpgradeProcess(false));
    // The new object's scanner stays in normal firmware, so the mode change fails after its 300 ms
    // wait, with the notification below.
    MakeUpgrade(StaysIn(Presence::NormalFirmware));  // never leaves
    const std::string out = Stdout([&] { EXPECT_FALSE(upgrade_->ChangeMode()); });
    EXPECT_NE(out.find("Notification: Firmware upgrade: the scanner in update mode did not come back\n"),
              std::string::npos)
        << out;
    // The next plug-in starts over with a check.
    EXPECT_FALSE(device_->firmwareUpgradePending.load());
    EXPECT_TRUE(device_->firmwarePackagePath.empty());

    // After apply: the twin stays in its update firmware.
    Call("scanner", "set", "{\"apply_returns_to_normal\": false}");
    Reconnect(true);
    // The check runs again because the failed mode change cleared the pending flag.
    core_->CheckForFirmwareUpgradeEx();
    ASSERT_TRUE(upgrade_->ExtractDownloadedFirmwareFiles());
    ASSERT_TRUE(upgrade_->StartFirmwareUpgradeProcess(true));
    MakeUpgrade(StaysIn(Presence::UpdateFirmware));
    velm::Status result;
    const std::string after = Stdout([&] { result = upgrade_->RunFlashing(); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("wait for normal firmware: ", 0), 0u) << result.error().message();
    EXPECT_NE(after.find("Notification: Firmware upgrade: the scanner with its new firmware did not come back\n"),
              std::string::npos)
        << after;
    EXPECT_FALSE(device_->firmwareUpgradePending.load());
}

TEST_F(Driver, StoppingServiceEndsTheWaitForTheScannerAtOnce) {
    Publish("TR460U L1", 125);
    core_->CheckForFirmwareUpgradeEx();
    ASSERT_TRUE(upgrade_->ExtractDownloadedFirmwareFiles());
    ASSERT_TRUE(upgrade_->StartFirmwareUpgradeProcess(false));
    // The scanner never comes back, the wait has its full length, and the service is stopping.
    std::atomic<bool> stop{true};
    VELM_FW_Upgrade::Options options;
    options.probe = [](bool) { return Presence::NormalFirmware; };
    options.stop = &stop;
    MakeUpgrade(options);
    const auto start = std::chrono::steady_clock::now();
    const std::string out = Stdout([&] { EXPECT_FALSE(upgrade_->ChangeMode()); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(Received().find("\"VELM_CHGMODE\""), std::string::npos);
    // Not a scanner that did not come back: nothing is told to the user.
    EXPECT_EQ(out.find("did not come back"), std::string::npos) << out;
    EXPECT_FALSE(device_->firmwareUpgradePending.load());
}

}  // namespace

namespace {

TEST_F(Driver, RestartBetweenModeChangeAndFlashingGetsANewSecretAndFinishes) {
    Publish("TR460U L1", 125);
    core_->CheckForFirmwareUpgradeEx();
    ASSERT_TRUE(upgrade_->ExtractDownloadedFirmwareFiles());
    ASSERT_TRUE(upgrade_->StartFirmwareUpgradeProcess(false));
    ASSERT_TRUE(upgrade_->ChangeMode());
    // After the mode change the state file records step=load but never the secret.
    const std::string statePath = upgrade_->UpgradeStatePath();
    const std::string saved = velm::test::ReadWholeFile(statePath);
    EXPECT_NE(saved.find("step=load"), std::string::npos) << saved;
    EXPECT_EQ(saved.find(device_->firmwareSecret.get().substr(0, 40)), std::string::npos);

    // The service restarts: the link's state is gone, the saved record is not.
    device_->upgrade.Restore(velm::device::UpgradeRecord{});
    device_->firmwareSecret.clear();
    MakeUpgrade(TwinFirmware());
    // Resume reads the file and goes back to Validate rather than load, since the secret is gone
    // and must be fetched after the package is checked again; the upgrade is pending once more.
    EXPECT_EQ(upgrade_->Resume(), velm::firmware::UpgradeStep::Validate);
    EXPECT_TRUE(device_->firmwareUpgradePending.load());
    EXPECT_TRUE(device_->firmwareSecret.empty());

    // The update-mode pass flashes: validation and a new secret first, in the update firmware.
    Reconnect(true);
    const std::string out = Stdout([&] { upgrade_->UpgradeDeviceFirmware(); });
    EXPECT_NE(out.find("Notification: Firmware upgrade: 100%"), std::string::npos) << out;
    EXPECT_EQ(out.find("Notification: Can't"), std::string::npos) << out;
    const std::string issued = Call("server", "firmware.issued");
    EXPECT_NE(issued.find("\"hardware_id\": \"HW_ID\""), std::string::npos) << issued;
    EXPECT_NE(Call("scanner", "last_apply").find("\"version\": 125"), std::string::npos);
    // Once written to the scanner the new secret is cleared from the device record.
    EXPECT_TRUE(device_->firmwareSecret.empty());  // wiped once written

    // The scanner's new version ends the upgrade, and nothing is left to resume.
    Reconnect(false);
    device_->firmwareVersion = "1.25";
    EXPECT_EQ(Stdout([&] { velm::core::ReportFirmwareUpgradeOutcome(*core_, *upgrade_); }),
              "Notification: Firmware upgraded to V1.25\n");
    // Reporting the new version ends the upgrade: the state file is removed and the step returns
    // to Idle.
    EXPECT_FALSE(std::filesystem::exists(statePath));
    EXPECT_EQ(device_->upgrade.Step(), velm::firmware::UpgradeStep::Idle);
}

}  // namespace
