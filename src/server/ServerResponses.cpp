// Response framing: every answer of the local server is built here.
#include <string>

#include "server/VELM_Local_Server_Handler.h"

std::string VELM_Local_Server_Handler::make_xml_response(const std::string& body, int code, const std::string& reason,
                                                         bool preflight) const {
    std::string r;
    r.reserve(512 + body.size());
    r += "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    r += "Cache-Control: No-Cache\r\n";
    r += localhostOriginOnly_ ? "Access-Control-Allow-Origin: 127.0.0.1\r\n" : "Access-Control-Allow-Origin: *\r\n";
    if (preflight) r += "Access-Control-Allow-Methods: RDSERVICE, DEVICEINFO, CAPTURE, OPTIONS, REGISTER_DEV\r\n";
    r += "Access-Control-Allow-Headers: *\r\n";
    r += "Access-Control-Allow-Credentials: true\r\n";
    r += "Access-Control-Allow-Private-Network: true\r\n";
    r += "Access-Control-Max-Age: 86400\r\n";
    r += "Location: HTTP://127.0.0.1:" + std::to_string(currentPort_.load()) + "/\r\n";
    if (preflight) {
        r += "Content-Length: 0\r\n";
    } else {
        r += "Connection: close\r\n";
        r += "Content-Type: text/xml; charset=utf-8\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    r += "\r\n";
    r += body;
    r += "\r\n";
    return r;
}

std::string VELM_Local_Server_Handler::resp_200_ok(const std::string& body) const {
    return make_xml_response(body, 200, "OK", false);
}
std::string VELM_Local_Server_Handler::resp_device_busy() const { return make_xml_response("", 200, "OK", false); }
std::string VELM_Local_Server_Handler::resp_options() const { return make_xml_response("", 200, "OK", true); }
std::string VELM_Local_Server_Handler::resp_404() const {
    return make_xml_response("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Not Found</Error>", 404, "Not Found",
                             false);
}
std::string VELM_Local_Server_Handler::resp_405() const {
    return make_xml_response("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Method Not Allowed</Error>", 405,
                             "Method Not Allowed", false);
}
std::string VELM_Local_Server_Handler::resp_413() const {
    return make_xml_response("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>Payload Too Large</Error>", 413,
                             "Payload Too Large", false);
}
