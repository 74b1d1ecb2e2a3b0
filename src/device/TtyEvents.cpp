/*
 * Turns libudev's netlink stream of tty events into TtyEvent records and decides whether a batch
 * of them matters to the scanner link. OpenUdevTtyMonitor builds the monitor, whose descriptor a
 * loop waits on. Take then drains every queued event, and EventsConcernScanner filters the batch.
 */
#include "device/TtyEvents.h"

#include <string>

#include "device/UdevHandles.h"

namespace velm::discovery {
namespace {

class UdevTtyMonitor : public TtyEventSource {
public:
    UdevTtyMonitor(UdevPtr context, UdevMonitorPtr monitor) : context_(std::move(context)), monitor_(std::move(monitor)) {}

    int Descriptor() const override { return udev_monitor_get_fd(monitor_.get()); }

    std::vector<TtyEvent> Take() override {
        std::vector<TtyEvent> events;
        // The monitor's socket does not block: this ends when nothing more is pending.
        while (UdevDevicePtr device{udev_monitor_receive_device(monitor_.get())}) {
            const char* subsystem = udev_device_get_subsystem(device.get());
            const char* action = udev_device_get_action(device.get());
            // Events without a subsystem or action, or from another subsystem, are skipped.
            if (!subsystem || std::string(subsystem) != "tty" || !action) continue;
            TtyEvent event;
            event.action = action;
            const TtyCandidate tty = DescribeUsbTty(device.get());
            event.devnode = tty.devnode;
            // Only added ttys with a USB parent are identified; all others keep a default
            // identity.
            if (event.action == "add" && tty.hasUsbParent) event.identity = IdentifyUsbScanner(tty.idVendor, tty.idProduct);
            events.push_back(std::move(event));
        }
        return events;
    }

private:
    UdevPtr context_;
    UdevMonitorPtr monitor_;
};

}  // namespace

std::unique_ptr<TtyEventSource> OpenUdevTtyMonitor() {
    UdevPtr context(udev_new());
    if (!context) return nullptr;
    UdevMonitorPtr monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
    if (!monitor) return nullptr;
    // The filter keeps non-tty events off the socket; Take still checks the subsystem itself.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0) return nullptr;
    if (udev_monitor_enable_receiving(monitor.get()) < 0) return nullptr;
    if (udev_monitor_get_fd(monitor.get()) < 0) return nullptr;
    return std::make_unique<UdevTtyMonitor>(std::move(context), std::move(monitor));
}

bool EventsConcernScanner(const std::vector<TtyEvent>& events, const LinkState& link) {
    for (const TtyEvent& e : events) {
        if (e.action == "add" && e.identity.supported) return true;
        // While connected, a removal that names no device node counts, since it cannot be ruled
        // out as the scanner's port.
        if (e.action == "remove" && link.connected && (e.devnode.empty() || e.devnode == link.portPath)) return true;
    }
    return false;
}

}  // namespace velm::discovery
