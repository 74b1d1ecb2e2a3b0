#pragma once
// Starting threads: every thread of the service starts here, with a name (shown by ps -L, top
// -H and debuggers; cut to 15 bytes) and a failure to start returned as an error instead of
// an exception.
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "service/Result.h"

namespace velm {
namespace threads {

// Names the calling thread.
void NameThisThread(const std::string& name);
// The error for a thread that could not be started: the system's reason.
Error StartFailure(const std::string& name, const std::system_error& e);

}  // namespace threads

// Starts body on a new thread named name; the caller joins or detaches it.
template <class Body>
Expected<std::thread> StartThread(const std::string& name, Body&& body) {
    try {
        return std::thread([name, body = std::forward<Body>(body)]() mutable {
            threads::NameThisThread(name);
            body();
        });
    } catch (const std::system_error& e) {
        return threads::StartFailure(name, e);
    }
}

// Starts body on a new detached thread named name.
template <class Body>
Status StartDetachedThread(const std::string& name, Body&& body) {
    Expected<std::thread> thread = StartThread(name, std::forward<Body>(body));
    if (!thread) return thread.error();
    thread->detach();
    return {};
}

}  // namespace velm
