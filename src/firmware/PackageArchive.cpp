// Zip central directory reader and the checked unpacking of firmware packages.
#include "firmware/PackageArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "net/VELM_HTTP_Helper.h"
#include "service/UniqueFd.h"

namespace velm::firmware {

namespace {

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kEntryHeaderSize = 46;
constexpr int kUnzipTimeoutMs = 120000;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool IsSafeEntryName(const std::string& name) {
    return velm::net::IsSafeFileName(name) && name.find('\\') == std::string::npos;
}

// Removes a staging directory and everything in it when it goes out of scope.
class StagingDir {
public:
    explicit StagingDir(std::string path) : path_(std::move(path)) {}
    ~StagingDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Expected<std::vector<uint8_t>> ReadArchive(const std::string& path, std::size_t maxBytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return SystemError("open " + path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return SystemError("stat " + path);
    if (!S_ISREG(st.st_mode)) return Error(Errc::unsafe, path + " is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > maxBytes)
        return Error(Errc::overflow, "archive of " + std::to_string(st.st_size) + " bytes exceeds the limit of " +
                                         std::to_string(maxBytes));
    std::vector<uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemError("read " + path);
        if (n == 0) return Error(Errc::malformed, path + " became shorter while being read");
        got += static_cast<std::size_t>(n);
    }
    return data;
}

}  // namespace

Expected<std::vector<std::string>> ListDirectory(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return SystemError("open " + dir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) return SystemError("read " + dir);
    std::sort(names.begin(), names.end());
    return names;
}

Status RemoveOldModelFiles(const std::string& dir, const ModelInfo& model) {
    auto names = ListDirectory(dir);
    if (!names) return names.error();
    for (const std::string& name : *names) {
        if (!IsOldModelFile(name, model)) continue;
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(dir) / name, ec);
        if (ec) return Error(Errc::io, "remove " + name + ": " + ec.message());
    }
    return {};
}

Expected<std::vector<ZipEntry>> ReadZipDirectory(const uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kEndRecordSize) return Error(Errc::malformed, "not a zip archive (too short)");
    // The end record sits at the very end, behind a comment of at most 65535 bytes.
    std::size_t end = size - kEndRecordSize + 1;
    const std::size_t lowest = size > kEndRecordSize + 0xFFFF ? size - kEndRecordSize - 0xFFFF : 0;
    const uint8_t* record = nullptr;
    while (end-- > lowest) {
        if (Le32(data + end) == kEndOfDirectory && end + kEndRecordSize + Le16(data + end + 20) == size) {
            record = data + end;
            break;
        }
    }
    if (record == nullptr) return Error(Errc::malformed, "not a zip archive (no end of central directory)");
    const uint16_t disk = Le16(record + 4), directoryDisk = Le16(record + 6);
    const uint16_t entriesHere = Le16(record + 8), entries = Le16(record + 10);
    const uint32_t directorySize = Le32(record + 12), directoryOffset = Le32(record + 16);
    if (disk != 0 || directoryDisk != 0 || entriesHere != entries)
        return Error(Errc::malformed, "multi-volume zip archives are not supported");
    if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
        return Error(Errc::malformed, "zip64 archives are not supported");
    if (static_cast<uint64_t>(directoryOffset) + directorySize > end)
        return Error(Errc::malformed, "central directory runs past the end record");

