#pragma once
// The file work of the self-update: the digest of a downloaded archive, its check, the backup
// of the installation, the installation of a release as a transaction, its completion after a
// cut, and the restart marker. Archives are read and written in-process (net/ArchiveReader).
//
// A release is installed the way a package manager unpacks to new names and renames at the
// end: it is unpacked into a staging directory inside the installation directory (same
// filesystem) and checked whole there; a journal listing the renames and the new record is
// written and synced; each file is renamed into place; the directories are synced; the record
// is written; the journal goes. A cut before the journal leaves a staging directory without a
// journal, which the next start discards (the installation is wholly old); a cut after it
// leaves a journal, which the next start finishes (wholly new), the record included.
#include <functional>
#include <string>
#include <vector>

#include "net/ArchiveReader.h"
#include "service/Result.h"
#include "update/UpdateRules.h"

namespace velm::update {

// Backups kept in the installation directory.
constexpr size_t kBackupsKept = 2;

// The digest of a file, lower-case hex.
Expected<std::string> DigestOfFile(const std::string& path, DigestKind kind);

// Checks signatureBase64 (Base64 of an RSA PKCS#1 v1.5 signature over the SHA-256 of the whole
// archive file) against the public key. Errc::verification when it does not verify.
Status VerifyReleaseSignature(const std::string& archive, const std::string& signatureBase64,
                              const std::string& publicKeyPem);

// The rules a release is read by: files and directories, the provisioned caps, and the
// installation's own state (IsInstallationState) left out.
velm::archive::Rules ReleaseRules();

// Judges the whole listing of a release archive (nothing is written).
Expected<std::vector<velm::archive::Member>> CheckRelease(const std::string& archive);

// Writes a gzip-compressed tar archive of installDir (members named by its path without the
// leading "/") to backupPath, leaving out the entries BackupExclusions names. The archive
// appears under its name only when complete. Then deletes all but the newest kBackupsKept
// backups of the directory.
Status CreateBackup(const std::string& installDir, const std::string& backupPath);

// The names in a directory (not "." and "..").
Expected<std::vector<std::string>> ListDirectory(const std::string& dir);

// Where installRelease stops when a test simulates a cut: after it returns true for a step
// ("staged", "journal", "renamed <name>", "synced", "recorded"), the installation is left just
// as a cut there would leave it.
using CutPoint = std::function<bool(const std::string& step)>;

// Installs the release archive into installDir (see the top of this file); recordPath gets
// recordText once every file is in place. Nothing in installDir changes unless the whole
// release passed its checks.
Status InstallRelease(const std::string& archive, const std::string& installDir, const std::string& recordPath,
                      const std::string& recordText, const CutPoint& cut = nullptr);

// What the start-up found of an interrupted installation.
enum class Recovery {
    Nothing,    // no journal, no staging directory
    Finished,   // a journal: its renames and record completed
    Discarded,  // a staging directory without a journal: removed
};
// Runs at start-up before anything else.
Expected<Recovery> FinishInterruptedInstall(const std::string& installDir, const std::string& recordPath);

// The marker that has the supervising component restart the service: "11100", no line end,
// in the installation directory's velmforce.lck.
Status WriteRestartMarker();

}  // namespace velm::update
