// Starting threads: named, the body run, and a failure to start returned instead of thrown.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "service/Threads.h"

namespace {

std::string ThisThreadName() {
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "?";
    return name;
}

TEST(StartThread, RunsTheBodyUnderItsName) {
    struct Case {
        std::string name, seen;
    } cases[] = {
        {"velm-worker", "velm-worker"},
        {"a-name-longer-than-fifteen", "a-name-longer-t"},
    };
    for (const Case& c : cases) {
        std::string seen;
        velm::Expected<std::thread> t = velm::StartThread(c.name, [&seen] { seen = ThisThreadName(); });
        ASSERT_TRUE(t.has_value()) << t.error().message();
        t->join();
        EXPECT_EQ(seen, c.seen);
    }
    EXPECT_NE(ThisThreadName(), "velm-worker") << "only the new thread is named";
}

TEST(StartThread, DetachedThreadRunsItsBody) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(velm::StartDetachedThread("velm-detached", [ran] { ran->store(true); }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran->load());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELM_SANITIZED 1
#else
#define VELM_SANITIZED 0
#endif

// The process's address space, in bytes.
long long AddressSpace() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long long kb = 0;
    while (status >> key) {
        if (key == "VmSize:") {
            status >> kb;
            return kb * 1024;
        }
    }
    return -1;
}

// In a child process whose address space is capped near its size, new threads' stacks cannot
// be mapped: once the stacks the C library keeps from earlier threads are used up, a start
// fails with the system's reason, and nothing is thrown.
TEST(StartThread, FailureToStartIsReturned) {
    if (VELM_SANITIZED) GTEST_SKIP() << "the sanitizers' own mappings need the address space this test caps";
    EXPECT_EXIT(
        {
            const long long size = AddressSpace();
            rlimit cap{};
            cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(size + 1024 * 1024);
            if (size < 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
            for (int i = 0; i < 1000; ++i) {
                const velm::Status s = velm::StartDetachedThread("velm-capped", [] {
                    for (;;) ::pause();
                });
                if (!s) std::_Exit(s.error().message().empty() ? 3 : 0);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
