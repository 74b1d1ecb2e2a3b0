#pragma once
// Pieces shared by the RD API operations of VELM_Core_Helper.
#include <string>

#include "core/VELM_Core_Helper.h"
#include "device/Device_Comm_Mgmt.h"
#include "service/VELM_Utils.h"

namespace velm::core {

inline constexpr const char* kXmlNamespaces =
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" ";

inline bool ScannerConnected(const VELM_Core_Helper& core) {
    return core.device != nullptr && core.device->connected.load();
}

}  // namespace velm::core
