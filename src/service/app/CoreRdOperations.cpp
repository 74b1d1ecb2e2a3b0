/*
 * Adapts the local server's RD operations to the service logic: each call forwards to
 * VELM_Core_Helper, and case conversion forwards to VELM_Utils. It keeps no state beyond the two
 * pointers it was given.
 */
#include "service/CoreRdOperations.h"

#include "core/VELM_Core_Helper.h"
#include "service/VELM_Utils.h"

std::string CoreRdOperations::RDInfo() { return core_->ProcessRDInfoRequest(); }

std::string CoreRdOperations::BusyAnswer(VELM_RD_ScannerCall call) {
    // An empty string means the scanner is free and the request may go on. Otherwise the caller
    // gets the helper's busy answer for that call.
    if (!core_->deviceInUse.load()) return std::string();
    switch (call) {
        case VELM_RD_ScannerCall::DeviceInfo:
            return VELM_Core_Helper::DeviceInfoBusyAnswer();
        case VELM_RD_ScannerCall::Capture:
            return VELM_Core_Helper::CaptureBusyAnswer();
        case VELM_RD_ScannerCall::RegisterDevice:
            return VELM_Core_Helper::RegistrationBusyAnswer();
    }
    // Reached only for a call value outside the enumerators, which is treated like a free scanner.
    return std::string();
}

std::string CoreRdOperations::DeviceInfo() { return core_->ProcessDeviceInfoRequest(false, std::string(), false); }

std::string CoreRdOperations::Capture(const std::string& pidOptions, time_t lastCheckTime) {
    return core_->ProcessCaptureRequest(pidOptions, lastCheckTime);
}

std::string CoreRdOperations::RegisterDevice() { return core_->ProcessRegistrationRequest(); }

std::string CoreRdOperations::ToUpper(const std::string& text) { return utils_->to_upper(text); }
