/*
 * Tests drive a connect sequence through one fake scanner and read back what it did.
 * RecordingScanner implements the link, service and firmware interfaces on a single object. Each
 * call records its name and the current busy flag, and each reply comes from a public field the
 * test sets beforehand. Every state change lands in the shared Device_Comm_Mgmt. ConnectPass wires
 * that link, the busy flag and the scanner into two ConnectSequence objects that differ only in
 * firmware steps. Both use an enumerator that reads the fixture's ttys and enumeration, so a test
 * sets those, calls Pass, then checks the link fields and the recorded calls and logs.
 */
#pragma once
// A recording scanner (link, service steps and firmware steps in one) and a connect-sequence
// fixture over a scripted enumeration, for the connect sequence and monitoring-thread tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../device/discovery_fakes.h"
#include "core/ConnectSequence.h"
#include "device/Device_Comm_Mgmt.h"
#include "service/Logger.h"

namespace velm::test {

// Turns a logger level into the prefix that Logged matches, so a log line reads as "INFO Device
// disconnected."; any level other than the three named ones falls back to DEBUG.
inline std::string LevelName(int level) {
    switch (level) {
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        default: return "DEBUG";
    }
}

// Records every call; replies are scripted per test. The scanner-state fields live in the
// Device_Comm_Mgmt the link wraps, where the tests read them.
class RecordingScanner : public CommLink, public ServiceSteps, public FirmwareSteps {
public:
    // The CommLink base gets the same Device_Comm_Mgmt the scanner writes through link. busy is
    // the flag the sequence under test holds, taken by reference so each recorded call sees its
    // current value.
    RecordingScanner(Device_Comm_Mgmt& link, std::atomic<bool>& busy) : CommLink(link), link(link), busy(busy) {}

    // Captures the busy flag at connect time for the tests that check the pass holds it; connected
    // becomes true only when connectSucceeds, so a failed connect leaves the link unconnected.
    bool Connect() override {
        Call("ConnectDevice " + link.portPath);
        busyDuringConnect = busy.load();
        if (connectSucceeds) link.connected = true;
        return connectSucceeds;
    }
    // Clears the path only for a connected link, so disconnecting a link that is already down
    // changes nothing but the call record.
    void Disconnect() override {
        Call("DisconnectDevice");
        if (link.connected) {
            link.connected = false;
            link.portPath.clear();
        }
    }
    // These readers use the comma operator: Call records the name, then the scripted field becomes
    // the return value.
    std::string ReadModelId() override { return Call("GetDeviceModelId"), modelId; }
    std::string ReadSerialNumber() override { return Call("GetDeviceSerialNumber"), serial; }
    std::string ReadOemSerialNumber() override { return Call("GetOEMDeviceSerialNumber"), oemSerial; }
    // The scripted text goes through the real ParseDeviceTimeRecord on each read, so a test shapes
    // the parsed record by editing timeRecord.
    velm::device::DeviceTimeRecord ReadTimeRecord() override {
        return Call("GetDeviceTime"), velm::device::ParseDeviceTimeRecord(timeRecord);
    }
    bool SetDeviceTime() override { return Call("SetDeviceTime"), true; }
    void SetRDSVER(const std::string& v) override { Call("SetRDSVER " + v); }
    int CheckAndDownloadUidaiCertificates() override {
        return Call("CheckAndDownloadUidaiCertificates"), certificatesResult;
    }
    int IsDeviceRegistered(bool skip) override {
        return Call(std::string("IsDeviceRegistered ") + (skip ? "true" : "false")), registeredResult;
    }
    bool RegisterDevice() override { return Call("RegisterDevice"), true; }

    // Only sets the pending flag and package path and never clears them; a test that turns
    // firmwareFound off clears firmwarePackagePath itself.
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

    void Log(int level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        logs.push_back(LevelName(level) + " " + message);
    }
    void Notify(const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        notes.push_back(message);
    }

    // Appends the name and the busy flag in one locked step, so calls and busyAtCall stay the same
    // length and index-aligned.
    void Call(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(what);
        busyAtCall.push_back(busy.load());
    }
    bool Called(const std::string& what) const {
        return std::find(calls.begin(), calls.end(), what) != calls.end();
    }
    bool Logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    // Resets the records but not the scripted replies or the link, so a test can run another pass
    // from the state the last one left.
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
    // The tests expect these stored trimmed, as SN0042 and OEM77, so the blanks and carriage
    // returns check that the sequence strips them.
    std::string serial = "  SN0042 \r";
    std::string oemSerial = " OEM77\r";
    std::string timeRecord = "2024-01-02T03:04:05,536870912,P,2.345,a,b,c,d";
    // With 0 and 1 the sequence asks about registration and finds the scanner registered, as the
    // registration table's {0, 1} case shows.
    int certificatesResult = 0;
    int registeredResult = 1;
    // firmware picks which fixture sequence Pass runs; firmwareFound decides whether the upgrade
    // check reports an image.
    bool firmware = false;
    bool firmwareFound = false;

    std::mutex mutex;
    std::vector<std::string> calls, logs, notes;
    std::vector<bool> busyAtCall;  // the busy flag at each call
};

class ConnectPass : public ::testing::Test {
protected:
    // Members initialize in declaration order, so link and busy exist before scanner binds
    // references to them, and scanner exists before both sequences take it. discovery gets nullptr
    // for the firmware steps and discoveryWithFirmware gets the scanner.
    ConnectPass()
        : link(nullptr),
          scanner(link, busy),
          discovery(scanner, busy, scanner, nullptr, Enumeration()),
          discoveryWithFirmware(scanner, busy, scanner, &scanner, Enumeration()) {}

    // The firmware steps take part when the test says the scanner supports them. The
    // sequences keep no state of their own between passes (it lives in the link), so either
    // may take the next pass.
    void Pass() { (scanner.firmware ? discoveryWithFirmware : discovery).MonitorL1Devices(); }

    // The lambda reads ttys and enumeration when it runs, not when it is built, so a test can
    // change them between passes and the next Pass sees the change.
    Enumerator Enumeration() {
        return [this](std::vector<TtyCandidate>& out) {
            out = ttys;
            return enumeration;
        };
    }

    Device_Comm_Mgmt link;
    std::atomic<bool> busy{false};
    RecordingScanner scanner;
    std::vector<TtyCandidate> ttys;
    EnumerationResult enumeration = EnumerationResult::Ok;
    ConnectSequence discovery;
    ConnectSequence discoveryWithFirmware;
};

}  // namespace velm::test
