// The self-update procedure against the management-server twin: what an applied release
// leaves in the installation directory, and that every refused or failed release leaves it
// as it was. The notifications are collected the way a connected support tool gets them.
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TempInstallRoot.h"
#include "net/VELM_HTTP_Helper.h"
#include "service/Profile.h"
#include "service/VELM_Utils.h"
#include "update/ReleaseArchive.h"
#include "update/UpdateRules.h"
#include "update/VELM_RD_Update.h"
#include "update_fixture.h"

namespace {

using nettest::Exists;
using nettest::ReadFile;
using nettest::WriteFile;
using Notices = std::vector<std::string>;

// The server file is published here, and each archive goes under kDownloads plus its name.
constexpr const char* kServerFile = "/download/updates/linux/velm_server.txt";
constexpr const char* kDownloads = "/download/updates/linux/";
constexpr const char* kName = "velm_rd_service_1.4.tar.gz";
// Entries for updatetest::MakeArchive: the service binary with mode 493 (0755 in octal) and a
// release file.
const std::string kRelease =
    R"([{"name": "velm_rd_service", "data": "new binary", "mode": 493}, {"name": "release.txt", "data": "1.4"}])";
// The installed record is version 1.3 with DOWNLOADING_STAT N and an earlier backup path, ten key
// lines in all.
const std::string kInstalledRecord =
    "LAST_CHK:20250101000000\nMAJOR_VER:1\nMINOR_VER:3\nCHECKSUM:old\nFILENAME:velm_rd_service_1.3.tar.gz\n"
    "DOWNLOADING_STAT:N\nCHUNK_POS:0\nTIME_LAPSE:1\nBACKUP_FNAME:/old/backup.tar.gz\nNEW_FSIZE:10\n";

// These are the exact notices the updater sends. Tests compare whole sequences in order, so any
// change in wording breaks them.
const std::string kChecking = "Checking RD Service update.";
const std::string kDownloading = "Downloading RD Service update patch.";
const std::string kBackingUp = "Backing up existing executables.";
const std::string kExtracting = "Extracting RD Service update patch.";
const std::string kRestarting = "Restarting RD Service after update";
const std::string kDownloadFailed = "ERR:Can't download update file from server.";
const std::string kRefused = "ERR:RD update patch refused: it would write outside the installation directory or can't be read.";

// A digest of data by mbedTLS's message-digest interface, hex.
std::string DigestHex(mbedtls_md_type_t type, const std::string& data, bool upper) {
    // Any message digest can be chosen here; upper picks the case. This is used to show that MD5,
    // SHA-1, SHA-512 and uppercase checksums all install.
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
    unsigned char d[MBEDTLS_MD_MAX_SIZE];
    mbedtls_md(info, reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    const char* k = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    // The size comes from the digest info: 16, 20, 32 or 64 bytes give 32, 40, 64 or 128 hex
    // digits.
    for (unsigned i = 0; i < mbedtls_md_get_size(info); ++i) {
        hex += k[d[i] >> 4];
        hex += k[d[i] & 15];
    }
    return hex;
}

struct Published {
    // The defaults describe a 1.4 release named kName, one minor version above the installed
    // record.
    std::string major = "1", minor = "4", name = kName;
    std::string archive;               // bytes served for the name
    std::string checksum;              // "" = SHA-256 of archive
    std::string signature;             // "" = no <name>.sig
    // crlf and blanks vary the line format. With serveArchive false, only the server file is
    // published.
    bool crlf = false, blanks = false, serveArchive = true;
    // Keys named here are dropped from the server file.
    std::vector<std::string> leaveOut;

    // Lines come in a fixed key order, with the checksum and file size derived from the archive
    // unless overridden. For example, with blanks and crlf one line reads "MINOR_VER: 4\r\n".
    std::string ServerFile() const {
        const std::vector<std::pair<std::string, std::string>> values = {
            {"MAJOR_VER", major},
            {"MINOR_VER", minor},
            {"CHECKSUM", checksum.empty() ? updatetest::Sha256Hex(archive) : checksum},
            {"FILENAME", name},
            {"FILESIZE", std::to_string(archive.size())}};
        std::string text;
        for (const auto& [k, v] : values) {
            if (std::find(leaveOut.begin(), leaveOut.end(), k) != leaveOut.end()) continue;
            text += k + (blanks ? ": " : ":") + v + (crlf ? "\r\n" : "\n");
        }
        return text;
    }
};

class RdUpdateTest : public ::testing::Test {
protected:
    // The twin starts once for the whole suite. If it fails to start, twin_ stays null and every
    // SetUp fails with a message instead of a crash.
    static void SetUpTestSuite() {
        twin_ = new nettest::Twin;
        if (!twin_->Start(nettest::MakeTempDir("rd-update-twin"))) {
            delete twin_;
            twin_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete twin_;
        twin_ = nullptr;
    }

    // Each test gets a fresh installation directory and a reset twin, so earlier publications and
    // faults are gone. settings.dat belongs to no release, so its contents show that an update
    // keeps other files.
    void SetUp() override {
        ASSERT_NE(twin_, nullptr) << "management-server twin did not start";
        root_ = std::make_unique<TempInstallRoot>();
        root_->MakeInstallDir();
        // The profile must point at the twin before the HTTP helper and the updater are built
        // below.
        PointAt(twin_->origin);
        bool ok = false;
        twin_->Control("POST", "/reset", "{}", &ok);
        ASSERT_TRUE(ok);
        // The updater keeps pointers to http_ and utils_, so it is built after them and reset
        // before them in TearDown.
        http_ = std::make_unique<VELM_HTTP_Helper>(&utils_);
        update_ = std::make_unique<VELM_RD_Update>(http_.get(), &utils_);
        install_ = root_->installDir();
        WriteFile(install_ + "/velm_rd_service", "old binary");
        WriteFile(install_ + "/settings.dat", "settings");
    }
    // Reset in reverse order of construction; the root goes last, after nothing uses its
    // directory.
    void TearDown() override {
        update_.reset();
        http_.reset();
        root_.reset();
    }

    // The profile override redirects both the server origin and the CA bundle that server's
    // certificate is checked against.
    void PointAt(const std::string& origin) {
        velm::profile::Profile p = velm::profile::Get();
        p.serverOrigin = origin;
        p.serverCaBundle = twin_->caPath;
        velm::profile::OverrideForTesting(p);
    }

    void Publish(const std::string& path, const std::string& data) {
        bool ok = false;
        twin_->Control("POST", "/publish",
                       "{\"path\": \"" + path + "\", \"data_b64\": \"" + nettest::Base64(data) + "\"}", &ok);
        ASSERT_TRUE(ok) << path;
    }

    // The server file is always published. The archive is published under its name unless
    // serveArchive is false, and a signature only as <name>.sig when one is set.
    void Publish(const Published& p) {
        Publish(kServerFile, p.ServerFile());
        if (p.serveArchive) Publish(kDownloads + p.name, p.archive);
        if (!p.signature.empty()) Publish(kDownloads + p.name + ".sig", p.signature);
    }

    // Runs the update with a tool connected; returns the notifications it got.
    Notices Run() {
        updatetest::NoticeCollector tool;
        update_->ProcessForRDUpdate();
        return tool.Take();
    }

    // velm_client.txt is left out because its DOWNLOADING_STAT may change even when nothing is
    // installed; the tests check it on its own.
    std::map<std::string, std::string> Installed() {
        auto snap = updatetest::Snapshot(install_);
        snap.erase("velm_client.txt");
        return snap;
    }

    // Lists the installation's files whose names IsBackupFileName accepts.
    std::vector<std::string> Backups() {
        std::vector<std::string> out;
        for (const auto& [name, _] : updatetest::Snapshot(install_))
            if (velm::update::IsBackupFileName(name)) out.push_back(name);
        return out;
    }

    static nettest::Twin* twin_;
    std::unique_ptr<TempInstallRoot> root_;
    VELM_Utils utils_;
    std::unique_ptr<VELM_HTTP_Helper> http_;
    std::unique_ptr<VELM_RD_Update> update_;
    std::string install_;
};

nettest::Twin* RdUpdateTest::twin_ = nullptr;

TEST_F(RdUpdateTest, NewerReleaseIsApplied) {
    WriteFile(install_ + "/velm_client.txt", kInstalledRecord);
    Published p;
    p.archive = updatetest::MakeArchive(kRelease);
    Publish(p);

    // A successful apply sends all five progress notices, in this order.
    EXPECT_EQ(Run(), (Notices{kChecking, kDownloading, kBackingUp, kExtracting, kRestarting}));
    EXPECT_EQ(ReadFile(install_ + "/velm_rd_service"), "new binary");
    EXPECT_EQ(ReadFile(install_ + "/release.txt"), "1.4");
    EXPECT_EQ(ReadFile(install_ + "/settings.dat"), "settings");
    // velmforce.lck is written only when a release is applied; the refused, failed-unpack and
    // unsigned cases check that it is absent.
    EXPECT_EQ(ReadFile(install_ + "/velmforce.lck"), "11100");

    const std::vector<std::string> backups = Backups();
    ASSERT_EQ(backups.size(), 1u);
    const std::string backup = install_ + "/" + backups[0];
    const auto record = velm::update::ParseKeyFile(ReadFile(install_ + "/velm_client.txt"), velm::update::kClientKeys);
    const std::string text = ReadFile(install_ + "/velm_client.txt");
    // Ten lines, the same count as the installed record: the keys are rewritten, none added or
    // lost.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
    EXPECT_EQ(record.at("MAJOR_VER"), "1");
    EXPECT_EQ(record.at("MINOR_VER"), "4");
    EXPECT_EQ(record.at("CHECKSUM"), updatetest::Sha256Hex(p.archive));
    EXPECT_EQ(record.at("FILENAME"), kName);
    EXPECT_EQ(record.at("DOWNLOADING_STAT"), "N");
    // The backup path replaces the earlier one and is the full path of the new backup.
    EXPECT_EQ(record.at("BACKUP_FNAME"), backup);
    EXPECT_EQ(record.at("NEW_FSIZE"), std::to_string(p.archive.size()));
    // The last-check time keeps the 14-character width of the installed value.
    EXPECT_EQ(record.at("LAST_CHK").size(), 14u);

    // The backup holds the files as they were, and neither archives nor the record of the
    // release being installed.
    velm::archive::Rules rules = velm::update::ReleaseRules();
    // leaveOut is nulled in the release rules before listing, so the names below are checked
    // against the backup's listing.
    rules.leaveOut = nullptr;
    const auto entries = velm::archive::CheckListing(velm::archive::Source::File(backup), rules);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<std::string> names;
    // Only the base name is kept, so entries under a directory prefix still match.
    for (const auto& e : *entries) names.push_back(e.name.substr(e.name.rfind('/') + 1));
    EXPECT_NE(std::find(names.begin(), names.end(), "velm_rd_service"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "velm_client.txt"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), kName), names.end());

    // The same release again is not installed twice.
    const auto before = Installed();
    // The record now says 1.4, so the same release is not needed and nothing in the installation
    // changes.
    EXPECT_EQ(Run(), (Notices{kChecking, "ERR:RD update is not required."}));
    EXPECT_EQ(Installed(), before);
}

TEST_F(RdUpdateTest, ServerFileVariantsThatStillInstall) {
    struct Row {
        const char* what;
        bool crlf, blanks;
        std::string client;  // "" = no client file
        size_t backups;
        // The default is a lowercase SHA-256, as ServerFile would compute.
        mbedtls_md_type_t checksum = MBEDTLS_MD_SHA256;
        bool upper = false;
    };
    // With DOWNLOADING_STAT F no backup is made and BACKUP_FNAME keeps its old value. Without a
    // client file, a backup is still made and recorded.
    const std::vector<Row> rows = {
        {"CR LF lines", true, false, kInstalledRecord, 1},
        {"blanks after the colons", false, true, kInstalledRecord, 1},
        {"no client file: backup made and recorded", false, false, "", 1},
        {"DOWNLOADING_STAT F skips the backup", false, false,
         velm::update::ReplaceKeyLine(kInstalledRecord, "DOWNLOADING_STAT", "F"), 0},
        {"MD5 checksum", false, false, kInstalledRecord, 1, MBEDTLS_MD_MD5},
        {"SHA-1 checksum", false, false, kInstalledRecord, 1, MBEDTLS_MD_SHA1},
        {"SHA-512 checksum in upper case", false, false, kInstalledRecord, 1, MBEDTLS_MD_SHA512, true},
    };
    for (const Row& r : rows) {
        // SetUp and TearDown run by hand for each row, so every row starts from a fresh
        // installation and a reset twin.
        SetUp();
        if (!r.client.empty()) WriteFile(install_ + "/velm_client.txt", r.client);
        Published p;
        p.archive = updatetest::MakeArchive(kRelease);
        p.crlf = r.crlf;
        p.blanks = r.blanks;
        p.checksum = DigestHex(r.checksum, p.archive, r.upper);
        Publish(p);
        EXPECT_EQ(Run(), (Notices{kChecking, kDownloading, kBackingUp, kExtracting, kRestarting})) << r.what;
        EXPECT_EQ(ReadFile(install_ + "/velm_rd_service"), "new binary") << r.what;
        EXPECT_EQ(Backups().size(), r.backups) << r.what;
        const auto record =
            velm::update::ParseKeyFile(ReadFile(install_ + "/velm_client.txt"), velm::update::kClientKeys);
        // Trimmed, so rows whose server file has blanks after the colons still compare equal.
        EXPECT_EQ(velm::Trimmed(record.at("MINOR_VER")), "4") << r.what;
        // The path of the backup when one is made; otherwise the installed record's value is
        // untouched.
        EXPECT_EQ(record.at("BACKUP_FNAME"), r.backups ? install_ + "/" + Backups()[0] : "/old/backup.tar.gz") << r.what;
        EXPECT_EQ(ReadFile(install_ + "/velmforce.lck"), "11100") << r.what;
        TearDown();
    }
}

TEST_F(RdUpdateTest, RefusedAndFailedReleasesLeaveTheInstallationAsItWas) {
    struct Row {
        const char* what;
        std::function<void(Published&)> change;
        Notices notices;
        // This is the only change a refused or failed release may leave in the record.
        bool downloadStarted;  // DOWNLOADING_STAT then reads Y
    };
    const std::string bad = "ERR:RD update is not hosted on server or can't check status due to network issue.";
    // The two "checksum" rows with other values use a 32-digit value, MD5's length but not the
    // archive's digest, and 56 digits, none of the lengths the install variants use. Name and
    // version problems stop before any download.
    const std::vector<Row> rows = {
        {"same version", [](Published& p) { p.minor = "3"; }, {kChecking, "ERR:RD update is not required."}, false},
        {"same version with blanks", [](Published& p) { p.minor = "3"; p.blanks = true; },
         {kChecking, "ERR:RD update is not required."}, false},
        {"no FILESIZE", [](Published& p) { p.leaveOut = {"FILESIZE"}; }, {kChecking, bad}, false},
        {"no CHECKSUM", [](Published& p) { p.leaveOut = {"CHECKSUM"}; }, {kChecking, bad}, false},
        {"version not a number", [](Published& p) { p.major = "one"; },
         {kChecking, "ERR:RD update version on server is not a number."}, false},
        {"archive name with a path", [](Published& p) { p.name = "../velm_rd_service_1.4.tar.gz"; p.serveArchive = false; },
         {kChecking, "ERR:RD update file name on server is not acceptable."}, false},
        {"archive name of the service's own file", [](Published& p) { p.name = "velm_rd_service"; },
         {kChecking, "ERR:RD update file name on server is not acceptable."}, false},
        {"archive missing on the server", [](Published& p) { p.serveArchive = false; },
         {kChecking, kDownloading, kDownloadFailed}, true},
        {"corrupt archive",
         [](Published& p) { p.archive = p.archive.substr(0, p.archive.size() / 2) + std::string(64, 'x'); },
         {kChecking, kDownloading, kDownloadFailed}, true},
        {"checksum mismatch", [](Published& p) { p.checksum = updatetest::Sha256Hex("other bytes"); },
         {kChecking, kDownloading, kDownloadFailed}, true},
        {"MD5 checksum of other bytes", [](Published& p) { p.checksum = "d41d8cd98f00b204e9800998ecf8427e"; },
         {kChecking, kDownloading, kDownloadFailed}, true},
        {"checksum of no digest's length", [](Published& p) { p.checksum = std::string(56, 'a'); },
         {kChecking, kDownloading, kDownloadFailed}, true},
        {"entry ../x",
         [](Published& p) {
             // A valid binary entry sits beside ../x; the whole archive is refused, so even the
             // valid entry is not written.
             p.archive = updatetest::MakeArchive(R"([{"name": "velm_rd_service", "data": "evil"},
                                                     {"name": "../x", "data": "evil"}])");
         },
         {kChecking, kDownloading, kRefused}, true},
        {"absolute entry",
         [](Published& p) { p.archive = updatetest::MakeArchive(R"([{"name": "/tmp/velm-update-evil", "data": "e"}])"); },
         {kChecking, kDownloading, kRefused}, true},
        {"symlink leaving the directory",
         [](Published& p) {
             // The symlink points out of the directory, and the next entry is written through it,
             // aiming at /tmp/evil.
             p.archive = updatetest::MakeArchive(R"([{"name": "Logs", "symlink": "/tmp"},
                                                     {"name": "Logs/evil", "data": "e"}])");
         },
         {kChecking, kDownloading, kRefused}, true},
    };
    for (const Row& r : rows) {
        SetUp();
        WriteFile(install_ + "/velm_client.txt", kInstalledRecord);
        Published p;
        p.archive = updatetest::MakeArchive(kRelease);
        r.change(p);
        Publish(p);
        // The snapshot is taken after publishing, just before the run.
        const auto before = Installed();

        EXPECT_EQ(Run(), r.notices) << r.what;
        EXPECT_EQ(Installed(), before) << r.what;
        // The record is unchanged, apart from DOWNLOADING_STAT reading Y once a download has
        // begun.
        EXPECT_EQ(ReadFile(install_ + "/velm_client.txt"),
                  r.downloadStarted ? velm::update::ReplaceKeyLine(kInstalledRecord, "DOWNLOADING_STAT", "Y")
                                    : kInstalledRecord)
            << r.what;
        // None of the paths the hostile entries aim at may exist after any row.
        EXPECT_FALSE(Exists(root_->root() + "/opt/x")) << r.what;
        EXPECT_FALSE(Exists("/tmp/velm-update-evil")) << r.what;
        EXPECT_FALSE(Exists("/tmp/evil")) << r.what;
        // No background update is left running after a refusal or failure.
        EXPECT_FALSE(update_->UpdateRunning()) << r.what;
        TearDown();
    }
}

