/*
 * Checks, verifies, backs up and installs release archives. InstallRelease unpacks a release into
 * a staging directory inside the installation and checks every file. It then writes a journal
 * naming the files and the record text, after which CompleteJournal moves each staged file into
 * place, syncs, writes the record and removes the journal and staging. On the next start
 * FinishInterruptedInstall completes a readable journal or discards a staging directory left
 * without one, so a stopped installation is either dropped before its journal or finished after
 * it. A CutPoint, when given, is asked after named steps and ends the procedure there with
 * Errc::woken.
 */
#include "update/ReleaseArchive.h"

#include <fcntl.h>
#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "security/MbedtlsCompat.h"
#include "service/AtomicFile.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/UniqueFd.h"
#include "service/VELM_Utils.h"
#include "velm_provision.h"

namespace velm::update {
namespace {

// The longest journal read back: every file of the largest release, with its name.
constexpr size_t kMaxJournalBytes = 8u << 20;

mbedtls_md_type_t MdType(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return MBEDTLS_MD_MD5;
        case DigestKind::Sha1: return MBEDTLS_MD_SHA1;
        case DigestKind::Sha256: return MBEDTLS_MD_SHA256;
        case DigestKind::Sha512: return MBEDTLS_MD_SHA512;
    }
    // This is reached only for a value outside DigestKind; RawDigestOfFile reports a null md info
    // as the digest not being available.
    return MBEDTLS_MD_NONE;
}

// Reads a whole file of at most maxBytes.
Expected<std::string> ReadBounded(const std::string& path, size_t maxBytes) {
    // With O_NOFOLLOW a symbolic link in the last component fails the open instead of being read
    // through.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return SystemError("open " + path);
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemError("read " + path);
        // End of file returns what was read; an empty file gives "".
        if (n == 0) return data;
        // The limit is checked before appending, so data never grows past maxBytes: with an 8 MiB
        // limit, a file of 8 MiB plus one byte fails on the read that crosses it.
        if (data.size() + static_cast<size_t>(n) > maxBytes)
            return Error(Errc::overflow, path + ": more than " + std::to_string(maxBytes) + " bytes");
        data.append(buf, static_cast<size_t>(n));
    }
}

// For example, "a/b/c" gives "a/b", and a name without a slash gives "", meaning the top
// directory.
std::string Parent(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// When there is no slash, rfind gives npos and npos + 1 wraps to 0, so the name comes back whole;
// "a/b/c" gives "c".
std::string Leaf(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// Failures are only logged, so a leftover tree never fails the operation that removes it.
void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) Logger::log(WARNING, "Can't remove " + path + ": " + ec.message());
}

// Errc::woken marks a stop asked for by the CutPoint, e.g. "cut after staged".
Error Cut(const std::string& step) { return Error(Errc::woken, "cut after " + step); }

// Whether `name` can be moved into the installation: every existing parent is a real
// directory, and the name itself is not a directory.
Status CheckTarget(int installFd, const std::string& name) {
    // Working on a duplicate lets the walk replace current without closing the caller's installFd.
    UniqueFd current(::fcntl(installFd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return SystemError("duplicate a directory descriptor");
    std::string path;
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        path += (path.empty() ? "" : "/") + part;
        struct stat st;
        if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing part means nothing below it exists either, so nothing can conflict.
            if (errno == ENOENT) return {};
            return SystemError("stat " + path);
        }
        // At the last part, a file or symbolic link may be replaced, but a directory may not.
        if (slash == std::string::npos) {
            if (S_ISDIR(st.st_mode)) return Error(Errc::unsafe, "the release would replace the directory " + Printable(path));
            return {};
        }
        // Because fstatat does not follow links, a symbolic link on the way counts as not a
        // directory, e.g. "lib/x.so" with "lib" a link is refused.
        if (!S_ISDIR(st.st_mode))
            return Error(Errc::unsafe, "the release puts " + Printable(name) + " below " + Printable(path) +
                                           ", which is not a directory here");
        // O_NOFOLLOW keeps the descent on real directories between the check and the open.
        UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return SystemError("open " + path);
        current = std::move(next);
        start = slash + 1;
    }
}

Status SyncDir(int fd, const std::string& what) {
    // fsync on a directory descriptor makes the renames done in it durable.
    if (::fsync(fd) != 0) return SystemError("sync " + what);
    return {};
}

