/*
 * Holds at most one current support connection behind a single ranked mutex. Attach shuts down the
 * previous connection and publishes the new descriptor in Commons::supportClientsock for the
 * signal handler. Send and SendTo write with non-blocking sends and poll, bounded by kSendBudget.
 * DropLocked marks a connection closed and shuts its socket down but never closes it, because the
 * descriptor lives as long as any shared_ptr to the connection.
 */
#include "service/NotificationSink.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "service/Commons.h"

namespace velm {

NotificationSink& NotificationSink::Instance() {
    static NotificationSink sink;
    return sink;
}

std::shared_ptr<SupportConnection> NotificationSink::Attach(UniqueFd fd) {
    auto connection = std::make_shared<SupportConnection>(std::move(fd));
    std::lock_guard<Mutex> lock(mutex_);
    // The replaced connection is shut down first, so its reader sees the end of its stream.
    if (current_) DropLocked(*current_);
    current_ = connection;
    // ShutdownFromSignal reads this atomic because it cannot take mutex_.
    Commons::supportClientsock.store(connection->fd());
    return connection;
}

void NotificationSink::Detach(const std::shared_ptr<SupportConnection>& connection) {
    std::lock_guard<Mutex> lock(mutex_);
    // A reader whose connection was already replaced cannot detach the new one.
    if (connection && current_ == connection) {
        DropLocked(*current_);
        current_.reset();
    }
}

bool NotificationSink::HasTool() const {
    std::lock_guard<Mutex> lock(mutex_);
    return current_ != nullptr && !current_->closed_.load();
}

bool NotificationSink::Send(const std::string& bytes) {
    std::lock_guard<Mutex> lock(mutex_);
    if (!current_) return false;
    return SendLocked(*current_, bytes);
}

bool NotificationSink::SendTo(const std::shared_ptr<SupportConnection>& connection, const std::string& bytes) {
    std::lock_guard<Mutex> lock(mutex_);
    if (!connection || connection != current_) return false;
    return SendLocked(*connection, bytes);
}

void NotificationSink::ShutdownFromSignal() noexcept {
    const int fd = Commons::supportClientsock.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool NotificationSink::SendLocked(SupportConnection& connection, const std::string& bytes) {
    using Clock = std::chrono::steady_clock;
    if (connection.closed_.load()) return false;
    const auto deadline = Clock::now() + kSendBudget;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. MSG_DONTWAIT
        // keeps each call from blocking past the deadline.
        const ssize_t n = ::send(connection.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // duration_cast truncates, so less than 1 ms left counts as 0 and ends the send.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left > 0) {
                pollfd p{connection.fd(), POLLOUT, 0};
                // The poll result only matters for errors; the next send decides. A poll error
                // other than EINTR ends the send.
                if (::poll(&p, 1, static_cast<int>(left)) >= 0 || errno == EINTR) continue;
            }
            break;  // out of time
        }
        // The tool is gone.
        DropLocked(connection);
        return false;
    }
    if (sent == bytes.size()) {
        connection.stuckSince_ = {};
        return true;
    }
    // Part of a line would leave the tool's stream out of step; nothing at all is a dropped
    // message, and a tool that stays stuck is let go.
    const auto now = Clock::now();
    if (connection.stuckSince_ == Clock::time_point{}) connection.stuckSince_ = now;
    // For example, a first failure at time t sets stuckSince_ to t, and a later failure at or
    // after t plus 5000 ms drops the connection unless a whole send came in between and reset it.
    // A partial send drops it at once.
    if (sent > 0 || now - connection.stuckSince_ >= kStuckLimit) DropLocked(connection);
    return false;
}

void NotificationSink::DropLocked(SupportConnection& connection) {
    // exchange makes a repeated drop do nothing.
    if (connection.closed_.exchange(true)) return;
    // The reader sees the end of its connection; the descriptor is closed by the last holder.
    ::shutdown(connection.fd(), SHUT_RDWR);
    // The published descriptor is cleared only when it belongs to the current connection.
    if (current_.get() == &connection) Commons::supportClientsock.store(-1);
}

}  // namespace velm
