// Connect-sequence passes against a scripted enumeration and a recording scanner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect_sequence_fakes.h"

using namespace velm::test;

// The non-USB serial port listed first is passed over. The scanner on ttyACM0 with product 8230
// connects in normal mode and runs the whole normal sequence.
TEST_F(ConnectPass, PlugInNormalModeRunsTheConnectSequence) {
    ttys = {Tty("/dev/ttyS0", "", ""), Tty("/dev/ttyACM0", kTr, "8230")};
    ttys[0].hasUsbParent = false;
    Pass();

    EXPECT_TRUE(link.connected);
    EXPECT_EQ(link.portPath, "/dev/ttyACM0");
    EXPECT_TRUE(link.applicationMode);
    EXPECT_FALSE(link.updateMode);
    EXPECT_FALSE(link.isBRX500);
    EXPECT_EQ(link.serialNumber, "SN0042");
    // The time record's fourth field, 2.345, is expected stored as 2.34, and its nonzero second
    // field sets tamperDetected.
    EXPECT_EQ(link.firmwareVersion, "2.34");
    EXPECT_TRUE(link.tamperDetected);
    EXPECT_TRUE(scanner.busyDuringConnect) << "the pass must keep requests off the port";
    EXPECT_FALSE(busy) << "the busy flag is released after the pass";

    // The time is read both before and after SetDeviceTime, and the model identifier is read right
    // after connecting, before the serial.
    const std::vector<std::string> expected = {
        "ConnectDevice /dev/ttyACM0", "GetDeviceModelId", "GetDeviceSerialNumber", "GetDeviceTime",
        "SetDeviceTime", "GetDeviceTime", "SetRDSVER 1.3.5", "CheckAndDownloadUidaiCertificates",
        "IsDeviceRegistered false"};
    EXPECT_EQ(scanner.calls, expected);
    EXPECT_TRUE(scanner.Logged("INFO Device Model: TR460U L1"));
    EXPECT_TRUE(scanner.Logged("INFO Device Connected: /dev/ttyACM0\tSERIAL NUMBER: SN0042"));
    EXPECT_TRUE(scanner.Logged("INFO Device Time After Time Sync: " + scanner.timeRecord));
    EXPECT_TRUE(scanner.Logged("INFO Model TR460U L1 Detected. RD Service version : 1.3.5"));
    EXPECT_TRUE(scanner.Logged("INFO Device is registered with UIDAI."));

    // Connected in the same mode: later passes only enumerate.
    scanner.Clear();
    Pass();
    Pass();
    EXPECT_TRUE(scanner.calls.empty());
    EXPECT_TRUE(link.connected);
}

// A status word of 0 clears the tamper flag set beforehand, and a BRX500 model sends RD service
// version 1.3.2 instead of 1.3.5.
TEST_F(ConnectPass, Brx500UpperCaseVendorSetsModelAndVersion) {
    ttys = {Tty("/dev/ttyACM3", Upper(kBrx), "8230")};
    scanner.modelId = "BRX500";
    scanner.timeRecord = "2024-01-02T03:04:05,0,P,1.5,a,b,c,d";
    link.tamperDetected = true;
    Pass();
    EXPECT_TRUE(link.isBRX500);
    EXPECT_FALSE(link.tamperDetected);
    EXPECT_EQ(link.firmwareVersion, "1.5");
    EXPECT_TRUE(scanner.Called("SetRDSVER 1.3.2"));
    EXPECT_TRUE(scanner.Logged("INFO Device Model: BRX500"));
    EXPECT_TRUE(scanner.Logged("INFO Model BRX500 Detected. RD Service version : 1.3.2"));
}

