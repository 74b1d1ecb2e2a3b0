// Two-pass S-record file reader.
#include "firmware/srec_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/srec.h"

namespace {

// fgets reads at most 1023 characters per call, so a longer line reaches srecParse as several
// pieces, each parsed on its own.
constexpr int kLineBuffer = 1024;  // lines of at most 1023 characters; longer ones are split

// Closes the stream on every return path; a null stream is left alone.
struct FileCloser {
    std::FILE* f;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
};

// Destroys the parser on every return path; srecDestroyParser accepts null, so a failed create
// needs no special case.
struct ParserHolder {
    SrecParser* p;
    ~ParserHolder() { srecDestroyParser(p); }
};

// Parses every line of the file with parser. False on the first rejected line or a read
// error; the rejected line is named on standard error.
bool ParseAll(const char* path, SrecParser* parser, std::string* why) {
    FileCloser file{std::fopen(path, "r")};
    if (file.f == nullptr) {
        if (why) *why = "cannot open the file";
        return false;
    }
    // Full buffering with a 64 KiB buffer; setvbuf has to come before any read on the stream.
    std::setvbuf(file.f, nullptr, _IOFBF, 1 << 16);
    char line[kLineBuffer];
    unsigned number = 0;
    bool lineStart = true;
    while (std::fgets(line, sizeof line, file.f) != nullptr) {
        // A piece of an over-long line counts with the line it came from.
        const std::size_t n = std::strlen(line);
        // number counts lines, not pieces: it advances only when the previous piece ended with a
        // line end. Example: a 1500-character line arrives as 1023 then 477 characters, and both
        // pieces report the same line number.
        if (lineStart) ++number;
        lineStart = n > 0 && line[n - 1] == '\n';
        if (!srecParse(parser, line)) {
            const char* reason = srecLastError(parser);
            std::fprintf(stderr, "%s:%u: %s\n", path, number, reason ? reason : "line rejected");
            if (why) *why = "line " + std::to_string(number) + ": " + (reason ? reason : "line rejected");
            return false;
        }
    }
    // fgets returns null both at end of file and on a read error; ferror tells the two apart.
    if (std::ferror(file.f)) {
        if (why) *why = "read error after line " + std::to_string(number);
        return false;
    }
    return true;
}

}  // namespace

bool srecReadFile(const char* path, SrecReaderImage* image) { return srecReadFile(path, image, nullptr); }

bool srecReadFile(const char* path, SrecReaderImage* image, std::string* reason) {
    std::string ignored;
    // why refers to a local string when no reason is wanted, so every failure path can assign to
    // it unconditionally.
    std::string& why = reason ? *reason : ignored;
    why.clear();
    // Once image is known to exist it is zeroed before anything else can fail, and it is filled
    // only at the very end, so every false return after this leaves it all zero.
    if (image == nullptr) return false;
    *image = SrecReaderImage{nullptr, 0, 0, 0};
    if (path == nullptr) return false;
    {
        // A separate open whose only job is the "Failed to open" message; the stream closes at the
        // end of this block, before the passes reopen the file.
        FileCloser probe{std::fopen(path, "r")};
        if (probe.f == nullptr) {
            std::fprintf(stderr, "Failed to open %s\n", path);
            why = "cannot open the file";
            return false;
        }
    }

    uint32_t lowest = 0, highest = 0;
    {
        // With no image the parser only records offsets, header and start address; no data is
        // copied.
        ParserHolder counting{srecCreateParser(nullptr, 0, 0)};
        bool ok = counting.p != nullptr;
        if (ok && !ParseAll(path, counting.p, &why)) {
            std::fprintf(stderr, "Failed to read file %s on 1st pass\n", path);
            ok = false;
        }
        // The address getters fail unless lowest < highest, which also keeps the subtractions
        // below from wrapping.
        if (!ok || !srecGetLowestAddress(counting.p, &lowest) || !srecGetHighestAddress(counting.p, &highest)) {
            std::fputs("Failed to read srec address range\n", stderr);
            if (why.empty()) why = "no data records";
            return false;
        }
    }
    if (highest - lowest >= kSrecMaxImageSpan) {
        std::fprintf(stderr, "%s: address range 0x%x..0x%x is wider than %u bytes\n", path, lowest, highest,
                     kSrecMaxImageSpan);
        std::fputs("Failed to read srec address range\n", stderr);
        why = "the address range is wider than " + std::to_string(kSrecMaxImageSpan) + " bytes";
        return false;
    }

    // highest is inclusive, so the range holds highest - lowest + 1 bytes, plus 256 more. Example:
    // lowest 0x1000 and highest 0x10FF give 256 + 256 = 512 bytes.
    const uint32_t size = highest - lowest + 257;
    auto* data = static_cast<uint8_t*>(std::malloc(size));
    if (data == nullptr) {
        why = "out of memory";
        return false;
    }
    // Addresses that no record defines read as 0xFF.
    std::memset(data, 0xFF, size);
    ParserHolder storing{srecCreateParser(data, size, lowest)};
    uint32_t stored = 0;
    // stored is the highest address seen by the storing pass, and it becomes
    // image->highestAddress.
    if (storing.p == nullptr || !ParseAll(path, storing.p, &why) || !srecGetHighestAddress(storing.p, &stored)) {
        std::fprintf(stderr, "Failed to read file %s on 2nd pass\n", path);
        if (why.empty()) why = "the second pass failed";
        std::free(data);
        return false;
    }
    image->data = data;
    image->size = size;
    image->lowestAddress = lowest;
    image->highestAddress = stored;
    return true;
}