TEST_F(RdUpdateTest, SignedUnsignedAndWronglySignedReleases) {
    const std::string archive = updatetest::MakeArchive(kRelease);
    // The default call signs with the maker's key; false signs with another key, which must be
    // refused.
    const std::string maker = updatetest::SignRelease(archive);
    ASSERT_FALSE(maker.empty());
    const std::string other = updatetest::SignRelease(archive, false);
    ASSERT_FALSE(other.empty());
    const Notices installed = {kChecking, kDownloading, kBackingUp, kExtracting, kRestarting};
    const Notices badSignature = {kChecking, kDownloading, "ERR:RD update patch refused: its signature does not verify."};
    const Notices unsigned_ = {kChecking, kDownloading, "ERR:RD update patch refused: it is not signed."};
    struct Row {
        const char* what;
        std::string signature;
        bool required;
        Notices notices;
    };
    const std::vector<Row> rows = {
        {"maker's signature", maker, false, installed},
        {"maker's signature, signatures required", maker, true, installed},
        {"unsigned, signatures optional", "", false, installed},
        {"unsigned, signatures required", "", true, unsigned_},
        {"signature by another key", other, false, badSignature},
        {"maker's signature of other bytes", updatetest::SignRelease(archive + "x"), false, badSignature},
        {"not a signature", "this is not a signature\n", false, badSignature},
    };
    for (const Row& r : rows) {
        SetUp();
        WriteFile(install_ + "/velm_client.txt", kInstalledRecord);
        // Rebuilt for each row with the third argument setting whether a signature is required.
        update_ = std::make_unique<VELM_RD_Update>(http_.get(), &utils_, r.required);
        Published p;
        p.archive = archive;
        p.signature = r.signature;
        Publish(p);
        const auto before = Installed();
        EXPECT_EQ(Run(), r.notices) << r.what;
        // Whether the release was applied is read off the notices: only the full five-notice
        // sequence means it was.
        const bool applied = r.notices == installed;
        EXPECT_EQ(ReadFile(install_ + "/velm_rd_service"), applied ? "new binary" : "old binary") << r.what;
        const auto record = velm::update::ParseKeyFile(ReadFile(install_ + "/velm_client.txt"), velm::update::kClientKeys);
        EXPECT_EQ(record.at("MINOR_VER"), applied ? "4" : "3") << r.what;
        if (!applied) {
            // The download is not left behind either, since the whole installation snapshot must
            // match.
            EXPECT_EQ(Installed(), before) << r.what << ": nothing changes, the download included";
            EXPECT_FALSE(Exists(install_ + "/velmforce.lck")) << r.what;
        }
        TearDown();
    }
}

