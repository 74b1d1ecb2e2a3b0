// Discovery passes against a scripted enumeration and a recording scanner.
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/DeviceDiscovery.h"
#include "device/Device_Comm_Mgmt.h"
#include "device/TtyEvents.h"
#include "service/DeviceMonitoring.h"
#include "service/Logger.h"
#include "velm_provision.h"

using namespace velm::discovery;

namespace {

// Goes through unsigned char so bytes above 127 never reach toupper as negative values; the tests
// use it to build upper-case vendor spellings.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The two vendor texts come from the provisioning constants rather than being written here, so the
// tests follow whatever those constants hold.
const std::string kTr = velm::provision::kUsbVendorTr460;
const std::string kBrx = velm::provision::kUsbVendorBrx500;

// Turns a log level into the prefix stored in logs, so assertions read like "INFO message"; any
// level not listed, DEBUG included, prints as DEBUG.
std::string LevelName(int level) {
    switch (level) {
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        default: return "DEBUG";
    }
}

// The syspath ends in the node's last path component, so "/dev/ttyACM0" gives ".../tty/ttyACM0".
// For an empty node rfind gives npos, npos + 1 wraps to 0, and substr returns the whole, empty,
// text.
TtyCandidate Tty(const std::string& node, const std::string& vendor, const std::string& product) {
    TtyCandidate t;
    t.syspath = "/sys/devices/usb1/1-1/1-1:1.0/tty/" + node.substr(node.rfind('/') + 1);
    t.devnode = node;
    t.hasUsbParent = true;
    t.idVendor = vendor;
    t.idProduct = product;
    return t;
}

// Records every call; replies are scripted per test. The scanner-state fields live in the
// Device_Comm_Mgmt the link wraps, where the tests read them.
class RecordingScanner : public CommLink, public ServiceSteps, public FirmwareSteps {
public:
    // The one object serves as link, service steps and firmware steps; it keeps references to the
    // Device_Comm_Mgmt and the busy flag, which must both outlive it.
    RecordingScanner(Device_Comm_Mgmt& link, std::atomic<bool>& busy) : CommLink(link), link(link), busy(busy) {}

    // busyDuringConnect lets a test check that the pass held the busy flag while connecting. Only
    // a successful connect marks the link connected, and the port path is left as the pass set it.
    bool Connect() override {
        Call("ConnectDevice " + link.portPath);
        busyDuringConnect = busy.load();
        if (connectSucceeds) link.connected = true;
        return connectSucceeds;
    }
    // The port path is cleared only when something was connected, so disconnecting an idle link
    // leaves its fields alone.
    void Disconnect() override {
        Call("DisconnectDevice");
        if (link.connected) {
            link.connected = false;
            link.portPath.clear();
        }
    }
    // Each reader uses the comma operator: Call records the step first, then the scripted field is
    // returned.
    std::string ReadModelId() override { return Call("GetDeviceModelId"), modelId; }
    std::string ReadSerialNumber() override { return Call("GetDeviceSerialNumber"), serial; }
    std::string ReadOemSerialNumber() override { return Call("GetOEMDeviceSerialNumber"), oemSerial; }
    // The scripted text goes through the real parser, so tests steer the firmware version and
    // status word by editing timeRecord.
    velm::device::DeviceTimeRecord ReadTimeRecord() override {
        return Call("GetDeviceTime"), velm::device::ParseDeviceTimeRecord(timeRecord);
    }
    bool SetDeviceTime() override { return Call("SetDeviceTime"), true; }
    void SetRDSVER(const std::string& v) override { Call("SetRDSVER " + v); }
    int CheckAndDownloadUidaiCertificates() override {
        return Call("CheckAndDownloadUidaiCertificates"), certificatesResult;
    }
    // The skip argument becomes part of the recorded name, so "IsDeviceRegistered false" and
    // "IsDeviceRegistered true" are told apart.
    int IsDeviceRegistered(bool skip) override {
        return Call(std::string("IsDeviceRegistered ") + (skip ? "true" : "false")), registeredResult;
    }
    bool RegisterDevice() override { return Call("RegisterDevice"), true; }

