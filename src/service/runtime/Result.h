#pragma once
// Failures as values inside the project's own layers: an error carries a condition that code
// can test and a message that says what failed and why, ready for a log line. The operations
// with fixed results (false, "" or a negative code) translate at their boundary.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace velm {

// The project's own failure conditions.
enum class Errc {
    timeout = 1,       // the deadline passed before the operation completed
    hang_up,           // the peer or device went away (end of file, POLLHUP)
    woken,             // the wait was cut short on purpose (disconnect, stop)
    io,                // an I/O call failed; the message carries the system's reason
    overflow,          // more data than the limit allows
    malformed,         // the bytes do not have the expected form
    refused,           // the peer answered, and the answer was no
    not_connected,     // no link to talk on
    unsafe,            // input that would reach outside where it may (paths, names)
    verification,      // a signature, HMAC or checksum does not match
    busy,              // someone else holds the resource
    not_found,         // an expected file, key or element is missing
};

const std::error_category& ErrorCategory();
std::error_code make_error_code(Errc e);

class Error {
public:
    Error() = default;
    Error(std::error_code code, std::string message) : code_(code), message_(std::move(message)) {}
    Error(Errc code, std::string message) : code_(make_error_code(code)), message_(std::move(message)) {}

    const std::error_code& code() const { return code_; }
    bool Is(Errc e) const { return code_ == make_error_code(e); }
    // What failed and why, e.g. "capture reply: timed out after 25 s".
    const std::string& message() const { return message_; }

    // The same failure with what the caller was doing in front: "erase: " + message.
    Error WithContext(const std::string& context) const { return Error(code_, context + ": " + message_); }

private:
    std::error_code code_;
    std::string message_;
};

// An error from errno (or the given number), with what was being done: "open /dev/ttyACM0: No such file".
Error SystemError(const std::string& what, int errnum = errno);

// A value or the reason there is none.
template <class T>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> v_;
};

// Success, or the reason it failed.
template <>
class Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

using Status = Expected<void>;

}  // namespace velm

namespace std {
template <>
struct is_error_code_enum<velm::Errc> : true_type {};
}  // namespace std
