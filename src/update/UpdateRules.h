#pragma once
// The self-update's decisions and file formats, without any I/O: the key files published by
// the server and kept by the service, the version decision, the ten-line record of an applied
// release, the names of release and backup archives, which backups to keep, and which archive
// entries may be unpacked into the installation directory.
#include <map>
#include <string>
#include <vector>

#include "service/Result.h"

namespace velm::update {

// Keys of the server file, all needed.
extern const std::vector<std::string> kServerKeys;  // MAJOR_VER MINOR_VER CHECKSUM FILENAME FILESIZE
// Keys read from the client file.
extern const std::vector<std::string> kClientKeys;

using KeyValues = std::map<std::string, std::string>;

// Reads the shared key-file syntax: lines split at LF, each cut at its first CR; a line that
// contains a key name anywhere gives that key the text after the line's first ":" (the whole
// line when it has none), untrimmed. Every key is looked for on every line; later lines win.
// Keys that appear on no line are absent from the result.
KeyValues ParseKeyFile(const std::string& text, const std::vector<std::string>& keys);

// A version text read as a decimal integer: leading white space skipped, an optional sign,
// at least one digit, reading stops at the first non-digit. Errc::malformed otherwise (and
// when the number does not fit an int).
Expected<int> ParseVersionNumber(const std::string& text);

// Whether the published release is to be installed. It is not when the installed major and
// minor versions are both known and equal to the published ones; any other combination (a
// lower published version included, an unreadable installed version too) installs it. A
// published version that is not a number is an error.
Expected<bool> IsUpdateRequired(const std::string& clientMajor, const std::string& clientMinor,
                                const std::string& serverMajor, const std::string& serverMinor);

// The client file after an applied release: exactly ten LF-ended lines.
struct SuccessEntry {
    std::string lastCheck;   // local time, %Y%m%d%H%M%S
    std::string major;
    std::string minor;
    std::string checksum;
    std::string fileName;
    std::string backupName;
    std::string fileSize;
};
std::string FormatSuccessEntry(const SuccessEntry& entry);

// Client file text with one key rewritten: the first line that contains the key goes (with
// its LF) and key + ":" + value + LF is appended.
std::string ReplaceKeyLine(const std::string& text, const std::string& key, const std::string& value);

// A release archive name the service accepts from the server: a safe plain file name that
// names a tar archive (".tar", ".tar.gz" or ".tar.xz", all in lower or all in upper case), so
// that it is tested after the download, and not the name of a backup.
bool IsReleaseArchiveName(const std::string& name);

// "VELM_L1_RD_Service_" + stamp + ".tar.gz", and whether a name has that form (14 digits).
std::string BackupFileName(const std::string& stamp);
bool IsBackupFileName(const std::string& name);
// The backups among `names` to delete so that the newest `keep` remain (the stamp orders them).
std::vector<std::string> BackupsToRemove(const std::vector<std::string>& names, size_t keep);
// The entries of the installation directory that a backup leaves out: nohup.out, archives
// (earlier backups, downloaded releases) and the temporary files of downloads and backups.
std::vector<std::string> BackupExclusions(const std::vector<std::string>& names);

// The published checksum (SHA-256, 64 hex digits, either case, surrounding white space
// ignored) against the digest of the downloaded file (lower-case hex).
bool ChecksumMatches(const std::string& published, const std::string& digestHex);

// One entry of a tar archive as the archiver lists it.
struct ArchiveEntry {
    char type = '?';    // '-' file, 'd' directory, 'l' symbolic link, 'h' hard link, others
    std::string name;   // as stored
    std::string link;   // target of a link
};

// The verbose listing of GNU tar with C-quoted names (--list --verbose --quoting-style=c
// --numeric-owner), one entry per line. Errc::malformed with the line number when a line does
// not have that form.
Expected<std::vector<ArchiveEntry>> ParseTarListing(const std::string& listing);

// Whether an entry stays inside the directory it is unpacked into: a relative name without a
// ".." component; a file, a directory, or a link whose target is relative and has no ".."
// component (a hard link's target is an entry name). Errc::unsafe with the reason otherwise.
Status CheckArchiveEntry(const ArchiveEntry& entry);
// Every entry of an archive; an archive without entries is refused as well.
Status CheckArchiveEntries(const std::vector<ArchiveEntry>& entries);

// Names in the installation directory that belong to the installation, not to a release: its
// settings and counters, UIDAI certificates, logs, firmware downloads, self-update record, log
// date, restart marker, and its own local TLS material (made for this machine at install).
// Unpacking a release leaves them, and whatever is below them, as they are.
const std::vector<std::string>& InstallationStateNames();
// Whether an archive entry would replace one of them ("./" prefixes ignored).
bool IsInstallationState(const std::string& entryName);

// Text safe to put in a log line: control characters and backslashes written as escapes.
std::string Printable(const std::string& text);

}  // namespace velm::update