    // A found package marks the upgrade pending and gives it a path, which is the state the
    // update-mode pass looks for.
    void CheckForFirmwareUpgradeEx() override {
        Call("CheckForFirmwareUpgradeEx");
        if (firmwareFound) {
            link.firmwareUpgradePending = true;
            link.firmwarePackagePath = "/tmp/fw.zip";
        }
    }
    bool ExtractDownloadedFirmwareFiles() override { return Call("ExtractDownloadedFirmwareFiles"), true; }
    bool StartFirmwareUpgradeProcess(bool inUpdate) override {
        return Call(std::string("StartFirmwareUpgradeProcess ") + (inUpdate ? "true" : "false")), true;
    }
    bool ChangeMode() override { return Call("ChangeMode"), true; }
    bool UpgradeDeviceFirmware() override { return Call("UpgradeDeviceFirmware"), true; }
    void SendToSupportTool(const std::string& text) override { Call("SupportTool " + text); }

    // Log, Notify and Call take the mutex because the monitoring tests run passes on another
    // thread while the test reads these vectors.
    void Log(int level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        logs.push_back(LevelName(level) + " " + message);
    }
    void Notify(const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        notes.push_back(message);
    }

    // busyAtCall grows in step with calls, one entry per call, so index i in both vectors
    // describes the same call.
    void Call(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(what);
        busyAtCall.push_back(busy.load());
    }
    // Called and Logged read without the lock, so they are only used where no pass is running at
    // the same time.
    bool Called(const std::string& what) const {
        return std::find(calls.begin(), calls.end(), what) != calls.end();
    }
    bool Logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    // Clears the recordings between passes; scripted replies and the link's state stay as they
    // are.
    void Clear() {
        calls.clear();
        busyAtCall.clear();
        logs.clear();
        notes.clear();
    }

    Device_Comm_Mgmt& link;
    std::atomic<bool>& busy;
    bool connectSucceeds = true;
    bool busyDuringConnect = false;
    std::string modelId = "TR460U L1";
    // The serial replies carry padding and a carriage return, and passes are expected to store
    // them trimmed as "SN0042" and "OEM77".
    std::string serial = "  SN0042 \r";
    std::string oemSerial = " OEM77\r";
    // Eight comma-separated fields. The second, 536870912, parses to kTamperBit, and the fourth,
    // 2.345, is stored shortened to "2.34".
    std::string timeRecord = "2024-01-02T03:04:05,536870912,P,2.345,a,b,c,d";
    int certificatesResult = 0;
    int registeredResult = 1;
    // firmware decides whether a pass gets these firmware steps at all; firmwareFound scripts what
    // the upgrade check finds.
    bool firmware = false;
    bool firmwareFound = false;

    std::mutex mutex;
    std::vector<std::string> calls, logs, notes;
    std::vector<bool> busyAtCall;  // the busy flag at each call
};

// Each test gets a fresh link, scanner and discovery. The enumeration lambda hands back whatever
// ttys and enumeration hold at each pass, so tests change them between passes.
class DiscoveryPass : public ::testing::Test {
protected:
    // Initialisation follows the member order below: link and busy exist before the scanner that
    // refers to them, and discovery is built last.
    DiscoveryPass()
        : link(nullptr),
          scanner(link, busy),
          discovery(scanner, busy, scanner, [this](std::vector<TtyCandidate>& out) {
              out = ttys;
              return enumeration;
          }) {}

    // The firmware steps take part when the test says the scanner supports them.
    void Pass() {
        // Attached again before every pass, so changing scanner.firmware partway through a test
        // takes effect; null leaves the firmware steps out.
        discovery.AttachFirmwareSteps(scanner.firmware ? &scanner : nullptr);
        discovery.MonitorL1Devices();
    }

    Device_Comm_Mgmt link;
    std::atomic<bool> busy{false};
    RecordingScanner scanner;
    std::vector<TtyCandidate> ttys;
    EnumerationResult enumeration = EnumerationResult::Ok;
    DeviceDiscovery discovery;
};

}  // namespace

