#pragma once
// Owning handles for libudev objects.
#include <libudev.h>

#include <memory>

#include "device/DeviceDiscovery.h"

namespace velm::discovery {

// The tty's syspath and device node, and the ids of its "usb"/"usb_device" parent.
TtyCandidate DescribeUsbTty(udev_device* tty);

struct UdevDeleter {
    void operator()(udev* p) const noexcept { udev_unref(p); }
};
struct UdevEnumerateDeleter {
    void operator()(udev_enumerate* p) const noexcept { udev_enumerate_unref(p); }
};
struct UdevDeviceDeleter {
    void operator()(udev_device* p) const noexcept { udev_device_unref(p); }
};
struct UdevMonitorDeleter {
    void operator()(udev_monitor* p) const noexcept { udev_monitor_unref(p); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevEnumerateDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeviceDeleter>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevMonitorDeleter>;

}  // namespace velm::discovery
