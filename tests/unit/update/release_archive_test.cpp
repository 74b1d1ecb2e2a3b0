// The self-update's file work with the real archiver: digests, listing and refusing archives,
// unpacking, the backup with its exclusions and rotation, the restart marker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TempInstallRoot.h"
#include "service/Profile.h"
#include "update/ReleaseArchive.h"
#include "update_fixture.h"

namespace {

using namespace velm::update;
using nettest::Exists;
using nettest::ReadFile;
using nettest::WriteFile;

// Gives each test a fresh temporary directory and removes it, with everything below it, after the
// test.
class ReleaseArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = nettest::MakeTempDir("release-archive");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes an archive of the JSON entries into the test directory; returns its path.
    std::string Archive(const std::string& name, const std::string& json, bool compress = true) {
        const std::string data = updatetest::MakeArchive(json, compress);
        // EXPECT rather than ASSERT, since the helper returns a path; an empty archive still gets
        // written and makes the later checks fail.
        EXPECT_FALSE(data.empty()) << json;
        WriteFile(dir_ + "/" + name, data);
        return dir_ + "/" + name;
    }

    std::string dir_;
};

// Pins the digest of a three-byte file, checks a 300000-byte file against the test helper's own
// digest, and shows that a missing file gives no value rather than the digest of nothing.
TEST_F(ReleaseArchiveTest, Sha256OfAFile) {
    WriteFile(dir_ + "/abc", "abc");
    const auto digest = Sha256OfFile(dir_ + "/abc");
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string big(300000, 'x');  // more than one read
    WriteFile(dir_ + "/big", big);
    EXPECT_EQ(Sha256OfFile(dir_ + "/big").value_or(""), updatetest::Sha256Hex(big));
    EXPECT_FALSE(Sha256OfFile(dir_ + "/missing").has_value());
}

// The entries cover a directory, an executable with mode 493 (0755 in octal), a symlink, a hard
// link and a name holding quotes and a newline. Both the gzip and the plain tar must list all five
// in order, with type letters d, l and h, their link targets, and the odd name unchanged.
TEST_F(ReleaseArchiveTest, ListsEntriesOfCompressedAndPlainArchives) {
    const std::string json =
        R"([{"name": "bin/", "dir": true}, {"name": "bin/velm_rd_service", "data": "exe", "mode": 493},
            {"name": "current", "symlink": "bin"}, {"name": "copy", "hardlink": "bin/velm_rd_service"},
            {"name": "odd \"name\"\n", "data": "x"}])";
    for (bool compress : {true, false}) {
        const auto entries = ListArchive(Archive(compress ? "a.tar.gz" : "a.tar", json, compress));
        ASSERT_TRUE(entries.has_value()) << entries.error().message();
        ASSERT_EQ(entries->size(), 5u);
        EXPECT_EQ((*entries)[0].type, 'd');
        EXPECT_EQ((*entries)[1].name, "bin/velm_rd_service");
        EXPECT_EQ((*entries)[2].type, 'l');
        EXPECT_EQ((*entries)[2].link, "bin");
        EXPECT_EQ((*entries)[3].type, 'h');
        EXPECT_EQ((*entries)[3].link, "bin/velm_rd_service");
        EXPECT_EQ((*entries)[4].name, "odd \"name\"\n");
        EXPECT_TRUE(CheckArchive(dir_ + (compress ? "/a.tar.gz" : "/a.tar")).has_value());
    }
    // The listing's temporary file does not stay behind.
    for (const std::string& name : ListDirectory(dir_).value_or(std::vector<std::string>{})) EXPECT_EQ(name.find(".list"), std::string::npos);
}