// Only the vendor constant as written and its full upper-case form are accepted. Product 8230
// means application mode and 8240 update mode. Leading zeros, trailing spaces, other vendors and
// empty fields are unsupported, and isBRX500 is set only for the BRX vendor with a supported
// product.
TEST(UsbIdentity, VendorAndProductTable) {
    struct Case {
        std::string vendor, product;
        bool supported, brx;
        UsbMode mode;
    } cases[] = {
        {kTr, "8230", true, false, UsbMode::Application},
        {Upper(kTr), "8240", true, false, UsbMode::Update},
        {kBrx, "8240", true, true, UsbMode::Update},
        {Upper(kBrx), "8230", true, true, UsbMode::Application},
        {kBrx, "8231", false, false, UsbMode::None},
        {kTr, "08230", false, false, UsbMode::None},
        {kTr + " ", "8230", false, false, UsbMode::None},
        {"1d6b", "8230", false, false, UsbMode::None},
        {"", "", false, false, UsbMode::None},
    };
    // A mixed-case spelling is neither of the two accepted texts.
    std::string mixed = kBrx;
    // Only the first letter is upper-cased, giving a spelling that is neither all lower nor all
    // upper case whenever the vendor has two or more letters.
    for (auto& c : mixed) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            break;
        }
    }
    // With at most one letter, the mixed spelling equals one of the accepted forms, so the extra
    // check below is skipped.
    const bool hasLetters = mixed != kBrx && Upper(kBrx) != mixed;
    for (const auto& c : cases) {
        const ScannerIdentity id = IdentifyUsbScanner(c.vendor, c.product);
        EXPECT_EQ(id.supported, c.supported) << c.vendor << "/" << c.product;
        EXPECT_EQ(id.isBRX500, c.brx) << c.vendor << "/" << c.product;
        EXPECT_EQ(id.mode, c.mode) << c.vendor << "/" << c.product;
    }
    if (hasLetters) {
        EXPECT_FALSE(IdentifyUsbScanner(mixed, "8230").supported) << mixed;
    }
}

// The text is kept up to two characters after the first dot: "1.234" gives "1.23" and "12.3.4"
// gives "12.3.". Text without a dot comes back unchanged.
TEST(RecordFields, FirmwareVersionAndStatusWord) {
    EXPECT_EQ(ShortFirmwareVersion("1.234"), "1.23");
    EXPECT_EQ(ShortFirmwareVersion("1.23"), "1.23");
    EXPECT_EQ(ShortFirmwareVersion("12.3.4"), "12.3.");
    EXPECT_EQ(ShortFirmwareVersion("7"), "7");
    EXPECT_EQ(ShortFirmwareVersion(""), "");

    // Only plain decimal digits that fit in 64 bits are accepted: 18446744073709551615 passes and
    // one more overflows. Signs, spaces, hex and empty text fail and leave the output at 7.
    unsigned long long v = 99;
    EXPECT_TRUE(ParseStatusWord("536870912", v));
    EXPECT_EQ(v, kTamperBit);
    EXPECT_TRUE(ParseStatusWord("18446744073709551615", v));
    for (const char* bad : {"", "-1", "12a", " 12", "0x10", "18446744073709551616", "+5"}) {
        v = 7;
        EXPECT_FALSE(ParseStatusWord(bad, v)) << bad;
        EXPECT_EQ(v, 7u) << bad;
    }
}

TEST_F(DiscoveryPass, PlugInNormalModeRunsTheConnectSequence) {
    // The first entry has no USB parent and is passed over; the ACM node is the supported scanner
    // in application mode.
    ttys = {Tty("/dev/ttyS0", "", ""), Tty("/dev/ttyACM0", kTr, "8230")};
    ttys[0].hasUsbParent = false;
    Pass();

    EXPECT_TRUE(link.connected);
    EXPECT_EQ(link.portPath, "/dev/ttyACM0");
    EXPECT_TRUE(link.applicationMode);
    EXPECT_FALSE(link.updateMode);
    EXPECT_FALSE(link.isBRX500);
    EXPECT_EQ(link.serialNumber, "SN0042");
    EXPECT_EQ(link.firmwareVersion, "2.34");
    EXPECT_TRUE(link.tamperDetected);
    EXPECT_TRUE(scanner.busyDuringConnect) << "the pass must keep requests off the port";
    EXPECT_FALSE(busy) << "the busy flag is released after the pass";

    // The normal sequence in order: identity, a time read, a time set and a second read, the
    // service version, then keys and registration. Registration is only asked about because
    // registeredResult is 1.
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
    // Neither the second nor the third pass makes any call on the scanner.
    EXPECT_TRUE(scanner.calls.empty());
    EXPECT_TRUE(link.connected);
}

