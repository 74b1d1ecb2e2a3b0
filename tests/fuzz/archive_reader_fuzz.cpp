// The archive reader on arbitrary bytes, as a zip package and as a (compressed) tar release,
// listing and unpacking with small caps. Whatever is accepted has normalised, unique names
// within the caps, and an unpack never writes more than the caps allow.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "net/ArchiveReader.h"
#include "service/UniqueFd.h"

namespace {

namespace ar = velm::archive;

// Tar rules allow directories up to depth 8; Zip rules keep everything flat at depth 1 and make
// listed sizes binding. Both cap at 64 entries, 200-byte names, 64 KiB per member and 256 KiB in
// total, and leave out names beginning with "skip".
ar::Rules FuzzRules(ar::Format format) {
    ar::Rules r;
    r.format = format;
    r.directories = format == ar::Format::Tar;
    r.maxEntries = 64;
    r.maxNameBytes = 200;
    r.maxDepth = format == ar::Format::Tar ? 8 : 1;
    r.maxMemberBytes = 64 * 1024;
    r.maxTotalBytes = 256 * 1024;
    r.listedSizeBinds = format == ar::Format::Zip;
    r.leaveOut = [](const std::string& name) { return name.rfind("skip", 0) == 0; };
    return r;
}

// A scratch directory below the working directory (the build tree), emptied after each input.
const std::string& Scratch() {
    // mkdtemp fills in the XXXXXX in place and the directory is made only once; a failure aborts
    // because no input could be unpacked without it.
    static const std::string dir = [] {
        std::string t = "archive_fuzz.XXXXXX";
        if (::mkdtemp(t.data()) == nullptr) std::abort();
        return std::filesystem::absolute(t).string();
    }();
    // The static initialiser registers the atexit cleanup exactly once, so the scratch tree is
    // removed when the process ends.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(Scratch(), ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

// Sums the sizes of regular files only; any symlink in the unpacked tree counts as a finding.
uint64_t TreeBytes(const std::string& dir) {
    uint64_t total = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        FUZZ_CHECK(!e.is_symlink());
        if (e.is_regular_file()) total += e.file_size();
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (ar::Format format : {ar::Format::Zip, ar::Format::Tar}) {
        const ar::Rules rules = FuzzRules(format);
        // The same source serves both the listing and the unpack, so the two are judged on
        // identical bytes.
        const ar::Source source = ar::Source::Memory(data, size);
        auto members = ar::CheckListing(source, rules);
        if (members) {
            std::set<std::string> names;
            for (const ar::Member& m : *members) {
                FUZZ_CHECK(ar::NormaliseName(m.name).value_or("") == m.name);
                FUZZ_CHECK(m.name.size() <= rules.maxNameBytes);
                FUZZ_CHECK(names.insert(m.name).second);
                FUZZ_CHECK(m.listedSize <= rules.maxMemberBytes);
                FUZZ_CHECK(rules.directories || (!m.directory && m.name.find('/') == std::string::npos));
            }
            FUZZ_CHECK(members->size() <= rules.maxEntries);
        }
        // A fresh output directory for each format, removed again below, so TreeBytes only ever
        // counts this format's unpack.
        const std::string dir = Scratch() + "/out";
        std::filesystem::create_directory(dir);
        {
            // The directory descriptor closes at the end of this block, before the tree is
            // removed.
            velm::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            FUZZ_CHECK(fd.valid());
            auto unpacked = ar::Unpack(source, fd.get(), rules);
            // Unpack may only succeed where the listing check also accepted the input.
            if (unpacked) FUZZ_CHECK(members.has_value());
            FUZZ_CHECK(TreeBytes(dir) <= rules.maxTotalBytes);
            // A rejected listing must leave nothing written on disk.
            if (!members) FUZZ_CHECK(TreeBytes(dir) == 0);
        }
        std::filesystem::remove_all(dir);
    }
    return 0;
}
