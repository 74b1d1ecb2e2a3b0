// The in-process archive reader: name normalisation, the hostile release archives of
// tests/fixtures/archives (each refused with nothing written), the members left out by name,
// the download test per kind and the backup writer read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "net/ArchiveReader.h"
#include "../../component/net/net_fixture.h"
#include "service/UniqueFd.h"

namespace {

namespace ar = velm::archive;
namespace fs = std::filesystem;

// VELM_SOURCE_DIR comes from the build, so fixtures are found whatever directory the tests run
// from.
std::string Fixture(const std::string& name) { return std::string(VELM_SOURCE_DIR) + "/tests/fixtures/archives/" + name; }

// Release-like rules with small caps.
ar::Rules TreeRules() {
    // Tar with directories allowed. 1 << 20 is 1048576, the cap named in the over-cap message
    // below, and 4 << 20 is 4194304 bytes in all.
    ar::Rules r;
    r.format = ar::Format::Tar;
    r.directories = true;
    r.maxEntries = 100;
    r.maxNameBytes = 1024;
    r.maxDepth = 16;
    r.maxMemberBytes = 1 << 20;
    r.maxTotalBytes = 4 << 20;
    r.listedSizeBinds = false;
    // Only the first component decides: find returns npos for a name without '/', so substr keeps
    // the whole name. That leaves out both "Logs" and "Logs/evil.log".
    r.leaveOut = [](const std::string& name) {
        const std::string first = name.substr(0, name.find('/'));
        return first == "config_data" || first == "Logs";
    };
    return r;
}

// Every test works in its own temporary directory, removed with all its contents in TearDown.
class ArchiveReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = nettest::MakeTempDir("archive-reader");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Everything below dir, relative, sorted; directories end in "/".
    std::set<std::string> Tree(const std::string& dir) const {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), dir).string();
            out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
        }
        return out;
    }

    // Unpack writes relative to an open directory descriptor, not a path. EXPECT is used instead
    // of ASSERT because the function returns a value.
    velm::Expected<std::vector<ar::Member>> UnpackInto(const std::string& archive, const std::string& target,
                                                       const ar::Rules& rules) {
        fs::create_directories(target);
        velm::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        return ar::Unpack(ar::Source::File(archive), fd.get(), rules);
    }

    std::string dir_;
};

// Normalising drops "." components, repeated and trailing slashes. "a..b" is kept because only a
// whole ".." component is refused. Names that normalise to nothing ("./", "."), absolute names,
// backslashes and control characters are refused with Errc::unsafe.
TEST(ArchiveNames, Normalised) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"a", "a"}, {"./a", "a"}, {"a//b/", "a/b"}, {"./a/./b", "a/b"}, {"bin/", "bin"}, {"a..b", "a..b"},
    };
    for (const auto& [raw, want] : good) {
        const auto n = ar::NormaliseName(raw);
        ASSERT_TRUE(n) << raw << ": " << n.error().message();
        EXPECT_EQ(*n, want) << raw;
    }
    const std::vector<std::string> bad = {"", "/etc/x", "..", "a/../b", "a/..", "./", ".", "a\\b", "a\nb", "a\x7f"};
    for (const std::string& raw : bad) {
        const auto n = ar::NormaliseName(raw);
        ASSERT_FALSE(n) << raw;
        EXPECT_EQ(n.error().code(), velm::make_error_code(velm::Errc::unsafe)) << raw;
    }
}

// Each hostile fixture must fail with the expected code and a message containing its fragment, and
// the target must end up empty.
TEST_F(ArchiveReaderTest, HostileReleasesAreRefusedWithNothingWritten) {
    struct Case {
        const char* fixture;
        velm::Errc code;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"tar_symlink.tar.gz", velm::Errc::unsafe, "\"L\" is a symbolic link"},
        {"tar_symlink_only.tar.gz", velm::Errc::unsafe, "is a symbolic link"},
        {"tar_hardlink.tar.gz", velm::Errc::unsafe, "is a hard link"},
        {"tar_dotdot.tar.gz", velm::Errc::unsafe, "\"..\" component"},
        {"tar_absolute.tar.gz", velm::Errc::unsafe, "absolute name"},
        {"tar_device.tar.gz", velm::Errc::unsafe, "special file"},
        {"tar_fifo.tar.gz", velm::Errc::unsafe, "special file"},
        {"tar_duplicate.tar.gz", velm::Errc::unsafe, "appears twice"},
        {"tar_through_file.tar.gz", velm::Errc::unsafe, "goes through the file \"README\""},
        {"tar_deep.tar.gz", velm::Errc::unsafe, "more than 16 levels deep"},
        {"tar_over_cap.tar.gz", velm::Errc::overflow, "more than its cap of 1048576"},
        {"tar_truncated.tar.gz", velm::Errc::malformed, "can't be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A target per fixture, so what one case writes cannot hide or fake a result in another.
        const std::string target = dir_ + "/" + c.fixture + ".d";
        const auto result = UnpackInto(Fixture(c.fixture), target, TreeRules());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), velm::make_error_code(c.code)) << result.error().message();
        EXPECT_NE(result.error().message().find(c.why), std::string::npos) << result.error().message();
        EXPECT_TRUE(Tree(target).empty());
    }
}

