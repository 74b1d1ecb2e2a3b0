// The self-update's pure rules: key files, the version decision, the client record, archive
// names, backups and the archive entries that may be unpacked.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "update/UpdateRules.h"

namespace {

using namespace velm::update;

TEST(KeyFile, ReadsKeysByTheSharedRules) {
    const std::vector<std::string> keys = {"MAJOR_VER", "MINOR_VER", "FILENAME", "FILESIZE"};
    struct Row {
        const char* what;
        std::string text;
        KeyValues want;
    };
    const std::vector<Row> rows = {
        {"LF lines", "MAJOR_VER:2\nMINOR_VER:7\n", {{"MAJOR_VER", "2"}, {"MINOR_VER", "7"}}},
        {"CR LF lines give the same values", "MAJOR_VER:2\r\nMINOR_VER:7\r\n", {{"MAJOR_VER", "2"}, {"MINOR_VER", "7"}}},
        {"everything from the first CR on is dropped", "MAJOR_VER:2\rjunk:9\n", {{"MAJOR_VER", "2"}}},
        {"blank after the colon stays", "MAJOR_VER: 2\n", {{"MAJOR_VER", " 2"}}},
        {"value is after the first colon", "FILENAME:a:b.tar\n", {{"FILENAME", "a:b.tar"}}},
        {"a line without colon gives the whole line", "MAJOR_VER\n", {{"MAJOR_VER", "MAJOR_VER"}}},
        {"key anywhere on the line", "x MINOR_VER=3:4\n", {{"MINOR_VER", "4"}}},
        {"one line sets several keys", "MAJOR_VER MINOR_VER:5\n", {{"MAJOR_VER", "5"}, {"MINOR_VER", "5"}}},
        {"later lines win", "MAJOR_VER:1\nMAJOR_VER:2\n", {{"MAJOR_VER", "2"}}},
        {"last line without LF", "FILESIZE:99", {{"FILESIZE", "99"}}},
        {"case as written", "major_ver:1\n", {}},
        {"empty text", "", {}},
    };
    for (const Row& r : rows) EXPECT_EQ(ParseKeyFile(r.text, keys), r.want) << r.what;
}

TEST(Version, ParsedLikeADecimalInteger) {
    struct Row {
        std::string text;
        bool ok;
        int value;
    };
    const std::vector<Row> rows = {
        {"2", true, 2},   {" 2", true, 2},     {"\t10", true, 10}, {"3abc", true, 3},  {"+4", true, 4},
        {"-1", true, -1}, {"007", true, 7},    {"", false, 0},     {"abc", false, 0}, {" ", false, 0},
        {"-", false, 0},  {"one", false, 0},   {"x1", false, 0},   {"99999999999", false, 0},
        {"2147483647", true, 2147483647},
    };
    for (const Row& r : rows) {
        const auto v = ParseVersionNumber(r.text);
        EXPECT_EQ(v.has_value(), r.ok) << '"' << r.text << '"';
        if (v && r.ok) {
            EXPECT_EQ(*v, r.value) << '"' << r.text << '"';
        }
    }
}

TEST(Version, DecisionToInstall) {
    struct Row {
        const char* what;
        std::string clientMajor, clientMinor, serverMajor, serverMinor;
        int want;  // 1 install, 0 not required, -1 error
    };
    const std::vector<Row> rows = {
        {"equal", "1", "4", "1", "4", 0},
        {"equal with a blank on the server", "2", "0", " 2", "0", 0},
        {"newer minor", "1", "4", "1", "5", 1},
        {"newer major", "1", "4", "2", "0", 1},
        {"lower published version installs too", "1", "4", "1", "3", 1},
        {"no client file", "", "", "1", "4", 1},
        {"client major only", "1", "", "1", "4", 1},
        {"unreadable installed version", "x", "4", "1", "4", 1},
        {"server major not a number", "1", "4", "one", "4", -1},
        {"server minor not a number", "1", "4", "1", "four", -1},
        {"not a number even without a client file", "", "", "one", "4", -1},
    };
    for (const Row& r : rows) {
        const auto d = IsUpdateRequired(r.clientMajor, r.clientMinor, r.serverMajor, r.serverMinor);
        if (r.want < 0) {
            ASSERT_FALSE(d.has_value()) << r.what;
            EXPECT_TRUE(d.error().Is(velm::Errc::malformed)) << r.what;
        } else {
            ASSERT_TRUE(d.has_value()) << r.what;
            EXPECT_EQ(*d, r.want == 1) << r.what;
        }
    }
}

TEST(ClientFile, SuccessEntryHasTenLinesInOrder) {
    SuccessEntry e{"20260102030405", "1", "4", "abc", "rel.tar.gz", "/opt/x/VELM_L1_RD_Service_1.tar.gz", "1234"};
    EXPECT_EQ(FormatSuccessEntry(e),
              "LAST_CHK:20260102030405\nMAJOR_VER:1\nMINOR_VER:4\nCHECKSUM:abc\nFILENAME:rel.tar.gz\n"
              "DOWNLOADING_STAT:N\nCHUNK_POS:0\nTIME_LAPSE:1\nBACKUP_FNAME:/opt/x/VELM_L1_RD_Service_1.tar.gz\n"
              "NEW_FSIZE:1234\n");
    // The record reads back through the key-file rules.
    const KeyValues back = ParseKeyFile(FormatSuccessEntry(e), kClientKeys);
    EXPECT_EQ(back.at("MAJOR_VER"), "1");
    EXPECT_EQ(back.at("DOWNLOADING_STAT"), "N");
    EXPECT_EQ(back.size(), kClientKeys.size());
}

TEST(ClientFile, ReplaceKeyLine) {
    struct Row {
        const char* what;
        std::string text, key, value, want;
    };
    const std::vector<Row> rows = {
        {"first matching line goes, new one at the end", "A:1\nDOWNLOADING_STAT:N\nB:2\n", "DOWNLOADING_STAT", "Y",
         "A:1\nB:2\nDOWNLOADING_STAT:Y\n"},
        {"only the first match goes", "K:1\nK:2\n", "K", "3", "K:2\nK:3\n"},
        {"absent key is appended", "A:1\n", "K", "v", "A:1\nK:v\n"},
        {"a last line without LF stays a line", "A:1", "K", "v", "A:1\nK:v\n"},
        {"the matching last line without LF", "A:1\nK:1", "K", "2", "A:1\nK:2\n"},
        {"empty file", "", "K", "v", "K:v\n"},
    };
    for (const Row& r : rows) EXPECT_EQ(ReplaceKeyLine(r.text, r.key, r.value), r.want) << r.what;
}

TEST(Names, ReleaseArchiveNames) {
    struct Row {
        std::string name;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"velm_rd_service_1.4.tar.gz", true},
        {"release.tar", true},
        {"release.tar.xz", true},
        {"RELEASE.TAR.GZ", true},
        {"release.Tar.Gz", false},  // mixed case is not tested after the download
        {"release.zip", false},
        {"release.tgz", false},
        {".tar.gz", false},
        {"../evil.tar.gz", false},
        {"..evil.tar.gz", false},
        {"/tmp/evil.tar.gz", false},
        {"sub/evil.tar.gz", false},
        {"-rf.tar.gz", false},
        {"evil\n.tar.gz", false},
        {"", false},
        {"config_data", false},
        {"velm_client.txt", false},
        {"VELM_L1_RD_Service_20260101000000.tar.gz", false},  // would overwrite a backup
        {std::string(300, 'a') + ".tar", false},
    };
    for (const Row& r : rows) EXPECT_EQ(IsReleaseArchiveName(r.name), r.ok) << '"' << r.name << '"';
}

