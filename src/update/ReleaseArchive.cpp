#include "update/ReleaseArchive.h"

#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "net/VELM_HTTP_Helper.h"
#include "service/AtomicFile.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/UniqueFd.h"

namespace velm::update {
namespace {

constexpr const char* kTar = "/usr/bin/tar";

struct Sha256Context {
    mbedtls_sha256_context ctx;
    Sha256Context() { mbedtls_sha256_init(&ctx); }
    ~Sha256Context() { mbedtls_sha256_free(&ctx); }
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;
};

// Reads a whole file of at most maxBytes.
Expected<std::string> ReadBounded(const std::string& path, size_t maxBytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return SystemError("open " + path);
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemError("read " + path);
        if (n == 0) return data;
        if (data.size() + static_cast<size_t>(n) > maxBytes)
            return Error(Errc::overflow, path + ": more than " + std::to_string(maxBytes) + " bytes");
        data.append(buf, static_cast<size_t>(n));
    }
}

std::string JoinArgs(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

Status RunTar(const std::vector<std::string>& argv, int timeoutMs, bool changedFilesOk = false) {
    const int status = velm::net::RunProgram(argv, timeoutMs);
    if (status == 0 || (changedFilesOk && status == 1)) return {};
    return Error(Errc::io, (status < 0 ? std::string("tar did not finish") : "tar ended with status " + std::to_string(status)) +
                               ": " + Printable(JoinArgs(argv)));
}

}  // namespace

Expected<std::string> Sha256OfFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return SystemError("open " + path);
    Sha256Context sha;
    if (mbedtls_sha256_starts_ret(&sha.ctx, 0) != 0) return Error(Errc::io, "SHA-256 start failed");
    std::unique_ptr<unsigned char[]> buf(new unsigned char[65536]);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.get(), 65536);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemError("read " + path);
        if (n == 0) break;
        if (mbedtls_sha256_update_ret(&sha.ctx, buf.get(), static_cast<size_t>(n)) != 0)
            return Error(Errc::io, "SHA-256 update failed");
    }
    unsigned char digest[32];
    if (mbedtls_sha256_finish_ret(&sha.ctx, digest) != 0) return Error(Errc::io, "SHA-256 finish failed");
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

Expected<std::vector<ArchiveEntry>> ListArchive(const std::string& archive) {
    // The listing goes to a temporary file beside the archive, removed again at the end.
    auto listing = PendingFile::CreateBeside(archive + ".list", 0600);
    if (!listing) return listing.error().WithContext("archive listing");
    // Names and link targets as stored (--absolute-names): the archiver would strip a leading
    // "/" on the way out, but such an archive is refused as a whole.
    const std::vector<std::string> argv = {kTar,
                                           "--list",
                                           "--verbose",
                                           "--absolute-names",
                                           "--quoting-style=c",
                                           "--numeric-owner",
                                           "--index-file=" + listing->path(),
                                           "--file=" + archive};
    if (Status s = RunTar(argv, kListTimeoutMs); !s) return s.error().WithContext("archive can't be read");
    Expected<std::string> text = ReadBounded(listing->path(), kMaxListingBytes);
    if (!text) return text.error().WithContext("archive listing");
    return ParseTarListing(*text);
}

Status CheckArchive(const std::string& archive) {
    Expected<std::vector<ArchiveEntry>> entries = ListArchive(archive);
    if (!entries) return entries.error();
    return CheckArchiveEntries(*entries);
}

Status UnpackArchive(const std::string& archive, const std::string& dir) {
    // Exact names: an excluded directory takes everything below it along.
    std::vector<std::string> argv = {kTar, "--extract", "--file=" + archive, "--directory=" + dir, "--no-same-owner",
                                     "--no-same-permissions", "--no-overwrite-dir", "--anchored", "--no-wildcards"};
    for (const std::string& name : InstallationStateNames()) {
        argv.push_back("--exclude=" + name);
        argv.push_back("--exclude=./" + name);
    }
    return RunTar(argv, kUnpackTimeoutMs);
}

Expected<std::vector<std::string>> ListDirectory(const std::string& dir) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return Error(ec, "list " + dir + ": " + ec.message());
    return names;
}

Status CreateBackup(const std::string& installDir, const std::string& backupPath) {
    if (installDir.size() < 2 || installDir[0] != '/')
        return Error(Errc::unsafe, "backup of a directory that is not absolute: " + installDir);
    // Readable by root only: the backup holds the configuration store and the logs.
    auto pending = PendingFile::CreateBeside(backupPath, 0600);
    if (!pending) return pending.error().WithContext("backup");
    Expected<std::vector<std::string>> names = ListDirectory(installDir);
    if (!names) return names.error().WithContext("backup");

    // Members are named by the directory's path without its leading "/"; the exclusions name
    // members exactly (no patterns), so a file name never acts as a wildcard.
    const std::string root = installDir.substr(1);
    std::vector<std::string> argv = {kTar, "--create", "--gzip", "--file=" + pending->path(), "--directory=/",
                                     "--warning=no-file-changed", "--anchored", "--no-wildcards"};
    for (const std::string& name : BackupExclusions(*names)) argv.push_back("--exclude=" + root + "/" + name);
    argv.push_back("--");
    argv.push_back(root);
    // A log line written while the archiver reads is not a failed backup (status 1).
    if (Status s = RunTar(argv, kBackupTimeoutMs, true); !s) return s.error().WithContext("backup");
    if (Status s = pending->Commit(); !s) return s.error().WithContext("backup");

    Expected<std::vector<std::string>> after = ListDirectory(installDir);
    if (after) {
        for (const std::string& old : BackupsToRemove(*after, kBackupsKept)) {
            const std::string path = installDir + "/" + old;
            if (::unlink(path.c_str()) != 0)
                Logger::log(WARNING, "Can't remove the old backup " + path + ": " + std::strerror(errno));
            else
                Logger::log(INFO, "Removed the old backup " + path);
        }
    }
    return {};
}

Status WriteRestartMarker() { return WriteFileAtomically(velm::profile::InstallPath("velmforce.lck"), "11100", 0644); }

}  // namespace velm::update
