#pragma once
// Which Host names the local endpoint answers. A page on another name whose DNS was pointed at
// 127.0.0.1 afterwards (DNS rebinding) would otherwise read the answers as its own origin:
// only loopback names are served.
#include <string>

struct VELM_Http_Request;

namespace velm::server {

// A Host header value that names loopback: "localhost", an IPv4 literal in 127.0.0.0/8 or
// "[::1]", each with or without a port, in any letter case, surrounding blanks ignored.
bool IsLoopbackHost(const std::string& value);

// A request without a Host header (HTTP/1.0 tools) is served; one with a Host only when it
// names loopback.
bool HostAllowed(const VELM_Http_Request& request);

}  // namespace velm::server
