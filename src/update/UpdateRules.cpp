#include "update/UpdateRules.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "net/VELM_HTTP_Helper.h"
#include "service/VELM_Utils.h"

namespace velm::update {
namespace {

constexpr const char* kBackupPrefix = "VELM_L1_RD_Service_";
constexpr const char* kBackupSuffix = ".tar.gz";
constexpr size_t kStampDigits = 14;
// mkstemp's six characters after the "." of a temporary file.
constexpr size_t kTempSuffix = 7;

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsArchiveName(const std::string& name) {
    for (const char* s : {".tar", ".tar.gz", ".tar.xz", ".tgz", ".TAR", ".TAR.GZ", ".TAR.XZ", ".TGZ"})
        if (EndsWith(name, s)) return true;
    return false;
}

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) out.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

bool HasDotDot(const std::string& path) {
    for (const std::string& c : Components(path))
        if (c == "..") return true;
    return false;
}

// Reads a C-quoted string starting at text[pos] == '"'; pos ends after the closing quote.
bool ReadQuoted(const std::string& text, size_t& pos, std::string& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    ++pos;
    out.clear();
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= text.size()) return false;
        const char e = text[pos++];
        switch (e) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case '?': out += '?'; break;
            default: {
                if (e < '0' || e > '7') return false;
                int value = e - '0';
                for (int i = 0; i < 2 && pos < text.size() && text[pos] >= '0' && text[pos] <= '7'; ++i)
                    value = value * 8 + (text[pos++] - '0');
                if (value > 0xff) return false;
                out += static_cast<char>(value);
            }
        }
    }
    return false;
}

Error Unsafe(const std::string& what, const ArchiveEntry& entry) {
    return Error(Errc::unsafe, what + ": \"" + Printable(entry.name) + "\"");
}

}  // namespace

const std::vector<std::string> kServerKeys = {"MAJOR_VER", "MINOR_VER", "CHECKSUM", "FILENAME", "FILESIZE"};
const std::vector<std::string> kClientKeys = {"LAST_CHK",         "MAJOR_VER", "MINOR_VER",  "CHECKSUM",
                                              "FILENAME",         "DOWNLOADING_STAT", "CHUNK_POS",
                                              "TIME_LAPSE",       "BACKUP_FNAME",     "NEW_FSIZE"};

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

Expected<int> ParseVersionNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t firstDigit = i;
    long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i++] - '0');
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
    const Expected<int> major = ParseVersionNumber(serverMajor);
    if (!major) return major.error().WithContext("MAJOR_VER");
    const Expected<int> minor = ParseVersionNumber(serverMinor);
    if (!minor) return minor.error().WithContext("MINOR_VER");
    if (clientMajor.empty() || clientMinor.empty()) return true;
    const Expected<int> installedMajor = ParseVersionNumber(clientMajor);
    const Expected<int> installedMinor = ParseVersionNumber(clientMinor);
    if (!installedMajor || !installedMinor) return true;
    return !(*installedMajor == *major && *installedMinor == *minor);
}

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

bool IsReleaseArchiveName(const std::string& name) {
    if (!velm::net::IsSafeFileName(name) || IsBackupFileName(name)) return false;
    for (const char* s : {".tar", ".tar.gz", ".tar.xz", ".TAR", ".TAR.GZ", ".TAR.XZ"})
        if (EndsWith(name, s) && name.size() > std::string(s).size()) return true;
    return false;
}

std::string BackupFileName(const std::string& stamp) { return kBackupPrefix + stamp + kBackupSuffix; }

