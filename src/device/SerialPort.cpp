/*
 * Wraps a non-blocking serial descriptor so that each wait is a poll bounded by one Deadline,
 * which an eventfd can also end early. WriteAll and ReadSome each call WaitFor before touching the
 * port, and Failure turns any outcome other than ready into an Error. Pause waits on the eventfd
 * alone. Wake raises the eventfd counter and ClearWake drains it, so a wake stays pending across
 * any number of waits until it is cleared.
 */
#include "device/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velm::device {

std::chrono::milliseconds Deadline::Remaining() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
    // The value is clamped to zero so that poll gets 0 and returns at once; poll would treat a
    // negative timeout as infinite.
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// If eventfd fails, wake_ stays invalid: waits then poll the port alone, and Wake() does nothing.
SerialPort::SerialPort() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Status SerialPort::Open(const std::string& path, OpenStep* failedStep) {
    Close();
    auto fail = [&](OpenStep step, Error error) -> Status {
        if (failedStep) *failedStep = step;
        return error;
    };
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    // Until tcsetattr succeeds, the descriptor lives only in fd, so every early return closes it
    // and fd_ stays closed.
    if (!fd.valid()) return fail(OpenStep::open, SystemError("open " + path));
    // Exclusive use is best effort: a tty layer without TIOCEXCL (ENOTTY, as under a
    // device-emulation preload) still gives a usable port.
    if (::ioctl(fd.get(), TIOCEXCL) != 0 && errno != ENOTTY)
        return fail(OpenStep::open, SystemError("take " + path + " exclusively"));

    struct termios tty;
    std::memset(&tty, 0, sizeof tty);
    if (::tcgetattr(fd.get(), &tty) != 0) return fail(OpenStep::read_settings, SystemError("read settings of " + path));
    ::cfsetospeed(&tty, B115200);
    ::cfsetispeed(&tty, B115200);
    // Input translation is turned off: ICRNL or IGNCR would change or drop the CR of each CR LF
    // that the framers split on, and IXON would swallow XON/XOFF bytes.
    tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY |
                                          IXOFF);
    // Output goes out as given, so the CR LF that ends each command is not rewritten.
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | CSTOPB | PARENB);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN);
    // Zeroing c_cc also clears every special character. Waiting happens in poll, not through
    // VMIN/VTIME.
    std::memset(tty.c_cc, 0, sizeof tty.c_cc);
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    if (::tcsetattr(fd.get(), TCSANOW, &tty) != 0)
        return fail(OpenStep::apply_settings, SystemError("apply settings to " + path));
    fd_ = std::move(fd);
    return {};
}

void SerialPort::Close() { fd_.reset(); }

Status SerialPort::Flush() {
    if (!fd_.valid()) return Error(Errc::not_connected, "flush: port not open");
    if (::tcflush(fd_.get(), TCIOFLUSH) != 0) return SystemError("flush");
    return {};
}

SerialPort::Ready SerialPort::WaitFor(short events, Deadline deadline, int& savedErrno) {
    for (;;) {
        struct pollfd fds[2];
        fds[0] = {fd_.get(), events, 0};
        fds[1] = {wake_.get(), POLLIN, 0};
        // Remaining() is recomputed on each pass, so a retry after EINTR does not extend the
        // overall deadline.
        const int rc = ::poll(fds, wake_.valid() ? 2 : 1, static_cast<int>(deadline.Remaining().count()));
        if (rc < 0) {
            if (errno == EINTR) continue;
            savedErrno = errno;
            return Ready::failed;
        }
        if (rc == 0) return Ready::timeout;
        // A pending wake is reported ahead of ready data, so Wake() ends a wait even while bytes
        // are arriving.
        if (wake_.valid() && (fds[1].revents & POLLIN)) return Ready::woken;
        // Ready data is checked before POLLHUP, so bytes still buffered after a hang-up are read
        // first.
        if (fds[0].revents & events) return Ready::yes;
        if (fds[0].revents & POLLHUP) return Ready::hang_up;
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            savedErrno = (fds[0].revents & POLLNVAL) ? EBADF : EIO;
            return Ready::failed;
        }
    }
}