TEST(Backups, NamesOrderAndExclusions) {
    EXPECT_EQ(BackupFileName("20260102030405"), "VELM_L1_RD_Service_20260102030405.tar.gz");
    EXPECT_TRUE(IsBackupFileName("VELM_L1_RD_Service_20260102030405.tar.gz"));
    EXPECT_FALSE(IsBackupFileName("VELM_L1_RD_Service_2026010203040.tar.gz"));
    EXPECT_FALSE(IsBackupFileName("VELM_L1_RD_Service_2026010203040x.tar.gz"));
    EXPECT_FALSE(IsBackupFileName("VELM_L1_RD_Service_20260102030405.tar"));

    const std::vector<std::string> dir = {
        "VELM_L1_RD_Service_20260103000000.tar.gz", "velm_rd_service", "VELM_L1_RD_Service_20260101000000.tar.gz",
        "VELM_L1_RD_Service_20260102000000.tar.gz", "Logs", "VELM_L1_RD_Service_20251231235959.tar.gz"};
    EXPECT_EQ(BackupsToRemove(dir, 2), (std::vector<std::string>{"VELM_L1_RD_Service_20251231235959.tar.gz",
                                                               "VELM_L1_RD_Service_20260101000000.tar.gz"}));
    EXPECT_TRUE(BackupsToRemove({"VELM_L1_RD_Service_20260101000000.tar.gz"}, 2).empty());

    const std::vector<std::string> names = {"velm_rd_service",
                                            "config_data",
                                            "Logs",
                                            "nohup.out",
                                            "VELM_L1_RD_Service_20260101000000.tar.gz",
                                            "velm_rd_service_1.4.tar.gz",
                                            "release.tar.xz",
                                            ".VELM_L1_RD_Service_20260101000000.tar.gz.Ab12Cd",
                                            ".velm_rd_service_1.5.tar.gz.zZ9yY8",
                                            ".config_data.Ab12Cd",
                                            "Firmware"};
    EXPECT_EQ(BackupExclusions(names),
              (std::vector<std::string>{"nohup.out", "VELM_L1_RD_Service_20260101000000.tar.gz",
                                        "velm_rd_service_1.4.tar.gz", "release.tar.xz",
                                        ".VELM_L1_RD_Service_20260101000000.tar.gz.Ab12Cd",
                                        ".velm_rd_service_1.5.tar.gz.zZ9yY8"}));
}

