/*
 * Holds the self-update's decisions and text formats, all as pure string work with no I/O.
 * ParseKeyFile turns server and client files into key maps that IsUpdateRequired and the record
 * writers use. The backup-name functions share one prefix, a 14-digit stamp and a suffix, so
 * naming, recognising and pruning agree. FormatJournal and ParseJournal are inverses, and
 * ParseJournal uses the same installation-state list that keeps a release from overwriting local
 * state.
 */
#include "update/UpdateRules.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "net/ArchiveReader.h"
#include "net/VELM_HTTP_Helper.h"
#include "service/VELM_Utils.h"

namespace velm::update {
namespace {

// A backup name is 19 prefix characters, 14 digits and 7 suffix characters, 40 in all, and
// IsBackupFileName demands exactly that length.
constexpr const char* kBackupPrefix = "VELM_L1_RD_Service_";
constexpr const char* kBackupSuffix = ".tar.gz";
constexpr size_t kStampDigits = 14;
// mkstemp's six characters after the "." of a temporary file.
constexpr size_t kTempSuffix = 7;

// The size test comes first so that the compare offset cannot wrap below zero.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Wider than IsReleaseArchiveName, since it also takes ".tgz", because it decides only what
// backups leave out; mixed case such as ".Tar" matches neither list.
bool IsArchiveName(const std::string& name) {
    for (const char* s : {".tar", ".tar.gz", ".tar.xz", ".tgz", ".TAR", ".TAR.GZ", ".TAR.XZ", ".TGZ"})
        if (EndsWith(name, s)) return true;
    return false;
}

}  // namespace

const std::vector<std::string> kServerKeys = {"MAJOR_VER", "MINOR_VER", "CHECKSUM", "FILENAME", "FILESIZE"};
const std::vector<std::string> kClientKeys = {"LAST_CHK",         "MAJOR_VER", "MINOR_VER",  "CHECKSUM",
                                              "FILENAME",         "DOWNLOADING_STAT", "CHUNK_POS",
                                              "TIME_LAPSE",       "BACKUP_FNAME",     "NEW_FSIZE"};

// The loop runs while start <= size, so the empty piece after a trailing LF is still read; empty
// text yields one empty line and no keys. Matching is by substring, so a value that contains
// another key's name also sets that key. For example, "CHECKSUM:ab\r" gives CHECKSUM "ab".
KeyValues ParseKeyFile(const std::string& text, const std::vector<std::string>& keys) {
    KeyValues out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t lf = text.find('\n', start);
        std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        const size_t cr = line.find('\r');
        if (cr != std::string::npos) line.erase(cr);
        const size_t colon = line.find(':');
        for (const std::string& key : keys)
            if (line.find(key) != std::string::npos) out[key] = colon == std::string::npos ? line : line.substr(colon + 1);
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return out;
}

// For example, "  -12abc" gives -12, while "+" or "abc" is malformed.
Expected<int> ParseVersionNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t firstDigit = i;
    long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i++] - '0');
        // Stopping at INT_MAX + 1 keeps the long long from overflowing on long digit runs and
        // still lets "-2147483648" through to the range check after the sign.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return Error(Errc::malformed, "version number out of range: \"" + Printable(text) + "\"");
    }
    if (i == firstDigit) return Error(Errc::malformed, "version is not a number: \"" + Printable(text) + "\"");
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return Error(Errc::malformed, "version number out of range: \"" + Printable(text) + "\"");
    return static_cast<int>(value);
}

Expected<bool> IsUpdateRequired(const std::string& clientMajor, const std::string& clientMinor,
                                const std::string& serverMajor, const std::string& serverMinor) {
    // The server values are checked before the client's, so a bad published version is an error
    // even when nothing is installed yet.
    const Expected<int> major = ParseVersionNumber(serverMajor);
    if (!major) return major.error().WithContext("MAJOR_VER");
    const Expected<int> minor = ParseVersionNumber(serverMinor);
    if (!minor) return minor.error().WithContext("MINOR_VER");
    if (clientMajor.empty() || clientMinor.empty()) return true;
    const Expected<int> installedMajor = ParseVersionNumber(clientMajor);
    const Expected<int> installedMinor = ParseVersionNumber(clientMinor);
    if (!installedMajor || !installedMinor) return true;
    // Client "3","1" against server "3","2" gives true; equal pairs give false.
    return !(*installedMajor == *major && *installedMinor == *minor);
}