// Each row holds one entry that leaves the target directory by .., an absolute path or a link
// target outside it, or that is a fifo. The first row shows that a single such entry refuses the
// whole archive, and every row must fail as unsafe, not merely fail.
TEST_F(ReleaseArchiveTest, RefusesArchivesThatReachOutside) {
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"dot-dot entry", R"([{"name": "ok", "data": "1"}, {"name": "../x", "data": "evil"}])"},
        {"dot-dot inside the path", R"([{"name": "sub/../../x", "data": "evil"}])"},
        {"absolute path", R"([{"name": "/tmp/velm-evil", "data": "evil"}])"},
        {"symlink to an absolute path", R"([{"name": "etc", "symlink": "/etc"}])"},
        {"symlink climbing out", R"([{"name": "up", "symlink": "../.."}])"},
        {"hard link to an absolute path", R"([{"name": "pw", "hardlink": "/etc/passwd"}])"},
        {"fifo", R"([{"name": "pipe", "fifo": true}])"},
    };
    for (const auto& [what, json] : rows) {
        // Every row writes the same file name, so each check sees only that row's archive.
        const velm::Status s = CheckArchive(Archive("bad.tar.gz", json));
        ASSERT_FALSE(s.has_value()) << what;
        EXPECT_TRUE(s.error().Is(velm::Errc::unsafe)) << what << ": " << s.error().message();
    }
    // Unreadable and missing files also fail, the first with a message naming the archive as
    // unreadable.
    WriteFile(dir_ + "/garbage.tar.gz", "this is not an archive");
    const velm::Status garbage = CheckArchive(dir_ + "/garbage.tar.gz");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_NE(garbage.error().message().find("archive can't be read"), std::string::npos) << garbage.error().message();
    EXPECT_FALSE(CheckArchive(dir_ + "/missing.tar.gz").has_value());
}