TEST_F(ArchiveReaderTest, GoodReleaseWithModesAndMembersLeftOut) {
    const std::string target = dir_ + "/out";
    ::umask(077);  // the modes come from the rules, not from the umask
    const auto result = UnpackInto(Fixture("tar_state.tar.gz"), target, TreeRules());
    ::umask(022);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(Tree(target), (std::set<std::string>{"bin/", "bin/velm_rd_service", "README"}));
    EXPECT_EQ(nettest::ReadFile(target + "/bin/velm_rd_service"), "new exe");
    EXPECT_EQ(fs::status(target + "/bin/velm_rd_service").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(target + "/README").permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(target + "/bin").permissions(), fs::perms(0755));
    // Members left out are still listed in the result, flagged, even though nothing was written
    // for them.
    std::set<std::string> leftOut;
    for (const ar::Member& m : *result)
        if (m.leftOut) leftOut.insert(m.name);
    EXPECT_EQ(leftOut, (std::set<std::string>{"config_data", "Logs", "Logs/evil.log"}));
}

TEST_F(ArchiveReaderTest, CountedBytesStopAMemberOverItsCapOrTheTotal) {
    ar::Rules rules = TreeRules();
    rules.maxMemberBytes = 9;  // README holds 10 bytes
    // With the cap one byte under README's 10 bytes, the unpack fails.
    EXPECT_FALSE(UnpackInto(Fixture("tar_good.tar.gz"), dir_ + "/a", rules));
    rules = TreeRules();
    rules.maxTotalBytes = 16;  // 7 + 10 bytes in all
    const auto total = UnpackInto(Fixture("tar_good.tar.gz"), dir_ + "/b", rules);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().code(), velm::make_error_code(velm::Errc::overflow));
    // Each block changes one rule from TreeRules. The final unpack with the unchanged rules
    // succeeds, so every refusal above comes from the rule that was changed.
    rules = TreeRules();
    rules.maxEntries = 2;
    EXPECT_FALSE(UnpackInto(Fixture("tar_good.tar.gz"), dir_ + "/c", rules));
    rules = TreeRules();
    rules.directories = false;
    rules.maxDepth = 1;
    EXPECT_FALSE(UnpackInto(Fixture("tar_good.tar.gz"), dir_ + "/d", rules));
    EXPECT_TRUE(UnpackInto(Fixture("tar_good.tar.gz"), dir_ + "/e", TreeRules()));
}

TEST_F(ArchiveReaderTest, NothingIsWrittenThroughAnExistingLink) {
    // A staging directory is fresh; should it hold a link anyway, no member is written through it.
    const std::string target = dir_ + "/linked";
    fs::create_directories(target);
    fs::create_directories(dir_ + "/elsewhere");
    // `bin` in the target is a link to another directory, so a member under "bin/" would land
    // outside the target if written through it.
    fs::create_directory_symlink(dir_ + "/elsewhere", target + "/bin");
    EXPECT_FALSE(UnpackInto(Fixture("tar_good.tar.gz"), target, TreeRules()));
    // Nothing may appear at the link's destination.
    EXPECT_TRUE(Tree(dir_ + "/elsewhere").empty());
}

