#pragma once
// Pieces shared by the RD API operations of VELM_Core_Helper.
#include <string>

#include "core/VELM_Core_Helper.h"
#include "device/Device_Comm_Mgmt.h"
#include "service/VELM_Utils.h"

namespace velm::core {

inline constexpr const char* kXmlNamespaces =
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" ";

// The DeviceInfo element with the values read from the scanner. `missing` says why it is not
// complete (empty when it is): the scanner is not connected, not registered, or one of its
// values (serial number, model id, device code, provider id, model certificate) did not come.
struct DeviceInfoElement {
    std::string xml;
    std::string missing;
};
// Reads the values for the element; the caller holds the scanner.
DeviceInfoElement ReadDeviceInfo(VELM_Core_Helper& core, bool forCapture, const std::string& liveness,
                                 bool skipExpiryCheck);

inline bool ScannerConnected(const VELM_Core_Helper& core) {
    return core.device != nullptr && core.device->connected.load();
}

}  // namespace velm::core
