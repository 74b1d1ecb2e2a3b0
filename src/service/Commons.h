#pragma once
// Notifications: status texts for whoever watches the service (standard output and a
// connected support tool).
#include <atomic>
#include <string>

class Commons {
public:
    // Descriptor of the connected support tool, -1 when none. Kept by the notification sink
    // (service/NotificationSink.h), which owns the connection; read-only for everyone else.
    static std::atomic<int> supportClientsock;
    // Writes "Notification: " + message to standard output and message + CR LF to the
    // connected support tool. Never fails towards the caller.
    static void ShowNotification(std::string message);
};

namespace velm {

// An event for both the log and whoever watches the service: logs text at level (LogLevel)
// and shows the same text as a notification.
void Report(int level, const std::string& text);

}  // namespace velm
