// Archive reading and writing through libarchive: the two-pass checked unpack, the download
// test and the backup writer.
#include "net/ArchiveReader.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "net/VELM_HTTP_Helper.h"
#include "service/UniqueFd.h"

namespace velm::archive {
namespace {

// Size of the copy buffers, and of the read block when libarchive opens a file by name.
constexpr std::size_t kBlockBytes = 64 * 1024;

// These three deleters let unique_ptr free libarchive read, write and entry objects on every
// return path.
struct ReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ReadHandle = std::unique_ptr<struct archive, ReadDeleter>;

struct WriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
using WriteHandle = std::unique_ptr<struct archive, WriteDeleter>;

struct EntryDeleter {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using EntryHandle = std::unique_ptr<struct archive_entry, EntryDeleter>;

// Wraps a name in double quotes for messages, writing control bytes, DEL, backslash and the double
// quote itself as \xNN in lowercase hex; bytes from 0x80 up pass unchanged. Example: a name a,
// tab, b becomes "a\x09b".
std::string Quoted(const std::string& name) {
    std::string out = "\"";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '"') {
            static const char* kHex = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// libarchive may have no error text; a fixed text stands in so messages never hold a null.
std::string LibraryError(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

Error Malformed(struct archive* a, const std::string& what) {
    return Error(Errc::malformed, what + ": " + LibraryError(a));
}

// Zip goes through the seekable zip reader; every other format value enables tar with gzip and xz
// filters. A non-null data pointer, or an empty path, selects the in-memory source over the file.
Expected<ReadHandle> OpenReader(const Source& source, Format format) {
    ReadHandle a(archive_read_new());
    if (!a) return Error(Errc::io, "archive reader could not be created");
    if (format == Format::Zip) {
        archive_read_support_format_zip_seekable(a.get());
    } else {
        archive_read_support_format_tar(a.get());
        archive_read_support_filter_gzip(a.get());
        archive_read_support_filter_xz(a.get());
    }
    const int opened = source.data != nullptr || source.path.empty()
                           ? archive_read_open_memory(a.get(), source.data, source.size)
                           : archive_read_open_filename(a.get(), source.path.c_str(), kBlockBytes);
    if (opened != ARCHIVE_OK) return Malformed(a.get(), "archive can't be opened");
    return a;
}

// Splits on every slash and keeps empty parts, so the result is never empty. Example: "a//b/"
// gives a, "", b, "", and "" gives one empty part.
std::vector<std::string> Components(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::size_t end = slash == std::string::npos ? name.size() : slash;
        parts.push_back(name.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Judges the entries of one pass, in order.
class Judge {
public:
    // Holds a reference to rules, so the Rules must outlive the Judge; each Walk makes a fresh
    // Judge, so counts, totals and name sets cover one pass only.
    explicit Judge(const Rules& rules) : rules_(rules) {}

    // Checks run in a fixed order: entry count, readable name, entry type, normalised name and
    // depth, duplicates, path conflicts, then sizes; the first failure is returned and Walk stops
    // the pass.
    Expected<Member> Take(struct archive_entry* e) {
        // count_ rises before the test, so with maxEntries 3 the fourth entry is refused.
        if (++count_ > rules_.maxEntries)
            return Error(Errc::overflow, "the archive has more than " + std::to_string(rules_.maxEntries) + " entries");
        const char* raw = archive_entry_pathname(e);
        if (raw == nullptr) return Error(Errc::unsafe, "an entry's name can't be read");
        const std::string shown = Quoted(raw);
        auto refuse = [&](Errc code, const std::string& why) { return Error(code, "entry " + shown + " " + why); };

        if (archive_entry_hardlink(e) != nullptr) return refuse(Errc::unsafe, "is a hard link");
        const mode_t type = archive_entry_filetype(e);
        if (type == AE_IFLNK) return refuse(Errc::unsafe, "is a symbolic link");
        if (type != AE_IFREG && type != AE_IFDIR) return refuse(Errc::unsafe, "is a device, fifo or other special file");
        if (type == AE_IFDIR && !rules_.directories) return refuse(Errc::unsafe, "is a directory");
        if (archive_entry_is_encrypted(e)) return refuse(Errc::unsafe, "is encrypted");
        if (archive_entry_sparse_count(e) > 0) return refuse(Errc::unsafe, "is a sparse file");

        // All later checks use the normalised name, so "./a//b" and "a/b" are the same member.
        auto name = NormaliseName(raw);
        if (!name) return refuse(Errc::unsafe, name.error().message());
        if (name->size() > rules_.maxNameBytes)
            return refuse(Errc::unsafe, "has a name longer than " + std::to_string(rules_.maxNameBytes) + " bytes");
        const std::vector<std::string> parts = Components(*name);
        // Depth is the number of parts of the normalised name, so "a/b/c" is 3; without
        // directories any name deeper than the limit is reported as not a plain file name.
        if (parts.size() > rules_.maxDepth) {
            if (!rules_.directories) return refuse(Errc::unsafe, "is not a plain file name");
            return refuse(Errc::unsafe, "is more than " + std::to_string(rules_.maxDepth) + " levels deep");
        }
        if (!rules_.directories && !velm::net::IsSafeFileName(*name))
            return refuse(Errc::unsafe, "is not a plain file name");

        Member m;
        m.name = *name;
        m.directory = type == AE_IFDIR;
        m.executable = !m.directory && (archive_entry_perm(e) & 0111) != 0;
        if (!names_.insert(m.name).second) return refuse(Errc::unsafe, "appears twice");
        // No name may go through another entry that is not a directory.
        std::string prefix;
        // Each proper prefix must not already be a file and is recorded as an implied directory; a
        // later file whose whole name is implied is refused below, so the conflict is caught in
        // either order. Example: file "a" then "a/b" fails here; "a/b" then file "a" fails at the
        // implied_ check.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            prefix += (i ? "/" : "") + parts[i];
            if (files_.count(prefix) != 0) return refuse(Errc::unsafe, "goes through the file " + Quoted(prefix));
            implied_.insert(prefix);
        }
        if (!m.directory) {
            if (implied_.count(m.name) != 0) return refuse(Errc::unsafe, "is a file where other entries need a directory");
            files_.insert(m.name);
        }

        if (!m.directory) {
            // Without a listed size the member counts as 0 bytes here, which is allowed only when
            // listed sizes don't bind; its real size is then bounded by its cap while writing.
            const bool listed = archive_entry_size_is_set(e) != 0;
            if (!listed && rules_.listedSizeBinds) return refuse(Errc::malformed, "does not list its size");
            const la_int64_t size = listed ? archive_entry_size(e) : 0;
            if (size < 0) return refuse(Errc::malformed, "lists a negative size");
            m.listedSize = static_cast<uint64_t>(size);
            const uint64_t cap = Cap(m.name);
            if (m.listedSize > cap)
                return refuse(Errc::overflow, "lists " + std::to_string(m.listedSize) + " bytes, more than its cap of " +
                                                  std::to_string(cap));
            // The listed total sums every file of the pass, and this refusal names the archive
            // rather than the entry.
            listedTotal_ += m.listedSize;
            if (listedTotal_ > rules_.maxTotalBytes)
                return Error(Errc::overflow, "the archive lists more than " + std::to_string(rules_.maxTotalBytes) +
                                                 " bytes");
        }
        // Left-out members have already passed every check and been counted, so they can still
        // make the archive fail.
        m.leftOut = rules_.leaveOut && rules_.leaveOut(m.name);
        return m;
    }

    // The most one member may write.
    uint64_t Limit(const Member& m) const {
        const uint64_t cap = Cap(m.name);
        return rules_.listedSizeBinds && m.listedSize < cap ? m.listedSize : cap;
    }

private:
    // A per-name cap when memberCap is set, else the same maxMemberBytes for every member.
    uint64_t Cap(const std::string& name) const {
        return rules_.memberCap ? rules_.memberCap(name) : rules_.maxMemberBytes;
    }

    const Rules& rules_;
    std::size_t count_ = 0;
    uint64_t listedTotal_ = 0;
    // names_ holds every member, files_ only non-directories, implied_ every ancestor of a name.
    std::set<std::string> names_;
    std::set<std::string> files_;
    std::set<std::string> implied_;
};

// Opens the first `count` components below dirFd, one at a time, never following a link;
// with `create`, missing ones are made with `mode`.
Expected<UniqueFd> OpenDirs(int dirFd, const std::vector<std::string>& parts, std::size_t count, mode_t mode,
                            bool create = true) {
    // Works on a duplicate so the caller's descriptor stays open and unchanged while current is
    // replaced; with count 0 the duplicate itself is returned.
    UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return SystemError("duplicate a directory descriptor");
    for (std::size_t i = 0; i < count; ++i) {
        const char* part = parts[i].c_str();
        if (create) {
            // An existing entry (EEXIST) is accepted and keeps its mode; the openat below still
            // refuses it unless it is a real directory.
            if (::mkdirat(current.get(), part, mode) == 0) {
                // The mode as asked, whatever the umask took away.
                if (::fchmodat(current.get(), part, mode, 0) != 0)
                    return SystemError("set the mode of directory " + Quoted(parts[i]));
            } else if (errno != EEXIST) {
                return SystemError("create directory " + Quoted(parts[i]));
            }
        }
        // Each step opens one component relative to the last with O_NOFOLLOW and O_DIRECTORY, so a
        // symbolic link or a file anywhere along the path makes the open fail.
        UniqueFd next(::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return SystemError("open directory " + Quoted(parts[i]));
        current = std::move(next);
    }
    return current;
}

Status WriteMember(struct archive* a, int dirFd, const Member& m, uint64_t limit, uint64_t& total,
                   const Rules& rules) {
    const std::vector<std::string> parts = Components(m.name);
    // Every component but the last is a directory, created with dirMode when missing.
    auto parent = OpenDirs(dirFd, parts, parts.size() - 1, rules.dirMode);
    if (!parent) return parent.error();
    const mode_t mode = m.executable ? rules.execMode : rules.fileMode;
    // O_EXCL refuses a name that already exists, so no file is overwritten, and O_NOFOLLOW refuses
    // a link in the last place.
    UniqueFd out(::openat(parent->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode));
    if (!out.valid()) return SystemError("create " + Quoted(m.name));
    // fchmod sets the exact mode, which the umask may have narrowed at creation.
    if (::fchmod(out.get(), mode) != 0) return SystemError("set the mode of " + Quoted(m.name));
    std::unique_ptr<char[]> buffer(new char[kBlockBytes]);
    uint64_t written = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer.get(), kBlockBytes);
        if (n < 0) return Malformed(a, "entry " + Quoted(m.name) + " can't be read");
        if (n == 0) break;
        // Both counts grow before the write, so the block that crosses a limit is never written.
        // Example: with limit 100000 and full 65536-byte reads, the first block is written and the
        // second fails at 131072.
        written += static_cast<uint64_t>(n);
        // total is shared by reference across all members of the pass.
        total += static_cast<uint64_t>(n);
        if (written > limit)
            return Error(Errc::overflow, "entry " + Quoted(m.name) + " unpacks to more than " + std::to_string(limit) +
                                             " bytes (it lists " + std::to_string(m.listedSize) + ")");
        if (total > rules.maxTotalBytes)
            return Error(Errc::overflow, "the archive unpacks to more than " + std::to_string(rules.maxTotalBytes) +
                                             " bytes");
        if (!WriteAll(out.get(), buffer.get(), static_cast<std::size_t>(n))) return SystemError("write " + Quoted(m.name));
    }
    // When listed sizes bind, a member that stops short of its listed size is refused as well.
    if (rules.listedSizeBinds && written != m.listedSize)
        return Error(Errc::malformed, "entry " + Quoted(m.name) + " holds " + std::to_string(written) +
                                          " bytes, it lists " + std::to_string(m.listedSize));
    if (rules.syncFiles && ::fsync(out.get()) != 0) return SystemError("sync " + Quoted(m.name));
    return {};
}

}  // namespace

Expected<UniqueFd> OpenDirectoryBelow(int dirFd, const std::string& relative, mode_t mode, bool create) {
    // Components of an empty string is one empty part, which names no directory; an empty relative
    // path therefore gives no parts and a duplicate of dirFd.
    const std::vector<std::string> parts = relative.empty() ? std::vector<std::string>() : Components(relative);
    return OpenDirs(dirFd, parts, parts.size(), mode, create);
}

// Example: "./a//b/" becomes "a/b", "a/./" becomes "a", and "." gives "names no file"; any ".." is
// refused rather than resolved.
Expected<std::string> NormaliseName(const std::string& raw) {
    if (raw.empty()) return Error(Errc::unsafe, "has an empty name");
    // Only a leading slash counts as absolute; inner doubled slashes are merged below.
    if (raw[0] == '/') return Error(Errc::unsafe, "has an absolute name");
    for (unsigned char c : raw) {
        if (c < 0x20 || c == 0x7f) return Error(Errc::unsafe, "has a control character in its name");
        if (c == '\\') return Error(Errc::unsafe, "has a backslash in its name");
    }
    std::string out;
    for (const std::string& part : Components(raw)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return Error(Errc::unsafe, "has a \"..\" component");
        out += (out.empty() ? "" : "/") + part;
    }
    if (out.empty()) return Error(Errc::unsafe, "names no file");
    return out;
}

namespace {

// True for a directory entry whose name has no part other than empty or ".", such as "." or "./";
// hard links and names starting with a slash return false and go to the Judge.
bool IsTopDirectory(struct archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr || archive_entry_filetype(e) != AE_IFDIR || archive_entry_hardlink(e) != nullptr) return false;
    const std::string name = raw;
    if (name.empty() || name[0] == '/') return false;
    for (const std::string& part : Components(name))
        if (!part.empty() && part != ".") return false;
    return true;
}

// Reads the entries in order and judges each; `take` gets every judged member with the reader at
// its data, and must consume or skip that data.
using Take = std::function<Status(struct archive*, const Member&, Judge&)>;
// Returns the number of judged entries; top directories are skipped without judging.
Expected<std::size_t> Walk(const Source& source, const Rules& rules, const Take& take) {
    auto a = OpenReader(source, rules.format);
    if (!a) return a.error();
    Judge judge(rules);
    std::size_t count = 0;
    for (;; ++count) {
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a->get(), &e);
        if (r == ARCHIVE_EOF) break;
        // Warnings are tolerated; only results below ARCHIVE_WARN fail.
        if (r < ARCHIVE_WARN) return Malformed(a->get(), "archive can't be read");
        if (IsTopDirectory(e)) {  // "./": the directory unpacked into, which exists already
            // The loop's ++count still runs on continue, so this cancels it and the top directory
            // is not counted.
            --count;
            if (archive_read_data_skip(a->get()) < ARCHIVE_WARN) return Malformed(a->get(), "archive can't be read");
            continue;
        }
        auto m = judge.Take(e);
        if (!m) return m.error();
        if (Status s = take(a->get(), *m, judge); !s) return s.error();
    }
    // An archive holding only a top directory counts as empty.
    if (count == 0) return Error(Errc::malformed, "the archive has no entries");
    return count;
}

Status Skip(struct archive* a) {
    if (archive_read_data_skip(a) < ARCHIVE_WARN) return Malformed(a, "archive can't be read");
    return {};
}

}  // namespace

// The first pass: judges every entry, skips its data and writes nothing.
Expected<std::vector<Member>> CheckListing(const Source& source, const Rules& rules) {
    std::vector<Member> members;
    auto walked = Walk(source, rules, [&](struct archive* a, const Member& m, Judge&) {
        members.push_back(m);
        return Skip(a);
    });
    if (!walked) return walked.error();
    return members;
}

// Nothing is written unless the whole listing passes first; the second pass then rereads the
// source with a fresh Judge.
Expected<std::vector<Member>> Unpack(const Source& source, int dirFd, const Rules& rules) {
    auto listing = CheckListing(source, rules);
    if (!listing) return listing.error();

    // The second pass must meet the entries the first one judged, in the same order.
    std::size_t at = 0;
    uint64_t total = 0;
    auto walked = Walk(source, rules, [&](struct archive* a, const Member& m, Judge& judge) -> Status {
        // Names are compared position by position, so an extra entry or a different name in the
        // second pass fails.
        if (at >= listing->size() || (*listing)[at++].name != m.name)
            return Error(Errc::malformed, "the archive changed while it was read");
        if (m.leftOut) return Skip(a);
        if (m.directory) {
            const std::vector<std::string> parts = Components(m.name);
            // Creates the directory and any missing ancestors with dirMode; the descriptor it
            // opens is closed right away.
            auto dir = OpenDirs(dirFd, parts, parts.size(), rules.dirMode);
            if (!dir) return dir.error();
            return {};
        }
        // The limit comes from the second pass's Judge, so a binding listed size is the one that
        // pass read.
        return WriteMember(a, dirFd, m, judge.Limit(m), total, rules);
    });
    if (!walked) return walked.error();
    // Catches a second pass that ended with fewer entries than the first.
    if (*walked != listing->size()) return Error(Errc::malformed, "the archive changed while it was read");
    // syncfs flushes the filesystem holding dirFd once, after every file is written.
    if (rules.syncFiles && ::syncfs(dirFd) != 0) return SystemError("sync the unpacked files");
    return listing;
}

TestKind TestKindFor(const std::string& path) {
    struct Rule {
        const char* lower;
        const char* upper;
        TestKind kind;
    };
    static const Rule kRules[] = {
        {".tar.xz", ".TAR.XZ", TestKind::Xz},
        {".tar.gz", ".TAR.GZ", TestKind::Gzip},
        {".tar", ".TAR", TestKind::Tar},
        {".zip", ".ZIP", TestKind::Zip},
    };
    // Only the part after the last slash is searched, so a directory named like an archive doesn't
    // count.
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Matched anywhere in the base name, in all lower or all upper case only; order matters
    // because ".tar" sits inside the compressed endings. Example: "x.tar.gz" gives Gzip, "x.Tar"
    // gives None, "x.tar.bak" gives Tar.
    for (const Rule& r : kRules)
        if (name.find(r.lower) != std::string::npos || name.find(r.upper) != std::string::npos) return r.kind;
    return TestKind::None;
}

const char* TestKindName(TestKind kind) {
    switch (kind) {
        case TestKind::Xz: return "xz stream test";
        case TestKind::Gzip: return "gzip stream test";
        case TestKind::Tar: return "tar archive test";
        case TestKind::Zip: return "zip archive test";
        case TestKind::None: break;
    }
    // Reached for None and for any value outside the enumeration.
    return "no test";
}

Status TestArchive(const std::string& path, TestKind kind, std::uint64_t maxExpandedBytes) {
    // None passes without opening the file.
    if (kind == TestKind::None) return {};
    ReadHandle a(archive_read_new());
    if (!a) return Error(Errc::io, "archive reader could not be created");
    // Xz and Gzip read the decompressed stream as one raw entry, Tar accepts any filter, and every
    // other kind uses the seekable zip reader.
    switch (kind) {
        case TestKind::Xz:
            archive_read_support_filter_xz(a.get());
            archive_read_support_format_raw(a.get());
            break;
        case TestKind::Gzip:
            archive_read_support_filter_gzip(a.get());
            archive_read_support_format_raw(a.get());
            break;
        case TestKind::Tar:
            archive_read_support_filter_all(a.get());
            archive_read_support_format_tar(a.get());
            break;
        default:
            archive_read_support_format_zip_seekable(a.get());
            break;
    }
    if (archive_read_open_filename(a.get(), path.c_str(), kBlockBytes) != ARCHIVE_OK)
        return Malformed(a.get(), path);
    // The raw format takes any bytes: the stream must really be compressed by the filter tested.
    const bool needsFilter = kind == TestKind::Xz || kind == TestKind::Gzip;
    std::unique_ptr<char[]> buffer(new char[kBlockBytes]);
    std::size_t entries = 0;
    std::uint64_t expanded = 0;
    for (;;) {
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Malformed(a.get(), path);
        // Filter 0 must be the one tested, otherwise plain bytes would pass through the raw
        // format.
        if (needsFilter && archive_filter_code(a.get(), 0) != (kind == TestKind::Xz ? ARCHIVE_FILTER_XZ : ARCHIVE_FILTER_GZIP))
            return Error(Errc::malformed, path + " is not " + (kind == TestKind::Xz ? "xz" : "gzip") + " data");
        ++entries;
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buffer.get(), kBlockBytes);
            if (n < 0) return Malformed(a.get(), path);
            if (n == 0) break;
            // The expanded total spans every entry and is checked after each read.
            expanded += static_cast<std::uint64_t>(n);
            if (expanded > maxExpandedBytes)
                return Error(Errc::overflow, path + " expands to more than " + std::to_string(maxExpandedBytes) + " bytes");
        }
    }
    // A compressed stream with no entry at all is refused; an empty tar or zip passes.
    if (needsFilter && entries == 0) return Error(Errc::malformed, path + " holds no data");
    return {};
}