bool IsBackupFileName(const std::string& name) {
    const std::string prefix = kBackupPrefix, suffix = kBackupSuffix;
    if (name.size() != prefix.size() + kStampDigits + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0 || !EndsWith(name, suffix)) return false;
    return std::all_of(name.begin() + static_cast<long>(prefix.size()),
                       name.begin() + static_cast<long>(prefix.size() + kStampDigits),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> BackupsToRemove(const std::vector<std::string>& names, size_t keep) {
    std::vector<std::string> backups;
    for (const std::string& n : names)
        if (IsBackupFileName(n)) backups.push_back(n);
    std::sort(backups.begin(), backups.end());
    if (backups.size() <= keep) return {};
    backups.resize(backups.size() - keep);
    return backups;
}

std::vector<std::string> BackupExclusions(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        const bool pending = n.size() > 1 + kTempSuffix && n[0] == '.' && n[n.size() - kTempSuffix] == '.' &&
                             IsArchiveName(n.substr(1, n.size() - 1 - kTempSuffix));
        if (n == "nohup.out" || IsArchiveName(n) || pending) out.push_back(n);
    }
    return out;
}

bool ChecksumMatches(const std::string& published, const std::string& digestHex) {
    const std::string p = velm::Trimmed(published);
    if (p.size() != 64 || digestHex.size() != 64) return false;
    for (size_t i = 0; i < p.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return false;
        if (std::tolower(static_cast<unsigned char>(p[i])) != std::tolower(static_cast<unsigned char>(digestHex[i])))
            return false;
    }
    return true;
}

Expected<std::vector<ArchiveEntry>> ParseTarListing(const std::string& listing) {
    std::vector<ArchiveEntry> entries;
    size_t start = 0;
    size_t lineNo = 0;
    while (start < listing.size()) {
        const size_t lf = listing.find('\n', start);
        const std::string line = listing.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        start = lf == std::string::npos ? listing.size() : lf + 1;
        ++lineNo;
        if (line.empty()) continue;
        auto bad = [&](const std::string& why) {
            return Error(Errc::malformed, "archive listing line " + std::to_string(lineNo) + ": " + why);
        };
        ArchiveEntry e;
        e.type = line[0];
        // Mode, owner, size, date and time carry no quote; the name is the first quoted text.
        size_t pos = line.find('"');
        if (pos == std::string::npos || pos < 11) return bad("no quoted name");
        if (!ReadQuoted(line, pos, e.name)) return bad("bad quoting of the name");
        const std::string rest = line.substr(pos);
        if (!rest.empty()) {
            size_t at;
            if (rest.rfind(" -> \"", 0) == 0) {
                at = 4;
            } else if (rest.rfind(" link to \"", 0) == 0) {
                at = 9;
            } else {
                return bad("unexpected text after the name");
            }
            if (!ReadQuoted(rest, at, e.link) || at != rest.size()) return bad("bad quoting of the link target");
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

Status CheckArchiveEntry(const ArchiveEntry& entry) {
    if (entry.name.empty()) return Unsafe("entry without a name", entry);
    if (entry.name[0] == '/') return Unsafe("entry with an absolute path", entry);
    if (HasDotDot(entry.name)) return Unsafe("entry with a \"..\" component", entry);
    switch (entry.type) {
        case '-':
        case 'd':
            return {};
        case 'l':
            if (entry.link.empty() || entry.link[0] == '/' || HasDotDot(entry.link))
                return Unsafe("symbolic link that leaves the installation directory", entry);
            return {};
        case 'h':
            if (entry.link.empty() || entry.link[0] == '/' || HasDotDot(entry.link))
                return Unsafe("hard link that leaves the installation directory", entry);
            return {};
        default:
            return Unsafe(std::string("special file (type '") + Printable(std::string(1, entry.type)) + "')", entry);
    }
}

Status CheckArchiveEntries(const std::vector<ArchiveEntry>& entries) {
    if (entries.empty()) return Error(Errc::malformed, "the archive has no entries");
    for (const ArchiveEntry& e : entries) {
        if (Status s = CheckArchiveEntry(e); !s) return s;
    }
    return {};
}

const std::vector<std::string>& InstallationStateNames() {
    static const std::vector<std::string> names = {
        "config_data",          "last_log_date.dat",    "velmforce.lck",      "velm_client.txt",
        "Logs",                 "Firmware",             "uidai_stage_l1.cer", "uidai_prod_l1.cer",
        "uidai_preprod_l1.cer", "localhost.cer",        "localhost_legacy.key", "velm_localhost_ca.crt",
    };
    return names;
}

bool IsInstallationState(const std::string& entryName) {
    std::string name = entryName;
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    const std::string first = name.substr(0, name.find('/'));
    for (const std::string& state : InstallationStateNames())
        if (first == state) return true;
    return false;
}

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
