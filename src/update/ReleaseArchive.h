#pragma once
// The file work of the self-update: the digest of a downloaded archive, its entries, the
// unpack into the installation directory, the backup of the installation and the restart
// marker. tar runs with an argument vector (no shell), a clean environment and a time limit.
#include <string>
#include <vector>

#include "service/Result.h"
#include "update/UpdateRules.h"

namespace velm::update {

// Time limits of the archiver, milliseconds.
constexpr int kListTimeoutMs = 5 * 60 * 1000;
constexpr int kUnpackTimeoutMs = 15 * 60 * 1000;
constexpr int kBackupTimeoutMs = 15 * 60 * 1000;
// Largest archive listing read (a bound on the number of entries).
constexpr size_t kMaxListingBytes = 16u << 20;
// Backups kept in the installation directory.
constexpr size_t kBackupsKept = 2;

// SHA-256 of a file, lower-case hex.
Expected<std::string> Sha256OfFile(const std::string& path);

// The entries of a tar archive (compressed or not), as the archiver lists them.
Expected<std::vector<ArchiveEntry>> ListArchive(const std::string& archive);

// Lists the archive and refuses it unless every entry stays inside the directory.
Status CheckArchive(const std::string& archive);

// Unpacks the archive into dir, leaving the installation's own state alone (entries that
// InstallationStateNames covers are skipped). Files get the service's owner; existing
// directories keep their own owner and mode. A failure of the archiver is an error.
Status UnpackArchive(const std::string& archive, const std::string& dir);

// Writes a gzip-compressed tar archive of installDir (members named by its path without the
// leading "/") to backupPath, leaving out the entries BackupExclusions names. The archive
// appears under its name only when complete. Then deletes all but the newest kBackupsKept
// backups of the directory.
Status CreateBackup(const std::string& installDir, const std::string& backupPath);

// The names in a directory (not "." and "..").
Expected<std::vector<std::string>> ListDirectory(const std::string& dir);

// The marker that has the supervising component restart the service: "11100", no line end,
// in the installation directory's velmforce.lck.
Status WriteRestartMarker();

}  // namespace velm::update