// Only the failed outcome carries a system reason. The yes outcome falls through to the same path.
Error SerialPort::Failure(Ready why, const char* what, int savedErrno) const {
    switch (why) {
        case Ready::timeout: return Error(Errc::timeout, std::string(what) + ": timed out");
        case Ready::woken: return Error(Errc::woken, std::string(what) + ": interrupted");
        case Ready::hang_up: return Error(Errc::hang_up, std::string(what) + ": device hung up");
        case Ready::failed:
        case Ready::yes: break;
    }
    return SystemError(what, savedErrno);
}

Status SerialPort::WriteAll(const void* data, std::size_t count, Deadline deadline) {
    if (!fd_.valid()) return Error(Errc::not_connected, "write: port not open");
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::size_t sent = 0;
    while (sent < count) {
        int savedErrno = 0;
        const Ready r = WaitFor(POLLOUT, deadline, savedErrno);
        if (r != Ready::yes) return Failure(r, "write", savedErrno);
        // The deadline covers the whole buffer, not each chunk; after a partial write the loop
        // continues from sent.
        const ssize_t n = ::write(fd_.get(), bytes + sent, count - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return SystemError("write");
        }
    }
    return {};
}

Expected<std::size_t> SerialPort::ReadSome(void* buffer, std::size_t capacity, Deadline deadline) {
    if (!fd_.valid()) return Error(Errc::not_connected, "read: port not open");
    // Zero capacity fails at once instead of issuing a read that could return nothing.
    if (capacity == 0) return Error(Errc::overflow, "read: no room for more bytes");
    for (;;) {
        int savedErrno = 0;
        const Ready r = WaitFor(POLLIN, deadline, savedErrno);
        if (r != Ready::yes) return Failure(r, "read", savedErrno);
        const ssize_t n = ::read(fd_.get(), buffer, capacity);
        if (n > 0) return static_cast<std::size_t>(n);
        // On a tty, a zero read means the device is gone, not a momentary lack of data.
        if (n == 0) return Error(Errc::hang_up, "read: end of file");
        if (errno != EAGAIN && errno != EINTR) return SystemError("read");
    }
}

Status SerialPort::Pause(std::chrono::microseconds span) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + span;
    for (;;) {
        // The remaining time is recomputed from a fixed end, so signals that interrupt the sleep
        // do not lengthen the pause.
        const long long left = duration_cast<nanoseconds>(end - steady_clock::now()).count();
        if (left <= 0) return {};
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(left / 1000000000LL);
        ts.tv_nsec = static_cast<long>(left % 1000000000LL);
        struct pollfd wake = {wake_.get(), POLLIN, 0};
        // Without a wake descriptor, ppoll watches nothing and acts as a plain sleep.
        const int rc = ::ppoll(&wake, wake_.valid() ? 1 : 0, &ts, nullptr);
        // rc > 0 means the eventfd is readable, so a wake is pending. It is left undrained, so
        // later waits end too.
        if (rc > 0) return Error(Errc::woken, "pause: interrupted");
        if (rc == 0) return {};
        if (errno != EINTR) return SystemError("pause");
    }
}

void SerialPort::Wake() noexcept {
    const int fd = wake_.get();
    if (fd < 0) return;
    const uint64_t one = 1;
    // Only write() on the eventfd is used, so this stays async-signal-safe. A failed write is
    // ignored.
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
}

void SerialPort::ClearWake() {
    if (!wake_.valid()) return;
    uint64_t drained = 0;
    // One read returns the whole counter and resets it to zero, so any number of Wake() calls are
    // cleared at once. With nothing pending, the non-blocking read just fails.
    ssize_t ignored = ::read(wake_.get(), &drained, sizeof drained);
    (void)ignored;
}

}  // namespace velm::device
