#include "service/Threads.h"

#include <pthread.h>

namespace velm::threads {

void NameThisThread(const std::string& name) {
    // The kernel keeps 15 bytes and the terminating zero.
    (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

Error StartFailure(const std::string& name, const std::system_error& e) {
    (void)name;
    return Error(e.code(), e.what());
}

}  // namespace velm::threads
