// The self-update's file work: digests, judging release archives, the installation as a
// transaction with a cut at every step, the backup with its exclusions and rotation, the
// restart marker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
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

// Fixture giving each test a fresh temporary directory; TearDown removes it recursively, so
// archives and installations from one test never reach the next.
class ReleaseArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = nettest::MakeTempDir("release-archive");
        // Stops the test before any path is built from an empty dir_, which would otherwise make
        // every path below begin at the filesystem root.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes an archive of the JSON entries into the test directory; returns its path.
    std::string Archive(const std::string& name, const std::string& json, bool compress = true) {
        // The compress flag picks a compressed or a plain archive, matching the a.tar.gz and a.tar
        // names used below. The check is EXPECT rather than ASSERT, so an empty result is still
        // written and the code under test sees an empty file.
        const std::string data = updatetest::MakeArchive(json, compress);
        EXPECT_FALSE(data.empty()) << json;
        // Writing under a name already used overwrites the earlier archive, which is why the loops
        // can reuse "bad.tar.gz".
        WriteFile(dir_ + "/" + name, data);
        return dir_ + "/" + name;
    }

    std::string dir_;
};

// Each DigestKind is checked on the three-byte content "abc" against its expected lowercase hex
// digest, and ChecksumMatches must accept that same hex.
TEST_F(ReleaseArchiveTest, DigestOfAFileByKind) {
    WriteFile(dir_ + "/abc", "abc");
    const std::vector<std::pair<DigestKind, std::string>> rows = {
        {DigestKind::Md5, "900150983cd24fb0d6963f7d28e17f72"},
        {DigestKind::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestKind::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestKind::Sha512,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
         "0e2a9ac94fa54ca49f"},
    };
    for (const auto& [kind, hex] : rows) {
        const auto digest = DigestOfFile(dir_ + "/abc", kind);
        ASSERT_TRUE(digest.has_value()) << DigestName(kind);
        EXPECT_EQ(*digest, hex) << DigestName(kind);
        EXPECT_TRUE(ChecksumMatches(hex, *digest)) << DigestName(kind);
    }
    // 300000 bytes are meant to force several reads. The result is compared with the helper's own
    // Sha256Hex, not with a fixed string.
    const std::string big(300000, 'x');  // more than one read
    WriteFile(dir_ + "/big", big);
    EXPECT_EQ(DigestOfFile(dir_ + "/big", DigestKind::Sha256).value_or(""), updatetest::Sha256Hex(big));
    // A missing file gives an empty optional rather than a digest of nothing.
    EXPECT_FALSE(DigestOfFile(dir_ + "/missing", DigestKind::Sha256).has_value());
}

