#pragma once
// Fixtures of the self-update tests: archives made by the release builder of sim/ (hostile
// ones included), SHA-256 of test data, a directory snapshot, and a support-tool stand-in
// that collects the notifications the update sends.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../net/net_fixture.h"
#include "RunProgram.h"
#include "security/MbedtlsCompat.h"
#include "service/NotificationSink.h"
#include "service/UniqueFd.h"

namespace updatetest {

// A tar archive of `entriesJson` (a JSON list of sim.release.make_archive entries; "data" as
// text), gzip-compressed unless compress is false.
inline std::string MakeArchive(const std::string& entriesJson, bool compress = true) {
    const std::string script =
        "import json, sys\n"
        "sys.path.insert(0, " + std::string("'") + VELM_SOURCE_DIR + "')\n"
        "from sim.release import make_archive\n"
        "entries = json.load(sys.stdin)\n"
        "for e in entries:\n"
        "    if 'data' in e: e['data'] = e['data'].encode()\n"
        "sys.stdout.buffer.write(make_archive(entries, compress=" + (compress ? "True" : "False") + "))\n";
    const velm::test::ProgramResult r =
        velm::test::RunProgram({"/usr/bin/python3", "-c", script}, entriesJson, 60000);
    return r.exitStatus == 0 ? r.out : std::string();
}

// The text of <FILENAME>.sig for archive bytes, made by the release builder: the maker's
// signature, or (byTheMaker false) one by another key.
inline std::string SignRelease(const std::string& data, bool byTheMaker = true) {
    const std::string script =
        "import sys\n"
        "sys.path.insert(0, " + std::string("'") + VELM_SOURCE_DIR + "')\n"
        "from sim.release import sign, wrong_signature\n"
        "data = sys.stdin.buffer.read()\n"
        "sys.stdout.write(" + (byTheMaker ? "sign" : "wrong_signature") + "(data))\n";
    const velm::test::ProgramResult r = velm::test::RunProgram({"/usr/bin/python3", "-c", script}, data, 60000);
    return r.exitStatus == 0 ? r.out : std::string();
}

inline std::string Sha256Hex(const std::string& data) {
    unsigned char d[32];
    velm::security::Sha256(data.data(), data.size(), d);
    static const char* k = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : d) {
        hex += k[b >> 4];
        hex += k[b & 15];
    }
    return hex;
}

// Names and contents of the regular files below dir (relative paths), and the symlinks.
inline std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& prefix = "") {
    std::map<std::string, std::string> out;
    DIR* d = ::opendir((dir + "/" + prefix).c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::lstat((dir + "/" + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[rel + "/"] = "";
            for (auto& kv : Snapshot(dir, rel)) out.insert(kv);
        } else if (S_ISLNK(st.st_mode)) {
            out[rel] = "-> link";
        } else {
            out[rel] = nettest::ReadFile(dir + "/" + rel);
        }
    }
    ::closedir(d);
    return out;
}

// Stands in for a connected support tool and collects the notifications it receives.
class NoticeCollector {
public:
    NoticeCollector() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        connection_ = velm::NotificationSink::Instance().Attach(velm::UniqueFd(sv[0]));
        end_.reset(sv[1]);
    }
    ~NoticeCollector() { velm::NotificationSink::Instance().Detach(connection_); }
    NoticeCollector(const NoticeCollector&) = delete;
    NoticeCollector& operator=(const NoticeCollector&) = delete;

    // Every line received so far (CR LF removed); waits up to waitMs for the first byte.
    std::vector<std::string> Take(int waitMs = 200) {
        pollfd p{end_.get(), POLLIN, 0};
        while (::poll(&p, 1, waitMs) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(end_.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            pending_.append(buf, static_cast<size_t>(n));
            waitMs = 20;
        }
        std::vector<std::string> lines;
        size_t pos;
        while ((pos = pending_.find("\r\n")) != std::string::npos) {
            lines.push_back(pending_.substr(0, pos));
            pending_.erase(0, pos + 2);
        }
        return lines;
    }

private:
    std::shared_ptr<velm::SupportConnection> connection_;
    velm::UniqueFd end_;
    std::string pending_;
};

}  // namespace updatetest