// The three download-state fields are fixed to the idle values of a finished download.
std::string FormatSuccessEntry(const SuccessEntry& e) {
    return "LAST_CHK:" + e.lastCheck + "\n" +
           "MAJOR_VER:" + e.major + "\n" +
           "MINOR_VER:" + e.minor + "\n" +
           "CHECKSUM:" + e.checksum + "\n" +
           "FILENAME:" + e.fileName + "\n" +
           "DOWNLOADING_STAT:N\n"
           "CHUNK_POS:0\n"
           "TIME_LAPSE:1\n"
           "BACKUP_FNAME:" + e.backupName + "\n" +
           "NEW_FSIZE:" + e.fileSize + "\n";
}

// Only the first line holding the key anywhere is removed; if none holds it, nothing is removed
// and the line is simply appended.
std::string ReplaceKeyLine(const std::string& text, const std::string& key, const std::string& value) {
    std::string out = text;
    size_t start = 0;
    while (start < out.size()) {
        const size_t lf = out.find('\n', start);
        const size_t end = lf == std::string::npos ? out.size() : lf + 1;
        if (out.substr(start, end - start).find(key) != std::string::npos) {
            out.erase(start, end - start);
            break;
        }
        start = end;
    }
    // The new line starts on a line of its own even when the file did not end with LF.
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + key + ":" + value + "\n";
}

// The length test rejects a bare ".tar" with nothing before it; ".tgz" is not accepted here.
bool IsReleaseArchiveName(const std::string& name) {
    if (!velm::net::IsSafeFileName(name) || IsBackupFileName(name)) return false;
    for (const char* s : {".tar", ".tar.gz", ".tar.xz", ".TAR", ".TAR.GZ", ".TAR.XZ"})
        if (EndsWith(name, s) && name.size() > std::string(s).size()) return true;
    return false;
}

std::string BackupFileName(const std::string& stamp) { return kBackupPrefix + stamp + kBackupSuffix; }

// The exact-length test comes before the substring checks, so the digit range is always inside the
// name.
bool IsBackupFileName(const std::string& name) {
    const std::string prefix = kBackupPrefix, suffix = kBackupSuffix;
    if (name.size() != prefix.size() + kStampDigits + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0 || !EndsWith(name, suffix)) return false;
    return std::all_of(name.begin() + static_cast<long>(prefix.size()),
                       name.begin() + static_cast<long>(prefix.size() + kStampDigits),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The name is "." plus a backup name plus "." and six characters, 48 in all, with its dot at index
// 41.
bool IsPendingBackupName(const std::string& name) {
    return name.size() > 1 + kTempSuffix && name[0] == '.' && name[name.size() - kTempSuffix] == '.' &&
           IsBackupFileName(name.substr(1, name.size() - 1 - kTempSuffix));
}

// The stamps are fixed-width digits, so lexical order is age order and the front of the sorted
// list is the oldest. With 5 backups and keep 2, the first 3 are returned; keep 0 returns them
// all.
std::vector<std::string> BackupsToRemove(const std::vector<std::string>& names, size_t keep) {
    std::vector<std::string> backups;
    for (const std::string& n : names)
        if (IsBackupFileName(n)) backups.push_back(n);
    std::sort(backups.begin(), backups.end());
    if (backups.size() <= keep) return {};
    backups.resize(backups.size() - keep);
    return backups;
}

// The temporary-file pattern is tested against any archive name, not only backups, so partly
// written downloads are left out too.
std::vector<std::string> BackupExclusions(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        const bool pending = n.size() > 1 + kTempSuffix && n[0] == '.' && n[n.size() - kTempSuffix] == '.' &&
                             IsArchiveName(n.substr(1, n.size() - 1 - kTempSuffix));
        if (n == "nohup.out" || IsArchiveName(n) || pending || n == kStagingDirName || n == kJournalName)
            out.push_back(n);
    }
    return out;
}

// The digits are checked before the length, so text that is not hex is reported as such; an empty
// or blank value fails as 0 hex digits.
Expected<DigestKind> DigestForChecksum(const std::string& published) {
    const std::string p = velm::Trimmed(published);
    for (unsigned char c : p)
        if (!std::isxdigit(c)) return Error(Errc::malformed, "the published checksum is not hexadecimal");
    switch (p.size()) {
        case 32: return DigestKind::Md5;
        case 40: return DigestKind::Sha1;
        case 64: return DigestKind::Sha256;
        case 128: return DigestKind::Sha512;
        default:
            return Error(Errc::malformed, "a published checksum of " + std::to_string(p.size()) +
                                              " hex digits is not an MD5, SHA-1, SHA-256 or SHA-512 digest");
    }
}

const char* DigestName(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return "MD5";
        case DigestKind::Sha1: return "SHA-1";
        case DigestKind::Sha256: return "SHA-256";
        case DigestKind::Sha512: return "SHA-512";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// A published value that names no digest gives false here, not an error; the rest is compared
// character by character without regard to case.
bool ChecksumMatches(const std::string& published, const std::string& digestHex) {
    if (!DigestForChecksum(published)) return false;
    const std::string p = velm::Trimmed(published);
    if (p.size() != digestHex.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(p[i])) != std::tolower(static_cast<unsigned char>(digestHex[i])))
            return false;
    }
    return true;
}

