#pragma once
// Archives read and written in-process (libarchive, streaming): the test of a downloaded
// archive, the unpacking of firmware packages and releases, and the backup of the installation.
//
// Unpacking judges the whole listing first and refuses the archive before anything is
// written when any entry is a link, a device, a fifo or anything else that is neither a
// regular file nor (where the rules allow them) a directory; when a name is absolute, has a
// ".." component, is too long or too deep, appears twice after normalisation, or goes through
// another entry that is not a directory; or when a listed size is over its cap. The second
// pass writes the members under a directory descriptor with openat (O_NOFOLLOW|O_EXCL), the
// modes chosen by the rules, and counts every member's bytes as they are written: a member
// that grows past its listed size or its cap, or an archive past its total cap, is refused
// there. The caller unpacks into a fresh staging directory and discards it on refusal, so
// nothing reaches the destination unless every check passed.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/Result.h"
#include "service/UniqueFd.h"

namespace velm::archive {

enum class Format {
    Zip,  // read through its central directory
    Tar,  // plain, gzip- or xz-compressed
};

// Where the archive's bytes come from: a file, or memory (the fuzz targets).
struct Source {
    std::string path;
    const uint8_t* data = nullptr;
    std::size_t size = 0;

    static Source File(const std::string& path) { return Source{path, nullptr, 0}; }
    static Source Memory(const uint8_t* data, std::size_t size) { return Source{std::string(), data, size}; }
};

struct Rules {
    Format format = Format::Tar;
    bool directories = false;     // directory entries and names with "/" (a release); else plain names only
    std::size_t maxEntries = 64;
    std::size_t maxNameBytes = 255;  // the normalised name
    std::size_t maxDepth = 1;        // components of a name
    uint64_t maxMemberBytes = 8u << 20;
    uint64_t maxTotalBytes = 16u << 20;
    // A member may not exceed the size its header lists (zip members can lie about it).
    bool listedSizeBinds = true;
    // Cap of one member by its normalised name; 0 refuses the member. Unset: maxMemberBytes.
    std::function<uint64_t(const std::string&)> memberCap;
    // Members left out, decided on the normalised name that would be written. They are judged
    // like every other entry but never written.
    std::function<bool(const std::string&)> leaveOut;
    mode_t fileMode = 0644;   // regular files
    mode_t execMode = 0755;   // regular files the archive marks executable
    mode_t dirMode = 0755;
    bool syncFiles = false;   // fsync each written file and directory
};

struct Member {
    std::string name;        // normalised
    bool directory = false;
    bool leftOut = false;
    bool executable = false;
    uint64_t listedSize = 0;
};

// An entry name as it would be written: "." components, empty components and a trailing "/"
// dropped. Errc::unsafe for an empty or absolute name, a ".." component, a backslash or a
// control character.
Expected<std::string> NormaliseName(const std::string& raw);

// Opens the directory `relative` (a normalised name, "" for dirFd itself) below dirFd one
// component at a time, never following a link; with `create`, missing components are made
// with `mode`.
Expected<UniqueFd> OpenDirectoryBelow(int dirFd, const std::string& relative, mode_t mode, bool create);

// First pass: the headers only. Fails when any entry breaks the rules (see the top).
Expected<std::vector<Member>> CheckListing(const Source& source, const Rules& rules);

// Both passes; the members are written under dirFd (an empty directory the caller made and
// discards on failure). Returns the members, those left out included.
Expected<std::vector<Member>> Unpack(const Source& source, int dirFd, const Rules& rules);

// The integrity test of a downloaded file, chosen by the markers in its file name (the last
// path component), first match wins: ".tar.xz" the xz stream, ".tar.gz" the gzip stream,
// ".tar" the tar archive, ".zip" the zip archive and its members' checksums, each marker in
// all-lower or all-upper case. Reads everything through, at most maxExpandedBytes of what it
// expands to (a small download may inflate without end); nothing is written.
enum class TestKind { None, Xz, Gzip, Tar, Zip };
TestKind TestKindFor(const std::string& path);
const char* TestKindName(TestKind kind);
Status TestArchive(const std::string& path, TestKind kind, std::uint64_t maxExpandedBytes);

// Writes a gzip-compressed tar archive of rootDir to outFd: members named memberPrefix +
// the path below rootDir, directories and regular files only (links and special files are
// left out), skipping what exclude(relative path) names (and all below it).
Status WriteTarGz(int outFd, const std::string& rootDir, const std::string& memberPrefix,
                  const std::function<bool(const std::string&)>& exclude);

}  // namespace velm::archive