TEST_F(RdUpdateTest, FailedUnpackKeepsTheOldRecordAndAsksForNoRestart) {
    WriteFile(install_ + "/velm_client.txt", kInstalledRecord);
    ::mkdir((install_ + "/docs").c_str(), 0755);
    WriteFile(install_ + "/docs/guide.txt", "guide");
    Published p;
    // A file where the installation has a directory with files in it: the archiver fails.
    p.archive = updatetest::MakeArchive(R"([{"name": "docs", "data": "not a directory"}])");
    Publish(p);
    // Backup and extraction both start before the unpack fails, so the error follows kExtracting.
    EXPECT_EQ(Run(), (Notices{kChecking, kDownloading, kBackingUp, kExtracting,
                              "ERR:Can't extract RD Service update patch."}));
    const auto record = velm::update::ParseKeyFile(ReadFile(install_ + "/velm_client.txt"), velm::update::kClientKeys);
    // The record keeps version 1.3 because the unpack failed.
    EXPECT_EQ(record.at("MINOR_VER"), "3");
    EXPECT_FALSE(Exists(install_ + "/velmforce.lck"));
    EXPECT_EQ(Backups().size(), 1u) << "the backup made before the unpack stays";
}

TEST_F(RdUpdateTest, StartupCheckLeavesTheDownloadToTheBackground) {
    WriteFile(install_ + "/velm_client.txt", kInstalledRecord);
    Published p;
    p.archive = updatetest::MakeArchive(kRelease);
    Publish(p);
    // The archive answers only after a while: start-up must not wait for it.
    bool ok = false;
    // The fault delays the archive path by 4 seconds, once, so the download outlasts the start-up
    // check.
    twin_->Control("POST", "/fault",
                   std::string("{\"target\": \"") + kDownloads + kName +
                       "\", \"kind\": \"delay\", \"seconds\": 4, \"count\": 1}",
                   &ok);
    ASSERT_TRUE(ok);

    updatetest::NoticeCollector tool;
    // Start-up limits apply only to this check; the download itself continues in the background.
    VELM_HTTP_Helper quick(&utils_, VELM_HTTP_Helper::Limits::ForStartup());
    update_->ProcessForRDUpdateAtStartup(&quick);
    EXPECT_TRUE(update_->UpdateRunning()) << "the download goes on after the start-up check returned";
    EXPECT_EQ(ReadFile(install_ + "/velm_rd_service"), "old binary");

    // A second update while the first runs is refused.
    update_->ProcessForRDUpdate();
    update_->WaitForBackgroundUpdate();
    EXPECT_FALSE(update_->UpdateRunning());
    const Notices notices = tool.Take();
    EXPECT_NE(std::find(notices.begin(), notices.end(), "ERR:RD update is already in progress."), notices.end());
    // The background update still completes, and its last notice is the restart.
    EXPECT_EQ(notices.back(), kRestarting);
    EXPECT_EQ(ReadFile(install_ + "/velm_rd_service"), "new binary");
    EXPECT_EQ(ReadFile(install_ + "/velmforce.lck"), "11100");
}

