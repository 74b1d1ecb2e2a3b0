// The HTTPS client's pure rules: proxy keys, integrity commands, file names, the Date header,
// the SOAP answer walk, and running a program.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "net/ArchiveReader.h"
#include "net/VELM_HTTP_Helper.h"

using velm::net::SoapStep;

namespace {

// USE_PROXY must be exactly "TRUE" (case and spaces count), and both server and port must be
// non-empty, for a proxy to be used. Credentials count only when user and password are both
// non-empty.
TEST(ProxyRules, OnlyExactTrueWithHostAndPort) {
    struct Row {
        std::map<std::string, std::string> keys;
        bool use;
        std::string hostPort;
        bool creds;
    };
    const std::map<std::string, std::string> full = {{"USE_PROXY", "TRUE"}, {"PROXY_SERVER", "10.0.0.1"},
                                                     {"PROXY_PORT", "3128"}, {"PROXY_USERNAME", "u"},
                                                     {"PROXY_PWD", "p"}};
    // A copy of the full settings with one key replaced, so each row differs from the working one
    // in one place.
    auto with = [&](const std::string& k, const std::string& v) {
        auto m = full;
        m[k] = v;
        return m;
    };
    const std::vector<Row> rows = {
        {full, true, "10.0.0.1:3128", true},
        {with("USE_PROXY", "true"), false, "", false},
        {with("USE_PROXY", " TRUE"), false, "", false},
        {with("USE_PROXY", "TRUE "), false, "", false},
        {with("USE_PROXY", "FALSE"), false, "", false},
        {with("USE_PROXY", ""), false, "", false},
        {with("PROXY_PORT", ""), false, "", false},
        {with("PROXY_SERVER", ""), false, "", false},
        {with("PROXY_PWD", ""), true, "10.0.0.1:3128", false},
        {with("PROXY_USERNAME", ""), true, "10.0.0.1:3128", false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::string> read;
        // ResolveProxy reads settings through this callback, which records every key asked for. An
        // absent key reads as an empty string.
        const auto p = velm::net::ResolveProxy([&](const std::string& k) {
            read.push_back(k);
            auto it = rows[i].keys.find(k);
            return it == rows[i].keys.end() ? std::string() : it->second;
        });
        EXPECT_EQ(p.use, rows[i].use) << "row " << i;
        EXPECT_EQ(p.hostPort, rows[i].hostPort) << "row " << i;
        EXPECT_EQ(p.hasCredentials, rows[i].creds) << "row " << i;
        if (rows[i].creds) {
            EXPECT_EQ(p.user, "u");
            EXPECT_EQ(p.password, "p");
        }
        // When USE_PROXY is not exactly TRUE, no other key is read.
        if (rows[i].keys.at("USE_PROXY") != "TRUE") {
            EXPECT_EQ(read, std::vector<std::string>{"USE_PROXY"});
        }
    }
}

// Markers count only in the last path component and only in all-lowercase or all-uppercase form.
// ".tar.gz" and ".tar.xz" give Gzip and Xz even though they contain ".tar". A leading "-" or shell
// characters in the name do not change the kind.
TEST(IntegrityCommand, ChosenByFileNameMarkers) {
    using velm::archive::TestKind;
    const std::vector<std::pair<std::string, TestKind>> rows = {
        {"/tmp/x.tar.xz", TestKind::Xz},
        {"/tmp/X.TAR.XZ", TestKind::Xz},
        {"/tmp/x.tar.gz", TestKind::Gzip},
        {"/tmp/X.TAR.GZ", TestKind::Gzip},
        {"/tmp/x.tar", TestKind::Tar},
        {"/tmp/x.tar.bz2", TestKind::Tar},  // ".tar" anywhere in the name
        {"/tmp/x.zip", TestKind::Zip},
        {"/tmp/X.ZIP", TestKind::Zip},
        {"-x.zip", TestKind::Zip},
        {"/tmp/x.Zip", TestKind::None},  // mixed case is not a marker
        {"/tmp/x.Tar.Gz", TestKind::None},
        {"/tmp/x.bin", TestKind::None},
        {"/srv/a.tar.gz/x.bin", TestKind::None},  // a directory name carries no marker
        {"/tmp/it's;rm -rf.zip", TestKind::Zip},
    };
    // The enums are compared as int so gtest can print them on failure.
    for (const auto& [path, kind] : rows)
        EXPECT_EQ(static_cast<int>(velm::archive::TestKindFor(path)), static_cast<int>(kind)) << path;
}

TEST(SafeFileName, RefusesPathsOptionsAndControlCharacters) {
    // Refused: empty names, "." and "..", any slash, any "..", a leading "-", and control
    // characters including tab, DEL and an embedded NUL (kept by the length-taking constructor).
    // 255 characters pass and 256 fail.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"velmtr460l1_125.zip", true}, {"VELM_L1_RD_Service_1.3.6.tar.gz", true}, {"a", true},
        {"", false}, {".", false}, {"..", false}, {"../x.zip", false}, {"a/b.zip", false},
        {"/etc/passwd", false}, {"x..zip", false}, {"-rf", false}, {"-", false},
        {std::string("a\nb"), false}, {std::string("a\rb"), false}, {std::string("a\0b", 3), false},
        {"a\x7f", false}, {"tab\tname", false}, {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
    };
    for (const auto& [name, ok] : rows) EXPECT_EQ(velm::net::IsSafeFileName(name), ok) << name;
}

// The header name matches in any case, but only at the start of the line, and spaces or tabs after
// the colon are skipped. The value keeps its line ending, and `v` is left untouched when there is
// no match.
TEST(DateHeader, OnlyTheDateHeaderIsTaken) {
    const std::vector<std::tuple<std::string, bool, std::string>> rows = {
        {"Date: Tue, 01 Jan 2030 00:00:00 GMT\r\n", true, "Tue, 01 Jan 2030 00:00:00 GMT\r\n"},
        {"date: Tue, 01 Jan 2030 00:00:00 GMT\r\n", true, "Tue, 01 Jan 2030 00:00:00 GMT\r\n"},
        {"DATE:Tue, 01 Jan 2030 00:00:00 GMT\r\n", true, "Tue, 01 Jan 2030 00:00:00 GMT\r\n"},
        {"Date: \t Wed, 09 Dec 2026 15:31:08 GMT\n", true, "Wed, 09 Dec 2026 15:31:08 GMT\n"},
        {"X-Date: Tue, 01 Jan 2030 00:00:00 GMT\r\n", false, ""},
        {"Last-Modified: Tue, 01 Jan 2030 00:00:00 GMT\r\n", false, ""},
        {"Content-Type: text/html; Date: x\r\n", false, ""},
        {"HTTP/1.1 200 OK\r\n", false, ""},
        {"\r\n", false, ""},
    };
    for (const auto& [line, match, value] : rows) {
        std::string v = "unchanged";
        EXPECT_EQ(velm::net::ExtractDateHeader(line, v), match) << line;
        EXPECT_EQ(v, match ? value : "unchanged") << line;
    }
}

// The steps follow how far the walk got. Empty, plain or unclosed text is NotXml. Then it needs
// the Envelope, Body, OpResponse and OpResult in turn, with names built from "Op". An empty result
// is Ok with "". Entities are decoded, surrounding spaces are kept, and an XML declaration or
// default namespace is accepted.
TEST(SoapAnswerWalk, EachStep) {
    const std::string env = "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">";
    const std::vector<std::tuple<std::string, SoapStep, std::string>> rows = {
        {"", SoapStep::NotXml, ""},
        {"FAIL: Couldn't connect to server", SoapStep::NotXml, ""},
        {"<soap:Envelope><soap:Body>", SoapStep::NotXml, ""},
        {"<html><body>Error</body></html>", SoapStep::NoEnvelope, ""},
        {env + "<soap:Header/></soap:Envelope>", SoapStep::NoBody, ""},
        {env + "<soap:Body><OtherResponse/></soap:Body></soap:Envelope>", SoapStep::NoResponse, ""},
        {env + "<soap:Body><OpResponse><OpStatus>x</OpStatus></OpResponse></soap:Body></soap:Envelope>",
         SoapStep::NoResult, ""},
        {env + "<soap:Body><OpResponse><OpResult/></OpResponse></soap:Body></soap:Envelope>", SoapStep::Ok, ""},
        {"<?xml version=\"1.0\"?>" + env +
             "<soap:Body><OpResponse xmlns=\"urn:x\"><OpResult> a,b &amp; c </OpResult></OpResponse></soap:Body>"
             "</soap:Envelope>",
         SoapStep::Ok, " a,b & c "},
    };
    for (const auto& [text, step, value] : rows) {
        const auto a = velm::net::ParseSoapAnswer(text, "Op");
        EXPECT_EQ(a.step, step) << text;
        EXPECT_EQ(a.text, value) << text;
    }
}

// The timeout is in milliseconds. RunProgram returns the exit status, and -1 when the program is
// killed at the deadline, is given as a bare name (no PATH lookup), does not exist, or there is no
// argument list at all.
TEST(RunProgram, ExitStatusTimeoutAndRefusals) {
    EXPECT_EQ(velm::net::RunProgram({"/usr/bin/true"}, 30000), 0);
    EXPECT_EQ(velm::net::RunProgram({"/usr/bin/false"}, 30000), 1);
    EXPECT_EQ(velm::net::RunProgram({"/usr/bin/sleep", "60"}, 200), -1);  // killed at the deadline
    EXPECT_EQ(velm::net::RunProgram({"true"}, 30000), -1);                 // no lookup through PATH
    EXPECT_EQ(velm::net::RunProgram({"/nonexistent/program"}, 30000), -1);
    EXPECT_EQ(velm::net::RunProgram({}, 30000), -1);
}

}  // namespace
