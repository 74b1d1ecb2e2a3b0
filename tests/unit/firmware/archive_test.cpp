// Package archives: the listing rules, the staged unpack with its check, the replacement of the
// model's files by rename, and what a refused archive leaves behind (nothing).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TempInstallRoot.h"
#include "firmware/PackageArchive.h"

namespace fw = velm::firmware;

namespace {

// Computes the standard reflected CRC-32 used by zip, with polynomial 0xEDB88320, an all-ones
// start and a final inversion, so built entries carry checksums an archive reader accepts.
uint32_t Crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only on those shifts, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zip archive of stored (uncompressed) entries, with the attributes a test wants.
class ZipBuilder {
public:
    // unixMode goes into the high 16 bits of the directory's external attributes, and 0 leaves
    // them empty. flags goes into both headers' general purpose flags, where bit 0 marks the entry
    // encrypted. badCrc flips the lowest bit of the stored CRC in both headers, so the data no
    // longer matches its checksum.
    struct Entry {
        std::string name;
        std::string data;
        uint32_t unixMode = 0100644;  // 0: no Unix attributes (made on another system)
        uint16_t flags = 0;
        bool badCrc = false;
    };
    ZipBuilder& Add(Entry e) {
        entries_.push_back(std::move(e));
        return *this;
    }
    ZipBuilder& Add(const std::string& name, const std::string& data) { return Add(Entry{name, data}); }

    // Each entry becomes a local header followed by its name and data. Method 0 (stored) makes the
    // compressed and uncompressed sizes both the data size. A matching central directory record
    // points back at that header's offset. The directory is appended after all data and closed by
    // the end record, which gives the entry counts, the directory's size and offset, and the
    // comment.
    std::string Build(const std::string& comment = "") const {
        std::string out, directory;
        for (const Entry& e : entries_) {
            const uint32_t offset = static_cast<uint32_t>(out.size());
            const uint32_t crc = Crc32(e.data) ^ (e.badCrc ? 1u : 0u);
            out += U32(0x04034b50) + U16(10) + U16(e.flags) + U16(0) + U16(0) + U16(0) + U32(crc) +
                   U32(static_cast<uint32_t>(e.data.size())) + U32(static_cast<uint32_t>(e.data.size())) +
                   U16(static_cast<uint16_t>(e.name.size())) + U16(0) + e.name + e.data;
            // The version-made-by value is 0x031E when Unix attributes are given and 0x0014
            // otherwise; its high byte is what tells a reader whether the high attribute bits hold
            // a Unix mode.
            directory += U32(0x02014b50) + U16(e.unixMode ? 0x031E : 0x0014) + U16(10) + U16(e.flags) + U16(0) +
                         U16(0) + U16(0) + U32(crc) + U32(static_cast<uint32_t>(e.data.size())) +
                         U32(static_cast<uint32_t>(e.data.size())) + U16(static_cast<uint16_t>(e.name.size())) +
                         U16(0) + U16(0) + U16(0) + U16(0) + U32(e.unixMode << 16) + U32(offset) + e.name;
        }
        const uint32_t at = static_cast<uint32_t>(out.size());
        out += directory;
        out += U32(0x06054b50) + U16(0) + U16(0) + U16(static_cast<uint16_t>(entries_.size())) +
               U16(static_cast<uint16_t>(entries_.size())) + U32(static_cast<uint32_t>(directory.size())) + U32(at) +
               U16(static_cast<uint16_t>(comment.size())) + comment;
        return out;
    }

private:
    // Zip stores integers little-endian, so U16 emits the low byte first and U32 emits its low
    // half first.
    static std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
    static std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v & 0xFFFF)) + U16(static_cast<uint16_t>(v >> 16)); }
    std::vector<Entry> entries_;
};

// Three small members of one model and version form the known good base that other cases extend
// with one extra entry.
ZipBuilder Package() {
    ZipBuilder z;
    z.Add("velmtr460l1_125.bin", "a2V5").Add("velmtr460l1_125.eupk", "ZXVwaw==").Add("velmtr460l1_125.ssrec", "S0\n");
    return z;
}

// Lists the archive from memory under the package rules with the given limits. Only success or the
// error is kept, so a refusal during listing alone makes the result false.
velm::Status Check(const std::string& zip, const fw::ArchiveLimits& limits = fw::ArchiveLimits()) {
    auto members = velm::archive::CheckListing(
        velm::archive::Source::Memory(reinterpret_cast<const uint8_t*>(zip.data()), zip.size()), fw::PackageRules(limits));
    if (!members) return members.error();
    return {};
}

