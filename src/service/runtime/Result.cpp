/*
 * Gives Errc values their own std::error_category, named "velm", with a short text for each
 * condition, so Error codes can be compared and printed like system ones. It also builds Errors
 * from errno numbers in the generic category.
 */
#include "service/Result.h"

namespace velm {
namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "velm"; }
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::timeout: return "timed out";
            case Errc::hang_up: return "hung up";
            case Errc::woken: return "interrupted";
            case Errc::io: return "I/O error";
            case Errc::overflow: return "too large";
            case Errc::malformed: return "malformed";
            case Errc::refused: return "refused";
            case Errc::not_connected: return "not connected";
            case Errc::unsafe: return "unsafe";
            case Errc::verification: return "verification failed";
            case Errc::busy: return "busy";
            case Errc::not_found: return "not found";
        }
        // Reached only for a number outside the enumeration, such as an error_code built from a
        // raw int.
        return "unknown error";
    }
};

}  // namespace

// A single static instance matters because error_category equality compares objects by address,
// which Error::Is relies on.
const std::error_category& ErrorCategory() {
    static const Category category;
    return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

Error SystemError(const std::string& what, int errnum) {
    // The message is what plus strerror, e.g. "open x: No such file or directory".
    return Error(std::error_code(errnum, std::generic_category()), what + ": " + std::strerror(errnum));
}

}  // namespace velm
