/*
 * Starts one Python helper process and wires the real utility, device, HTTP, security and core
 * objects to the scanner and server endpoints it reports. SetUp builds a temporary root, puts a
 * fake `date` script first on PATH, launches the helper over two pipes, and reads its first line
 * for the tty path, server origin and CA bundle. It then overrides the built-in profile with those
 * values before constructing the services. Tests talk to the twins through Call, which sends one
 * JSON line and waits for one answer line. TearDown undoes all of this in reverse.
 */
#pragma once
// Fixture for the registration, key-rotation and clock tests: the scanner twin on a pty pair
// and the management-server twin on a free loopback port, both in one helper process
// (registration_twins.py), with the real service classes wired to them. The install
// directory is a temporary directory, and a recording `date` stands first on PATH.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/VELM_Core_Helper.h"
#include "device/Device_Comm_Mgmt.h"
#include "net/VELM_HTTP_Helper.h"
#include "security/VELM_Secure_Helper.h"
#include "service/Profile.h"
#include "service/VELM_Utils.h"

// Read by StartHost to copy the parent's environment to the helper, including the PATH that SetUp
// has already changed.
extern char** environ;

namespace velm::test {

// A path that cannot be opened leaves the stream failed, so the result is an empty string.
inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The string value of "key" in a flat JSON text (first occurrence), JSON escapes of quotes
// and backslashes undone; empty when absent.
inline std::string JsonString(const std::string& json, const std::string& key) {
    // The marker needs exactly one space after the colon, the spacing the twins emit; with any
    // other spacing the key is treated as absent.
    const std::string marker = "\"" + key + "\": \"";
    size_t pos = json.find(marker);
    if (pos == std::string::npos) return "";
    pos += marker.size();
    std::string out;
    for (; pos < json.size() && json[pos] != '"'; ++pos) {
        if (json[pos] == '\\' && pos + 1 < json.size()) {
            ++pos;
            out += json[pos] == 'n' ? '\n' : json[pos] == 'r' ? '\r' : json[pos];
        } else {
            out += json[pos];
        }
    }
    return out;
}

// Only quotes and backslashes are escaped, so a"b becomes "a\"b" (with the quotes), and control
// characters pass through unchanged.
inline std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

class TwinsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so afterwards tmpl holds the created directory's
        // path.
        char tmpl[] = VELM_BINARY_DIR "/tmp_regtwinsXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        installDir_ = root_ + "/install";
        ASSERT_EQ(::mkdir(installDir_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root_ + "/bin").c_str(), 0755), 0);
        dateLog_ = root_ + "/date.log";
        {
            // Each call appends its arguments, each followed by |, then a newline: `date -s X`
            // logs "-s|X|". It exits with DATE_EXIT, or 0 when that is unset; TearDown unsets
            // DATE_EXIT.
            std::ofstream date(root_ + "/bin/date");
            date << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" << dateLog_ << "'; done\n"
                 << "echo >> '" << dateLog_ << "'\nexit ${DATE_EXIT:-0}\n";
        }
        ::chmod((root_ + "/bin/date").c_str(), 0755);
        // Without an inherited PATH, /usr/bin:/bin is used so that ordinary tools still resolve
        // after the script directory.
        const char* oldPath = ::getenv("PATH");
        oldPath_ = oldPath ? oldPath : "/usr/bin:/bin";
        ::setenv("PATH", (root_ + "/bin:" + oldPath_).c_str(), 1);

        // This must come before the profile is built, because origin_ and ca_ come from the
        // helper's first line; an empty tty_ means that line never arrived.
        StartHost();
        ASSERT_FALSE(tty_.empty()) << "twins did not start";

        auto profile = velm::profile::BuiltIn();
        profile.installDir = installDir_;
        profile.trustStoreDir = root_ + "/ca-certificates";
        profile.serverOrigin = origin_;
        profile.serverCaBundle = ca_;
        // The profile is overridden before any service object is constructed.
        velm::profile::OverrideForTesting(profile);

        // utils_ comes first because every other object takes its pointer; core_ takes the other
        // four plus clocks_.
        utils_ = std::make_unique<VELM_Utils>();
        device_ = std::make_unique<Device_Comm_Mgmt>(utils_.get());
        secure_ = std::make_unique<VELM_Secure_Helper>();
        http_ = std::make_unique<VELM_HTTP_Helper>(utils_.get());
        core_ = std::make_unique<VELM_Core_Helper>(device_.get(), http_.get(), utils_.get(), secure_.get(), clocks_);
        device_->portPath = tty_;
        ASSERT_TRUE(device_->ConnectDevice());
        // The connected flag, serial number and firmware version are set directly on the object
        // after the port opens.
        device_->connected = true;
        device_->serialNumber = "VT0000012345";
        device_->firmwareVersion = "2.04";
    }

    // core_ is released first because it holds raw pointers to the others; the helper is stopped
    // only after the device side is disconnected.
    void TearDown() override {
        if (device_) device_->DisconnectDevice();
        core_.reset();
        http_.reset();
        secure_.reset();
        device_.reset();
        utils_.reset();
        StopHost();
        ::setenv("PATH", oldPath_.c_str(), 1);
        ::unsetenv("DATE_EXIT");
        RemoveTree(root_);
    }

    // One request to the twins; the JSON answer line.
    std::string Call(const std::string& target, const std::string& op, const std::string& args = "{}") {
        // args is inserted verbatim, so it must already be a JSON value; the callers use literal
        // object text.
        const std::string line = "{\"target\": \"" + target + "\", \"op\": \"" + op + "\", \"args\": " + args + "}\n";
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(toHost_, line.data() + done, line.size() - done);
            // A failed write returns an empty string before the ok expectation is checked.
            if (n <= 0) return "";
            done += static_cast<size_t>(n);
        }
        // Each answer may take up to 30 s; a timeout gives an empty answer, which fails the ok
        // expectation.
        const std::string answer = ReadLine(30000);
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << op << ": " << answer;
        return answer;
    }

    std::string DateLog() const { return ReadWholeFile(dateLog_); }
    std::string Store(const std::string& key) const { return utils_->ReadParameterFromConfigFile(key); }

    // tty_, origin_ and ca_ are filled from the helper's first line; root_ is the only directory
    // TearDown removes.
    std::string root_, installDir_, dateLog_, tty_, origin_, ca_;
    std::unique_ptr<VELM_Utils> utils_;
    std::unique_ptr<Device_Comm_Mgmt> device_;
    std::unique_ptr<VELM_Secure_Helper> secure_;
    std::unique_ptr<VELM_HTTP_Helper> http_;
    std::unique_ptr<VELM_Core_Helper> core_;
    // The clocks core_ is built with; a fixture sets them before SetUp.
    velm::core::Clocks clocks_;

