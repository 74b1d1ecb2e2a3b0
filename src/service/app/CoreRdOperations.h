/*
 * Declares the adapter behind the local server's VELM_RD_Operations. It stores the two helper
 * pointers as given, without owning or checking them, so they must outlive the object.
 */
#pragma once
// The RD operations of the local server, answered by the RD service logic.
#include <ctime>
#include <string>

#include "server/VELM_Local_Server_Handler.h"

class VELM_Core_Helper;
class VELM_Utils;

class CoreRdOperations : public VELM_RD_Operations {
public:
    CoreRdOperations(VELM_Core_Helper* core, VELM_Utils* utils) : core_(core), utils_(utils) {}

    std::string RDInfo() override;
    std::string BusyAnswer(VELM_RD_ScannerCall call) override;
    std::string DeviceInfo() override;
    std::string Capture(const std::string& pidOptions, time_t lastCheckTime) override;
    std::string RegisterDevice() override;
    std::string ToUpper(const std::string& text) override;

private:
    VELM_Core_Helper* core_;
    VELM_Utils* utils_;
};