// Unpacking replaces the binary, adds new paths and leaves alone files the archive lacks. The
// archive's ./ entry carries mode 511 (0777), yet the directory keeps 0750, and unpacked files
// belong to the running user.
TEST_F(ReleaseArchiveTest, UnpacksOverTheInstallation) {
    const std::string install = dir_ + "/install";
    ASSERT_EQ(::mkdir(install.c_str(), 0750), 0);
    WriteFile(install + "/velm_rd_service", "old");
    WriteFile(install + "/config_data", "settings");
    const std::string archive = Archive("rel.tar.gz", R"([{"name": "./", "dir": true, "mode": 511},
        {"name": "velm_rd_service", "data": "new", "mode": 493}, {"name": "sub/file", "data": "f"}])");
    ASSERT_TRUE(UnpackArchive(archive, install).has_value());
    EXPECT_EQ(ReadFile(install + "/velm_rd_service"), "new");
    EXPECT_EQ(ReadFile(install + "/sub/file"), "f");
    EXPECT_EQ(ReadFile(install + "/config_data"), "settings");
    struct stat st {};
    ASSERT_EQ(::stat((install + "/velm_rd_service").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(st.st_uid, ::getuid()) << "files belong to the service, not to the archive's owner";
    ASSERT_EQ(::stat(install.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "the installation directory keeps its mode";

    // A file over a directory that holds files can't be unpacked: the failure is reported.
    const velm::Status s = UnpackArchive(Archive("clash.tar.gz", R"([{"name": "sub", "data": "x"}])"), install);
    ASSERT_FALSE(s.has_value());
    // The message carries tar's exit status, so the archiver's own failure reaches the caller.
    EXPECT_NE(s.error().message().find("tar ended with status"), std::string::npos) << s.error().message();
    EXPECT_FALSE(UnpackArchive(dir_ + "/missing.tar.gz", install).has_value());
}

// Top-level state names keep their old contents even when the archive carries them, with or
// without a leading ./. The release's file under the top-level Firmware name is not written at
// all, while the same name deeper down, docs/config_data, is written.
TEST_F(ReleaseArchiveTest, UnpackingLeavesTheInstallationsOwnStateAlone) {
    const std::string install = dir_ + "/install";
    std::filesystem::create_directories(install + "/Logs");
    const std::vector<std::string> state = {"config_data", "uidai_prod_l1.cer", "localhost_legacy.key",
                                            "velm_client.txt", "Logs/rd_1.log"};
    for (const std::string& name : state) WriteFile(install + "/" + name, "kept " + name);
    const std::string archive = Archive("rel.tar.gz", R"([{"name": "velm_rd_service", "data": "new"},
        {"name": "./config_data", "data": "release"}, {"name": "uidai_prod_l1.cer", "data": "release"},
        {"name": "localhost_legacy.key", "data": "release"}, {"name": "velm_client.txt", "data": "release"},
        {"name": "Logs/rd_1.log", "data": "release"}, {"name": "Firmware/velmtr460l1_1.zip", "data": "release"},
        {"name": "docs/config_data", "data": "a file of the release"}])");
    ASSERT_TRUE(UnpackArchive(archive, install).has_value());
    EXPECT_EQ(ReadFile(install + "/velm_rd_service"), "new");
    for (const std::string& name : state) EXPECT_EQ(ReadFile(install + "/" + name), "kept " + name) << name;
    EXPECT_FALSE(std::filesystem::exists(install + "/Firmware/velmtr460l1_1.zip"));
    EXPECT_EQ(ReadFile(install + "/docs/config_data"), "a file of the release") << "only names at the top are state";
}

// A leading ./ is ignored and a state directory covers everything below it. config_data.bak, Logsx
// and docs/config_data show that the match is on the whole first path component.
TEST(InstallationState, NamesAtTheTopOnly) {
    for (const char* name : {"config_data", "./config_data", "Logs", "Logs/rd.log", "./Firmware/x.zip",
                             "localhost.cer", "velmforce.lck"})
        EXPECT_TRUE(velm::update::IsInstallationState(name)) << name;
    for (const char* name : {"velm_rd_service", "docs/config_data", "config_data.bak", "Logsx", "release.txt"})
        EXPECT_FALSE(velm::update::IsInstallationState(name)) << name;
}

// The installation holds state, console output, a release archive, a partial download, a plain tar
// and three older backups. The new backup must contain only the directory, Logs, its log,
// config_data and the binary; afterwards no pending file may stay, and the backup must have mode
// 0600.
TEST_F(ReleaseArchiveTest, BackupLeavesArchivesOutAndKeepsTheNewestTwo) {
    const std::string install = dir_ + "/opt/VELM_L1_RD_Service";
    std::filesystem::create_directories(install + "/Logs");
    WriteFile(install + "/velm_rd_service", "binary");
    WriteFile(install + "/config_data", "settings");
    WriteFile(install + "/Logs/rd_1.log", "log");
    WriteFile(install + "/nohup.out", "console");
    WriteFile(install + "/velm_rd_service_1.4.tar.gz", "release");
    WriteFile(install + "/.velm_rd_service_1.5.tar.gz.AbCdEf", "partial download");
    WriteFile(install + "/release.tar", "another release");
    for (const char* old : {"VELM_L1_RD_Service_20250101000000.tar.gz", "VELM_L1_RD_Service_20250102000000.tar.gz",
                            "VELM_L1_RD_Service_20250103000000.tar.gz"})
        WriteFile(install + "/" + old, "old backup");

    const std::string backup = install + "/" + BackupFileName("20260101000000");
    ASSERT_TRUE(CreateBackup(install, backup).has_value());

    const auto entries = ListArchive(backup);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<std::string> names;
    for (const ArchiveEntry& e : *entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    // Entry names are the installation's absolute path without its leading slash.
    const std::string root = install.substr(1);
    EXPECT_EQ(names, (std::vector<std::string>{root + "/", root + "/Logs/", root + "/Logs/rd_1.log",
                                               root + "/config_data", root + "/velm_rd_service"}));

    auto after = ListDirectory(install).value_or(std::vector<std::string>{});
    std::sort(after.begin(), after.end());
    std::vector<std::string> backups;
    for (const std::string& n : after)
        if (IsBackupFileName(n)) backups.push_back(n);
    // Two of the four backups are kept: the 20250101 and 20250102 backups go, while 20250103 and
    // the new 20260101 stay.
    EXPECT_EQ(backups, (std::vector<std::string>{"VELM_L1_RD_Service_20250103000000.tar.gz",
                                                 "VELM_L1_RD_Service_20260101000000.tar.gz"}));
    for (const std::string& n : after) EXPECT_NE(n.rfind(".VELM_L1_RD_Service_", 0), 0u) << "temporary file left: " << n;
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the backup holds the configuration store";

    // A relative installation path and a missing installation directory both fail.
    EXPECT_FALSE(CreateBackup("relative/dir", install + "/x.tar.gz").has_value());
    EXPECT_FALSE(CreateBackup(dir_ + "/missing", dir_ + "/missing/x.tar.gz").has_value());
}

// The marker goes to velmforce.lck in the installation directory that TempInstallRoot sets up. The
// older, longer content must vanish entirely and leave exactly the five characters, so the file is
// truncated, not overwritten in place.
TEST(RestartMarker, FiveCharactersInTheInstallationDirectory) {
    TempInstallRoot root;
    root.MakeInstallDir();
    WriteFile(root.path("velmforce.lck"), "older content that is longer");
    ASSERT_TRUE(WriteRestartMarker().has_value());
    EXPECT_EQ(ReadFile(root.path("velmforce.lck")), "11100");
}

}  // namespace