// Seven, nine and zero fields all count as malformed. The version and tamper flag keep their
// earlier values and no RD service version is sent, yet the certificate step still runs.
TEST_F(ConnectPass, TimeRecordWithoutEightFieldsKeepsStateButRunsTheRest) {
    // Each record gets its own link, flag, scanner and sequence; reusing the fixture would leave
    // the link connected, and the next pass would only enumerate.
    for (const std::string record : {"a,1,P,9.99,b,c,d", "a,1,P,9.99,b,c,d,e,f", ""}) {
        Device_Comm_Mgmt fresh(nullptr);
        std::atomic<bool> flag{false};
        RecordingScanner s(fresh, flag);
        s.timeRecord = record;
        fresh.firmwareVersion = "old";
        fresh.tamperDetected = true;
        std::vector<TtyCandidate> list = {Tty("/dev/ttyACM0", kTr, "8230")};
        ConnectSequence d(s, flag, s, nullptr, [&](std::vector<TtyCandidate>& out) {
            out = list;
            return EnumerationResult::Ok;
        });
        d.MonitorL1Devices();
        EXPECT_EQ(fresh.firmwareVersion, "old") << record;
        EXPECT_TRUE(fresh.tamperDetected) << record;
        EXPECT_FALSE(s.Called("SetRDSVER 1.3.5")) << record;
        EXPECT_TRUE(s.Called("CheckAndDownloadUidaiCertificates")) << record;
    }
}

// A status word that is not a number is logged as an error and leaves the tamper flag as it was.
// The version from the same record is still taken, and with registeredResult 0 registration still
// runs.
TEST_F(ConnectPass, UnreadableStatusWordDoesNotSkipKeysAndRegistration) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    scanner.timeRecord = "2024-01-02T03:04:05,abc,P,3.1,a,b,c,d";
    scanner.registeredResult = 0;
    link.tamperDetected = true;
    Pass();
    EXPECT_TRUE(link.tamperDetected);
    EXPECT_EQ(link.firmwareVersion, "3.1");
    EXPECT_TRUE(scanner.Logged("ERROR Invalid device status word: abc"));
    EXPECT_TRUE(scanner.Called("CheckAndDownloadUidaiCertificates"));
    EXPECT_TRUE(scanner.Called("RegisterDevice"));
}

// Each case lists the certificate result, the registration answer, then whether IsDeviceRegistered
// and RegisterDevice are expected. Certificates 1 registers without asking. Certificates 0 asks,
// then registers unless the answer is 1. Certificates 2, 3 or -1 do neither. The "registered" log
// appears only when the sequence asks and does not register.
TEST_F(ConnectPass, RegistrationDecisionTable) {
    struct Case {
        int certificates, registered;
        bool asksRegistered, registers;
    } cases[] = {
        {1, 1, false, true}, {0, 1, true, false},  {0, 2, true, true},   {0, 0, true, true},
        {0, -1, true, true}, {2, 0, false, false}, {3, 0, false, false}, {-1, 0, false, false},
    };
    for (const auto& c : cases) {
        Device_Comm_Mgmt fresh(nullptr);
        std::atomic<bool> flag{false};
        RecordingScanner s(fresh, flag);
        s.certificatesResult = c.certificates;
        s.registeredResult = c.registered;
        std::vector<TtyCandidate> list = {Tty("/dev/ttyACM0", kTr, "8230")};
        ConnectSequence d(s, flag, s, nullptr, [&](std::vector<TtyCandidate>& out) {
            out = list;
            return EnumerationResult::Ok;
        });
        d.MonitorL1Devices();
        EXPECT_EQ(s.Called("IsDeviceRegistered false"), c.asksRegistered) << c.certificates << "/" << c.registered;
        EXPECT_EQ(s.Called("RegisterDevice"), c.registers) << c.certificates << "/" << c.registered;
        EXPECT_EQ(s.Logged("INFO Registering device with UIDAI."), c.registers);
        EXPECT_EQ(s.Logged("INFO Device is registered with UIDAI."), c.asksRegistered && !c.registers);
    }
}