    std::vector<ZipEntry> out;
    std::size_t at = directoryOffset;
    const std::size_t stop = static_cast<std::size_t>(directoryOffset) + directorySize;
    for (uint16_t i = 0; i < entries; ++i) {
        if (at + kEntryHeaderSize > stop || Le32(data + at) != kDirectoryEntry)
            return Error(Errc::malformed, "central directory entry " + std::to_string(i) + " is damaged");
        const uint8_t* h = data + at;
        const uint16_t madeBy = Le16(h + 4);
        ZipEntry e;
        e.flags = Le16(h + 8);
        e.method = Le16(h + 10);
        e.compressedSize = Le32(h + 20);
        e.size = Le32(h + 24);
        const uint16_t nameLength = Le16(h + 28), extraLength = Le16(h + 30), commentLength = Le16(h + 32);
        const uint32_t external = Le32(h + 38);
        const std::size_t next = at + kEntryHeaderSize + nameLength + extraLength + commentLength;
        if (next > stop) return Error(Errc::malformed, "central directory entry " + std::to_string(i) + " is damaged");
        e.name.assign(reinterpret_cast<const char*>(h + kEntryHeaderSize), nameLength);
        e.isDirectory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
        const uint32_t unixMode = external >> 16;
        e.isLink = (madeBy >> 8) == 3 && (unixMode & 0170000) == 0120000;
        e.isEncrypted = (e.flags & 0x0001) != 0;
        if (e.size == 0xFFFFFFFF || e.compressedSize == 0xFFFFFFFF)
            return Error(Errc::malformed, "zip64 archives are not supported");
        out.push_back(std::move(e));
        at = next;
    }
    return out;
}

Status CheckPackageEntries(const std::vector<ZipEntry>& entries, const ArchiveLimits& limits) {
    if (entries.empty()) return Error(Errc::malformed, "the archive is empty");
    if (entries.size() > limits.maxEntries)
        return Error(Errc::overflow, "the archive has " + std::to_string(entries.size()) + " entries, at most " +
                                         std::to_string(limits.maxEntries) + " are allowed");
    std::set<std::string> seen;
    uint64_t total = 0;
    for (const ZipEntry& e : entries) {
        const std::string quoted = "entry \"" + e.name + "\"";
        if (e.isDirectory) return Error(Errc::unsafe, quoted + " is a directory");
        if (e.isLink) return Error(Errc::unsafe, quoted + " is a link");
        if (!IsSafeEntryName(e.name)) return Error(Errc::unsafe, quoted + " is not a plain file name");
        if (e.isEncrypted) return Error(Errc::unsafe, quoted + " is encrypted");
        if (!seen.insert(e.name).second) return Error(Errc::unsafe, quoted + " appears twice");
        if (e.size > limits.maxEntryBytes)
            return Error(Errc::overflow, quoted + " unpacks to " + std::to_string(e.size) + " bytes");
        total += e.size;
    }
    if (total > limits.maxTotalBytes)
        return Error(Errc::overflow, "the archive unpacks to " + std::to_string(total) + " bytes");
    return {};
}

Expected<std::vector<std::string>> UnpackPackage(const std::string& archivePath, const std::string& targetDir,
                                                 const ArchiveLimits& limits) {
    if (archivePath.empty() || archivePath[0] != '/') return Error(Errc::unsafe, "archive path is not absolute");
    auto bytes = ReadArchive(archivePath, limits.maxArchiveBytes);
    if (!bytes) return bytes.error();
    auto entries = ReadZipDirectory(bytes->data(), bytes->size());
    if (!entries) return entries.error();
    if (Status ok = CheckPackageEntries(*entries, limits); !ok) return ok.error();

    std::string pattern = targetDir + "/.unpack.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return SystemError("create a staging directory in " + targetDir);
    StagingDir staging(pattern);

    const int status = velm::net::RunProgram({"/usr/bin/unzip", "-qq", "-o", archivePath, "-d", staging.path()},
                                             kUnzipTimeoutMs);
    if (status != 0) return Error(Errc::malformed, "unzip ended with status " + std::to_string(status));

    // What unzip wrote must be exactly the listed files, as regular files of the listed sizes.
    std::set<std::string> expected;
    for (const ZipEntry& e : *entries) expected.insert(e.name);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(staging.path().c_str()), ::closedir);
    if (!dir) return SystemError("open " + staging.path());
    std::size_t found = 0;
    while (const dirent* d = ::readdir(dir.get())) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return SystemError("stat unpacked " + name);
        if (!S_ISREG(st.st_mode) || expected.count(name) == 0)
            return Error(Errc::unsafe, "unzip produced \"" + name + "\", which the archive does not list as a file");
        ++found;
    }
    if (found != expected.size())
        return Error(Errc::malformed, "unzip produced " + std::to_string(found) + " of " +
                                          std::to_string(expected.size()) + " files");

    std::vector<std::string> names;
    for (const ZipEntry& e : *entries) {
        const std::string from = staging.path() + "/" + e.name;
        const std::string to = targetDir + "/" + e.name;
        if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("move " + e.name + " into " + targetDir);
        names.push_back(e.name);
    }
    return names;
}

}  // namespace velm::firmware