TEST(ZipListing, ReadsNamesSizesAndKinds) {
    ZipBuilder z;
    // The second entry has mode 0, so it carries no Unix attributes. The third has mode 0100755,
    // whose execute bits make it the one member reported executable.
    z.Add("a.bin", "12345").Add({"plain", "x", 0}).Add({"run.ssrec", "S0", 0100755});
    const std::string zip = z.Build("a comment");
    auto members = velm::archive::CheckListing(
        velm::archive::Source::Memory(reinterpret_cast<const uint8_t*>(zip.data()), zip.size()),
        fw::PackageRules(fw::ArchiveLimits()));
    ASSERT_TRUE(members) << members.error().message();
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].name, "a.bin");
    // listedSize is the size the directory records, here the five bytes of "12345".
    EXPECT_EQ((*members)[0].listedSize, 5u);
    EXPECT_FALSE((*members)[0].executable);
    EXPECT_EQ((*members)[1].name, "plain");
    EXPECT_TRUE((*members)[2].executable);
}

TEST(ZipListing, DamagedArchivesAreRefused) {
    const std::string good = Package().Build();
    // The undamaged package must pass first, so each refusal below comes from its damage alone.
    ASSERT_TRUE(Check(good));
    struct Case {
        const char* name;
        std::string data;
    };
    std::string badOffset = good;
    badOffset[badOffset.size() - 6] = '\x7F';  // directory offset far past the end
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not a zip", std::string(100, 'x')},
        {"cut in the directory", good.substr(0, good.size() - 30)},
        {"directory offset past the end", badOffset},
    };
    for (const Case& c : cases) EXPECT_FALSE(Check(c.data)) << c.name;
}

TEST(ZipListing, PackageEntryRules) {
    struct Case {
        const char* name;
        ZipBuilder zip;
        bool ok;
    };
    // Each case adds one entry to the valid three-member package, so a refusal can only come from
    // that entry. Names must be plain file names: no slash, backslash, "..", leading dash or
    // control character. Directories, symbolic links, encrypted entries, repeated names and an
    // archive with no entries are all refused.
    auto with = [](ZipBuilder::Entry e) { return Package().Add(std::move(e)); };
    std::vector<Case> cases = {
        {"a package", Package(), true},
        {"parent directory", with({"../evil", "x"}), false},
        {"absolute path", with({"/etc/evil", "x"}), false},
        {"sub directory", with({"sub/file", "x"}), false},
        {"backslash path", with({"..\\evil", "x"}), false},
        {"dot-dot inside a name", with({"a..b", "x"}), false},
        {"leading dash", with({"-rf", "x"}), false},
        {"control character", with({"a\nb", "x"}), false},
        {"directory entry", with({"sub/", "", 040755}), false},
        {"symbolic link", with({"velmtr460l1_125.lnk", "/etc/passwd", 0120777}), false},
        {"encrypted", with({"secret.bin", "x", 0100644, 1}), false},
        {"same name twice", with({"velmtr460l1_125.bin", "again"}), false},
        {"empty archive", ZipBuilder(), false},
    };
    for (const Case& c : cases) {
        velm::Status s = Check(c.zip.Build());
        EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name << (s ? "" : ": " + s.error().message());
    }
    // Each limit is set just below what the package needs. It has three entries against a cap of
    // two. Its data of 4, 8 and 3 bytes includes two members over a small-file cap of 3. And 4 + 8
    // + 3 = 15 bytes in total exceeds a cap of 10.
    fw::ArchiveLimits small;
    small.maxEntries = 2;
    EXPECT_FALSE(Check(Package().Build(), small));
    small = fw::ArchiveLimits();
    small.maxSmallFileBytes = 3;
    EXPECT_FALSE(Check(Package().Build(), small));
    small = fw::ArchiveLimits();
    small.maxTotalBytes = 10;
    EXPECT_FALSE(Check(Package().Build(), small));
}

class Unpack : public ::testing::Test {
protected:
    // Each test gets a fresh Firmware directory under the fixture's own install root.
    void SetUp() override { std::filesystem::create_directories(dir); }
    // The archive is written into the target directory itself, which is why every expected listing
    // below includes it.
    std::string WriteArchive(const std::string& zip) {
        const std::string path = dir + "/velmtr460l1_125.zip";
        std::ofstream(path, std::ios::binary) << zip;
        return path;
    }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    // root must be declared before dir, since members are initialised in declaration order and
    // dir's initialiser calls root.path.
    TempInstallRoot root;
    std::string dir = root.path("Firmware");
};