TEST_F(RdUpdateTest, StartupCheckGivesUpOnAServerThatNeverAnswers) {
    // Connections are taken (by the kernel's backlog) and never answered.
    velm::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent.get(), 16), 0);
    // getsockname reads back the port the kernel picked.
    ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    PointAt("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    WriteFile(install_ + "/velm_client.txt", kInstalledRecord);

    updatetest::NoticeCollector tool;
    VELM_HTTP_Helper quick(&utils_, VELM_HTTP_Helper::Limits::ForStartup());
    update_->ProcessForRDUpdateAtStartup(&quick);
    // The start-up limits end the check, and no background update is started.
    EXPECT_FALSE(update_->UpdateRunning());
    EXPECT_EQ(tool.Take(), (Notices{kChecking,
                                    "ERR:RD update is not hosted on server or can't check status due to network issue."}));
    EXPECT_EQ(ReadFile(install_ + "/velm_client.txt"), kInstalledRecord);
}

TEST_F(RdUpdateTest, ValuesOfAnEarlierServerFileAreForgotten) {
    Published p;
    p.archive = updatetest::MakeArchive(kRelease);
    Publish(p);
    // The first read, of a complete server file, succeeds.
    ASSERT_TRUE(update_->ReadServerFileContent());
    p.leaveOut = {"FILESIZE"};
    Publish(p);
    // The second read lacks FILESIZE and fails. Its values replace the first read's rather than
    // merging with them.
    EXPECT_FALSE(update_->ReadServerFileContent());
    EXPECT_EQ(update_->ServerValues().count("FILESIZE"), 0u);
    // FILENAME comes from the second file, which still has it.
    EXPECT_EQ(update_->ServerValues().at("FILENAME"), kName);
}