private:
    void StartHost() {
        int in[2], out[2];
        // Every pipe end is close-on-exec, so the child keeps only the two descriptors that are
        // duplicated onto its stdin and stdout (dup2 clears the flag on the copy).
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string script = std::string(VELM_SOURCE_DIR) + "/tests/component/core/registration_twins.py";
        const std::string state = root_ + "/twins";
        // The helper gets its state directory under root_, so the directory disappears with the
        // rest of the tree.
        std::vector<std::string> args = {"/usr/bin/python3", script, state};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> envs;
        // Any inherited PYTHONPATH is dropped and replaced with the source directory.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("PYTHONPATH=", 0) != 0) envs.push_back(*e);
        envs.push_back(std::string("PYTHONPATH=") + VELM_SOURCE_DIR);
        envs.push_back("PYTHONDONTWRITEBYTECODE=1");
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        // argv[0] is an absolute path, so no PATH search is needed and the fake `date` directory
        // does not matter here.
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toHost_ = in[1];
        fromHost_ = out[0];
        ASSERT_EQ(rc, 0);
        // The helper gets up to 60 s to report; on timeout all three fields stay empty.
        const std::string hello = ReadLine(60000);
        tty_ = JsonString(hello, "tty");
        origin_ = JsonString(hello, "origin");
        ca_ = JsonString(hello, "ca");
    }

    void StopHost() {
        if (toHost_ >= 0) ::close(toHost_);
        toHost_ = -1;
        if (pid_ > 0) {
            // The helper ends when its stdin closes; one bounded wait, then it is killed.
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
            bool exited = false;
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                exited = ::poll(&p, 1, 15000) > 0;
                ::close(pidfd);
            }
            if (!exited) ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        if (fromHost_ >= 0) ::close(fromHost_);
        fromHost_ = -1;
    }

    std::string ReadLine(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Bytes after the first newline stay in buffer_ for the next call, so two answers that
            // arrive in one read are both returned.
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return "";
            pollfd p{fromHost_, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left));
            // A poll interrupted by a signal is retried with the remaining time recomputed.
            if (n < 0 && errno == EINTR) continue;
            // A timeout, error or end of file returns "" and keeps any partial line in buffer_.
            if (n <= 0) return "";
            char buf[65536];
            const ssize_t got = ::read(fromHost_, buf, sizeof buf);
            if (got <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(got));
        }
    }

    // An empty path occurs when SetUp stopped before root_ was set; removal errors are ignored.
    static void RemoveTree(const std::string& path) {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }

    std::string oldPath_;
    // -1 marks no running helper; StopHost resets it so a second call does nothing.
    pid_t pid_ = -1;
    int toHost_ = -1, fromHost_ = -1;
    std::string buffer_;
};

}  // namespace velm::test
