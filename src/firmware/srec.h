#pragma once
// Motorola S-record parser: plain functions over plain structures.
//
// Three layers, each usable alone:
//   srecTokenize  one text line -> one checked record (count, address, data, checksum), or
//                 the reason it is not one; nothing is printed, nothing is stored;
//   srecParse     tokenises a line and applies the record to a parser: keeps the header,
//                 the start address, the data offsets, and copies data into the parser's
//                 image when it has one; prints the diagnostics of a rejected line;
//   srec_file.h   the two-pass file reader built on the parser.
//
// Diagnostics (texts fixed): a checksum mismatch prints "Expected checksum=0x%x, actual
// checksum=0x%x" on standard output; unsupported types and out-of-range data print their
// lines on standard error; every other rejection prints "parseRecord failed to parse a line"
// on standard error. The reason of the last rejection stays readable (srecLastError).
#include <cstddef>
#include <cstdint>

// Address bytes per record type (index: the digit after "S"; type 4 has no meaning).
extern const uint8_t typeToAddressBytes[10];

// Longest line the tokenizer looks at: "S" + type + count + 255 bytes in hex, plus a line end.
inline constexpr std::size_t kSrecMaxLineLength = 4 + 2 * 255 + 2;

// One record as it stands on its line.
struct SrecRecord {
    unsigned type;            // 0..9
    unsigned count;           // byte count field: address + data + checksum bytes
    uint32_t address;
    uint8_t data[255];
    unsigned dataLength;
    uint8_t checksum;         // as written on the line
    uint8_t computedChecksum; // one's complement of the low byte of the sum
};

enum SrecTokenResult {
    SREC_TOKEN_RECORD = 0,    // a record; see the record's checksum fields for the match
    SREC_TOKEN_SKIP,          // blank line, bare line end, or "//" comment: nothing to do
    SREC_TOKEN_MALFORMED,     // not a record (reason set)
};

// Reads one line (NUL-terminated, with or without its line end). On SREC_TOKEN_MALFORMED,
// *reason (when given) points to a static text saying why. The checksum is not judged here:
// the record carries both the written and the computed value.
SrecTokenResult srecTokenize(const char* line, SrecRecord* record, const char** reason);

struct SrecParser {
    uint8_t* image;            // where data records are stored; null for a counting pass
    uint32_t imageSize;        // bytes available at image
    uint32_t baseAddress;      // address of image[0]
    uint32_t lowestOffset;     // lowest data offset seen (relative to baseAddress)
    uint32_t highestOffset;    // offset of the highest data byte seen
    bool startAddressSeen;     // an S7/S8/S9 record was parsed
    uint32_t startAddress;
    bool headerSeen;           // an S0 record was parsed
    char* header;              // NUL-terminated copy of the S0 data (owned), or null
    const char* lastError;     // why the last line was rejected (static text), or null
};

// A parser on the heap (null when out of memory). image may be null (counting pass).
SrecParser* srecCreateParser(uint8_t* image, uint32_t imageSize, uint32_t baseAddress);
// Parses one line. False when the line is rejected.
bool srecParse(SrecParser* parser, const char* line);
// A new heap copy (malloc) of the header text, or null when no S0 record was seen.
char* srecGetHeader(const SrecParser* parser);
bool srecGetStartAddress(const SrecParser* parser, uint32_t* out);
// The data offsets / addresses; false unless lowest < highest.
bool srecGetLowestOffset(const SrecParser* parser, uint32_t* out);
bool srecGetHighestOffset(const SrecParser* parser, uint32_t* out);
bool srecGetLowestAddress(const SrecParser* parser, uint32_t* out);
bool srecGetHighestAddress(const SrecParser* parser, uint32_t* out);
// Why the last line was rejected, or null.
const char* srecLastError(const SrecParser* parser);
// Frees the header copy and the parser (null is allowed).
void srecDestroyParser(SrecParser* parser);
