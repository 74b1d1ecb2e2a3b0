#pragma once
// The serial transport to the scanner: the one place that knows termios and poll.
//
// Every operation that waits takes one deadline for the whole call (not a timeout that starts
// again with each poll), and says how it ended: data, or the reason there is none:
//   Errc::timeout   the deadline passed
//   Errc::hang_up   the device went away (end of file, POLLHUP)
//   Errc::woken     Wake() cut the wait short (disconnect, stop)
//   Errc::io        a system call failed; the message carries the system's reason
//
// Threads: one thread at a time uses a port (the link serialises its exchanges); only Wake()
// may be called from anywhere, including a signal handler.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "service/Result.h"
#include "service/UniqueFd.h"

namespace velm::device {

// A point in time on the monotonic clock by which an operation must have ended.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline After(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }
    // Whole seconds; zero or less is a deadline that has already passed.
    static Deadline AfterSeconds(int seconds) {
        return After(std::chrono::milliseconds(seconds > 0 ? static_cast<long long>(seconds) * 1000 : 0));
    }

    // Time left, zero once passed.
    std::chrono::milliseconds Remaining() const;
    bool Passed() const { return Clock::now() >= at_; }
    Clock::time_point At() const { return at_; }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

// Which step of opening the port failed.
enum class OpenStep { open, read_settings, apply_settings };

class SerialPort {
public:
    SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens path read-write, not as controlling tty, close-on-exec and non-blocking, takes it
    // exclusively where the tty layer allows, and sets raw 8N1 at 115200 baud without flow
    // control (VMIN 1, VTIME 0). On failure nothing stays open and failedStep (when given)
    // names the step. An open port is closed first.
    Status Open(const std::string& path, OpenStep* failedStep = nullptr);
    void Close();
    bool IsOpen() const { return fd_.valid(); }
    int Descriptor() const { return fd_.get(); }

    // Discards unread input and unsent output; the line settings stay as they are.
    Status Flush();
    // Writes all count bytes by the deadline.
    Status WriteAll(const void* data, std::size_t count, Deadline deadline);
    // Waits for input and reads at most capacity bytes of it: the count read (at least one),
    // or why there is none.
    Expected<std::size_t> ReadSome(void* buffer, std::size_t capacity, Deadline deadline);
    // Sleeps for the span unless woken (Errc::woken).
    Status Pause(std::chrono::microseconds span);

    // Ends every wait on the port, now and later, until ClearWake(). Async-signal-safe.
    void Wake() noexcept;
    // Makes waits possible again after a Wake().
    void ClearWake();

private:
    enum class Ready { yes, timeout, woken, hang_up, failed };
    Ready WaitFor(short events, Deadline deadline, int& savedErrno);
    Error Failure(Ready why, const char* what, int savedErrno) const;

    UniqueFd fd_;
    UniqueFd wake_;  // eventfd; readable while a wake is pending
};

}  // namespace velm::device