TEST_F(Unpack, PackageFilesLandInTheTargetAndNothingElse) {
    const std::string archive = WriteArchive(Package().Build());
    // With no package check given, the three members are unpacked into dir and their names
    // returned.
    auto names = fw::UnpackPackage(archive, dir, fw::ModelFor(false), nullptr);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(names->size(), 3u);
    EXPECT_EQ(Names(), (std::set<std::string>{"velmtr460l1_125.bin", "velmtr460l1_125.eupk", "velmtr460l1_125.ssrec",
                                              "velmtr460l1_125.zip"}));
    std::ifstream in(dir + "/velmtr460l1_125.eupk");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "ZXVwaw==");
}

TEST_F(Unpack, RefusedArchivesLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::string zip;
        fw::ArchiveLimits limits;
    };
    fw::ArchiveLimits tiny;
    // 100 bytes is below the built package's size; its three local entries alone take 53 + 58 + 54
    // = 165 bytes.
    tiny.maxArchiveBytes = 100;
    const std::vector<Case> cases = {
        {"link", Package().Add({"velmtr460l1_x.bin", "/etc/passwd", 0120777}).Build(), {}},
        {"parent directory", Package().Add({"../velmtr460l1_x.bin", "x"}).Build(), {}},
        {"damaged data", Package().Add({"velmtr460l1_x.bin", "data", 0100644, 0, true}).Build(), {}},
        {"archive beyond the size limit", Package().Build(), tiny},
        {"not a zip archive", "PK but not really", {}},
    };
    // Each refusal must leave the directory holding only the archive, so neither a member nor a
    // staging directory survives.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = WriteArchive(c.zip);
        EXPECT_FALSE(fw::UnpackPackage(archive, dir, fw::ModelFor(false), nullptr, c.limits));
        EXPECT_EQ(Names(), std::set<std::string>{"velmtr460l1_125.zip"});
    }
    // A relative archive path and a path to no file are refused as well.
    EXPECT_FALSE(fw::UnpackPackage("relative.zip", dir, fw::ModelFor(false), nullptr));
    EXPECT_FALSE(fw::UnpackPackage(dir + "/missing.zip", dir, fw::ModelFor(false), nullptr));
}

TEST_F(Unpack, OldModelFilesAreRemovedByName) {
    for (const char* name : {"velmtr460l1_120.bin", "velmtr460.x", "velmtr460", "velmbrx500l1_1.bin", "FirmwareTR460.ver"})
        std::ofstream(dir + "/" + name) << "x";
    std::filesystem::create_directories(dir + "/velmtr460dir.d");
    // Names that start with velmtr460 and continue are removed, a directory among them. The bare
    // name velmtr460, the other model's file and FirmwareTR460.ver stay. A missing directory makes
    // the call fail.
    ASSERT_TRUE(fw::RemoveOldModelFiles(dir, fw::ModelFor(false)));
    EXPECT_EQ(Names(), (std::set<std::string>{"velmtr460", "velmbrx500l1_1.bin", "FirmwareTR460.ver"}));
    EXPECT_FALSE(fw::RemoveOldModelFiles(dir + "/missing", fw::ModelFor(false)));
}

// Builds the path of a fixture archive under VELM_SOURCE_DIR.
std::string Fixture(const std::string& name) { return std::string(VELM_SOURCE_DIR) + "/tests/fixtures/archives/" + name; }

