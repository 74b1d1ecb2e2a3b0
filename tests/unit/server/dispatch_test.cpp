/*
 * Checks the HTTP answers that VELM_Local_Server_Handler builds, and how it routes a parsed
 * request to the operations of a FakeOperations that records each operation it reaches. The resp_*
 * builders are compared byte for byte or by their framing: status line, headers, then exactly
 * Content-Length body bytes. process_parsed_request maps a method and path to an operation's
 * answer or to a fixed error or preflight answer. answer_without_worker is the part of that
 * routing that can answer at once. Because the fake keeps its recorded calls, each table row calls
 * ops.Reset() before it dispatches.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/VELM_Local_Server_Handler.h"
#include "server_test_support.h"

namespace {

using velm::servertest::FakeOperations;

// The CORS lines shared by the OK and preflight answers, in this order. They sit between the
// origin line (and, for preflight, the methods line) and Location.
const std::string kCors =
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Access-Control-Max-Age: 86400\r\n";

// With false and an empty port list, the origin stays * and Location names port 11100.
TEST(ResponseFraming, OkResponseByteForByte) {
    FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, false, {});
    const std::string expected =
        "HTTP/1.1 200 OK\r\n"
        "Cache-Control: No-Cache\r\n"
        "Access-Control-Allow-Origin: *\r\n" +
        kCors +
        "Location: HTTP://127.0.0.1:11100/\r\n"
        "Connection: close\r\n"
        "Content-Type: text/xml; charset=utf-8\r\n"
        "Content-Length: 5\r\n"
        "\r\n"
        "<a/>x";
    // Content-Length is 5 because "<a/>x" is five bytes, and the 200 answer carries a Content-Type
    // line.
    EXPECT_EQ(server.resp_200_ok("<a/>x"), expected);
}

TEST(ResponseFraming, PreflightAndLocalhostOrigin) {
    FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, true, {11150, 11160, 11250});
    const std::string expected =
        "HTTP/1.1 200 OK\r\n"
        "Cache-Control: No-Cache\r\n"
        "Access-Control-Allow-Origin: 127.0.0.1\r\n"
        "Access-Control-Allow-Methods: RDSERVICE, DEVICEINFO, CAPTURE, OPTIONS, REGISTER_DEV\r\n" +
        kCors +
        "Location: HTTP://127.0.0.1:11150/\r\n"
        "Connection: close\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    // The preflight answer has no Content-Type line and an empty body, and it alone lists the
    // allowed methods.
    EXPECT_EQ(server.resp_options(), expected);
    // The fixed origin stays whatever the request's origin.
    EXPECT_EQ(server.resp_options("http://example.test"), expected);
}

TEST(ResponseFraming, FixedResponses) {
    FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, false, {});
    struct Row {
        std::string response, status, body;
    };
    const std::vector<Row> rows = {
        {server.resp_device_busy(), "HTTP/1.1 200 OK", ""},
        {server.resp_404(), "HTTP/1.1 404 Not Found", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Not Found</Error>"},
        {server.resp_405(), "HTTP/1.1 405 Method Not Allowed",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Method Not Allowed</Error>"},
        {server.resp_413(), "HTTP/1.1 413 Payload Too Large",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Payload Too Large</Error>"},
        {server.resp_503(), "HTTP/1.1 503 Service Unavailable",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Service Unavailable</Error>"},
    };
    // These sizes pin the literals: the XML declaration is 38 bytes and "<Error>Not Found</Error>"
    // is 24 (38+24=62), while "Method Not Allowed" makes 33 (38+33=71).
    EXPECT_EQ(rows[1].body.size(), 62u);
    EXPECT_EQ(rows[2].body.size(), 71u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        // rfind with position 0 only matches at the start, so this tests that the answer begins
        // with the status line.
        EXPECT_EQ(r.response.rfind(r.status + "\r\n", 0), 0u);
        const std::string tail = "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
        // Without this stop, the size_t subtraction below would wrap for a short answer and substr
        // would throw.
        ASSERT_GE(r.response.size(), tail.size());
        EXPECT_EQ(r.response.substr(r.response.size() - tail.size()), tail);
        // The error and busy answers carry the same Connection and Content-Type pair as the OK
        // answer.
        EXPECT_NE(r.response.find("Connection: close\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ(r.response.find("Access-Control-Allow-Methods"), std::string::npos);
    }
    // Exactly Content-Length bytes follow the head: an empty body ends the answer at the empty line.
    const std::string busy = server.resp_device_busy();
    // 21 is 16 bytes of "Content-Length: ", one for "0" and four for the blank line, so nothing
    // may follow it.
    EXPECT_EQ(busy.substr(busy.size() - 21), "Content-Length: 0\r\n\r\n");
}

// Every answer, whatever its kind, is its head and exactly Content-Length bytes, and tells the
// client that the connection closes.
TEST(ResponseFraming, BodyIsExactlyContentLengthAndConnectionCloses) {
    FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, false, {});
    for (const std::string& r : {server.resp_200_ok(ops.rdInfo), server.resp_200_ok(""), server.resp_device_busy(),
                                 server.resp_options(), server.resp_404(), server.resp_405(), server.resp_413(),
                                 server.resp_503(), server.resp_options("http://a.test"), server.resp_200_ok("<x/>", "http://a.test")}) {
        SCOPED_TRACE(r);
        // The first blank line ends the head. The body starts four bytes later at headEnd+4, and
        // the head keeps its last CRLF (headEnd+2) so that a last header still matches
        // "\r\n...\r\n".
        const size_t headEnd = r.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        const std::string head = r.substr(0, headEnd + 2);
        // The leading CRLF keeps a longer header name ending in Content-Length from matching. The
        // 18 skipped below is those 2 bytes plus the 16 of "Content-Length: ", and stoul stops at
        // the following "\r".
        const size_t at = head.find("\r\nContent-Length: ");
        ASSERT_NE(at, std::string::npos);
        const size_t length = std::stoul(head.substr(at + 18));
        EXPECT_EQ(r.size() - (headEnd + 4), length);
        EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
    }
}

// A request that names its origin gets it back, with Vary, so that a credentialed request is
// accepted; without an origin (or with one that cannot be a header value) the answer keeps *.
// Every other header is the same either way.
TEST(ResponseFraming, OriginIsEchoedForCredentialedClients) {
    FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, false, {});
    // The expected answer for each origin is this wildcard answer with only its origin line
    // replaced, which proves every other header is unchanged.
    const std::string plain = server.resp_200_ok("<x/>");
    struct Row {
        std::string origin;
        std::string expectedHeaders;  // what replaces the wildcard line
    };
    const std::vector<Row> rows = {
        {"http://127.0.0.1:8000", "Access-Control-Allow-Origin: http://127.0.0.1:8000\r\nVary: Origin\r\n"},
        {"https://portal.example.test", "Access-Control-Allow-Origin: https://portal.example.test\r\nVary: Origin\r\n"},
        {"null", "Access-Control-Allow-Origin: null\r\nVary: Origin\r\n"},
        {"", "Access-Control-Allow-Origin: *\r\n"},
        {"http://a.test evil", "Access-Control-Allow-Origin: *\r\n"},
        {"http://a.test\r\nX-Injected: 1", "Access-Control-Allow-Origin: *\r\n"},
        {std::string("http://\x80.test"), "Access-Control-Allow-Origin: *\r\n"},
    };
    const std::string wildcard = "Access-Control-Allow-Origin: *\r\n";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.origin);
        std::string expected = plain;
        expected.replace(expected.find(wildcard), wildcard.size(), r.expectedHeaders);
        EXPECT_EQ(server.resp_200_ok("<x/>", r.origin), expected);
    }
    // Dispatch takes the origin from the request, on every kind of answer.
    const std::map<std::string, std::string> withOrigin = {{"origin", "http://127.0.0.1:8000"},
                                                           {"access-control-request-method", "CAPTURE"}};
    const std::string echo = "Access-Control-Allow-Origin: http://127.0.0.1:8000\r\nVary: Origin\r\n";
    for (const char* method : {"RDSERVICE", "OPTIONS", "GET", "DEVICEINFO", "CAPTURE", "REGISTER_DEV"}) {
        SCOPED_TRACE(method);
        // Only DEVICEINFO is sent to its own path, so one answer comes from an operation; the
        // others end in preflight, 404 or 405 answers, and each must still echo the origin.
        const std::string path = std::string(method) == "DEVICEINFO" ? "/rd/info" : "/rd/elsewhere";
        const std::string answer = server.process_parsed_request(VELM_Http_Request{method, path, withOrigin, ""});
        EXPECT_NE(answer.find(echo), std::string::npos) << answer;
    }
}

// Builds a request with no headers and an empty body unless they are given.
VELM_Http_Request Req(std::string method, std::string path, std::map<std::string, std::string> headers = {},
                      std::string body = "") {
    return VELM_Http_Request{std::move(method), std::move(path), std::move(headers), std::move(body)};
}

TEST(Dispatch, RoutesMethodsAndPaths) {
    FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, false, {});
    struct Row {
        VELM_Http_Request request;
        std::string expected;  // the full response
        std::string call;      // the operation reached, "" for none
    };
    // The method is matched case-sensitively, and so is the path before any "?". A known method on
    // an unknown path gives 404 ("/RD", a trailing slash). A known path under the wrong method
    // gives 405. An unknown method gives 405 whatever the path, including GET /nowhere, so the
    // method is judged first.
    const std::vector<Row> rows = {
        {Req("RDSERVICE", "/"), server.resp_200_ok(ops.rdInfo), "RDINFO"},
        {Req("RDSERVICE", "*"), server.resp_200_ok(ops.rdInfo), "RDINFO"},
        {Req("RDSERVICE", "/rd"), server.resp_200_ok(ops.rdInfo), "RDINFO"},
        {Req("RDSERVICE", "/rd?x=/rd/info"), server.resp_200_ok(ops.rdInfo), "RDINFO"},
        {Req("DEVICEINFO", "/rd/info"), server.resp_200_ok(ops.deviceInfo), "DEVICEINFO"},
        {Req("CAPTURE", "/rd/capture?a=b", {}, "<PidOptions/>"), server.resp_200_ok(ops.capture), "CAPTURE"},
        {Req("REGISTER_DEV", "/rd/regdev"), server.resp_200_ok(ops.registration), "REGISTER"},
        {Req("DEVICEINFO", "/rd/capture"), server.resp_405(), ""},
        {Req("RDSERVICE", "/rd/info"), server.resp_405(), ""},
        {Req("CAPTURE", "/rd/regdev"), server.resp_405(), ""},
        {Req("REGISTER_DEV", "/"), server.resp_405(), ""},
        {Req("CAPTURE", "/rd/capture/"), server.resp_404(), ""},
        {Req("CAPTURE", "/elsewhere"), server.resp_404(), ""},
        {Req("RDSERVICE", "/RD"), server.resp_404(), ""},
        {Req("GET", "/rd"), server.resp_405(), ""},
        {Req("rdservice", "/rd"), server.resp_405(), ""},
        {Req("GET", "/nowhere"), server.resp_405(), ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request.method + " " + r.request.path);
        ops.Reset();
        EXPECT_EQ(server.process_parsed_request(r.request), r.expected);
        std::vector<std::string> expectedCalls;
        if (!r.call.empty()) expectedCalls.push_back(r.call);
        // Error answers must reach no operation at all, so an empty call list is expected for
        // them.
        EXPECT_EQ(ops.Calls(), expectedCalls);
    }
}

TEST(Dispatch, CaptureGetsTheBodyAndTheLastCheckTime) {
    FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, false, {});
    // The value stored here must reach the capture operation unchanged, alongside the request
    // body.
    server.UpdateLastCheckTime(1700000000);
    server.process_parsed_request(Req("CAPTURE", "/rd/capture", {}, "<PidOptions ver=\"1.0\"/>"));
    EXPECT_EQ(ops.LastCaptureBody(), "<PidOptions ver=\"1.0\"/>");
    EXPECT_EQ(ops.LastCheckTime(), 1700000000);
}

TEST(Dispatch, PreflightRules) {
    FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, false, {});
    struct Row {
        std::map<std::string, std::string> headers;
        std::string path;
        bool accepted;
    };
    // The requested method is compared case-insensitively and may be the first item of a comma
    // list. "x-access-control-request-method" also counts, but access-control-request-headers does
    // not. The path plays no part, and without a known method the answer is 405.
    const std::vector<Row> rows = {
        {{{"access-control-request-method", "CAPTURE"}}, "/rd/capture", true},
        {{{"access-control-request-method", "capture"}}, "/anything", true},
        {{{"access-control-request-method", "CAPTURE, OPTIONS"}}, "/", true},
        {{{"access-control-request-method", "registerdev"}}, "/", false},
        {{{"access-control-request-method", "REGISTER_DEV"}}, "/rd/regdev", true},
        {{{"x-access-control-request-method", "DEVICEINFO"}}, "/", true},
        {{{"access-control-request-method", "GET"}}, "/rd", false},
        {{{"access-control-request-headers", "CAPTURE"}}, "/rd", false},
        {{}, "/rd", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        ops.Reset();
        EXPECT_EQ(server.process_parsed_request(Req("OPTIONS", r.path, r.headers)),
                  r.accepted ? server.resp_options() : server.resp_405());
        // A preflight, whether accepted or refused, never calls an operation.
        EXPECT_TRUE(ops.Calls().empty());
    }
}

// The event thread answers what needs neither the scanner nor the management server, and the
// busy forms of the scanner calls while another request holds the scanner; the rest goes to a
// worker.
TEST(Dispatch, AnswersWithoutWorker) {
    FakeOperations ops;
    VELM_Local_Server_Handler server(&ops, false, {});
    struct Row {
        VELM_Http_Request request;
        bool scannerBusy;
        bool atOnce;
        std::string expected;  // the full response when answered at once
    };
    // RDSERVICE is answered at once even while the scanner is busy. DEVICEINFO, CAPTURE and
    // REGISTER_DEV go to a worker when the scanner is free, but are answered at once with their
    // busy forms while it is taken. The busy answer still echoes the request's origin.
    const std::vector<Row> rows = {
        {Req("RDSERVICE", "/rd"), false, true, server.resp_200_ok(ops.rdInfo)},
        {Req("RDSERVICE", "*"), true, true, server.resp_200_ok(ops.rdInfo)},
        {Req("OPTIONS", "/rd/capture", {{"access-control-request-method", "CAPTURE"}}), false, true, server.resp_options()},
        {Req("OPTIONS", "/rd"), false, true, server.resp_405()},
        {Req("GET", "/rd"), false, true, server.resp_405()},
        {Req("CAPTURE", "/nowhere"), false, true, server.resp_404()},
        {Req("DEVICEINFO", "/rd/capture"), false, true, server.resp_405()},
        {Req("DEVICEINFO", "/rd/info"), false, false, ""},
        {Req("CAPTURE", "/rd/capture", {}, "<PidOptions/>"), false, false, ""},
        {Req("REGISTER_DEV", "/rd/regdev"), false, false, ""},
        {Req("DEVICEINFO", "/rd/info"), true, true, server.resp_200_ok(ops.deviceInfoBusy)},
        {Req("CAPTURE", "/rd/capture?x", {}, "<PidOptions/>"), true, true, server.resp_200_ok(ops.captureBusy)},
        {Req("REGISTER_DEV", "/rd/regdev"), true, true, server.resp_200_ok(ops.registrationBusy)},
        {Req("CAPTURE", "/rd/capture", {{"origin", "http://a.test"}}), true, true,
         server.resp_200_ok(ops.captureBusy, "http://a.test")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request.method + " " + r.request.path + (r.scannerBusy ? " busy" : " free"));
        ops.Reset();
        // The fake's flag alone decides whether the handler sees the scanner as taken.
        ops.scannerBusy = r.scannerBusy;
        // The sentinel shows that a false return leaves the caller's response unwritten.
        std::string response = "<untouched>";
        EXPECT_EQ(server.answer_without_worker(r.request, response), r.atOnce);
        EXPECT_EQ(response, r.atOnce ? r.expected : "<untouched>");
        // Nothing that may wait was called.
        for (const auto& call : ops.Calls()) EXPECT_EQ(call, "RDINFO");
    }
}

TEST(Dispatch, OperationFailurePassesThrough) {
    FakeOperations ops;
    ops.throwOnDeviceInfo = true;
    VELM_Local_Server_Handler server(&ops, false, {});
    // An operation's exception leaves process_parsed_request as it is, not as an error answer.
    EXPECT_THROW(server.process_parsed_request(Req("DEVICEINFO", "/rd/info")), std::runtime_error);
}

}  // namespace
