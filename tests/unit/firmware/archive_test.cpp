// Package archives: the zip directory reader, the entry rules, and unpacking through unzip
// into a staging directory, with what a refused archive leaves behind (nothing).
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

uint32_t Crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zip archive of stored (uncompressed) entries, with the attributes a test wants.
class ZipBuilder {
public:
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

    std::string Build(const std::string& comment = "") const {
        std::string out, directory;
        for (const Entry& e : entries_) {
            const uint32_t offset = static_cast<uint32_t>(out.size());
            const uint32_t crc = Crc32(e.data) ^ (e.badCrc ? 1u : 0u);
            out += U32(0x04034b50) + U16(10) + U16(e.flags) + U16(0) + U16(0) + U16(0) + U32(crc) +
                   U32(static_cast<uint32_t>(e.data.size())) + U32(static_cast<uint32_t>(e.data.size())) +
                   U16(static_cast<uint16_t>(e.name.size())) + U16(0) + e.name + e.data;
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
    static std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
    static std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v & 0xFFFF)) + U16(static_cast<uint16_t>(v >> 16)); }
    std::vector<Entry> entries_;
};

ZipBuilder Package() {
    ZipBuilder z;
    z.Add("velmtr460l1_125.bin", "a2V5").Add("velmtr460l1_125.eupk", "ZXVwaw==").Add("velmtr460l1_125.ssrec", "S0\n");
    return z;
}

velm::Status Check(const std::string& zip, const fw::ArchiveLimits& limits = fw::ArchiveLimits()) {
    auto entries = fw::ReadZipDirectory(reinterpret_cast<const uint8_t*>(zip.data()), zip.size());
    if (!entries) return entries.error();
    return fw::CheckPackageEntries(*entries, limits);
}

TEST(ZipDirectory, ReadsNamesSizesAndKinds) {
    ZipBuilder z;
    z.Add("a.bin", "12345").Add({"link", "/etc/passwd", 0120777}).Add({"dir/", "", 040755}).Add({"plain", "x", 0});
    const std::string zip = z.Build("a comment");
    auto entries = fw::ReadZipDirectory(reinterpret_cast<const uint8_t*>(zip.data()), zip.size());
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_EQ((*entries)[0].name, "a.bin");
    EXPECT_EQ((*entries)[0].size, 5u);
    EXPECT_FALSE((*entries)[0].isLink);
    EXPECT_TRUE((*entries)[1].isLink);
    EXPECT_TRUE((*entries)[2].isDirectory);
    EXPECT_FALSE((*entries)[3].isLink);
}

TEST(ZipDirectory, DamagedArchivesAreRefused) {
    const std::string good = Package().Build();
    struct Case {
        const char* name;
        std::string data;
    };
    std::string badOffset = good;
    badOffset[badOffset.size() - 6] = '\x7F';  // directory offset far past the end
    std::string badCount = good;
    badCount[badCount.size() - 12] = '\x09';  // more entries on this disk than in the archive
    std::string zip64 = good;
    for (int i = 2; i <= 5; ++i) zip64[zip64.size() - i - 2] = '\xFF';
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not a zip", std::string(100, 'x')},
        {"cut in the directory", good.substr(0, good.size() - 30)},
        {"directory offset past the end", badOffset},
        {"multi-volume", badCount},
        {"zip64 marker", zip64},
        {"comment length beyond the data", good.substr(0, good.size() - 2) + std::string("\x05\x00", 2)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(fw::ReadZipDirectory(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size())) << c.name;
    }
}

TEST(ZipDirectory, PackageEntryRules) {
    struct Case {
        const char* name;
        ZipBuilder zip;
        bool ok;
    };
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
    fw::ArchiveLimits small;
    small.maxEntries = 2;
    EXPECT_FALSE(Check(Package().Build(), small));
    small = fw::ArchiveLimits();
    small.maxEntryBytes = 3;
    EXPECT_FALSE(Check(Package().Build(), small));
    small = fw::ArchiveLimits();
    small.maxTotalBytes = 10;
    EXPECT_FALSE(Check(Package().Build(), small));
}

class Unpack : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir); }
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

    TempInstallRoot root;
    std::string dir = root.path("Firmware");
};

TEST_F(Unpack, PackageFilesLandInTheTargetAndNothingElse) {
    const std::string archive = WriteArchive(Package().Build());
    auto names = fw::UnpackPackage(archive, dir);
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
    tiny.maxArchiveBytes = 100;
    const std::vector<Case> cases = {
        {"link", Package().Add({"velmtr460l1_x.bin", "/etc/passwd", 0120777}).Build(), {}},
        {"parent directory", Package().Add({"../velmtr460l1_x.bin", "x"}).Build(), {}},
        {"damaged data", Package().Add({"velmtr460l1_x.bin", "data", 0100644, 0, true}).Build(), {}},
        {"archive beyond the size limit", Package().Build(), tiny},
        {"not a zip archive", "PK but not really", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = WriteArchive(c.zip);
        EXPECT_FALSE(fw::UnpackPackage(archive, dir, c.limits));
        EXPECT_EQ(Names(), std::set<std::string>{"velmtr460l1_125.zip"});
    }
    EXPECT_FALSE(fw::UnpackPackage("relative.zip", dir));
    EXPECT_FALSE(fw::UnpackPackage(dir + "/missing.zip", dir));
}

TEST_F(Unpack, OldModelFilesAreRemovedByName) {
    for (const char* name : {"velmtr460l1_120.bin", "velmtr460.x", "velmtr460", "velmbrx500l1_1.bin", "FirmwareTR460.ver"})
        std::ofstream(dir + "/" + name) << "x";
    std::filesystem::create_directories(dir + "/velmtr460dir.d");
    ASSERT_TRUE(fw::RemoveOldModelFiles(dir, fw::ModelFor(false)));
    EXPECT_EQ(Names(), (std::set<std::string>{"velmtr460", "velmbrx500l1_1.bin", "FirmwareTR460.ver"}));
    EXPECT_FALSE(fw::RemoveOldModelFiles(dir + "/missing", fw::ModelFor(false)));
}

}  // namespace