TEST(Checksum, PublishedSha256AgainstTheDigest) {
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(ChecksumMatches(digest, digest));
    EXPECT_TRUE(ChecksumMatches("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", digest));
    EXPECT_TRUE(ChecksumMatches(" " + digest + "\t", digest));
    EXPECT_FALSE(ChecksumMatches("ca7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", digest));
    EXPECT_FALSE(ChecksumMatches(digest.substr(0, 63), digest));
    EXPECT_FALSE(ChecksumMatches("", digest));
    EXPECT_FALSE(ChecksumMatches(std::string(64, 'g'), std::string(64, 'g')));
    EXPECT_FALSE(ChecksumMatches("900150983cd24fb0d6963f7d28e17f72", digest));  // an MD5 is not accepted
}

TEST(TarListing, ParsesQuotedNamesAndLinks) {
    const std::string listing =
        "drwxr-xr-x 0/0               0 2026-12-12 14:21 \"./\"\n"
        "-rw-r--r-- 0/0               3 2026-12-12 14:21 \"./a \\\"q\\\".txt\"\n"
        "lrwxrwxrwx 0/0               0 2026-12-12 14:21 \"./l\" -> \"sub\"\n"
        "hrw-r--r-- 0/0               0 2026-12-12 14:21 \"./hard\" link to \"./a \\\"q\\\".txt\"\n"
        "-rw-r--r-- 0/0               3 2026-12-12 14:21 \"./new\\nline\\303\\251\"\n"
        "prw-r--r-- 0/0               0 2026-12-12 14:21 \"./ff\"\n";
    const auto entries = ParseTarListing(listing);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    ASSERT_EQ(entries->size(), 6u);
    const std::vector<std::tuple<char, std::string, std::string>> want = {
        {'d', "./", ""},
        {'-', "./a \"q\".txt", ""},
        {'l', "./l", "sub"},
        {'h', "./hard", "./a \"q\".txt"},
        {'-', "./new\nline\xc3\xa9", ""},
        {'p', "./ff", ""},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*entries)[i].type, std::get<0>(want[i])) << i;
        EXPECT_EQ((*entries)[i].name, std::get<1>(want[i])) << i;
        EXPECT_EQ((*entries)[i].link, std::get<2>(want[i])) << i;
    }
}

