#pragma once
// Scripted udev entries and tty events for the discovery tests (device) and the connect
// sequence and monitoring tests that build on them.
#include <algorithm>
#include <cctype>
#include <string>

#include "device/DeviceDiscovery.h"
#include "device/TtyEvents.h"
#include "velm_provision.h"

namespace velm::test {

using namespace velm::discovery;

inline std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

inline const std::string kTr = velm::provision::kUsbVendorTr460;
inline const std::string kBrx = velm::provision::kUsbVendorBrx500;

inline TtyCandidate Tty(const std::string& node, const std::string& vendor, const std::string& product) {
    TtyCandidate t;
    t.syspath = "/sys/devices/usb1/1-1/1-1:1.0/tty/" + node.substr(node.rfind('/') + 1);
    t.devnode = node;
    t.hasUsbParent = true;
    t.idVendor = vendor;
    t.idProduct = product;
    return t;
}
inline TtyEvent Event(const std::string& action, const std::string& node, bool supported) {
    TtyEvent e;
    e.action = action;
    e.devnode = node;
    e.identity.supported = supported;
    return e;
}

}  // namespace velm::test