TEST_F(ReleaseArchiveTest, ReleaseListingsAreJudgedWhole) {
    // Mode 493 is decimal for 0755, which is what sets executable. "./config_data" comes back as
    // "config_data" and flagged leftOut, because it names installation state.
    const std::string good = R"([{"name": "bin/", "dir": true}, {"name": "bin/velm_rd_service", "data": "exe", "mode": 493},
        {"name": "./config_data", "data": "x"}])";
    for (bool compress : {true, false}) {
        const auto members = CheckRelease(Archive(compress ? "a.tar.gz" : "a.tar", good, compress));
        ASSERT_TRUE(members.has_value()) << members.error().message();
        ASSERT_EQ(members->size(), 3u);
        EXPECT_TRUE((*members)[0].directory);
        EXPECT_EQ((*members)[1].name, "bin/velm_rd_service");
        EXPECT_TRUE((*members)[1].executable);
        EXPECT_EQ((*members)[2].name, "config_data");
        EXPECT_TRUE((*members)[2].leftOut);
    }
    // Every row must be refused as a whole, even when other entries are fine. The rows cover
    // parent references, absolute names, any symlink or hard link even one staying inside, fifos,
    // and a link that would let a later entry reach state.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"dot-dot entry", R"([{"name": "ok", "data": "1"}, {"name": "../x", "data": "evil"}])"},
        {"dot-dot inside the path", R"([{"name": "sub/../../x", "data": "evil"}])"},
        {"absolute path", R"([{"name": "/tmp/velm-evil", "data": "evil"}])"},
        {"symlink, even one that stays inside", R"([{"name": "current", "symlink": "bin"}])"},
        {"symlink to an absolute path", R"([{"name": "etc", "symlink": "/etc"}])"},
        {"hard link, even one that stays inside", R"([{"name": "a", "data": "1"}, {"name": "b", "hardlink": "a"}])"},
        {"fifo", R"([{"name": "pipe", "fifo": true}])"},
        {"link before the state it would reach", R"([{"name": "L", "symlink": "."}, {"name": "L/config_data", "data": "x"}])"},
    };
    for (const auto& [what, json] : rows) {
        const auto s = CheckRelease(Archive("bad.tar.gz", json));
        ASSERT_FALSE(s.has_value()) << what;
        // The error must carry Errc::unsafe, which tells a refused listing apart from an archive
        // that merely can't be read.
        EXPECT_TRUE(s.error().Is(velm::Errc::unsafe)) << what << ": " << s.error().message();
    }
    // Content that is not an archive fails with a message containing "archive can't be". No error
    // code is checked for it, unlike the unsafe rows.
    WriteFile(dir_ + "/garbage.tar.gz", "this is not an archive");
    const auto garbage = CheckRelease(dir_ + "/garbage.tar.gz");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_NE(garbage.error().message().find("archive can't be"), std::string::npos) << garbage.error().message();
    EXPECT_FALSE(CheckRelease(dir_ + "/missing.tar.gz").has_value());
}

// An installation directory with files of release 1 and its own state.
class InstallTest : public ReleaseArchiveTest {
protected:
    // Builds release 1: old files, a record saying MAJOR_VER:1, and a directory mode of 0750 that
    // later tests expect to survive installation.
    void SetUp() override {
        ReleaseArchiveTest::SetUp();
        install_ = dir_ + "/install";
        std::filesystem::create_directories(install_ + "/Logs");
        std::filesystem::create_directories(install_ + "/sub");
        ::chmod(install_.c_str(), 0750);
        for (const auto& [name, data] : Old()) WriteFile(install_ + "/" + name, data);
        WriteFile(record_(), "MAJOR_VER:1\n");
        // The root entry asks for mode 511 (0777), which the installation directory must ignore.
        // "./config_data" and "Logs/rd_1.log" carry "evil" and must be left out as state, while
        // "docs/config_data" is below the top level and is installed.
        archive_ = Archive("rel.tar.gz", R"([{"name": "./", "dir": true, "mode": 511},
            {"name": "velm_rd_service", "data": "new exe", "mode": 493}, {"name": "sub/file", "data": "new f"},
            {"name": "new/deep/file", "data": "new d"}, {"name": "./config_data", "data": "evil"},
            {"name": "Logs/rd_1.log", "data": "evil"}, {"name": "docs/config_data", "data": "release doc"}])");
    }
    static std::map<std::string, std::string> Old() {
        return {{"velm_rd_service", "old exe"}, {"sub/file", "old f"}, {"config_data", "settings"},
                {"Logs/rd_1.log", "log"}};
    }
    // Expected result after release 2: release files replaced or added, and the two state files
    // still holding their release-1 content.
    static std::map<std::string, std::string> New() {
        return {{"velm_rd_service", "new exe"}, {"sub/file", "new f"}, {"new/deep/file", "new d"},
                {"docs/config_data", "release doc"}, {"config_data", "settings"}, {"Logs/rd_1.log", "log"}};
    }
    std::string record_() const { return install_ + "/velm_client.txt"; }
    // The files of the installation, the record and restart marker left out.
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> out;
        for (auto it = std::filesystem::recursive_directory_iterator(install_);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::string rel = std::filesystem::relative(it->path(), install_).string();
            if (it->is_regular_file() && rel != "velm_client.txt") out[rel] = ReadFile(it->path().string());
        }
        return out;
    }
    std::string install_, archive_;
};