TEST(TarListing, RefusesWhatItDoesNotUnderstand) {
    const std::vector<std::string> bad = {
        "-rw-r--r-- 0/0 3 2026-12-12 14:21 name-without-quotes\n",
        "-rw-r--r-- 0/0 3 2026-12-12 14:21 \"unterminated\n",
        "-rw-r--r-- 0/0 3 2026-12-12 14:21 \"bad \\q escape\"\n",
        "-rw-r--r-- 0/0 3 2026-12-12 14:21 \"a\" trailing\n",
        "lrwxrwxrwx 0/0 0 2026-12-12 14:21 \"l\" -> \"unterminated\n",
        "\"short\"\n",
    };
    for (const std::string& line : bad) {
        const auto entries = ParseTarListing(line);
        ASSERT_FALSE(entries.has_value()) << line;
        EXPECT_TRUE(entries.error().Is(velm::Errc::malformed)) << line;
        EXPECT_NE(entries.error().message().find("line 1"), std::string::npos) << entries.error().message();
    }
}

TEST(ArchiveEntries, OnlyEntriesThatStayInside) {
    struct Row {
        ArchiveEntry entry;
        bool ok;
    };
    const std::vector<Row> rows = {
        {{'-', "velm_rd_service", ""}, true},
        {{'-', "./sub/file", ""}, true},
        {{'d', "./", ""}, true},
        {{'d', "sub/", ""}, true},
        {{'-', "a..b", ""}, true},
        {{'l', "lib/libx.so", "libx.so.1"}, true},
        {{'l', "current", "sub/dir"}, true},
        {{'h', "copy", "velm_rd_service"}, true},
        {{'-', "../x", ""}, false},
        {{'-', "sub/../../x", ""}, false},
        {{'-', "..", ""}, false},
        {{'-', "/etc/passwd", ""}, false},
        {{'d', "/", ""}, false},
        {{'-', "", ""}, false},
        {{'l', "link", "/etc"}, false},
        {{'l', "link", "../.."}, false},
        {{'l', "sub/link", "../x"}, false},
        {{'l', "link", ""}, false},
        {{'h', "copy", "/etc/shadow"}, false},
        {{'h', "copy", "../x"}, false},
        {{'p', "fifo", ""}, false},
        {{'c', "dev", ""}, false},
        {{'b', "dev", ""}, false},
    };
    for (const Row& r : rows) {
        const velm::Status s = CheckArchiveEntry(r.entry);
        EXPECT_EQ(s.has_value(), r.ok) << r.entry.type << " " << r.entry.name << " -> " << r.entry.link;
        if (!s) {
            EXPECT_TRUE(s.error().Is(velm::Errc::unsafe));
        }
    }
    EXPECT_FALSE(CheckArchiveEntries({}).has_value()) << "an archive without entries is refused";
    const velm::Status one = CheckArchiveEntries({{'-', "a", ""}, {'-', "../x\n", ""}, {'-', "b", ""}});
    ASSERT_FALSE(one.has_value());
    EXPECT_NE(one.error().message().find("\"../x\\x0a\""), std::string::npos) << one.error().message();
}

}  // namespace
