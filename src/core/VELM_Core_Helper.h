#pragma once
// RD service logic: the state shared by the RD API operations, the background threads and
// the support tool, and the operations of the RD API.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "service/BusyFlag.h"

class Device_Comm_Mgmt;
class VELM_HTTP_Helper;
class VELM_Utils;
class VELM_Secure_Helper;

namespace velm::core {

// The clocks the service logic reads. Each left empty (or 0) is the real one; tests give their
// own at construction.
struct Clocks {
    // Seconds since the epoch.
    std::function<time_t()> now;
    // The pause between the fingers of a multi-finger capture; the real one is the scanner
    // link's wait, which a stop of the service ends early.
    std::function<void(int milliseconds)> pause;
    // The build's date the host clock is judged against (see the top-level CMakeLists.txt).
    time_t buildDate = 0;
};

}  // namespace velm::core

class VELM_Core_Helper {
public:
    VELM_Core_Helper(Device_Comm_Mgmt* device, VELM_HTTP_Helper* http, VELM_Utils* utils,
                     VELM_Secure_Helper* secure, velm::core::Clocks clocks = {});
    virtual ~VELM_Core_Helper();

    VELM_Core_Helper(const VELM_Core_Helper&) = delete;
    VELM_Core_Helper& operator=(const VELM_Core_Helper&) = delete;

    // Busy flag: at most one request uses the scanner. TryAcquireDevice is an atomic
    // test-and-set; it returns false when another request already holds the scanner.
    // ReleaseDevice wakes whoever waits for the scanner (velm::AcquireBusyFlagUntil).
    bool TryAcquireDevice() { return !deviceInUse.exchange(true); }
    void ReleaseDevice() { velm::ReleaseBusyFlag(deviceInUse); }

    // RD API operations.
    std::string ProcessRDInfoRequest();
    // The answers of DEVICEINFO, CAPTURE and REGISTER_DEV while another request holds the scanner.
    static std::string DeviceInfoBusyAnswer();
    static std::string CaptureBusyAnswer();
    static std::string RegistrationBusyAnswer();
    std::string ProcessDeviceInfoRequest(bool forCapture, std::string liveness, bool skipExpiryCheck);
    std::string ProcessCaptureRequest(std::string pidOptions, time_t lastCheckTime);
    std::string ProcessRegistrationRequest();

    // PidOptions and Demo (capture). The option record is twelve texts read by position.
    std::vector<std::string> ValidateAndDeserializePidOptionXML(std::string xml);
    bool ValidateDemoXmlString(std::string demo);
    std::string GetPositinIndex(std::string name);
    // Writes the protobuf Demo message into buffer (capacity bytes); returns its length,
    // 0 when nothing is set, -1 without a Demo element, -9 when a conversion failed.
    int CreateDemoProtobufData(std::string demoXml, uint8_t* buffer, size_t capacity);

    // Registration.
    int IsDeviceRegistered(bool skipExpiryCheck);
    bool RegisterDevice();

    // UIDAI keys and firmware check.
    int CheckAndDownloadUidaiCertificates();
    bool IsFirmwareUpgradeRequired(std::string serverVersion);
    void CheckForFirmwareUpgradeEx();

    // Clocks.
    bool SetSystemTime(std::string dateText);
    bool SetDeviceTime();
    // Seconds since the epoch, from the clock given at construction.
    time_t Now() const;
    // The build's date the host clock is judged against.
    time_t BuildDate() const;
    // Waits milliseconds between two fingers: the pause given at construction, or wait.
    void PauseBetweenFingers(int milliseconds, const std::function<void(int)>& wait) const;

    std::atomic<bool> deviceInUse{false};
    std::atomic<bool> registrationRunning{false};
    std::atomic<bool> deviceTimeUpdateRunning{false};

    Device_Comm_Mgmt* device;
    VELM_HTTP_Helper* http;
    VELM_Utils* utils;
    VELM_Secure_Helper* secure;

    std::string stageCertPath;
    std::string prodCertPath;
    std::string preprodCertPath;
    std::vector<std::string> fingerPositions;
    std::atomic<bool> spoofReported{false};
    std::atomic<int32_t> maxSpoofAttempts{99};
    std::atomic<int32_t> lockMinutes{15};
    std::atomic<int32_t> spoofAttempts{0};
    std::atomic<int64_t> lastSpoofCheck{0};

private:
    const velm::core::Clocks clocks_;
};
