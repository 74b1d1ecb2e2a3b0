// The self-update's pure rules: key files, the version decision, the client record, archive
// names, backups and the archive entries that may be unpacked.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "update/UpdateRules.h"

namespace {

using namespace velm::update;

// Lines split at LF, and a value stops at a CR. A key counts if its text appears anywhere on the
// line, case as written. Its value is everything after the line's first colon, untrimmed, or the
// whole line when there is no colon. One line can set several keys, and a later line overwrites an
// earlier one; for example "x MINOR_VER=3:4" holds MINOR_VER, and its first colon leaves "4".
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

// Leading blanks and a sign are taken, and parsing stops at the first non-digit, so "3abc" gives 3
// and "007" gives 7. Text with no digit fails, and so does a value beyond int: 2147483647 passes
// while 99999999999 does not.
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

// Any difference installs, a lower published version too: 1.4 against 1.3 gives true. A missing or
// unreadable client version also installs, but a published major or minor that is not a number is
// a malformed error, even when the client has no file.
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
        // A negative want marks rows that must fail with a malformed error instead of giving a
        // decision.
        if (r.want < 0) {
            ASSERT_FALSE(d.has_value()) << r.what;
            EXPECT_TRUE(d.error().Is(velm::Errc::malformed)) << r.what;
        } else {
            ASSERT_TRUE(d.has_value()) << r.what;
            EXPECT_EQ(*d, r.want == 1) << r.what;
        }
    }
}

// The entry's seven values fill a ten-line record in a fixed order; DOWNLOADING_STAT:N and
// CHUNK_POS:0 are written without coming from the entry. Reading the record back with kClientKeys
// finds exactly as many keys as kClientKeys holds.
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

// The first line for the key is dropped and key:value goes at the end, so "K:1\nK:2\n" with 3
// becomes "K:2\nK:3\n". A last line lacking LF gets one, and empty text gives just the new line.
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

// Accepted names end in .tar, .tar.gz or .tar.xz, all lowercase or all uppercase. Refused: other
// extensions, an extension alone, path parts, a name starting with a dot or a dash, a control
// character, names of the installation's files, a backup's name, and a 304-character name.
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

// A backup name is VELM_L1_RD_Service_, exactly 14 digits and .tar.gz. A pending one puts a dot in
// front and adds a dot and a suffix; a dash in place of that dot, a short timestamp, a missing
// suffix or another base name is refused.
TEST(Backups, NamesOrderAndExclusions) {
    EXPECT_EQ(BackupFileName("20260102030405"), "VELM_L1_RD_Service_20260102030405.tar.gz");
    EXPECT_TRUE(IsBackupFileName("VELM_L1_RD_Service_20260102030405.tar.gz"));
    EXPECT_FALSE(IsBackupFileName("VELM_L1_RD_Service_2026010203040.tar.gz"));
    EXPECT_FALSE(IsBackupFileName("VELM_L1_RD_Service_2026010203040x.tar.gz"));
    EXPECT_FALSE(IsBackupFileName("VELM_L1_RD_Service_20260102030405.tar"));
    EXPECT_TRUE(IsPendingBackupName(".VELM_L1_RD_Service_20260102030405.tar.gz.Ab12Cd"));
    for (const char* other : {"VELM_L1_RD_Service_20260102030405.tar.gz", ".VELM_L1_RD_Service_20260102030405.tar.gz",
                              ".VELM_L1_RD_Service_2026010203040.tar.gz.Ab12Cd", ".velm_rd_service_1.5.tar.gz.zZ9yY8",
                              ".VELM_L1_RD_Service_20260102030405.tar.gz-Ab12Cd", ".config_data.Ab12Cd"})
        EXPECT_FALSE(IsPendingBackupName(other)) << other;

    const std::vector<std::string> dir = {
        "VELM_L1_RD_Service_20260103000000.tar.gz", "velm_rd_service", "VELM_L1_RD_Service_20260101000000.tar.gz",
        "VELM_L1_RD_Service_20260102000000.tar.gz", "Logs", "VELM_L1_RD_Service_20251231235959.tar.gz"};
    // BackupsToRemove ignores other names, orders backups by timestamp from an unsorted list and
    // returns all but the newest two, oldest first. Of these four backups, the 20251231235959 and
    // 20260101000000 ones go, and a single backup gives nothing to remove.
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
    // The exclusions are nohup.out, backups, release archives and pending files of both kinds,
    // returned in the input's order. .config_data.Ab12Cd, the binary, config_data, Logs and
    // Firmware stay in.
    EXPECT_EQ(BackupExclusions(names),
              (std::vector<std::string>{"nohup.out", "VELM_L1_RD_Service_20260101000000.tar.gz",
                                        "velm_rd_service_1.4.tar.gz", "release.tar.xz",
                                        ".VELM_L1_RD_Service_20260101000000.tar.gz.Ab12Cd",
                                        ".velm_rd_service_1.5.tar.gz.zZ9yY8"}));
}

// Case and surrounding blanks of the published text don't matter. One changed digit, a missing
// digit, empty text or non-hex digits fail, and so does a 32-digit value against this 64-digit
// digest.
TEST(Checksum, PublishedSha256AgainstTheDigest) {
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(ChecksumMatches(digest, digest));
    EXPECT_TRUE(ChecksumMatches("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", digest));
    EXPECT_TRUE(ChecksumMatches(" " + digest + "\t", digest));
    EXPECT_FALSE(ChecksumMatches("ca7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", digest));
    EXPECT_FALSE(ChecksumMatches(digest.substr(0, 63), digest));
    EXPECT_FALSE(ChecksumMatches("", digest));
    EXPECT_FALSE(ChecksumMatches(std::string(64, 'g'), std::string(64, 'g')));
    EXPECT_FALSE(ChecksumMatches("900150983cd24fb0d6963f7d28e17f72", digest));  // a digest of another kind
}