// With a connected link, an empty enumeration disconnects once and logs it; with nothing
// connected, a pass makes no scanner calls at all.
TEST_F(ConnectPass, UnplugDisconnectsAndReplugConnectsAgain) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    ASSERT_TRUE(link.connected);

    scanner.Clear();
    ttys.clear();
    Pass();
    EXPECT_FALSE(link.connected);
    EXPECT_EQ(scanner.calls, std::vector<std::string>{"DisconnectDevice"});
    EXPECT_TRUE(scanner.Logged("INFO Device disconnected."));

    // Nothing attached and nothing connected: a pass does nothing at all.
    scanner.Clear();
    Pass();
    EXPECT_TRUE(scanner.calls.empty());

    ttys = {Tty("/dev/ttyACM1", kTr, "8230")};
    Pass();
    EXPECT_TRUE(link.connected);
    EXPECT_EQ(link.portPath, "/dev/ttyACM1");
    EXPECT_TRUE(scanner.Called("ConnectDevice /dev/ttyACM1"));
}

// Product 8240 under upper-case vendor text switches to update mode within one pass: disconnect,
// reconnect and read the OEM serial, with no model identifier read.
TEST_F(ConnectPass, ReEnumerationBetweenModes) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    ASSERT_TRUE(link.connected);

    // Normal -> update firmware within one pass.
    scanner.Clear();
    ttys = {Tty("/dev/ttyACM0", Upper(kTr), "8240")};
    Pass();
    EXPECT_TRUE(link.connected);
    EXPECT_TRUE(link.updateMode);
    EXPECT_FALSE(link.applicationMode);
    EXPECT_FALSE(link.isBRX500);
    EXPECT_EQ(link.serialNumber, "OEM77");
    const std::vector<std::string> update = {"DisconnectDevice", "ConnectDevice /dev/ttyACM0",
                                             "GetOEMDeviceSerialNumber"};
    EXPECT_EQ(scanner.calls, update);
    EXPECT_TRUE(scanner.Logged("INFO Device disconnected."));
    EXPECT_TRUE(scanner.Logged("INFO Device Connected in Update Mode: /dev/ttyACM0\tSERIAL NUMBER: OEM77"));

    scanner.Clear();
    Pass();
    EXPECT_TRUE(scanner.calls.empty()) << "same mode, nothing to do";

    // And back to the normal firmware.
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    // Back on 8230 the normal sequence runs again, and the stored serial returns to the normal
    // one.
    Pass();
    EXPECT_TRUE(link.applicationMode);
    EXPECT_FALSE(link.updateMode);
    EXPECT_TRUE(scanner.Called("GetDeviceSerialNumber"));
    EXPECT_EQ(link.serialNumber, "SN0042");
}

// The update marker sits inside a longer model identifier under the normal product id. The scanner
// is still taken as being in update mode and, per the expected calls, is disconnected and
// reconnected on every pass, reading the model identifier each time.
TEST_F(ConnectPass, UpdateFirmwareUnderNormalProductIdReconnectsEveryPass) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    scanner.modelId = "xxOEMRXMODExx";
    Pass();
    EXPECT_TRUE(link.updateMode);
    EXPECT_FALSE(link.applicationMode);
    EXPECT_TRUE(scanner.Called("GetOEMDeviceSerialNumber"));
    EXPECT_FALSE(scanner.Called("GetDeviceSerialNumber"));

    scanner.Clear();
    Pass();
    const std::vector<std::string> again = {"DisconnectDevice", "ConnectDevice /dev/ttyACM0",
                                            "GetDeviceModelId", "GetOEMDeviceSerialNumber"};
    EXPECT_EQ(scanner.calls, again);

    // Once the model identifier is normal again, the normal sequence runs and passes go quiet.
    scanner.modelId = "TR460U L1";
    Pass();
    EXPECT_TRUE(link.applicationMode);
    scanner.Clear();
    Pass();
    EXPECT_TRUE(scanner.calls.empty());
}

// The first entry is not a supported scanner, so ttyACM0, the first supported one, is chosen and
// ttyACM1 is ignored.
TEST_F(ConnectPass, OnlyTheFirstSupportedScannerIsUsed) {
    ttys = {Tty("/dev/ttyUSB0", "0403", "6001"), Tty("/dev/ttyACM0", kBrx, "8230"),
            Tty("/dev/ttyACM1", kTr, "8230")};
    Pass();
    EXPECT_EQ(link.portPath, "/dev/ttyACM0");
    EXPECT_TRUE(link.isBRX500);

    scanner.Clear();
    // Removing the ignored scanner leaves the chosen link alone, so the pass makes no calls.
    ttys.pop_back();  // the second scanner goes away
    Pass();
    EXPECT_TRUE(scanner.calls.empty());
    EXPECT_TRUE(link.connected);
}

