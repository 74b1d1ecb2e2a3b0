/*
 * Replaces a file's content through a hidden temporary file in the target's own directory, which
 * is renamed over the target only once its data is on disk. CreateBeside makes that file and sets
 * its mode, Write appends bytes to it, and Commit flushes, closes and renames it, then syncs the
 * directory. A PendingFile that is destroyed before a successful Commit unlinks its temporary
 * file. WriteFileAtomically runs the three steps in order and stops at the first failure.
 */
#include "service/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace velm {

std::string DirName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A path that ends in "/" gives an empty name.
std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

PendingFile::PendingFile(UniqueFd fd, std::string tempPath, std::string target)
    : fd_(std::move(fd)), tempPath_(std::move(tempPath)), target_(std::move(target)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      tempPath_(std::move(other.tempPath_)),
      target_(std::move(other.target_)),
      done_(other.done_) {
    // The moved-from object counts as done, so its destructor leaves alone the temporary file the
    // new object now owns.
    other.done_ = true;
}

PendingFile::~PendingFile() {
    if (!done_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
}

Expected<PendingFile> PendingFile::CreateBeside(const std::string& target, mode_t mode) {
    // For "/etc/app.conf" the template is "/etc/.app.conf.XXXXXX". Keeping it in the same
    // directory keeps the later rename on one filesystem.
    std::string tmpl = DirName(target) + "/." + BaseName(target) + ".XXXXXX";
    // mkostemp replaces the X's in place, so it needs a writable buffer that ends in NUL.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) return SystemError("create a temporary file for " + target);
    PendingFile file(std::move(fd), std::string(name.data()), target);
    // Returning here destroys file, whose destructor unlinks the temporary file it just made.
    if (::fchmod(file.fd(), mode) != 0) return SystemError("set the mode of " + file.tempPath_);
    return file;
}

Status PendingFile::Write(const std::string& data) {
    // Commit releases the descriptor, so a Write after Commit lands here.
    if (!fd_.valid()) return Error(Errc::io, "write " + tempPath_ + ": already closed");
    if (!WriteAll(fd_.get(), data.data(), data.size())) return SystemError("write " + tempPath_);
    return {};
}

Status PendingFile::Commit() {
    if (done_) return Error(Errc::io, "commit " + target_ + ": already done");
    if (fd_.valid()) {
        if (::fsync(fd_.get()) != 0) return SystemError("flush " + tempPath_);
        // release() hands the descriptor to close, so UniqueFd never closes it a second time, even
        // when close fails.
        if (::close(fd_.release()) != 0) return SystemError("close " + tempPath_);
    }
    if (::rename(tempPath_.c_str(), target_.c_str()) != 0) return SystemError("rename " + tempPath_ + " to " + target_);
    // The temporary name no longer exists after the rename. A failed directory open or fsync below
    // still reports success.
    done_ = true;
    UniqueFd dir(::open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return {};
}

Status WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
    auto file = PendingFile::CreateBeside(path, mode);
    if (!file) return file.error();
    if (auto written = file->Write(data); !written) return written.error();
    return file->Commit();
}

}  // namespace velm