// Moves every file of the journal that is still staged into place, syncs, writes the record and
// removes the journal and the staging directory. A file no longer staged was moved before.
Status CompleteJournal(const std::string& installDir, const Journal& journal, const std::string& recordPath,
                       const CutPoint& cut) {
    UniqueFd install(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!install.valid()) return SystemError("open " + installDir);
    // This may fail; then no file counts as staged, and each one must already be installed.
    UniqueFd staging(::openat(install.get(), kStagingDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const std::string& name : journal.files) {
        const std::string parent = Parent(name), leaf = Leaf(name);
        bool staged = false;
        // from starts out as an error, so it is usable only when staging opened and the parent was
        // found below it.
        Expected<UniqueFd> from = Error(Errc::not_found, "no staging directory");
        if (staging.valid()) {
            from = velm::archive::OpenDirectoryBelow(staging.get(), parent, 0755, false);
            struct stat st;
            staged = from && ::fstatat(from->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
        auto to = velm::archive::OpenDirectoryBelow(install.get(), parent, 0755, true);
        if (!to) return to.error().WithContext("install " + Printable(name));
        if (!staged) {
            struct stat st;
            // A file that is neither staged nor in place means the journal can't be completed, and
            // the journal is left for a later try.
            if (::fstatat(to->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Error(Errc::not_found, Printable(name) + " is neither staged nor installed");
            continue;
        }
        // Each file is moved by renameat, which replaces an existing file of that name in one
        // step.
        if (::renameat(from->get(), leaf.c_str(), to->get(), leaf.c_str()) != 0)
            return SystemError("move " + Printable(name) + " into place");
        // The directory is synced before the cut is asked, so a stop after "renamed" leaves the
        // move durable.
        if (Status s = SyncDir(to->get(), "the directory of " + Printable(name)); !s) return s;
        if (cut && cut("renamed " + name)) return Cut("renamed " + name);
    }
    // Everything is synced before the record is written, so the record never names a release whose
    // moves could still be lost.
    if (Status s = SyncDir(install.get(), installDir); !s) return s;
    if (cut && cut("synced")) return Cut("synced");
    // If the procedure stops after this point, the journal stays. The next start then finds every
    // file installed, continues past each one and writes the record again.
    if (Status s = WriteFileAtomically(recordPath, journal.record, 0644); !s) return s.error().WithContext("record");
    if (cut && cut("recorded")) return Cut("recorded");
    // Removing the journal is the step after which recovery has nothing left to do for this
    // install.
    if (::unlinkat(install.get(), kJournalName, 0) != 0) return SystemError("remove the update journal");
    if (Status s = SyncDir(install.get(), installDir); !s) return s;
    // The staging descriptor is closed before its tree is removed.
    staging.reset();
    RemoveTree(installDir + "/" + kStagingDirName);
    return {};
}

}  // namespace

namespace {

Expected<std::vector<unsigned char>> RawDigestOfFile(const std::string& path, DigestKind kind) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return SystemError("open " + path);
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MdType(kind));
    if (info == nullptr) return Error(Errc::io, std::string(DigestName(kind)) + " is not available");
    velm::security::MdContext md;
    if (mbedtls_md_setup(md.get(), info, 0) != 0 || mbedtls_md_starts(md.get()) != 0)
        return Error(Errc::io, std::string(DigestName(kind)) + " start failed");
    // The 64 KiB read buffer is on the heap rather than the stack.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[65536]);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.get(), 65536);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemError("read " + path);
        if (n == 0) break;
        if (mbedtls_md_update(md.get(), buf.get(), static_cast<size_t>(n)) != 0)
            return Error(Errc::io, std::string(DigestName(kind)) + " update failed");
    }
    // The size comes from the digest type: 16 bytes for MD5, 20 for SHA-1, 32 for SHA-256 and 64
    // for SHA-512.
    std::vector<unsigned char> digest(mbedtls_md_get_size(info));
    if (mbedtls_md_finish(md.get(), digest.data()) != 0)
        return Error(Errc::io, std::string(DigestName(kind)) + " finish failed");
    return digest;
}

}  // namespace

Expected<std::string> DigestOfFile(const std::string& path, DigestKind kind) {
    const auto digest = RawDigestOfFile(path, kind);
    if (!digest) return digest.error();
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : *digest) {
        // Hex is written high nibble first in lower case, e.g. byte 0xA7 gives "a7", so SHA-256
        // gives 64 characters.
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

Status VerifyReleaseSignature(const std::string& archive, const std::string& signatureBase64,
                              const std::string& publicKeyPem) {
    // The signature: Base64 text, white space around it ignored, at most an RSA-8192 block.
    const std::string text = velm::Trimmed(signatureBase64);
    // 1024 bytes is 8192 bits. Text that decodes to more fails the decode and is reported as
    // malformed.
    unsigned char sig[1024];
    size_t sigLength = 0;
    if (text.empty() || mbedtls_base64_decode(sig, sizeof sig, &sigLength, reinterpret_cast<const unsigned char*>(text.data()),
                                              text.size()) != 0 || sigLength == 0)
        return Error(Errc::malformed, "the signature is not Base64 of a signature");
    const auto hash = RawDigestOfFile(archive, DigestKind::Sha256);
    if (!hash) return hash.error();

    unsigned char digest[32];
    // The length is checked before copying into the fixed 32-byte array.
    if (hash->size() != sizeof digest) return Error(Errc::io, "the archive's SHA-256 has the wrong length");
    std::copy(hash->begin(), hash->end(), digest);
    // 0 means the signature verified; kKeyUnreadable becomes Errc::io and any other result
    // Errc::verification.
    switch (velm::security::VerifyRsaSha256(publicKeyPem, digest, sig, sigLength)) {
        case 0:
            break;
        case velm::security::kKeyUnreadable:
            return Error(Errc::io, "the maker's public key can't be read");
        default:
            return Error(Errc::verification, "the signature does not verify with the maker's key");
    }
    return {};
}

// These rules serve both CheckRelease and the unpacking in InstallRelease, with limits taken from
// the provisioning constants.
velm::archive::Rules ReleaseRules() {
    velm::archive::Rules rules;
    rules.format = velm::archive::Format::Tar;
    rules.directories = true;
    rules.maxEntries = static_cast<std::size_t>(velm::provision::kArchiveCapReleaseEntries);
    rules.maxNameBytes = static_cast<std::size_t>(velm::provision::kArchiveCapReleasePathBytes);
    rules.maxDepth = static_cast<std::size_t>(velm::provision::kArchiveCapReleaseDepth);
    rules.maxMemberBytes = velm::provision::kArchiveCapReleaseMemberBytes;
    rules.maxTotalBytes = velm::provision::kArchiveCapReleaseTotalBytes;
    rules.listedSizeBinds = true;
    // Names for which IsInstallationState holds are marked left out, and InstallRelease skips such
    // members, so they are not moved into the installation.
    rules.leaveOut = [](const std::string& name) { return IsInstallationState(name); };
    rules.fileMode = 0644;
    rules.execMode = 0755;
    rules.dirMode = 0755;
    rules.syncFiles = true;
    return rules;
}

Expected<std::vector<velm::archive::Member>> CheckRelease(const std::string& archive) {
    return velm::archive::CheckListing(velm::archive::Source::File(archive), ReleaseRules());
}

Expected<std::vector<std::string>> ListDirectory(const std::string& dir) {
    std::error_code ec;
    std::vector<std::string> names;
    // increment(ec) ends the loop on the first error. The iterator skips "." and "..", and the
    // order of names is unspecified.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return Error(ec, "list " + dir + ": " + ec.message());
    return names;
}

Status CreateBackup(const std::string& installDir, const std::string& backupPath) {
    // Both "" and "/" are refused. Member names drop the leading "/", e.g. "/opt/VELM" becomes
    // "opt/VELM".
    if (installDir.size() < 2 || installDir[0] != '/')
        return Error(Errc::unsafe, "backup of a directory that is not absolute: " + installDir);
    // What a cut during an earlier backup left goes first.
    if (Expected<std::vector<std::string>> before = ListDirectory(installDir)) {
        for (const std::string& name : *before)
            if (IsPendingBackupName(name) && ::unlink((installDir + "/" + name).c_str()) == 0)
                Logger::log(INFO, "Removed the unfinished backup " + installDir + "/" + name);
    }
    // Readable by root only: the backup holds the configuration store and the logs.
    auto pending = PendingFile::CreateBeside(backupPath, 0600);
    if (!pending) return pending.error().WithContext("backup");
    Expected<std::vector<std::string>> names = ListDirectory(installDir);
    if (!names) return names.error().WithContext("backup");

    // Members are named by the directory's path without its leading "/"; the exclusions name
    // top-level entries exactly.
    const std::vector<std::string> excluded = BackupExclusions(*names);
    // The set gives a lookup for each entry that WriteTarGz asks about.
    const std::set<std::string> leaveOut(excluded.begin(), excluded.end());
    if (Status s = velm::archive::WriteTarGz(pending->fd(), installDir, installDir.substr(1),
                                             [&](const std::string& rel) { return leaveOut.count(rel) != 0; });
        !s)
        return s.error().WithContext("backup");
    if (Status s = pending->Commit(); !s) return s.error().WithContext("backup");

    // Pruning runs after the commit, so the new backup is among those counted. If listing fails,
    // pruning is skipped without failing the backup.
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

Status InstallRelease(const std::string& archive, const std::string& installDir, const std::string& recordPath,
                      const std::string& recordText, const CutPoint& cut) {
    UniqueFd install(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!install.valid()) return SystemError("open " + installDir);
    struct stat st;
    // Any entry of that name blocks a new install until FinishInterruptedInstall has dealt with
    // it.
    if (::fstatat(install.get(), kJournalName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Error(Errc::busy, "an interrupted installation is not finished yet");
    const std::string stagingPath = installDir + "/" + kStagingDirName;
    // This removes a staging directory left by a run stopped before its journal was written.
    RemoveTree(stagingPath);
    if (::mkdirat(install.get(), kStagingDirName, 0700) != 0) return SystemError("create " + stagingPath);

    // Until the journal exists, a failure takes the staging directory away again.
    Journal journal;
    // The checks run in a lambda, so every failure among them shares the cleanup below.
    Status staged = [&]() -> Status {
        UniqueFd staging(::openat(install.get(), kStagingDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!staging.valid()) return SystemError("open " + stagingPath);
        auto members = velm::archive::Unpack(velm::archive::Source::File(archive), staging.get(), ReleaseRules());
        if (!members) return members.error();
        // The release is whole: every file it lists is staged with the size it lists.
        for (const velm::archive::Member& m : *members) {
            // Left-out members and directories are not journaled; only files are moved.
            if (m.leftOut || m.directory) continue;
            struct stat fs;
            if (::fstatat(staging.get(), m.name.c_str(), &fs, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fs.st_mode) ||
                static_cast<uint64_t>(fs.st_size) != m.listedSize)
                return Error(Errc::malformed, Printable(m.name) + " was not staged whole");
            // Every target is checked before any rename, so a conflict is found while the
            // installation is still untouched.
            if (Status s = CheckTarget(install.get(), m.name); !s) return s;
            journal.files.push_back(m.name);
        }
        // A release that holds only directories or left-out names is refused.
        if (journal.files.empty()) return Error(Errc::malformed, "the release has no files to install");
        return {};
    }();
    if (!staged) {
        RemoveTree(stagingPath);
        return staged;
    }
    // A stop here leaves staging without a journal, which the next start discards as
    // Recovery::Discarded.
    if (cut && cut("staged")) return Cut("staged");

    journal.record = recordText;
    // The journal is written atomically with mode 0600. If writing fails, staging is removed,
    // since nothing has been moved yet.
    if (Status s = WriteFileAtomically(installDir + "/" + kJournalName, FormatJournal(journal), 0600); !s) {
        RemoveTree(stagingPath);
        return s.error().WithContext("update journal");
    }
    if (cut && cut("journal")) return Cut("journal");
    // From here on, whatever stops the renames is finished by the next start.
    return CompleteJournal(installDir, journal, recordPath, cut);
}

Expected<Recovery> FinishInterruptedInstall(const std::string& installDir, const std::string& recordPath) {
    const std::string journalPath = installDir + "/" + kJournalName;
    const std::string stagingPath = installDir + "/" + kStagingDirName;
    struct stat st;
    // lstat finds any entry at the journal path, including a symbolic link, which ReadBounded then
    // refuses to open.
    if (::lstat(journalPath.c_str(), &st) == 0) {
        Expected<std::string> text = ReadBounded(journalPath, kMaxJournalBytes);
        Expected<Journal> journal = text ? ParseJournal(*text) : Expected<Journal>(text.error());
        if (!journal) {
            // Written whole or not at all; one that can't be read is not acted on.
            (void)::unlink(journalPath.c_str());
            RemoveTree(stagingPath);
            return journal.error().WithContext("update journal discarded");
        }
        // Recovery runs without a cut point, so it never stops between steps. A failure returns
        // the error and leaves the journal for the next try.
        if (Status s = CompleteJournal(installDir, *journal, recordPath, nullptr); !s) return s.error();
        return Recovery::Finished;
    }
    // Staging without a journal comes from a run stopped before the journal. Nothing was moved, so
    // it is simply removed.
    if (::lstat(stagingPath.c_str(), &st) == 0) {
        RemoveTree(stagingPath);
        return Recovery::Discarded;
    }
    return Recovery::Nothing;
}

// The marker is written atomically, with mode 0644, into the installation directory of the profile
// in force.
Status WriteRestartMarker() { return WriteFileAtomically(velm::profile::InstallPath("velmforce.lck"), "11100", 0644); }

}  // namespace velm::update
