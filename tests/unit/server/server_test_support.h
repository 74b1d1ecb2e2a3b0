/*
 * Stands in for VELM_RD_Operations in the server tests: each operation returns a fixed XML
 * document, and every call except ToUpper and BusyAnswer is recorded by name. One mutex and its
 * condition variable guard all recorded state; Capture, BusyAnswer and ReleaseCaptures notify it,
 * and WaitForCapturesInside and WaitForBusyChecks wait on it for at most 30 seconds. A test that
 * wants busy workers calls HoldCaptures before sending captures, waits on
 * WaitForCapturesInside(n), checks what it needs, then calls ReleaseCaptures. A held Capture waits
 * without a limit, so a test that holds must also release.
 */
#pragma once
// RD operations for the server tests: fixed documents, a record of the calls, captures that
// can be held inside the operation to keep workers busy, and a scanner that can be marked busy.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/VELM_Local_Server_Handler.h"

namespace velm::servertest {

class FakeOperations : public VELM_RD_Operations {
public:
    const std::string rdInfo =
        "<RDService xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" status=\"NOTREADY\" info=\"RD service for L1 provided by "
        "Velmora\"><Interface id=\"CAPTURE\" path=\"/rd/capture\" /><Interface id=\"DEVICEINFO\" "
        "path=\"/rd/info\" /></RDService>";
    const std::string deviceInfo = "<DeviceInfo error=\"\"/>";
    const std::string capture = "<PidData><Resp errCode=\"0\"/></PidData>";
    const std::string registration = "<Resp errCode=\"0\"/>";
    // BusyAnswer returns these in place of the normal answer, one for each scanner call kind, and
    // only while scannerBusy is set.
    const std::string deviceInfoBusy = "<DeviceInfo error=\"busy\"/>";
    const std::string captureBusy = "<PidData><Resp errCode=\"710\"/></PidData>";
    const std::string registrationBusy = "<RegisterDeviceResp isregsuccess=\"false\"/>";
    // Read without the mutex, so a test sets it before the requests it should affect.
    bool throwOnDeviceInfo = false;
    std::atomic<bool> scannerBusy{false};  // what BusyAnswer reports

    std::string RDInfo() override {
        Record("RDINFO");
        return rdInfo;
    }
    std::string BusyAnswer(VELM_RD_ScannerCall call) override {
        const bool busy = scannerBusy.load();  // before the check is counted: the count tells it was made
        {
            std::lock_guard<std::mutex> lock(mtx_);
            ++busyChecks_;
        }
        // Notified after the lock is dropped, so WaitForBusyChecks re-tests its count as soon as
        // it wakes.
        cv_.notify_all();
        if (!busy) return "";
        switch (call) {
            case VELM_RD_ScannerCall::DeviceInfo:
                return deviceInfoBusy;
            case VELM_RD_ScannerCall::Capture:
                return captureBusy;
            case VELM_RD_ScannerCall::RegisterDevice:
                return registrationBusy;
        }
        return "";
    }
    std::string DeviceInfo() override {
        Record("DEVICEINFO");
        if (throwOnDeviceInfo) throw std::runtime_error("device info failed");
        return deviceInfo;
    }
    // Records the call, its options and the time it was given, then counts itself inside and waits
    // while captures are held; cv_.wait releases mtx_ meanwhile, so other calls and the tests'
    // waits keep working.
    std::string Capture(const std::string& pidOptions, time_t lastCheckTime) override {
        std::unique_lock<std::mutex> lock(mtx_);
        calls_.push_back("CAPTURE");
        captureBodies_.push_back(pidOptions);
        lastCheck_ = lastCheckTime;
        ++capturesInside_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !holdCaptures_; });
        --capturesInside_;
        return capture;
    }
    std::string RegisterDevice() override {
        Record("REGISTER");
        return registration;
    }
    // Only ASCII a to z change; "ab1-z" becomes "AB1-Z" and every other byte passes through as it
    // is.
    std::string ToUpper(const std::string& text) override {
        std::string out = text;
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }

    // Clears only the call and body lists; lastCheck_, both counts and the hold stay, so later
    // WaitFor thresholds count from the object's creation.
    void Reset() {
        std::lock_guard<std::mutex> lock(mtx_);
        calls_.clear();
        captureBodies_.clear();
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mtx_);
        return calls_;
    }
    std::string LastCaptureBody() {
        std::lock_guard<std::mutex> lock(mtx_);
        return captureBodies_.empty() ? std::string("<none>") : captureBodies_.back();
    }
    std::vector<std::string> CaptureBodies() {
        std::lock_guard<std::mutex> lock(mtx_);
        return captureBodies_;
    }
    time_t LastCheckTime() {
        std::lock_guard<std::mutex> lock(mtx_);
        return lastCheck_;
    }

    void HoldCaptures() {
        std::lock_guard<std::mutex> lock(mtx_);
        holdCaptures_ = true;
    }
    // Clears the hold under the lock, then wakes every waiting Capture at once.
    void ReleaseCaptures() {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            holdCaptures_ = false;
        }
        cv_.notify_all();
    }
    // Waits (failure guard only) until the server has asked n times whether the scanner is busy.
    bool WaitForBusyChecks(int n) {
        std::unique_lock<std::mutex> lock(mtx_);
        // Returns false if the count is still short after 30 seconds.
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return busyChecks_ >= n; });
    }
    // Waits (failure guard only) until n captures are held inside the operation.
    bool WaitForCapturesInside(int n) {
        std::unique_lock<std::mutex> lock(mtx_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return capturesInside_ >= n; });
    }

private:
    void Record(const char* call) {
        std::lock_guard<std::mutex> lock(mtx_);
        calls_.push_back(call);
    }

    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::vector<std::string> captureBodies_;
    time_t lastCheck_ = 0;
    bool holdCaptures_ = false;
    int capturesInside_ = 0;
    int busyChecks_ = 0;
};

}  // namespace velm::servertest
