// Notifications: standard output, and the connected support tool when there is one.
#include "service/Commons.h"

#include <cstdio>

#include "service/Logger.h"
#include "service/NotificationSink.h"

std::atomic<int> Commons::supportClientsock{-1};

void Commons::ShowNotification(std::string message) {
    try {
        // The connected tool first, then standard output: once the line is in the journal, a
        // tool that connects later can no longer receive it (the tests wait on that line).
        // Bounded: a tool that stops reading loses the message, never holds the caller.
        (void)velm::NotificationSink::Instance().Send(message + "\r\n");
        // One write per notification, so lines from different threads never mix.
        const std::string line = "Notification: " + message + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } catch (...) {
    }
}

void velm::Report(int level, const std::string& text) {
    Logger::log(level, text);
    Commons::ShowNotification(text);
}
