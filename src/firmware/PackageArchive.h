#pragma once
// Unpacking a downloaded firmware package (a zip archive) into the firmware directory.
//
// The archive's central directory is read first (a pure reader, ReadZipDirectory) and judged
// (CheckPackageEntries): only plain file names, no directories, no links, no encryption, and
// sane sizes. Then unzip (through RunProgram, never a shell) unpacks it into a fresh staging
// directory beside the target; what it wrote is checked against the listing, and only then
// are the files moved into the firmware directory. A refused archive leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware/FirmwarePackage.h"
#include "service/Result.h"

namespace velm::firmware {

// Names in a directory, sorted; fails when it cannot be read.
Expected<std::vector<std::string>> ListDirectory(const std::string& dir);

// Removes the model's earlier files (IsOldModelFile) from dir, each by its exact name.
Status RemoveOldModelFiles(const std::string& dir, const ModelInfo& model);

struct ZipEntry {
    std::string name;
    uint32_t compressedSize = 0;
    uint32_t size = 0;            // uncompressed
    uint16_t method = 0;
    uint16_t flags = 0;
    bool isDirectory = false;     // name ends in "/"
    bool isLink = false;          // made on Unix with a symbolic-link mode
    bool isEncrypted = false;
};

// Reads the central directory of a zip archive held in memory. Fails for anything that is not
// a single-volume zip archive without 64-bit extensions, or whose directory runs out of the data.
Expected<std::vector<ZipEntry>> ReadZipDirectory(const uint8_t* data, std::size_t size);

struct ArchiveLimits {
    std::size_t maxArchiveBytes = 16u << 20;
    std::size_t maxEntries = 32;
    std::size_t maxEntryBytes = 8u << 20;
    std::size_t maxTotalBytes = 16u << 20;
};

// A package entry is a plain safe file name (no "/" or "\", no "..", no leading "-", no
// control characters), a regular file, not encrypted, within the size limits, and unique.
Status CheckPackageEntries(const std::vector<ZipEntry>& entries, const ArchiveLimits& limits);

// Unpacks archivePath into targetDir (see the top of this file). Returns the names unpacked.
Expected<std::vector<std::string>> UnpackPackage(const std::string& archivePath, const std::string& targetDir,
                                                 const ArchiveLimits& limits = ArchiveLimits());

}  // namespace velm::firmware