// The upper-case vendor still matches. A zero status word clears the tamper flag set beforehand, a
// short version such as "1.5" is kept whole, and this model gets service version 1.3.2.
TEST_F(DiscoveryPass, Brx500UpperCaseVendorSetsModelAndVersion) {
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

TEST_F(DiscoveryPass, TimeRecordWithoutEightFieldsKeepsStateButRunsTheRest) {
    // Seven, nine and zero fields. The record is not used, so the firmware version and tamper flag
    // keep their old values and no service version is set, yet the keys are still checked. Every
    // case builds its own objects, so no state carries over.
    for (const std::string record : {"a,1,P,9.99,b,c,d", "a,1,P,9.99,b,c,d,e,f", ""}) {
        Device_Comm_Mgmt fresh(nullptr);
        std::atomic<bool> flag{false};
        RecordingScanner s(fresh, flag);
        s.timeRecord = record;
        fresh.firmwareVersion = "old";
        fresh.tamperDetected = true;
        std::vector<TtyCandidate> list = {Tty("/dev/ttyACM0", kTr, "8230")};
        DeviceDiscovery d(s, flag, s, [&](std::vector<TtyCandidate>& out) {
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

// A status word that is not a number is logged and leaves the tamper flag alone, while the version
// from the same record is still taken and registration still runs.
TEST_F(DiscoveryPass, UnreadableStatusWordDoesNotSkipKeysAndRegistration) {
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

// Certificate result 1 skips the question and registers at once. Result 0 asks, then registers
// unless the answer is 1. Any other result (2, 3, -1) stops before both. The "registered" log
// appears only when the question was asked and no registration followed.
TEST_F(DiscoveryPass, RegistrationDecisionTable) {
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
        DeviceDiscovery d(s, flag, s, [&](std::vector<TtyCandidate>& out) {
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

// An empty enumeration with a connected link disconnects and logs it. With nothing connected a
// pass makes no calls, and a later plug-in on another node connects there.
TEST_F(DiscoveryPass, UnplugDisconnectsAndReplugConnectsAgain) {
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

// A product change on the same node disconnects and reconnects in update mode. That connect reads
// only the OEM serial, not the model or normal serial.
TEST_F(DiscoveryPass, ReEnumerationBetweenModes) {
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
    Pass();
    EXPECT_TRUE(link.applicationMode);
    EXPECT_FALSE(link.updateMode);
    EXPECT_TRUE(scanner.Called("GetDeviceSerialNumber"));
    EXPECT_EQ(link.serialNumber, "SN0042");
}

// With this model text the pass ends in update mode even though the USB product says application
// mode. The mismatch makes every later pass reconnect and read the model again, until the model
// text is normal.
TEST_F(DiscoveryPass, UpdateFirmwareUnderNormalProductIdReconnectsEveryPass) {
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

// Enumeration order decides. The unsupported serial adapter is skipped and the first supported
// scanner wins; removing the later one causes no calls.
TEST_F(DiscoveryPass, OnlyTheFirstSupportedScannerIsUsed) {
    ttys = {Tty("/dev/ttyUSB0", "0403", "6001"), Tty("/dev/ttyACM0", kBrx, "8230"),
            Tty("/dev/ttyACM1", kTr, "8230")};
    Pass();
    EXPECT_EQ(link.portPath, "/dev/ttyACM0");
    EXPECT_TRUE(link.isBRX500);

    scanner.Clear();
    ttys.pop_back();  // the second scanner goes away
    Pass();
    EXPECT_TRUE(scanner.calls.empty());
    EXPECT_TRUE(link.connected);
}

// The same mode on a different node counts as a new device: the old link is disconnected first,
// then the new path is connected.
TEST_F(DiscoveryPass, NewNodeInTheSameModeIsANewLink) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    scanner.Clear();
    ttys = {Tty("/dev/ttyACM1", kTr, "8230")};
    Pass();
    EXPECT_TRUE(scanner.Called("DisconnectDevice"));
    EXPECT_TRUE(scanner.Called("ConnectDevice /dev/ttyACM1"));
    EXPECT_EQ(link.portPath, "/dev/ttyACM1");
}

// A failed connect leaves the link disconnected, logs the node and runs nothing after the connect;
// the next pass tries again from the start.
TEST_F(DiscoveryPass, FailedConnectionIsReportedAndRetried) {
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

// While the busy flag is set, the pass neither connects nor disconnects, and it does not clear a
// flag it did not set.
TEST_F(DiscoveryPass, BusyScannerIsLeftAlone) {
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
    Pass();
    EXPECT_FALSE(link.connected);
}

// The pass keeps requests off the scanner while it talks to it on its own, and lets them in
// while the steps that wait on the management server run: those take the link per exchange.
TEST_F(DiscoveryPass, BusyOnlyWhileThePassTalksToTheScannerAlone) {
    // Firmware support is on, a package is found and the registration answer is 0, so every step
    // of the normal sequence runs. The map gives the busy flag expected at each call.
    scanner.firmware = true;
    scanner.firmwareFound = true;
    scanner.registeredResult = 0;
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    const std::map<std::string, bool> normal = {
        {"ConnectDevice /dev/ttyACM0", true}, {"GetDeviceModelId", true}, {"GetDeviceSerialNumber", true},
        {"GetDeviceTime", true}, {"SetDeviceTime", true}, {"SetRDSVER 1.3.5", true},
        {"CheckAndDownloadUidaiCertificates", false}, {"IsDeviceRegistered false", false},
        {"RegisterDevice", false}, {"CheckForFirmwareUpgradeEx", false}, {"ExtractDownloadedFirmwareFiles", false},
        {"StartFirmwareUpgradeProcess false", false}, {"ChangeMode", false}};
    // Every recorded call must be in the map with its expected flag, and seen checks that all 13
    // map entries turned up at least once.
    ASSERT_EQ(scanner.calls.size(), scanner.busyAtCall.size());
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
    // The same node is now in update mode with the package still pending: the identity steps run
    // under the flag and the flashing runs without it.
    ttys = {Tty("/dev/ttyACM0", kTr, "8240")};
    Pass();
    const std::vector<std::string> update = {"DisconnectDevice", "ConnectDevice /dev/ttyACM0",
                                             "GetOEMDeviceSerialNumber", "UpgradeDeviceFirmware"};
    EXPECT_EQ(scanner.calls, update);
    EXPECT_EQ(scanner.busyAtCall, (std::vector<bool>{true, true, true, false}));
    EXPECT_FALSE(busy);
}

// The two enumeration failures log different errors and send one notification each. An entry with
// an empty node is ignored without any call and leaves busy clear.
TEST_F(DiscoveryPass, EnumerationFailuresAndBrokenEntries) {
    enumeration = EnumerationResult::NoContext;
    Pass();
    enumeration = EnumerationResult::NoEnumerator;
    Pass();
    EXPECT_TRUE(scanner.Logged("ERROR Failed to initialize UDEV"));
    EXPECT_TRUE(scanner.Logged("ERROR Failed to create UDEV enumeration"));
    EXPECT_EQ(scanner.notes.size(), 2u);

    enumeration = EnumerationResult::Ok;
    ttys = {Tty("", kTr, "8230")};
    Pass();
    EXPECT_FALSE(link.connected);
    EXPECT_TRUE(scanner.calls.empty());
    EXPECT_FALSE(busy);
}

// With firmware support, a found package ends the normal sequence with ChangeMode. In update mode
// the pending package is flashed without a second check, and the pending flag clears.
TEST_F(DiscoveryPass, FirmwareUpgradeFlowsThroughBothModes) {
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
    // The package path is cleared along with the found flag, so no earlier path is left over for
    // the passes below.
    link.firmwarePackagePath.clear();
    scanner.Clear();
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    EXPECT_TRUE(scanner.Logged("INFO Fimware upgrade NOT required."));
    EXPECT_FALSE(scanner.Called("ChangeMode"));

    // Update mode without a pending upgrade tells the support tool.
    scanner.Clear();
    ttys = {Tty("/dev/ttyACM0", kTr, "8240")};
    Pass();
    EXPECT_TRUE(scanner.Called("SupportTool Firmware upgrade NOT required!\r\n"));
}

// Without firmware steps attached, neither mode checks for firmware or flashes it.
TEST_F(DiscoveryPass, WithoutFirmwareSupportTheSequencesEndEarly) {
    ttys = {Tty("/dev/ttyACM0", kTr, "8230")};
    Pass();
    EXPECT_FALSE(scanner.Called("CheckForFirmwareUpgradeEx"));
    ttys = {Tty("/dev/ttyACM0", kTr, "8240")};
    Pass();
    EXPECT_FALSE(scanner.Called("CheckForFirmwareUpgradeEx"));
    EXPECT_FALSE(scanner.Called("UpgradeDeviceFirmware"));
}

namespace {

// Counts passes and lets the test wait for a given count.
class PassCounter {
public:
    // The notification is sent under the lock, so a waiter cannot miss a count change between its
    // check and its wait.
    void Tick() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    // Waits at most 30 seconds. On timeout the ASSERT fails and returns from WaitFor only, not
    // from the calling test.
    void WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; }))
            << "the monitoring loop stopped making passes";
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace

// Kind 1 throws a standard exception and kind 2 an int; exchange(0) makes each request throw only
// once. The loop must log the first with its message, notify a generic text for the second, and
// keep making passes.
TEST(MonitoringThread, RunsPassesReportsFailuresAndStops) {
    Device_Comm_Mgmt link(nullptr);
    std::atomic<bool> busy{false};
    std::atomic<bool> stop{false};
    RecordingScanner scanner(link, busy);
    PassCounter passes;
    std::atomic<int> throwKind{0};
    DeviceDiscovery discovery(scanner, busy, scanner, [&](std::vector<TtyCandidate>& out) {
        out.clear();
        const int kind = throwKind.exchange(0);
        passes.Tick();
        if (kind == 1) throw std::runtime_error("boom");
        if (kind == 2) throw 42;
        return EnumerationResult::Ok;
    });
    DeviceMonitoringContext context;
    context.discovery = &discovery;
    context.stop = &stop;
    context.interval = std::chrono::milliseconds(1);

    throwKind = 1;
    // The thread body checks that the loop returns null once stop is set.
    std::thread thread([&] { EXPECT_EQ(StartDeviceMonitoring(&context), nullptr); });
    passes.WaitFor(2);  // the loop survived the exception
    throwKind = 2;
    // The pass that takes the request to throw may already be under way; two passes after
    // this point, the throw has been handled whichever pass took it.
    passes.WaitFor(passes.Count() + 2);
    stop = true;
    thread.join();

    std::lock_guard<std::mutex> lock(scanner.mutex);
    EXPECT_NE(std::find(scanner.logs.begin(), scanner.logs.end(),
                        "ERROR Error while processing Device Monitoring task: boom"),
              scanner.logs.end());
    EXPECT_NE(std::find(scanner.notes.begin(), scanner.notes.end(),
                        "Error while processing Device Monitoring task: Fatal Error"),
              scanner.notes.end());
}

// With stop already set the loop returns before any enumeration, so the one-hour interval is never
// waited; a null context also returns null at once.
TEST(MonitoringThread, StopsAtOnceWhenTheStopFlagIsAlreadySet) {
    Device_Comm_Mgmt link(nullptr);
    std::atomic<bool> busy{false};
    std::atomic<bool> stop{true};
    RecordingScanner scanner(link, busy);
    int enumerations = 0;
    DeviceDiscovery discovery(scanner, busy, scanner, [&](std::vector<TtyCandidate>& out) {
        out.clear();
        ++enumerations;
        return EnumerationResult::Ok;
    });
    DeviceMonitoringContext context;
    context.discovery = &discovery;
    context.stop = &stop;
    context.interval = std::chrono::hours(1);  // a pause that never ends would hang the test
    EXPECT_EQ(StartDeviceMonitoring(&context), nullptr);
    EXPECT_EQ(enumerations, 0);
    EXPECT_EQ(StartDeviceMonitoring(nullptr), nullptr);
}

namespace {

// Tty events handed to the monitoring loop by the test: an eventfd says they are pending.
class ScriptedEvents : public TtyEventSource {
public:
    // A non-blocking eventfd lets Take's read clear the counter without blocking when nothing was
    // posted; the read's result is ignored.
    ScriptedEvents() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ScriptedEvents() override { ::close(fd_); }
    int Descriptor() const override { return fd_; }
    // All pending events are taken at once, leaving the list empty for the next Post.
    std::vector<TtyEvent> Take() override {
        uint64_t n = 0;
        ssize_t ignored = ::read(fd_, &n, sizeof n);
        (void)ignored;
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(pending_, {});
    }
    // The event is stored before the eventfd is signalled, so a loop woken by the descriptor finds
    // it in Take.
    void Post(TtyEvent e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(std::move(e));
        }
        const uint64_t one = 1;
        ssize_t ignored = ::write(fd_, &one, sizeof one);
        (void)ignored;
    }

private:
    int fd_;
    std::mutex mutex_;
    std::vector<TtyEvent> pending_;
};

// Only the action, the node and whether the identity is supported are filled in.
TtyEvent Event(const std::string& action, const std::string& node, bool supported) {
    TtyEvent e;
    e.action = action;
    e.devnode = node;
    e.identity.supported = supported;
    return e;
}

}  // namespace

// An event concerns the scanner when an add names a supported device, or when a remove hits the
// connected node or has no node while connected. Removes of other nodes, removes while idle and
// change events do not. One concerning event in a list is enough, and an empty list concerns
// nothing.
TEST(TtyEvents, WhichConcernTheScanner) {
    LinkState idle;
    LinkState connected;
    connected.connected = true;
    connected.portPath = "/dev/ttyACM0";
    struct Case {
        TtyEvent event;
        const LinkState& link;
        bool concerns;
    } cases[] = {
        {Event("add", "/dev/ttyACM0", true), idle, true},
        {Event("add", "/dev/ttyUSB0", false), idle, false},
        {Event("add", "/dev/ttyACM1", true), connected, true},
        {Event("remove", "/dev/ttyACM0", false), connected, true},
        {Event("remove", "", false), connected, true},
        {Event("remove", "/dev/ttyUSB0", false), connected, false},
        {Event("remove", "/dev/ttyACM0", false), idle, false},
        {Event("change", "/dev/ttyACM0", true), connected, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EventsConcernScanner({c.event}, c.link), c.concerns)
            << c.event.action << " " << c.event.devnode << (c.link.connected ? " (connected)" : "");
    }
    EXPECT_TRUE(EventsConcernScanner({Event("add", "/dev/ttyUSB0", false), Event("add", "/dev/ttyACM0", true)}, idle));
    EXPECT_FALSE(EventsConcernScanner({}, connected));
}

// The monitoring thread over a discovery whose enumeration only counts passes.
struct CountingLoop {
    // The context points at members of this object, so those members must stay where they are
    // while the thread runs.
    explicit CountingLoop(std::chrono::milliseconds interval) {
        context.discovery = &discovery;
        context.stop = &stop;
        context.interval = interval;
    }
    // Setting stop and joining here keeps a test that fails early from leaving the thread running
    // after the members are gone.
    ~CountingLoop() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    void Start() {
        // The loop's return value is dropped; the thread runs until stop is set.
        thread = std::thread([this] { StartDeviceMonitoring(&context); });
    }
    bool Logged(const std::string& line) {
        std::lock_guard<std::mutex> lock(scanner.mutex);
        return std::find(scanner.logs.begin(), scanner.logs.end(), line) != scanner.logs.end();
    }

    Device_Comm_Mgmt link{nullptr};
    std::atomic<bool> busy{false};
    std::atomic<bool> stop{false};
    RecordingScanner scanner{link, busy};
    PassCounter passes;
    std::vector<TtyCandidate> attached;  // what each pass finds; set before Start
    std::atomic<bool> nodePresent{true};
    std::atomic<int> probes{0};
    // The first function is the enumeration and counts a pass; the second checks whether a node is
    // present and counts each check as a probe.
    DeviceDiscovery discovery{scanner, busy, scanner,
                              [this](std::vector<TtyCandidate>& out) {
                                  out = attached;
                                  passes.Tick();
                                  return EnumerationResult::Ok;
                              },
                              [this](const std::string&) {
                                  ++probes;
                                  return nodePresent.load();
                              }};
    DeviceMonitoringContext context;
    std::thread thread;
};

// Waits (bounded) until the loop has checked the connected scanner's node n times.
bool WaitForProbes(CountingLoop& loop, int n) {
    // Polls every millisecond for up to 30 seconds and returns false on timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (loop.probes.load() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// With events live and a one-hour full-pass interval, the loop only probes the connected node
// after the first pass. An event about that node, or a probe that finds it gone, brings the next
// full pass. The link stays connected because enumeration still lists the scanner.
TEST(MonitoringThread, WithLiveEventsAConnectedScannerIsOnlyCheckedBetweenEvents) {
    CountingLoop loop(std::chrono::milliseconds(1));
    loop.context.fullPassInterval = std::chrono::hours(1);
    loop.link.portPath = "/dev/ttyACM0";
    loop.link.connected = true;
    loop.link.applicationMode = true;
    loop.attached = {Tty("/dev/ttyACM0", kTr, "8230")};
    auto owned = std::make_unique<ScriptedEvents>();
    ScriptedEvents* events = owned.get();
    // The lambda moves the source out on its first call. events keeps a raw pointer for posting,
    // which stays valid while the loop holds the source.
    loop.context.openEvents = [&owned]() -> std::unique_ptr<TtyEventSource> { return std::move(owned); };
    loop.Start();
    loop.passes.WaitFor(1);  // the full pass at the start
    ASSERT_TRUE(WaitForProbes(loop, 5)) << "the loop stopped checking the scanner";
    EXPECT_EQ(loop.passes.Count(), 1) << "a connected scanner was enumerated again with nothing happening";
    // An event about the scanner still brings a full pass.
    events->Post(Event("remove", "/dev/ttyACM0", false));
    loop.passes.WaitFor(2);
    // So does a node that went away without an event.
    loop.nodePresent = false;
    loop.passes.WaitFor(3);
    loop.stop = true;
    loop.thread.join();
    EXPECT_TRUE(loop.link.connected.load()) << "the scanner the passes found was let go";
}

TEST(MonitoringThread, FullPassesGoOnAtTheirOwnInterval) {
    struct Case {
        const char* what;
        bool eventsLive;
        bool connected;
    } cases[] = {
        {"live events, scanner connected: the full pass's own interval", true, true},
        {"live events, no scanner: every pass is full", true, false},
        {"no events: every pass is full", false, true},
    };
    for (const Case& c : cases) {
        CountingLoop loop(std::chrono::milliseconds(1));
        // Only the case with live events and a connected scanner uses the 5 ms full-pass interval;
        // in the other two every pass is full, so the one-hour value never matters.
        loop.context.fullPassInterval = c.eventsLive && c.connected ? std::chrono::milliseconds(5) : std::chrono::hours(1);
        if (c.connected) {
            loop.link.portPath = "/dev/ttyACM0";
            loop.link.connected = true;
            loop.link.applicationMode = true;
            loop.attached = {Tty("/dev/ttyACM0", kTr, "8230")};
        }
        if (c.eventsLive) {
            // A shared_ptr holds the source because the lambda must be copyable to be stored; the
            // first call moves the source out.
            auto owned = std::make_shared<std::unique_ptr<TtyEventSource>>(std::make_unique<ScriptedEvents>());
            loop.context.openEvents = [owned]() { return std::move(*owned); };
        } else {
            loop.context.openEvents = []() -> std::unique_ptr<TtyEventSource> { return nullptr; };
        }
        loop.Start();
        loop.passes.WaitFor(4);
        loop.stop = true;
        loop.thread.join();
        EXPECT_GE(loop.passes.Count(), 4) << c.what;
    }
}

TEST(MonitoringThread, AnEventAboutTheScannerBringsThePassForward) {
    // With a one-hour interval only events cause passes. The unsupported add does nothing and the
    // supported add brings pass 2. An event posted while busy waits until the flag clears, then
    // brings pass 3, and no fourth pass follows.
    CountingLoop loop(std::chrono::hours(1));  // only events can bring a second pass
    auto owned = std::make_unique<ScriptedEvents>();
    ScriptedEvents* events = owned.get();
    loop.context.openEvents = [&owned]() -> std::unique_ptr<TtyEventSource> { return std::move(owned); };
    loop.Start();
    loop.passes.WaitFor(1);  // the first pass, at the start
    events->Post(Event("add", "/dev/ttyUSB0", false));  // not a scanner: no pass for it
    events->Post(Event("add", "/dev/ttyACM0", true));
    loop.passes.WaitFor(2);
    // A request holds the scanner: the pass the event asks for comes once it lets go.
    loop.busy = true;
    events->Post(Event("add", "/dev/ttyACM1", true));
    loop.busy = false;
    loop.passes.WaitFor(3);
    loop.stop = true;
    loop.thread.join();
    EXPECT_EQ(loop.passes.Count(), 3);
    EXPECT_TRUE(loop.Logged("INFO USB tty add: /dev/ttyACM0"));
}

TEST(MonitoringThread, WithoutEventsThePeriodicPassGoesOn) {
    CountingLoop loop(std::chrono::milliseconds(1));
    // With no event source the loop falls back to timed passes and logs a warning saying so.
    loop.context.openEvents = []() -> std::unique_ptr<TtyEventSource> { return nullptr; };  // no udev here
    loop.Start();
    loop.passes.WaitFor(3);
    loop.stop = true;
    loop.thread.join();
    EXPECT_TRUE(loop.Logged("WARNING No USB tty events: a scanner is looked for every 2 s only."));
}