// The hostile packages of tests/fixtures/archives: each is refused, the firmware directory keeps
// exactly what it held (an earlier package included), and no staging directory is left.
TEST_F(Unpack, HostilePackagesAreRefusedWithNothingWritten) {
    struct Case {
        const char* fixture;
        velm::Errc code;
        const char* why;
    };
    // Path and kind problems are reported as unsafe and size problems as overflow. Each message
    // must contain the given phrase, so a case fails if its archive is refused for some other
    // reason.
    const std::vector<Case> cases = {
        {"zip_symlink.zip", velm::Errc::unsafe, "is a symbolic link"},
        {"zip_dotdot.zip", velm::Errc::unsafe, "\"..\""},
        {"zip_absolute.zip", velm::Errc::unsafe, "absolute"},
        {"zip_device.zip", velm::Errc::unsafe, "special file"},
        {"zip_directory.zip", velm::Errc::unsafe, "is a directory"},
        {"zip_subdir.zip", velm::Errc::unsafe, "not a plain file name"},
        {"zip_duplicate.zip", velm::Errc::unsafe, "appears twice"},
        {"zip_dot_duplicate.zip", velm::Errc::unsafe, "appears twice"},
        {"zip_deep.zip", velm::Errc::unsafe, "not a plain file name"},
        {"zip_long_name.zip", velm::Errc::unsafe, "longer than 255"},
        {"zip_over_cap.zip", velm::Errc::overflow, "more than its cap of 65536"},
        {"zip_lying_size.zip", velm::Errc::overflow, "unpacks to more than 1000 bytes"},
    };
    const std::set<std::string> before = {"velmtr460l1_120.bin", "velmtr460l1_120.eupk", "velmtr460l1_120.ssrec",
                                          "FirmwareTR460.ver"};
    // Each earlier file holds text naming itself, so an overwrite of even one file shows up in the
    // content check.
    for (const std::string& name : before) std::ofstream(dir + "/" + name) << "earlier " << name;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Every fixture is copied to the same archive name, so the expected listing is the same
        // for all cases.
        std::filesystem::copy_file(Fixture(c.fixture), dir + "/velmtr460l1_125.zip",
                                   std::filesystem::copy_options::overwrite_existing);
        bool checked = false;
        auto result = fw::UnpackPackage(dir + "/velmtr460l1_125.zip", dir, fw::ModelFor(false),
                                        [&](const std::string&, const std::vector<std::string>&) {
                                            checked = true;
                                            return velm::Status();
                                        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), velm::make_error_code(c.code)) << result.error().message();
        EXPECT_NE(result.error().message().find(c.why), std::string::npos) << result.error().message();
        // checked stays false only if the refusal comes before the package check is ever called.
        EXPECT_FALSE(checked) << "a refused archive never reaches the package check";
        std::set<std::string> expected = before;
        expected.insert("velmtr460l1_125.zip");
        EXPECT_EQ(Names(), expected);
        for (const std::string& name : before) {
            std::ifstream in(dir + "/" + name);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, "earlier " + name);
        }
    }
}

TEST_F(Unpack, OnlyACheckedPackageReplacesTheModelsFiles) {
    for (const char* name : {"velmtr460l1_120.bin", "velmtr460l1_120.ssrec", "velmbrx500l1_9.bin"})
        std::ofstream(dir + "/" + name) << "earlier";
    const std::string archive = WriteArchive(Package().Build());
    std::string seenDir;
    std::vector<std::string> seenNames;
    // The callback gets the staging directory and the member names. Returning an error aborts the
    // unpack, and that error is passed back unchanged.
    auto refused = fw::UnpackPackage(archive, dir, fw::ModelFor(false),
                                     [&](const std::string& staging, const std::vector<std::string>& names) {
                                         seenDir = staging;
                                         seenNames = names;
                                         // The files are there to be checked, beside the target.
                                         EXPECT_TRUE(std::filesystem::is_regular_file(staging + "/velmtr460l1_125.eupk"));
                                         return velm::Status(velm::Error(velm::Errc::verification, "bad HMAC"));
                                     });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "bad HMAC");
    // The staging directory is a direct child of the target. After the refusal it is gone, and
    // every earlier file is untouched.
    EXPECT_EQ(std::filesystem::path(seenDir).parent_path().string(), dir);
    EXPECT_EQ(seenNames.size(), 3u);
    const std::set<std::string> earlier = {"velmtr460l1_120.bin", "velmtr460l1_120.ssrec", "velmbrx500l1_9.bin",
                                           "velmtr460l1_125.zip"};
    EXPECT_EQ(Names(), earlier);

    // Once the check passes, this model's earlier files are removed and the new members take their
    // place.
    auto accepted = fw::UnpackPackage(archive, dir, fw::ModelFor(false),
                                      [](const std::string&, const std::vector<std::string>&) { return velm::Status(); });
    ASSERT_TRUE(accepted) << accepted.error().message();
    // The other model's files and the package stay; this model's earlier files go.
    EXPECT_EQ(Names(), (std::set<std::string>{"velmtr460l1_125.bin", "velmtr460l1_125.eupk", "velmtr460l1_125.ssrec",
                                              "velmbrx500l1_9.bin", "velmtr460l1_125.zip"}));
    // Members built with the default mode 0100644 end up with permissions 0644.
    const auto mode = std::filesystem::status(dir + "/velmtr460l1_125.bin").permissions();
    EXPECT_EQ(mode, std::filesystem::perms(0644));
}

}  // namespace