TEST_F(InstallTest, ReleaseReplacesItsFilesAndRecordsItself) {
    // The last argument is the record's new content, written only when the installation succeeds.
    const velm::Status installed = InstallRelease(archive_, install_, record_(), "MAJOR_VER:2\n");
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    EXPECT_EQ(Files(), New());
    EXPECT_EQ(ReadFile(record_()), "MAJOR_VER:2\n");
    // A finished installation leaves neither the journal nor the staging directory behind.
    EXPECT_FALSE(Exists(install_ + "/" + kJournalName));
    EXPECT_FALSE(Exists(install_ + "/" + kStagingDirName));
    struct stat st {};
    ASSERT_EQ(::stat((install_ + "/velm_rd_service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((install_ + "/docs/config_data").c_str(), &st), 0);
    // docs/config_data had no mode in the archive and gets 0644, owned by the running user.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::getuid()) << "files belong to the service, not to the archive's owner";
    ASSERT_EQ(::stat(install_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "the installation directory keeps its mode";
    // Recovery after a clean installation finds nothing to do. It is called twice, so a second
    // call must also report Recovery::Nothing.
    ASSERT_TRUE(FinishInterruptedInstall(install_, record_()).has_value());
    EXPECT_EQ(*FinishInterruptedInstall(install_, record_()), Recovery::Nothing);
}

// Each refused release must leave files, record, staging directory and journal exactly as before.
TEST_F(InstallTest, RefusedReleasesChangeNothing) {
    // The last row shows that an archive whose every entry is installation state is refused
    // outright rather than installing nothing.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"file where the installation has a directory", R"([{"name": "velm_rd_service", "data": "x"},
            {"name": "sub", "data": "x"}])"},
        {"file below what is a file here", R"([{"name": "velm_rd_service/x", "data": "x"}])"},
        {"link", R"([{"name": "velm_rd_service", "data": "x"}, {"name": "L", "symlink": "."},
            {"name": "L/config_data", "data": "x"}])"},
        {"only the installation's state", R"([{"name": "config_data", "data": "x"}])"},
    };
    const auto before = Files();
    for (const auto& [what, json] : rows) {
        const velm::Status s = InstallRelease(Archive("bad.tar.gz", json), install_, record_(), "MAJOR_VER:2\n");
        EXPECT_FALSE(s.has_value()) << what;
        EXPECT_EQ(Files(), before) << what;
        EXPECT_EQ(ReadFile(record_()), "MAJOR_VER:1\n") << what;
        EXPECT_FALSE(Exists(install_ + "/" + kStagingDirName)) << what;
        EXPECT_FALSE(Exists(install_ + "/" + kJournalName)) << what;
    }
    // Through a link the installation has, nothing is written either.
    std::filesystem::create_directories(dir_ + "/elsewhere");
    // The installation's own "new" is a symlink to a directory outside, and the release has
    // new/deep/file. Installation must fail without writing into the link's target.
    std::filesystem::create_directory_symlink(dir_ + "/elsewhere", install_ + "/new");
    EXPECT_FALSE(InstallRelease(archive_, install_, record_(), "MAJOR_VER:2\n").has_value());
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/elsewhere"));
    EXPECT_EQ(ReadFile(record_()), "MAJOR_VER:1\n");
    EXPECT_FALSE(InstallRelease(dir_ + "/missing.tar.gz", install_, record_(), "MAJOR_VER:2\n").has_value());
}

// A cut at each step of the installation, then the start-up: the installation is wholly old
// or wholly new, and the record agrees with the files.
TEST_F(InstallTest, CutAtEveryStepEndsWhollyOldOrWhollyNew) {
    // Step names the hook reports in order. A hook returning true makes InstallRelease stop there,
    // standing in for a crash at that point.
    const std::vector<std::string> steps = {"staged", "journal", "renamed docs/config_data", "renamed sub/file",
                                            "renamed velm_rd_service", "synced", "recorded"};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i]);
        // Calling TearDown and then SetUp rebuilds a fresh release-1 installation for every step,
        // because the previous pass left it at release 3.
        TearDown();
        SetUp();
        std::vector<std::string> seen;
        const velm::Status cut = InstallRelease(archive_, install_, record_(), "MAJOR_VER:2\n",
                                                [&](const std::string& step) {
                                                    seen.push_back(step);
                                                    return step == steps[i];
                                                });
        ASSERT_FALSE(cut.has_value());
        ASSERT_FALSE(seen.empty()) << cut.error().message();
        EXPECT_EQ(seen.back(), steps[i]);
        // Only the cut at "staged" comes before the journal exists, so recovery discards staging
        // and keeps release 1. For example, at i = 5 ("synced") the journal exists, recovery
        // reports Finished, and the record reads MAJOR_VER:2.
        const bool journalled = i > 0;
        EXPECT_EQ(Exists(install_ + "/" + kJournalName), journalled);
        const auto recovered = FinishInterruptedInstall(install_, record_());
        ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
        EXPECT_EQ(*recovered, journalled ? Recovery::Finished : Recovery::Discarded);
        EXPECT_EQ(Files(), journalled ? New() : Old());
        EXPECT_EQ(ReadFile(record_()), journalled ? "MAJOR_VER:2\n" : "MAJOR_VER:1\n");
        EXPECT_FALSE(Exists(install_ + "/" + kJournalName));
        EXPECT_FALSE(Exists(install_ + "/" + kStagingDirName));
        // The next release installs as usual.
        EXPECT_TRUE(InstallRelease(archive_, install_, record_(), "MAJOR_VER:3\n").has_value());
        EXPECT_EQ(Files(), New());
    }
}