// A different node in the same mode counts as a new link: the old link is disconnected before the
// new node is connected.
TEST_F(ConnectPass, NewNodeInTheSameModeIsANewLink) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    scanner.Clear();
    ttys = {Tty("/dev/ttyACM1", kTr, "8230")};
    Pass();
    EXPECT_TRUE(scanner.Called("DisconnectDevice"));
    EXPECT_TRUE(scanner.Called("ConnectDevice /dev/ttyACM1"));
    EXPECT_EQ(link.portPath, "/dev/ttyACM1");
}

// A failed connect logs the node, makes no further calls and leaves the link unconnected, so the
// next pass tries again.
TEST_F(ConnectPass, FailedConnectionIsReportedAndRetried) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    scanner.connectSucceeds = false;
    Pass();
    EXPECT_FALSE(link.connected);
    EXPECT_TRUE(scanner.Logged("ERROR Device discovered but connection failed => /dev/ttyACM0"));
    EXPECT_EQ(scanner.calls, std::vector<std::string>{"ConnectDevice /dev/ttyACM0"});

    scanner.connectSucceeds = true;
    Pass();
    EXPECT_TRUE(link.connected);
    EXPECT_TRUE(scanner.Called("GetDeviceSerialNumber"));
}

// With the flag already set, the pass neither touches the scanner nor clears a flag it did not
// set.
TEST_F(ConnectPass, BusyScannerIsLeftAlone) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    busy = true;  // a request holds the scanner
    Pass();
    EXPECT_TRUE(scanner.calls.empty());
    EXPECT_FALSE(link.connected);
    EXPECT_TRUE(busy) << "the request's flag must stay set";

    busy = false;
    Pass();
    ASSERT_TRUE(link.connected);

    // Unplugged while a request runs: the disconnect waits for the request to end.
    scanner.Clear();
    ttys.clear();
    busy = true;
    Pass();
    EXPECT_TRUE(link.connected);
    EXPECT_TRUE(scanner.calls.empty());
    busy = false;
    // Once the flag clears, the pending unplug is acted on.
    Pass();
    EXPECT_FALSE(link.connected);
}

// The pass keeps requests off the scanner while it talks to it on its own, and lets them in
// while the steps that wait on the management server run: those take the link per exchange.
TEST_F(ConnectPass, BusyOnlyWhileThePassTalksToTheScannerAlone) {
    // Firmware support, an image found and an unregistered scanner make the normal pass run every
    // step in the map below.
    scanner.firmware = true;
    scanner.firmwareFound = true;
    scanner.registeredResult = 0;
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    // Maps each call to the busy value it should see: true while the pass talks to the scanner
    // alone, false from the certificate step on.
    const std::map<std::string, bool> normal = {
        {"ConnectDevice /dev/ttyACM0", true}, {"GetDeviceModelId", true}, {"GetDeviceSerialNumber", true},
        {"GetDeviceTime", true}, {"SetDeviceTime", true}, {"SetRDSVER 1.3.5", true},
        {"CheckAndDownloadUidaiCertificates", false}, {"IsDeviceRegistered false", false},
        {"RegisterDevice", false}, {"CheckForFirmwareUpgradeEx", false}, {"ExtractDownloadedFirmwareFiles", false},
        {"StartFirmwareUpgradeProcess false", false}, {"ChangeMode", false}};
    // Call grows both records together, so equal sizes confirm that each call has its flag.
    ASSERT_EQ(scanner.calls.size(), scanner.busyAtCall.size());
    // seen catches a listed step that never ran; the loop alone checks only the calls that did
    // run.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < scanner.calls.size(); ++i) {
        const auto want = normal.find(scanner.calls[i]);
        ASSERT_NE(want, normal.end()) << scanner.calls[i];
        EXPECT_EQ(scanner.busyAtCall[i], want->second) << scanner.calls[i];
        seen.insert(scanner.calls[i]);
    }
    EXPECT_EQ(seen.size(), normal.size());
    EXPECT_FALSE(busy);

    // Update mode: the identity under the flag, the upgrade without it.
    scanner.Clear();
    // Product 8240 under normal vendor text also counts as update mode. The image left pending by
    // the first pass is flashed with the flag released.
    ttys = {Tty("/dev/ttyACM0", kTr, "8240")};
    Pass();
    const std::vector<std::string> update = {"DisconnectDevice", "ConnectDevice /dev/ttyACM0",
                                             "GetOEMDeviceSerialNumber", "UpgradeDeviceFirmware"};
    EXPECT_EQ(scanner.calls, update);
    EXPECT_EQ(scanner.busyAtCall, (std::vector<bool>{true, true, true, false}));
    EXPECT_FALSE(busy);
}