SignatureStep SignaturePolicy(bool published, bool required) {
    if (published) return SignatureStep::Verify;
    return required ? SignatureStep::Refuse : SignatureStep::Unsigned;
}

// The record is appended as it is, with no LF added, so ParseJournal gives back exactly the same
// record text.
std::string FormatJournal(const Journal& journal) {
    std::string out = std::string(kJournalHeader) + "\n";
    for (const std::string& f : journal.files) out += "file " + f + "\n";
    return out + "record\n" + journal.record;
}

// The header must match with its LF. The first line that is exactly "record" ends the file list,
// and everything after it is the record, even lines that look like "file" entries.
Expected<Journal> ParseJournal(const std::string& text) {
    const std::string header = std::string(kJournalHeader) + "\n";
    if (text.compare(0, header.size(), header) != 0) return Error(Errc::malformed, "not an update journal");
    Journal j;
    size_t at = header.size();
    for (;;) {
        const size_t lf = text.find('\n', at);
        if (lf == std::string::npos) return Error(Errc::malformed, "the update journal has no record");
        const std::string line = text.substr(at, lf - at);
        at = lf + 1;
        if (line == "record") break;
        if (line.compare(0, 5, "file ") != 0) return Error(Errc::malformed, "update journal line \"" + Printable(line) + "\"");
        const std::string name = line.substr(5);
        const auto normal = velm::archive::NormaliseName(name);
        // A name must equal what NormaliseName returns for it, so a name that normalisation would
        // change is refused rather than rewritten.
        if (!normal || *normal != name || IsInstallationState(name))
            return Error(Errc::unsafe, "update journal names \"" + Printable(name) + "\"");
        j.files.push_back(name);
    }
    j.record = text.substr(at);
    return j;
}

// The function-local static is built once, on first use.
const std::vector<std::string>& InstallationStateNames() {
    static const std::vector<std::string> names = {
        "config_data",          "last_log_date.dat",    "velmforce.lck",      "velm_client.txt",
        "Logs",                 "Firmware",             "uidai_stage_l1.cer", "uidai_prod_l1.cer",
        "uidai_preprod_l1.cer", "localhost.cer",        "localhost_legacy.key", "velm_localhost_ca.crt",
        kStagingDirName,        kJournalName,
    };
    return names;
}

// Repeated "./" prefixes are stripped and only the first path component is compared. For example,
// "./Logs/a.log" gives "Logs", which matches, while "Logsx" does not.
bool IsInstallationState(const std::string& entryName) {
    std::string name = entryName;
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    const std::string first = name.substr(0, name.find('/'));
    for (const std::string& state : InstallationStateNames())
        if (first == state) return true;
    return false;
}

// Backslashes are doubled so that a literal "\x" in the input cannot be mistaken for an escape. A
// newline becomes "\x0a", and bytes of 0x80 and above pass through unchanged.
std::string Printable(const std::string& text) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace velm::update