// The kind follows the hex length alone: 32 digits give Md5, 40 Sha1, 64 Sha256 and 128 Sha512,
// after blanks and a trailing CR are trimmed. Any other length, a non-hex digit or a prefix is a
// malformed error, and the message names the length, as in "56 hex digits".
TEST(Checksum, DigestChosenByTheLengthOfTheHex) {
    struct Row {
        std::string published;
        bool ok;
        DigestKind kind;
    };
    const std::vector<Row> rows = {
        {"900150983cd24fb0d6963f7d28e17f72", true, DigestKind::Md5},
        {"A9993E364706816ABA3E25717850C26C9CD0D89D", true, DigestKind::Sha1},
        {" ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\r", true, DigestKind::Sha256},
        {std::string(128, 'f'), true, DigestKind::Sha512},
        {std::string(31, 'a'), false, {}},
        {std::string(33, 'a'), false, {}},
        {std::string(56, 'a'), false, {}},   // SHA-224 is not taken
        {std::string(96, 'a'), false, {}},   // nor SHA-384
        {std::string(63, 'a') + "g", false, {}},
        {"", false, {}},
        {"sha256:" + std::string(64, 'a'), false, {}},
    };
    for (const Row& r : rows) {
        const auto kind = DigestForChecksum(r.published);
        ASSERT_EQ(kind.has_value(), r.ok) << r.published;
        if (r.ok) {
            EXPECT_EQ(static_cast<int>(*kind), static_cast<int>(r.kind)) << r.published;
        } else {
            EXPECT_TRUE(kind.error().Is(velm::Errc::malformed)) << r.published;
        }
    }
    EXPECT_NE(DigestForChecksum(std::string(56, 'a')).error().message().find("56 hex digits"), std::string::npos);
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_TRUE(ChecksumMatches(md5, md5));
    EXPECT_TRUE(ChecksumMatches("A9993E364706816ABA3E25717850C26C9CD0D89D", "a9d6c8324dd7c13bf798e82164c14c0bfe27f39f"));
    // Equal strings still fail when no digest has their length.
    EXPECT_FALSE(ChecksumMatches(std::string(56, 'a'), std::string(56, 'a'))) << "no digest of that length";
}

// A true first argument always gives Verify; with it false, the second argument picks Refuse over
// Unsigned.
TEST(Signature, VerifiedWhenPublishedRequiredOnlyWhenProvisioned) {
    EXPECT_EQ(SignaturePolicy(true, false), SignatureStep::Verify);
    EXPECT_EQ(SignaturePolicy(true, true), SignatureStep::Verify);
    EXPECT_EQ(SignaturePolicy(false, false), SignatureStep::Unsigned);
    EXPECT_EQ(SignaturePolicy(false, true), SignatureStep::Refuse);
}

// The text starts with the version line, then one file line per name with spaces kept, then a
// record line. The record text after it comes back verbatim, even though it holds a line that
// reads like a file entry.
TEST(Journal, ReadsBackWhatIsWritten) {
    Journal j;
    j.files = {"velm_rd_service", "bin/tool", "a b.txt"};
    j.record = "LAST_CHK:20260101000000\nMAJOR_VER:1\nrecord\nfile x\n";
    const std::string text = FormatJournal(j);
    EXPECT_EQ(text.rfind("velm-release-journal 1\nfile velm_rd_service\nfile bin/tool\nfile a b.txt\nrecord\n", 0), 0u)
        << text;
    const auto back = ParseJournal(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->files, j.files);
    EXPECT_EQ(back->record, j.record);
}

// A wrong version, a missing record line or an unknown directive is malformed. A file name that
// climbs, is absolute, starts with ./, has a double slash, is empty, names installation state or
// lies under .release-staging is unsafe.
TEST(Journal, RefusesWhatItMustNotAct) {
    const std::string head = "velm-release-journal 1\n";
    const std::vector<std::pair<std::string, velm::Errc>> rows = {
        {"", velm::Errc::malformed},
        {"velm-release-journal 2\nrecord\n", velm::Errc::malformed},
        {head + "file a\n", velm::Errc::malformed},  // cut before the record
        {head + "move a\nrecord\n", velm::Errc::malformed},
        {head + "file ../x\nrecord\n", velm::Errc::unsafe},
        {head + "file /etc/passwd\nrecord\n", velm::Errc::unsafe},
        {head + "file ./a\nrecord\n", velm::Errc::unsafe},
        {head + "file a//b\nrecord\n", velm::Errc::unsafe},
        {head + "file config_data\nrecord\n", velm::Errc::unsafe},
        {head + "file Logs/x.log\nrecord\n", velm::Errc::unsafe},
        {head + "file .release-staging/x\nrecord\n", velm::Errc::unsafe},
        {head + "file \nrecord\n", velm::Errc::unsafe},
    };
    for (const auto& [text, code] : rows) {
        const auto j = ParseJournal(text);
        ASSERT_FALSE(j.has_value()) << text;
        EXPECT_TRUE(j.error().Is(code)) << text << ": " << j.error().message();
    }
}

}  // namespace