TEST_F(RdUpdateTest, ClientFileSteps) {
    // Without a client file, rewriting a key does nothing and the reader gives empty values.
    update_->UpdateParamValue("DOWNLOADING_STAT", "Y");
    EXPECT_FALSE(Exists(install_ + "/velm_client.txt"));
    EXPECT_FALSE(update_->ReadClientFile());
    // Without a client file, TIME_LAPSE defaults to "0" and the version keys are absent.
    EXPECT_EQ(update_->ClientValues().at("TIME_LAPSE"), "0");
    EXPECT_EQ(update_->ClientValues().count("MAJOR_VER"), 0u);

    WriteFile(install_ + "/velm_client.txt", kInstalledRecord);
    // Only the DOWNLOADING_STAT line changes; the rest of the record stays byte for byte.
    update_->UpdateParamValue("DOWNLOADING_STAT", "Y");
    EXPECT_EQ(ReadFile(install_ + "/velm_client.txt"),
              velm::update::ReplaceKeyLine(kInstalledRecord, "DOWNLOADING_STAT", "Y"));
    EXPECT_TRUE(update_->ReadClientFile());
    EXPECT_EQ(update_->ClientValues().at("DOWNLOADING_STAT"), "Y");
    // The current time uses the same 14-character width as LAST_CHK.
    EXPECT_EQ(update_->GetCurrentTime().size(), 14u);
}

}  // namespace
