/*
 * Decides whether a request's Host header names loopback. The value is trimmed of blanks and tabs
 * and lower-cased, then split into a name and an optional port. The name is accepted only as a
 * bracketed IPv6 literal equal to ::1, the word localhost, or an IPv4 literal whose first octet is
 * 127.
 */
#include "server/ServerHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "server/VELM_Local_Server_Handler.h"

namespace velm::server {
namespace {

// Checks only for at most five digits, not the numeric range: "99999" passes, and so does the
// empty string, so "localhost:" is accepted.
bool IsPort(const std::string& text) {
    return text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

}  // namespace

bool IsLoopbackHost(const std::string& value) {
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    // find_last_not_of cannot return npos here, because at least one non-blank character was found
    // above.
    const std::string text = Lower(value.substr(first, value.find_last_not_of(" \t") - first + 1));

    std::string name;
    std::string port;
    if (text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = text.substr(close + 1);
        // After the closing bracket, only nothing or ":port" may follow, so "[::1]x" and
        // "[::1]:abc" are rejected.
        if (!rest.empty() && (rest[0] != ':' || !IsPort(rest.substr(1)))) return false;
        in6_addr address{};
        return ::inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), &address) == 1 &&
               std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
    }
    const size_t colon = text.find(':');
    name = text.substr(0, colon);
    if (colon != std::string::npos && !IsPort(text.substr(colon + 1))) return false;
    if (name == "localhost") return true;
    in_addr address{};
    if (::inet_pton(AF_INET, name.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

bool HostAllowed(const VELM_Http_Request& request) {
    const auto it = request.headers.find("host");
    // A request with no entry under the key "host" is allowed; when there is one, its value
    // decides.
    return it == request.headers.end() || IsLoopbackHost(it->second);
}

}  // namespace velm::server
