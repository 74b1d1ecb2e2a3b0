#pragma once
// The local server's diagnostic lines: start and stop on standard output, failures on
// standard error, one line each, flushed at once.
#include <cstdio>
#include <string>

namespace velm::server {

inline void DiagOut(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

inline void DiagErr(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace velm::server
