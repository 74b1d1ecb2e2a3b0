#pragma once
// The self-update's decisions and file formats, without any I/O: the key files published by
// the server and kept by the service, the version decision, the ten-line record of an applied
// release, the names of release and backup archives, which backups to keep, the digest of the
// published checksum, the journal of a release being installed, and which archive entries
// belong to the installation's own state.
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
// A backup's temporary file (".<backup name>.XXXXXX"), which a cut during the backup leaves.
bool IsPendingBackupName(const std::string& name);
// The backups among `names` to delete so that the newest `keep` remain (the stamp orders them).
std::vector<std::string> BackupsToRemove(const std::vector<std::string>& names, size_t keep);
// The entries of the installation directory that a backup leaves out: nohup.out, archives
// (earlier backups, downloaded releases) and the temporary files of downloads and backups.
std::vector<std::string> BackupExclusions(const std::vector<std::string>& names);

// The digest a published checksum is: chosen by its number of hex digits (32 MD5, 40 SHA-1,
// 64 SHA-256, 128 SHA-512), surrounding white space ignored. Anything else is Errc::malformed.
enum class DigestKind { Md5, Sha1, Sha256, Sha512 };
Expected<DigestKind> DigestForChecksum(const std::string& published);
const char* DigestName(DigestKind kind);

// The published checksum (either case, surrounding white space ignored) against the digest of
// the downloaded file (lower-case hex) of the kind DigestForChecksum chose.
bool ChecksumMatches(const std::string& published, const std::string& digestHex);

// The journal of a release being installed: the files to move from the staging directory into
// the installation directory (names relative to both) and the record of the release to write
// once they are in place.
//     velm-release-journal 1 LF
//     file <name> LF          (one per file)
//     record LF
//     <the record, as it is to be written>
inline constexpr const char* kJournalHeader = "velm-release-journal 1";
struct Journal {
    std::vector<std::string> files;
    std::string record;
};
std::string FormatJournal(const Journal& journal);
// Errc::malformed when the text is not a journal; Errc::unsafe when it names a file that is
// not a normalised relative name or that belongs to the installation's own state.
Expected<Journal> ParseJournal(const std::string& text);

// What to do about the signature of a release: verify the one the server publishes; without
// one, go on unsigned unless signatures are required, then refuse.
enum class SignatureStep { Verify, Unsigned, Refuse };
SignatureStep SignaturePolicy(bool published, bool required);

// In the installation directory: where a release is staged, and its journal.
inline constexpr const char* kStagingDirName = ".release-staging";
inline constexpr const char* kJournalName = ".release-journal";

// Names in the installation directory that belong to the installation, not to a release: its
// settings and counters, UIDAI certificates, logs, firmware downloads, self-update record, log
// date, restart marker, its own local TLS material (made for this machine at install), and
// the staging directory and journal of a release being installed. Unpacking a release leaves
// them, and whatever is below them, as they are.
const std::vector<std::string>& InstallationStateNames();
// Whether an archive entry would replace one of them ("./" prefixes ignored).
bool IsInstallationState(const std::string& entryName);

// Text safe to put in a log line: control characters and backslashes written as escapes.
std::string Printable(const std::string& text);

}  // namespace velm::update
