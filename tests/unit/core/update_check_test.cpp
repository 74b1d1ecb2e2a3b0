// The firmware update check as data: the request body, the list in the server's answer, and
// the decisions per model and firmware mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreFirmwareCheck.h"

using namespace velm::core;

namespace {

// Builds a standard Base64 text by taking the input three bytes at a time into one 24-bit value
// and reading it back as four 6-bit indexes into the alphabet; a final one or two bytes are padded
// with "==" or "=". For example, "a" (0x61) gives v = 0x610000, the indexes 24 and 16, and so
// "YQ==".
std::string Base64(const std::string& text) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // The test i + 2 < size keeps the three-byte loop from reading past the end; after it, 0, 1 or
    // 2 bytes remain, and i marks the first of them.
    for (; i + 2 < text.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(text[i]) << 16 | static_cast<unsigned char>(text[i + 1]) << 8 |
                           static_cast<unsigned char>(text[i + 2]);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == text.size()) {
        const unsigned v = static_cast<unsigned char>(text[i]) << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == text.size()) {
        const unsigned v = static_cast<unsigned char>(text[i]) << 16 | static_cast<unsigned char>(text[i + 1]) << 8;
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

// Wraps the Base64 form of a list in the result element of a SOAP response, so ExtractUpdateList
// gets the same shape the server would send.
std::string Answer(const std::string& list) {
    return "<?xml version=\"1.0\"?><soap:Envelope><soap:Body><GetUpdateDetailsModelResponse>"
           "<GetUpdateDetailsModelResult>" +
           Base64(list) + "</GetUpdateDetailsModelResult></GetUpdateDetailsModelResponse></soap:Body></soap:Envelope>";
}

TEST(UpdateCheck, RequestBody) {
    // The body is compared byte for byte, so the namespace, the element order and the two spaces
    // before xmlns all have to match.
    EXPECT_EQ(BuildUpdateDetailsBody("http://ns/", "VT1"),
              "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
              "<soap:Body><GetUpdateDetailsModel  xmlns=\"http://ns/\"><argSrNo>VT1</argSrNo>"
              "</GetUpdateDetailsModel></soap:Body></soap:Envelope>");
    // The serial number is XML-escaped before it goes into argSrNo, so a value with markup
    // characters cannot change the document's structure.
    EXPECT_NE(BuildUpdateDetailsBody("n", "<x&y>").find("<argSrNo>&lt;x&amp;y&gt;</argSrNo>"), std::string::npos);
}

TEST(UpdateCheck, ListFromTheAnswer) {
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
        bool unreachable;
        std::string text;  // the list, or what is shown after " => "
    };
    // The expected results fall into three groups: a list for success; an io error for
    // "unreachable" answers, meaning an empty answer or any answer that contains "FAIL:"; and
    // otherwise an error whose message is the server's text, or empty when there is nothing
    // readable.
    const std::vector<Case> cases = {
        {"a list", Answer("VELM100,V1.25,u,X"), true, false, "VELM100,V1.25,u,X"},
        {"cut at NUL", Answer(std::string("VELM100,V1,u,X\0junk", 19)), true, false, "VELM100,V1,u,X"},
        {"no answer", "", false, true, ""},
        {"transport failure", "FAIL: Couldn't connect to server", false, true, ""},
        {"FAIL: beside a result", Answer("VELM100,V1.25,u,X") + "FAIL:", false, true, ""},
        {"server error text", Answer("ERR:No update for this device"), false, false, "ERR:No update for this device"},
        {"other error spelling", Answer("Err:xyz"), false, false, "Err:xyz"},
        {"empty list", Answer(""), false, false, ""},
        {"not Base64", "<GetUpdateDetailsModelResult>!!!</GetUpdateDetailsModelResult>", false, false, ""},
        {"longer than 2048 bytes", Answer(std::string(2049, 'a')), false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result holds either the decoded list or an error: bool says which, * gives the list
        // and error() gives the failure.
        auto list = ExtractUpdateList(c.answer);
        ASSERT_EQ(static_cast<bool>(list), c.ok);
        if (c.ok) {
            EXPECT_EQ(*list, c.text);
        } else {
            // Only io counts as unreachable; both the ERR: and Err: spellings, bad Base64 and an
            // over-long list give other error codes.
            EXPECT_EQ(list.error().Is(velm::Errc::io), c.unreachable);
            if (!c.unreachable) {
                EXPECT_EQ(list.error().message(), c.text);
            }
        }
    }
}

// The expected values for one planned step; localName and info matter only for Download steps.
struct Want {
    UpdateAction action;
    bool isBRX500;
    std::string localName;
    std::string info;
};

// Checks the number of steps first, so the indexed comparisons below never run past plan.steps.
// The failure message, when there is one, is printed to make a mismatch readable.
void ExpectPlan(const UpdatePlan& plan, const std::vector<Want>& want, bool failure) {
    ASSERT_EQ(plan.steps.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(plan.steps[i].action, want[i].action);
        EXPECT_EQ(plan.steps[i].isBRX500, want[i].isBRX500);
        if (want[i].action == UpdateAction::Download) {
            EXPECT_EQ(plan.steps[i].localName, want[i].localName);
            EXPECT_EQ(plan.steps[i].updateInfo, want[i].info);
        }
    }
    EXPECT_EQ(plan.failure.has_value(), failure) << (plan.failure ? plan.failure->message() : "");
}

TEST(UpdateCheck, DecisionsPerModelAndMode) {
    const std::string tr = "VELM100,V1.25,https://h/fw/velmtr460l1_125.zip,X";
    const std::string brx = "VELM200,V1.25,https://h/fw/velmbrx500l1_125.zip,Y";
    // The update-mode cases set the first flag. The BRX500 facts set the second, and their steps
    // come out with isBRX500 true.
    ScannerFacts tr123{false, false, "TR460U L1", "1.23"};
    ScannerFacts brx130{false, true, "BRX500", "1.30"};
    struct Case {
        const char* name;
        std::string list;
        ScannerFacts scanner;
        std::vector<Want> want;
        bool failure;
    };
    // For version 1.23 against V1.25 the plan is to download. At a higher version, a TR460U L1
    // gets DowngradeStdout and a BRX500 gets DowngradeNotice. Scanner version "V1.25" still counts
    // as equal to the list's V1.25.
    const std::vector<Case> cases = {
        {"newer for a TR460U L1", tr, tr123,
         {{UpdateAction::Download, false, "velmtr460l1_125.zip", "VELM100,V1.25,X"}}, false},
        {"TR460U L1 at a higher version", tr, {false, false, "TR460U L1", "1.30"},
         {{UpdateAction::DowngradeStdout, false, "", ""}}, false},
        {"BRX500 at a higher version", brx, brx130, {{UpdateAction::DowngradeNotice, true, "", ""}}, false},
        {"same version", tr, {false, false, "TR460U L1", "V1.25"}, {{UpdateAction::Current, false, "", ""}}, false},
        {"other model's entries are skipped", brx + "|" + tr, tr123,
         {{UpdateAction::Download, false, "velmtr460l1_125.zip", "VELM100,V1.25,X"}}, false},
        {"unknown model identifier", tr, {false, false, "OEMRXMODE", "1.23"}, {}, false},
        {"doubled separators", brx + "||" + tr, tr123,
         {{UpdateAction::Download, false, "velmtr460l1_125.zip", "VELM100,V1.25,X"}}, false},
        {"blank entries are skipped", tr + "|", tr123,
         {{UpdateAction::Download, false, "velmtr460l1_125.zip", "VELM100,V1.25,X"}}, false},
        {"update mode: every entry of the model, any version",
         "VELM100,V9.99,https://h/a.zip,a|VELM200,V0.01,https://h/velmbrx500l1_1.zip,b|VELM200,V0.02,https://h/c.zip,c",
         {true, true, "", ""},
         {{UpdateAction::Download, true, "velmbrx500l1_1.zip", "VELM200,V0.01,b"},
          {UpdateAction::Download, true, "c.zip", "VELM200,V0.02,c"}},
         false},
        {"update mode, TR460U L1", brx + "|" + tr, {true, false, "", ""},
         {{UpdateAction::Download, false, "velmtr460l1_125.zip", "VELM100,V1.25,X"}}, false},
        {"two fields end the check", "VELM100,V2", tr123, {}, true},
        {"an entry after a download ends the check", tr + "|VELM100,V2", tr123,
         {{UpdateAction::Download, false, "velmtr460l1_125.zip", "VELM100,V1.25,X"}}, true},
        {"version that is not a number", "VELM100,Vx.y,https://h/a.zip,X", tr123, {}, true},
        {"scanner version unknown", tr, {false, false, "TR460U L1", ""}, {}, true},
        {"download without a fourth field", "VELM100,V1.25,https://h/a.zip", tr123, {}, true},
        {"URL ending in a directory", "VELM100,V1.25,https://h/fw/,X", tr123, {}, true},
        {"URL ending in ..", "VELM100,V1.25,https://h/fw/..,X", tr123, {}, true},
        {"URL ending in a hidden option", "VELM100,V1.25,https://h/-rf,X", tr123, {}, true},
        {"three fields are enough when nothing is downloaded", "VELM100,V1.20,https://h/a.zip", tr123,
         {{UpdateAction::DowngradeStdout, false, "", ""}}, false},
    };
    // A failure does not throw away the steps already planned: the case "an entry after a download
    // ends the check" expects both the download and a failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectPlan(PlanFirmwareUpdate(c.list, c.scanner), c.want, c.failure);
    }
}

}  // namespace
