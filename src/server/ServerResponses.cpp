// Response framing: every answer of the local server is built here.
#include <string>

#include "server/VELM_Local_Server_Handler.h"

namespace {

// An Origin header value that may be echoed: visible ASCII only (a serialized origin, or "null").
bool EchoableOrigin(const std::string& origin) {
    if (origin.empty()) return false;
    for (char c : origin) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

// Every answer is exactly its head and Content-Length bytes of body, and the connection is
// closed after it. A request that named its origin gets that origin back (so that browsers
// accept the answer to a credentialed request), with Vary telling caches that it depends on it.
std::string VELM_Local_Server_Handler::make_xml_response(const std::string& body, int code, const std::string& reason,
                                                         bool preflight, const std::string& origin) const {
    std::string r;
    r.reserve(512 + origin.size() + body.size());
    r += "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    r += "Cache-Control: No-Cache\r\n";
    if (localhostOriginOnly_) {
        r += "Access-Control-Allow-Origin: 127.0.0.1\r\n";
    } else if (EchoableOrigin(origin)) {
        r += "Access-Control-Allow-Origin: " + origin + "\r\n";
        r += "Vary: Origin\r\n";
    } else {
        r += "Access-Control-Allow-Origin: *\r\n";
    }
    if (preflight) r += "Access-Control-Allow-Methods: RDSERVICE, DEVICEINFO, CAPTURE, OPTIONS, REGISTER_DEV\r\n";
    r += "Access-Control-Allow-Headers: *\r\n";
    r += "Access-Control-Allow-Credentials: true\r\n";
    r += "Access-Control-Allow-Private-Network: true\r\n";
    r += "Access-Control-Max-Age: 86400\r\n";
    r += "Location: HTTP://127.0.0.1:" + std::to_string(currentPort_.load()) + "/\r\n";
    r += "Connection: close\r\n";
    if (!preflight) r += "Content-Type: text/xml; charset=utf-8\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

std::string VELM_Local_Server_Handler::resp_200_ok(const std::string& body, const std::string& origin) const {
    return make_xml_response(body, 200, "OK", false, origin);
}
std::string VELM_Local_Server_Handler::resp_device_busy() const { return make_xml_response("", 200, "OK", false); }
std::string VELM_Local_Server_Handler::resp_options(const std::string& origin) const {
    return make_xml_response("", 200, "OK", true, origin);
}
std::string VELM_Local_Server_Handler::resp_404(const std::string& origin) const {
    return make_xml_response("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Not Found</Error>", 404, "Not Found",
                             false, origin);
}
std::string VELM_Local_Server_Handler::resp_405(const std::string& origin) const {
    return make_xml_response("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Method Not Allowed</Error>", 405,
                             "Method Not Allowed", false, origin);
}
std::string VELM_Local_Server_Handler::resp_413(const std::string& origin) const {
    return make_xml_response("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Payload Too Large</Error>", 413,
                             "Payload Too Large", false, origin);
}
std::string VELM_Local_Server_Handler::resp_503(const std::string& origin) const {
    return make_xml_response("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Service Unavailable</Error>", 503,
                             "Service Unavailable", false, origin);
}
std::string VELM_Local_Server_Handler::resp_403() const {
    return "HTTP/1.1 403 Forbidden\r\nCache-Control: No-Cache\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}