namespace {

Status AddTree(struct archive* a, int dirFd, const std::string& relative, const std::string& memberPrefix,
               const std::function<bool(const std::string&)>& exclude) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate; release hands that duplicate to dir only once fdopendir has succeeded.
    UniqueFd own(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return SystemError("duplicate a directory descriptor");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own.get()), ::closedir);
    if (!dir) return SystemError("open " + relative);
    own.release();
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; errno is cleared first so the two can be
    // told apart.
    errno = 0;
    while (const dirent* d = ::readdir(dir.get())) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) return SystemError("read the directory " + relative);
    // Sorted so entries are written in the same order on every run.
    std::sort(names.begin(), names.end());
    const int fd = ::dirfd(dir.get());
    for (const std::string& name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        // exclude sees the path relative to the root; an excluded directory drops its whole
        // subtree.
        if (exclude && exclude(rel)) continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW describes a link as itself, so links, like devices and fifos, are
        // skipped by the type test below.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed meanwhile
            return SystemError("stat " + rel);
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        // O_NOFOLLOW makes a name replaced by a link after the stat fail to open instead of being
        // followed.
        UniqueFd in(::openat(fd, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
        if (!in.valid()) {
            if (errno == ENOENT) continue;
            return SystemError("open " + rel);
        }
        EntryHandle entry(archive_entry_new());
        if (!entry) return Error(Errc::io, "archive entry could not be created");
        archive_entry_copy_stat(entry.get(), &st);
        // Members are named memberPrefix/rel, below the root entry WriteTarGz writes first.
        archive_entry_set_pathname(entry.get(), (memberPrefix + "/" + rel).c_str());
        if (S_ISDIR(st.st_mode)) archive_entry_set_size(entry.get(), 0);
        if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
            return Error(Errc::io, "backup entry " + rel + ": " + LibraryError(a));
        if (S_ISDIR(st.st_mode)) {
            // The recursion duplicates in's descriptor, so in stays owned here and is closed when
            // the loop moves on.
            if (Status s = AddTree(a, in.get(), rel, memberPrefix, exclude); !s) return s;
            continue;
        }
        // The member holds the size its header states: a file that grows meanwhile is cut there,
        // one that shrinks is padded by the archiver.
        std::unique_ptr<char[]> buffer(new char[kBlockBytes]);
        // left starts at the size from the stat, and each read asks for at most what is left.
        uint64_t left = static_cast<uint64_t>(st.st_size);
        while (left > 0) {
            const ssize_t n = ::read(in.get(), buffer.get(), left < kBlockBytes ? left : kBlockBytes);
            // A read cut short by a signal is retried.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return SystemError("read " + rel);
            if (n == 0) break;
            if (archive_write_data(a, buffer.get(), static_cast<std::size_t>(n)) < 0)
                return Error(Errc::io, "backup entry " + rel + ": " + LibraryError(a));
            left -= static_cast<uint64_t>(n);
        }
        if (archive_write_finish_entry(a) != ARCHIVE_OK)
            return Error(Errc::io, "backup entry " + rel + ": " + LibraryError(a));
    }
    return {};
}

}  // namespace

