#pragma once
// Files replaced whole or not at all: the new content goes to a temporary file in the same
// directory, is flushed to disk, renamed over the target, and the directory is synced, so a
// crash or power loss leaves either the old file or the new one, never a mix.
#include <sys/types.h>

#include <string>

#include "service/Result.h"
#include "service/UniqueFd.h"

namespace velm {

// "dir/name" -> "dir"; "name" -> "."; "/name" -> "/".
std::string DirName(const std::string& path);
// "dir/name" -> "name".
std::string BaseName(const std::string& path);

// A temporary file beside its target, removed again unless committed.
class PendingFile {
public:
    // Creates "<dir>/.<name>.XXXXXX" with the given mode (umask does not apply).
    static Expected<PendingFile> CreateBeside(const std::string& target, mode_t mode);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return tempPath_; }
    const std::string& target() const { return target_; }

    Status Write(const std::string& data);
    // Flushes, closes and renames the file over its target, then syncs the directory.
    Status Commit();

private:
    PendingFile(UniqueFd fd, std::string tempPath, std::string target);
    UniqueFd fd_;
    std::string tempPath_;
    std::string target_;
    bool done_ = false;
};

// Replaces path with data (mode given explicitly). On failure path is untouched.
Status WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode);

}  // namespace velm
