// The checked, staged unpacking of firmware packages.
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

#include "service/UniqueFd.h"
#include "velm_provision.h"

namespace velm::firmware {

namespace {

// Removes a staging directory and everything in it when it goes out of scope.
class StagingDir {
public:
    explicit StagingDir(std::string path) : path_(std::move(path)) {}
    // Removal errors go into ec and are dropped, so the destructor does not throw. In
    // UnpackPackage it runs on every return, after the renames have moved the members out.
    ~StagingDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Not copyable, so exactly one object removes a given directory.
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Status CheckArchiveFile(const std::string& path, std::size_t maxBytes) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. The fstat below is on the
    // opened descriptor, so it checks the file actually opened.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return SystemError("open " + path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return SystemError("stat " + path);
    if (!S_ISREG(st.st_mode)) return Error(Errc::unsafe, path + " is not a regular file");
    // st_size is widened to 64 bits before it is compared with the cap.
    if (static_cast<uint64_t>(st.st_size) > maxBytes)
        return Error(Errc::overflow, "archive of " + std::to_string(st.st_size) + " bytes exceeds the limit of " +
                                         std::to_string(maxBytes));
    return {};
}

}  // namespace

// The unpacked total is capped by the same provisioned figure as the archive file.
ArchiveLimits::ArchiveLimits()
    : maxArchiveBytes(static_cast<std::size_t>(velm::provision::kArchiveCapFirmwarePackageBytes)),
      maxEntries(static_cast<std::size_t>(velm::provision::kArchiveCapFirmwareEntries)),
      maxImageBytes(velm::provision::kArchiveCapFirmwareImageBytes),
      maxSmallFileBytes(velm::provision::kArchiveCapFirmwareSmallFileBytes),
      maxTotalBytes(velm::provision::kArchiveCapFirmwarePackageBytes) {}

Expected<std::vector<std::string>> ListDirectory(const std::string& dir) {
    // The deleter closes the directory on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return SystemError("open " + dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error. Only errno, cleared before the loop,
    // tells the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) return SystemError("read " + dir);
    // Sorted, so callers get the same order whatever order readdir gives.
    std::sort(names.begin(), names.end());
    return names;
}

Status RemoveOldModelFiles(const std::string& dir, const ModelInfo& model, const std::vector<std::string>& keep) {
    auto names = ListDirectory(dir);
    if (!names) return names.error();
    for (const std::string& name : *names) {
        // A name is removed only when IsOldModelFile accepts it and it is not in keep, and
        // remove_all also takes a directory of that name. The first failure ends the loop, and
        // earlier removals stay done.
        if (!IsOldModelFile(name, model)) continue;
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(dir) / name, ec);
        if (ec) return Error(Errc::io, "remove " + name + ": " + ec.message());
    }
    return {};
}

velm::archive::Rules PackageRules(const ArchiveLimits& limits) {
    velm::archive::Rules rules;
    rules.format = velm::archive::Format::Zip;
    rules.directories = false;
    rules.maxEntries = limits.maxEntries;
    rules.maxNameBytes = static_cast<std::size_t>(velm::provision::kArchiveCapNameBytes);
    rules.maxDepth = 1;
    rules.maxTotalBytes = limits.maxTotalBytes;
    rules.listedSizeBinds = true;
    const uint64_t image = limits.maxImageBytes, small = limits.maxSmallFileBytes;
    // The cap is chosen by substring. Any name containing ".ssrec" anywhere, "x.ssrec.bak" too,
    // gets the image cap, and all others get the small-file cap. The caps are captured by value,
    // so the rules do not depend on limits afterwards.
    rules.memberCap = [image, small](const std::string& name) {
        return name.find(".ssrec") != std::string::npos ? image : small;
    };
    // Both the plain and the exec mode are 0644.
    rules.fileMode = rules.execMode = 0644;
    return rules;
}

Expected<std::vector<std::string>> UnpackPackage(const std::string& archivePath, const std::string& targetDir,
                                                 const ModelInfo& model, const PackageCheck& check,
                                                 const ArchiveLimits& limits) {
    // An empty or relative path is refused before anything is opened.
    if (archivePath.empty() || archivePath[0] != '/') return Error(Errc::unsafe, "archive path is not absolute");
    if (Status s = CheckArchiveFile(archivePath, limits.maxArchiveBytes); !s) return s.error();
    const velm::archive::Rules rules = PackageRules(limits);
    const velm::archive::Source source = velm::archive::Source::File(archivePath);
    // The listing is judged before a staging directory exists.
    if (auto listed = velm::archive::CheckListing(source, rules); !listed) return listed.error();

    // mkdtemp replaces the six X's. Creating the staging directory inside targetDir puts it on the
    // same filesystem, which the renameat below needs.
    std::string pattern = targetDir + "/" + kStagingPrefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return SystemError("create a staging directory in " + targetDir);
    // From here on, every return removes the staging directory and whatever is still in it.
    StagingDir staging(pattern);
    // Members are unpacked relative to this descriptor, and O_NOFOLLOW refuses a staging path that
    // is a link.
    UniqueFd stagingFd(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stagingFd.valid()) return SystemError("open " + staging.path());
    auto members = velm::archive::Unpack(source, stagingFd.get(), rules);
    if (!members) return members.error();
    std::vector<std::string> names;
    for (const velm::archive::Member& m : *members) names.push_back(m.name);
    // An empty check skips validation. A failing one returns before anything in targetDir has
    // changed.
    if (check) {
        if (Status ok = check(staging.path(), names); !ok) return ok.error();
    }

    UniqueFd targetFd(::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!targetFd.valid()) return SystemError("open " + targetDir);
    // renameat replaces a file of the same name already in targetDir.
    for (const std::string& name : names) {
        if (::renameat(stagingFd.get(), name.c_str(), targetFd.get(), name.c_str()) != 0)
            return SystemError("move " + name + " into " + targetDir);
    }
    // Syncing the directory makes the renames durable before the old files are removed.
    if (::fsync(targetFd.get()) != 0) return SystemError("sync " + targetDir);
    // The model's earlier files go; the new ones and the package itself stay.
    std::vector<std::string> keep = names;
    // archivePath starts with '/', as checked above, so rfind always finds one and this is the
    // package's file name.
    keep.push_back(archivePath.substr(archivePath.rfind('/') + 1));
    if (Status removed = RemoveOldModelFiles(targetDir, model, keep); !removed) return removed.error();
    return names;
}

Status RemoveStagingLeftovers(const std::string& dir) {
    auto names = ListDirectory(dir);
    if (!names) return names.error();
    const std::string prefix = kStagingPrefix;
    for (const std::string& name : *names) {
        // Only names of exactly the prefix plus six characters, as mkdtemp makes them, are taken.
        // Anything else is left alone.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        // The temporary removes the leftover at the end of each iteration. Removal errors are
        // ignored, so only a failed listing makes this function fail.
        StagingDir leftover(dir + "/" + name);
    }
    return {};
}

}  // namespace velm::firmware
