#pragma once
// Splitting a fuzz input into chunks: the first byte seeds where the cuts fall, so the fuzzer
// explores chunkings as well as contents.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

inline std::vector<std::string_view> FuzzChunks(const uint8_t* data, size_t size, std::string_view& body) {
    body = std::string_view();
    std::vector<std::string_view> chunks;
    if (size == 0) return chunks;
    uint32_t state = data[0] * 2654435761u + 1;
    body = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t at = 0;
    while (at < body.size()) {
        state = state * 1103515245u + 12345u;
        const size_t n = 1 + (state >> 16) % 64;
        chunks.push_back(body.substr(at, n));
        at += n;
    }
    return chunks;
}
