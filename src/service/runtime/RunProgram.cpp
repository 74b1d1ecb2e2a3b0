/*
 * Spawns a program with posix_spawn from an argument vector and waits a bounded time for it on a
 * pidfd. The run can use a fixed environment and /dev/null standard streams. The two spawn
 * wrappers tie init and destroy of the spawn structures to scope, so every early return releases
 * them. Once the spawn succeeds, every path reaps the child with waitpid, killing it first when it
 * has not exited in time.
 */
#include "service/RunProgram.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "service/UniqueFd.h"

extern char** environ;

namespace velm {
namespace {

struct SpawnActions {
    posix_spawn_file_actions_t a;
    // Records whether init succeeded; the destructor destroys only in that case.
    bool ok;
    SpawnActions() { ok = posix_spawn_file_actions_init(&a) == 0; }
    ~SpawnActions() {
        if (ok) posix_spawn_file_actions_destroy(&a);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t a;
    bool ok;
    SpawnAttr() { ok = posix_spawnattr_init(&a) == 0; }
    ~SpawnAttr() {
        if (ok) posix_spawnattr_destroy(&a);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Waits until the process behind pidfd exits or the deadline passes; true when it exited.
bool WaitForExit(int pidfd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The remaining time is recomputed each pass, so a poll cut short by a signal waits only
        // the rest. For example, a 5000 ms limit with an EINTR at 1200 ms polls again for about
        // 3800 ms.
        if (left <= 0) return false;
        pollfd p{pidfd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        // A pidfd polls readable once its process has exited.
        if (n > 0) return true;
        // When n is 0, poll's own timeout has run out, and the next pass sees left <= 0 and
        // returns false.
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, int timeoutMs, const RunOptions& options) {
    if (argv.empty() || argv[0].empty()) return -1;
    const bool hasSlash = argv[0].find('/') != std::string::npos;
    // Without PATH search a relative argv[0] is refused, e.g. "bin/tool" gives -1 and
    // "/usr/bin/tool" is accepted.
    if (!options.searchPath && argv[0][0] != '/') return -1;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // posix_spawn takes char* const[], and argv's strings outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // These are writable arrays because envp is char**; they only need to live until the spawn
    // call returns.
    char env0[] = "PATH=/usr/bin:/bin";
    char env1[] = "LC_ALL=C";
    char* minimalEnv[] = {env0, env1, nullptr};
    char** envp = options.minimalEnvironment ? minimalEnv : environ;

    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok || !attr.ok) return -1;
    if (options.silent) {
        // Descriptor 0 is opened read-only and descriptors 1 and 2 write-only.
        for (int fd = 0; fd <= 2; ++fd)
            if (posix_spawn_file_actions_addopen(&actions.a, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) != 0)
                return -1;
    }
    // In the child, every descriptor from 3 upward is closed before exec.
    posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
    sigset_t all, none;
    // Every signal is reset to its default disposition and none is masked in the child, so signals
    // we ignore or block are not passed on.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr.a, &all);
    posix_spawnattr_setsigmask(&attr.a, &none);
    posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // posix_spawnp is used only for a bare name; a name containing a slash is used as given.
    const int rc = (options.searchPath && !hasSlash)
                       ? posix_spawnp(&pid, args[0], &actions.a, &attr.a, args.data(), envp)
                       : posix_spawn(&pid, args[0], &actions.a, &attr.a, args.data(), envp);
    if (rc != 0) return -1;

    // Without a process descriptor the wait could not be bounded: give up on the program.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const bool exited = pidfd.valid() && WaitForExit(pidfd.get(), timeoutMs);
    // A child whose pidfd could not be opened also lands here and is killed.
    if (!exited) ::kill(pid, SIGKILL);
    int status = 0;
    pid_t w;
    // The child is reaped in every case so no zombie stays behind, and the wait is retried on
    // EINTR.
    do {
        w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    // A timed-out child gives -1 even after it has been reaped, and w != pid covers a failing
    // waitpid.
    if (w != pid || !exited) return -1;
    // Death by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velm
