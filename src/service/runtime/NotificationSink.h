#pragma once
// The connected support tool, as seen by everyone who writes to it: notifications from any
// thread and the answers of the support tool's own request thread. The sink owns the
// connection; writers never touch its descriptor.
//
// Writes are serialised under one mutex, so lines never interleave, and each write is bounded:
// a tool that stops reading costs a writer at most kSendBudget. A message that cannot go out
// in time is dropped; a tool that has taken nothing for kStuckLimit, or that got only part of
// a line, is disconnected. A new tool replaces the old one, whose reader then sees the end of
// its connection.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "service/LockOrder.h"
#include "service/UniqueFd.h"

namespace velm {

class SupportConnection {
public:
    explicit SupportConnection(UniqueFd fd) : fd_(std::move(fd)) {}
    // For the reader of the connection (the support tool's request thread).
    int fd() const { return fd_.get(); }
    bool Closed() const { return closed_.load(); }

private:
    friend class NotificationSink;
    UniqueFd fd_;
    std::atomic<bool> closed_{false};
    // When the tool last failed to take a message; zero while it keeps up.
    std::chrono::steady_clock::time_point stuckSince_{};
};

class NotificationSink {
public:
    static constexpr std::chrono::milliseconds kSendBudget{250};
    static constexpr std::chrono::milliseconds kStuckLimit{5000};

    // The process-wide sink.
    static NotificationSink& Instance();

    // Makes fd the connected tool, replacing (and shutting down) the previous one.
    std::shared_ptr<SupportConnection> Attach(UniqueFd fd);
    // Forgets connection if it is still the connected tool (its reader is done with it).
    void Detach(const std::shared_ptr<SupportConnection>& connection);
    bool HasTool() const;

    // Sends bytes as they are to the connected tool; false when none is connected or they did
    // not go out whole in time.
    bool Send(const std::string& bytes);
    // The same to one connection (an answer to the tool that asked); false when it has been
    // replaced or closed meanwhile.
    bool SendTo(const std::shared_ptr<SupportConnection>& connection, const std::string& bytes);

    // For the signal handler: shuts the connected tool's socket down without locking or
    // closing anything (async-signal-safe).
    void ShutdownFromSignal() noexcept;

private:
    NotificationSink() = default;
    bool SendLocked(SupportConnection& connection, const std::string& bytes);
    void DropLocked(SupportConnection& connection);

    using Mutex = RankedMutex<std::mutex, LockRank::NotificationSink>;
    mutable Mutex mutex_;
    std::shared_ptr<SupportConnection> current_;
};

}  // namespace velm
