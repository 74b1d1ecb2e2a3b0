#pragma once
// Unpacking a downloaded firmware package (a zip archive) into the firmware directory.
//
// The archive is read in-process (net/ArchiveReader): only plain file names and regular
// files, each within the size its header lists and the cap of its kind, the whole package
// within its total. It is unpacked into a fresh staging directory inside the firmware
// directory (the same filesystem) and checked there by the caller's validation; only a
// package that passes replaces the model's files, each by rename. A refused package leaves the
// firmware directory as it was.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/FirmwarePackage.h"
#include "net/ArchiveReader.h"
#include "service/Result.h"

namespace velm::firmware {

// Names in a directory, sorted; fails when it cannot be read.
Expected<std::vector<std::string>> ListDirectory(const std::string& dir);

// Removes the model's earlier files (IsOldModelFile) from dir, each by its exact name, except
// those named in `keep`.
Status RemoveOldModelFiles(const std::string& dir, const ModelInfo& model, const std::vector<std::string>& keep = {});

struct ArchiveLimits {
    std::size_t maxArchiveBytes;
    std::size_t maxEntries;
    uint64_t maxImageBytes;      // the S-record image (".ssrec")
    uint64_t maxSmallFileBytes;  // every other member (key file, EUPK, ...)
    uint64_t maxTotalBytes;
    ArchiveLimits();             // the provisioned caps
};

// The rules a package is read by: plain names, regular files, each member within its listed
// size and the cap of its kind.
velm::archive::Rules PackageRules(const ArchiveLimits& limits);

// Checks the unpacked files in stagingDir (their names given) before they replace anything.
using PackageCheck = std::function<Status(const std::string& stagingDir, const std::vector<std::string>& names)>;

// Staging directories are "<targetDir>/.unpack.XXXXXX".
inline constexpr const char* kStagingPrefix = ".unpack.";

// Removes staging directories that an interrupted unpacking left in dir.
Status RemoveStagingLeftovers(const std::string& dir);

// Unpacks archivePath into targetDir (see the top of this file). Returns the names unpacked.
Expected<std::vector<std::string>> UnpackPackage(const std::string& archivePath, const std::string& targetDir,
                                                 const ModelInfo& model, const PackageCheck& check,
                                                 const ArchiveLimits& limits = ArchiveLimits());

}  // namespace velm::firmware