Status WriteTarGz(int outFd, const std::string& rootDir, const std::string& memberPrefix,
                  const std::function<bool(const std::string&)>& exclude) {
    // The root itself is opened by path and may be reached through a link; only entries below it
    // are opened without following.
    UniqueFd root(::open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return SystemError("open " + rootDir);
    struct stat st;
    // The root's own stat becomes the first member, named memberPrefix with size 0.
    if (::fstat(root.get(), &st) != 0) return SystemError("stat " + rootDir);
    WriteHandle a(archive_write_new());
    if (!a) return Error(Errc::io, "archive writer could not be created");
    // gzip over the restricted pax tar format, written straight to outFd.
    if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), outFd) != ARCHIVE_OK)
        return Error(Errc::io, "backup archive can't be started: " + LibraryError(a.get()));
    EntryHandle entry(archive_entry_new());
    if (!entry) return Error(Errc::io, "archive entry could not be created");
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_size(entry.get(), 0);
    archive_entry_set_pathname(entry.get(), memberPrefix.c_str());
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
        return Error(Errc::io, "backup archive: " + LibraryError(a.get()));
    if (Status s = AddTree(a.get(), root.get(), "", memberPrefix, exclude); !s) return s;
    // Closing writes the rest of the archive; the handle is freed on every return, whether close
    // ran or not.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return Error(Errc::io, "backup archive: " + LibraryError(a.get()));
    return {};
}

}  // namespace velm::archive