// TestArchive checks a download against the kind chosen for it, and it stops inflating once
// maxExpanded bytes are passed.
TEST_F(ArchiveReaderTest, DownloadTestPerKind) {
    const std::string gz = nettest::ReadFile(Fixture("tar_good.tar.gz"));
    const std::string zip = nettest::ReadFile(Fixture("zip_good.zip"));
    std::string badZip = zip;
    badZip[50] ^= 0x55;  // inside the first member's data: its CRC no longer matches
    struct Row {
        const char* name;
        std::string data;
        ar::TestKind kind;
        bool ok;
        // Rows that give only four values keep this 1 MiB limit. The bomb rows set a far smaller
        // one.
        std::uint64_t maxExpanded = 1 << 20;
    };
    const std::vector<Row> rows = {
        {"good.tar.gz", gz, ar::TestKind::Gzip, true},
        // A small download that inflates beyond what its kind may hold is refused while read.
        {"bomb.tar.gz", gz, ar::TestKind::Gzip, false, 100},
        {"bomb.zip", zip, ar::TestKind::Zip, false, 10},
        {"cut.tar.gz", gz.substr(0, gz.size() - 10), ar::TestKind::Gzip, false},
        {"plain.tar.gz", "not compressed at all", ar::TestKind::Gzip, false},
        {"empty.tar.gz", "", ar::TestKind::Gzip, false},
        {"gz-as-xz.tar.xz", gz, ar::TestKind::Xz, false},
        {"good.tar", gz, ar::TestKind::Tar, true},
        {"text.tar", std::string(1024, 'x'), ar::TestKind::Tar, false},
        {"good.zip", zip, ar::TestKind::Zip, true},
        {"crc.zip", badZip, ar::TestKind::Zip, false},
        {"anything.bin", "x", ar::TestKind::None, true},
    };
    // A Tar-kind test accepts the gzip data, while 1024 bytes of text are refused. A kind of None
    // accepts any content.
    for (const Row& r : rows) {
        const std::string path = dir_ + "/" + r.name;
        nettest::WriteFile(path, r.data);
        const velm::Status s = ar::TestArchive(path, r.kind, r.maxExpanded);
        EXPECT_EQ(static_cast<bool>(s), r.ok) << r.name << (s ? "" : ": " + s.error().message());
    }
    // A missing file fails the test instead of passing it.
    EXPECT_FALSE(ar::TestArchive(dir_ + "/missing.zip", ar::TestKind::Zip, 1 << 20));
}

// The install tree also holds an earlier backup, a symbolic link and a FIFO, none of which may end
// up in the backup.
TEST_F(ArchiveReaderTest, BackupWriterReadsBack) {
    const std::string root = dir_ + "/install";
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/Logs");
    nettest::WriteFile(root + "/bin/velm_rd_service", std::string(200000, 'e'));
    nettest::WriteFile(root + "/config_data", "secret settings");
    nettest::WriteFile(root + "/Logs/a.log", "log");
    nettest::WriteFile(root + "/old.tar.gz", "earlier backup");
    fs::create_symlink("/etc/passwd", root + "/link");
    ::mkfifo((root + "/pipe").c_str(), 0600);

    const std::string backup = dir_ + "/backup.tar.gz";
    {
        // O_EXCL makes the backup a new file. The enclosing block closes the descriptor before the
        // backup is read.
        velm::UniqueFd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(out.valid());
        // Each member is stored under the "opt/install" prefix. The predicate skips "old.tar.gz"
        // by its path relative to the root.
        const velm::Status s = ar::WriteTarGz(out.get(), root, "opt/install",
                                              [](const std::string& rel) { return rel == "old.tar.gz"; });
        ASSERT_TRUE(s) << s.error().message();
    }
    EXPECT_TRUE(ar::TestArchive(backup, ar::TestKind::Gzip, 1 << 30));
    ar::Rules rules = TreeRules();
    // With no members left out, config_data and Logs must be listed too.
    rules.leaveOut = nullptr;
    const auto listed = ar::CheckListing(ar::Source::File(backup), rules);
    ASSERT_TRUE(listed) << listed.error().message();
    std::set<std::string> names;
    for (const ar::Member& m : *listed) names.insert(m.name + (m.directory ? "/" : ""));
    // The link and the pipe are absent from the listing, and directories are listed with their own
    // entries.
    EXPECT_EQ(names, (std::set<std::string>{"opt/install/", "opt/install/bin/", "opt/install/bin/velm_rd_service",
                                            "opt/install/config_data", "opt/install/Logs/", "opt/install/Logs/a.log"}));
    // A full unpack of the backup gives back the 200000-byte file and the settings unchanged.
    const auto unpacked = UnpackInto(backup, dir_ + "/restored", rules);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_EQ(nettest::ReadFile(dir_ + "/restored/opt/install/bin/velm_rd_service"), std::string(200000, 'e'));
    EXPECT_EQ(nettest::ReadFile(dir_ + "/restored/opt/install/config_data"), "secret settings");
}

}  // namespace