// The journal names "../../etc/x", outside the installation. Recovery must fail, yet still remove
// the journal and staging directory and leave the release-1 files untouched.
TEST_F(InstallTest, UnreadableJournalIsNotActedOn) {
    std::filesystem::create_directories(install_ + "/" + kStagingDirName);
    WriteFile(install_ + "/" + kStagingDirName + "/velm_rd_service", "staged");
    WriteFile(install_ + "/" + kJournalName, "velm-release-journal 1\nfile ../../etc/x\nrecord\n");
    const auto recovered = FinishInterruptedInstall(install_, record_());
    ASSERT_FALSE(recovered.has_value());
    EXPECT_EQ(Files(), Old());
    EXPECT_FALSE(Exists(install_ + "/" + kJournalName));
    EXPECT_FALSE(Exists(install_ + "/" + kStagingDirName));
}

// State is judged by the top-level name only. A "./" prefix and anything under Logs count, but a
// nested config_data, a ".bak" suffix or "Logsx" do not.
TEST(InstallationState, NamesAtTheTopOnly) {
    for (const char* name : {"config_data", "./config_data", "Logs", "Logs/rd.log", "./Firmware/x.zip",
                             "localhost.cer", "velmforce.lck"})
        EXPECT_TRUE(velm::update::IsInstallationState(name)) << name;
    for (const char* name : {"velm_rd_service", "docs/config_data", "config_data.bak", "Logsx", "release.txt"})
        EXPECT_FALSE(velm::update::IsInstallationState(name)) << name;
}

