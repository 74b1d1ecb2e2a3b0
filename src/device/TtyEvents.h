#pragma once
// Hot-plug events of tty devices, so that a plugged or unplugged scanner is noticed at once
// rather than at the next periodic pass. The events only wake the pass; the pass itself
// enumerates and decides.
#include <memory>
#include <string>
#include <vector>

#include "device/DeviceDiscovery.h"

namespace velm::discovery {

struct TtyEvent {
    std::string action;        // "add", "remove", ...
    std::string devnode;       // empty when the event carries none
    ScannerIdentity identity;  // add: the identity of the tty's USB parent
};

// A source of tty events that the monitoring loop can wait on.
class TtyEventSource {
public:
    virtual ~TtyEventSource() = default;
    // Readable when events are pending.
    virtual int Descriptor() const = 0;
    // Every pending event, without waiting.
    virtual std::vector<TtyEvent> Take() = 0;
};

// libudev's monitor of processed device events (the "udev" source), subsystem tty. Null when
// it cannot be set up (no netlink, no udev): the periodic pass then has to do alone.
std::unique_ptr<TtyEventSource> OpenUdevTtyMonitor();

// True when one of the events may change what a pass finds: a tty of a supported scanner was
// added, or the tty of the connected scanner went away.
bool EventsConcernScanner(const std::vector<TtyEvent>& events, const LinkState& link);

}  // namespace velm::discovery