// Each enumeration failure logs its own error and adds one note, two in all.
TEST_F(ConnectPass, EnumerationFailuresAndBrokenEntries) {
    enumeration = EnumerationResult::NoContext;
    Pass();
    enumeration = EnumerationResult::NoEnumerator;
    Pass();
    EXPECT_TRUE(scanner.Logged("ERROR Failed to initialize UDEV"));
    EXPECT_TRUE(scanner.Logged("ERROR Failed to create UDEV enumeration"));
    EXPECT_EQ(scanner.notes.size(), 2u);

    enumeration = EnumerationResult::Ok;
    // An entry with an empty path is skipped: no calls, no link, and the busy flag stays clear.
    ttys = {Tty("", kTr, "8230")};
    Pass();
    EXPECT_FALSE(link.connected);
    EXPECT_TRUE(scanner.calls.empty());
    EXPECT_FALSE(busy);
}

// The normal pass finds an image, starts the upgrade with false and ends with ChangeMode. The
// update-mode pass then flashes it and clears the pending flag without checking again.
TEST_F(ConnectPass, FirmwareUpgradeFlowsThroughBothModes) {
    scanner.firmware = true;
    scanner.firmwareFound = true;
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    EXPECT_TRUE(link.firmwareUpgradePending);
    EXPECT_TRUE(scanner.Called("StartFirmwareUpgradeProcess false"));
    EXPECT_EQ(scanner.calls.back(), "ChangeMode");

    // The scanner comes back in update mode: the pending image is flashed.
    scanner.Clear();
    ttys = {Tty("/dev/ttyACM0", kTr, "8240")};
    Pass();
    EXPECT_EQ(scanner.calls.back(), "UpgradeDeviceFirmware");
    EXPECT_FALSE(scanner.Called("CheckForFirmwareUpgradeEx"));
    EXPECT_FALSE(link.firmwareUpgradePending);

    // Nothing newer: the normal sequence says so.
    scanner.firmwareFound = false;
    // The fake never clears the package path, so the test does, leaving no earlier image behind
    // for the next check.
    link.firmwarePackagePath.clear();
    scanner.Clear();
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    EXPECT_TRUE(scanner.Logged("INFO Fimware upgrade NOT required."));
    EXPECT_FALSE(scanner.Called("ChangeMode"));

    // Update mode without a pending upgrade tells the support tool.
    scanner.Clear();
    // Update mode with nothing pending sends this text, carriage return and line feed included, to
    // the support tool.
    ttys = {Tty("/dev/ttyACM0", kTr, "8240")};
    Pass();
    EXPECT_TRUE(scanner.Called("SupportTool Firmware upgrade NOT required!\r\n"));
}

// Without firmware steps, neither mode checks for an image or flashes one.
TEST_F(ConnectPass, WithoutFirmwareSupportTheSequencesEndEarly) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    EXPECT_FALSE(scanner.Called("CheckForFirmwareUpgradeEx"));
    ttys = {Tty("/dev/ttyACM0", kTr, "8240")};
    Pass();
    EXPECT_FALSE(scanner.Called("CheckForFirmwareUpgradeEx"));
    EXPECT_FALSE(scanner.Called("UpgradeDeviceFirmware"));
}