// The backup must hold only the service's own files, leaving out nohup.out, release archives,
// download and backup temporaries, and older backups. Rotation then keeps the newest two backups.
TEST_F(ReleaseArchiveTest, BackupLeavesArchivesOutAndKeepsTheNewestTwo) {
    const std::string install = dir_ + "/opt/VELM_L1_RD_Service";
    std::filesystem::create_directories(install + "/Logs");
    WriteFile(install + "/velm_rd_service", "binary");
    WriteFile(install + "/config_data", "settings");
    WriteFile(install + "/Logs/rd_1.log", "log");
    WriteFile(install + "/nohup.out", "console");
    WriteFile(install + "/velm_rd_service_1.4.tar.gz", "release");
    WriteFile(install + "/.velm_rd_service_1.5.tar.gz.AbCdEf", "partial download");
    WriteFile(install + "/.VELM_L1_RD_Service_20251231000000.tar.gz.XyZ123", "backup cut short");
    WriteFile(install + "/release.tar", "another release");
    for (const char* old : {"VELM_L1_RD_Service_20250101000000.tar.gz", "VELM_L1_RD_Service_20250102000000.tar.gz",
                            "VELM_L1_RD_Service_20250103000000.tar.gz"})
        WriteFile(install + "/" + old, "old backup");

    // BackupFileName turns the timestamp into "VELM_L1_RD_Service_20260101000000.tar.gz", the name
    // expected at the end of the rotation.
    const std::string backup = install + "/" + BackupFileName("20260101000000");
    ASSERT_TRUE(CreateBackup(install, backup).has_value());

    velm::archive::Rules rules = ReleaseRules();
    // Clearing leaveOut lets the listing show config_data and Logs, which the release rules treat
    // as state but which the backup must contain.
    rules.leaveOut = nullptr;
    const auto entries = velm::archive::CheckListing(velm::archive::Source::File(backup), rules);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<std::string> names;
    for (const velm::archive::Member& e : *entries) names.push_back(e.name + (e.directory ? "/" : ""));
    std::sort(names.begin(), names.end());
    // Members are stored under the installation path without its leading slash. For example,
    // "/tmp/x/opt/VELM_L1_RD_Service" becomes "tmp/x/opt/VELM_L1_RD_Service".
    const std::string root = install.substr(1);
    EXPECT_EQ(names, (std::vector<std::string>{root + "/", root + "/Logs/", root + "/Logs/rd_1.log",
                                               root + "/config_data", root + "/velm_rd_service"}));

    auto after = ListDirectory(install).value_or(std::vector<std::string>{});
    std::sort(after.begin(), after.end());
    std::vector<std::string> backups;
    for (const std::string& n : after)
        if (IsBackupFileName(n)) backups.push_back(n);
    // From 20250101, 20250102 and 20250103 plus the new backup, only 20250103 and 20260101 remain.
    EXPECT_EQ(backups, (std::vector<std::string>{"VELM_L1_RD_Service_20250103000000.tar.gz",
                                                 "VELM_L1_RD_Service_20260101000000.tar.gz"}));
    // Neither this backup's temporary file nor one a cut left stays.
    for (const std::string& n : after) EXPECT_NE(n.rfind(".VELM_L1_RD_Service_", 0), 0u) << "temporary file left: " << n;
    EXPECT_TRUE(Exists(install + "/.velm_rd_service_1.5.tar.gz.AbCdEf")) << "a download's is not the backup's to remove";
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    // Mode 0600 keeps the backup readable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the backup holds the configuration store";

    // A relative installation path is refused, and so is a missing installation directory.
    EXPECT_FALSE(CreateBackup("relative/dir", install + "/x.tar.gz").has_value());
    EXPECT_FALSE(CreateBackup(dir_ + "/missing", dir_ + "/missing/x.tar.gz").has_value());
}

TEST(RestartMarker, FiveCharactersInTheInstallationDirectory) {
    TempInstallRoot root;
    root.MakeInstallDir();
    // The longer earlier content shows that the marker replaces the file whole rather than
    // overwriting only its start.
    WriteFile(root.path("velmforce.lck"), "older content that is longer");
    ASSERT_TRUE(WriteRestartMarker().has_value());
    EXPECT_EQ(ReadFile(root.path("velmforce.lck")), "11100");
}

}  // namespace
