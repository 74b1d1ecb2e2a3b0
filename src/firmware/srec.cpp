// Motorola S-record tokenizer and parser.
#include "firmware/srec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Address width in bytes per record type digit. srecTokenize indexes it with line[1] - '0', which
// the type check just before limits to 0..9, so the index stays inside the ten entries.
const uint8_t typeToAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

namespace {

// Value of each character as a hex digit, -1 for the others.
struct HexTable {
    int8_t value[256];
    // value() zero-fills the array so the constexpr constructor starts from initialized storage.
    // Every character is then set to -1 and only 0-9, A-F and a-f get their digit values.
    constexpr HexTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = -1;
        for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<int8_t>(i);
        for (int i = 0; i < 6; ++i) {
            value['A' + i] = static_cast<int8_t>(10 + i);
            value['a' + i] = static_cast<int8_t>(10 + i);
        }
    }
};
constexpr HexTable kHex;

// Two hex digits at text[0..1]; -1 when either is not one.
int HexByte(const char* text) {
    const int hi = kHex.value[static_cast<unsigned char>(text[0])];
    const int lo = kHex.value[static_cast<unsigned char>(text[1])];
    // OR-ing the two values is negative exactly when either lookup gave -1, so one test covers
    // both digits. For example, "3F" gives 3 * 16 + 15 = 63.
    return (hi | lo) < 0 ? -1 : hi * 16 + lo;
}

bool IsLineSpace(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

// lastError is only ever pointed at string literals, so the parser never frees it.
bool Reject(SrecParser* parser, const char* reason) {
    parser->lastError = reason;
    std::fputs("parseRecord failed to parse a line\n", stderr);
    return false;
}

bool FailType(SrecParser* parser, unsigned type, const char* reason) {
    parser->lastError = reason;
    std::fprintf(stderr, "Failed to process SREC type %d\n", static_cast<int>(type));
    return false;
}

bool StoreData(SrecParser* parser, const SrecRecord& record) {
    const uint32_t length = record.dataLength;
    // Below the base address, a parser with an image reports the addresses as a type failure. A
    // measuring parser (null image) gives a plain rejection.
    if (record.address < parser->baseAddress) {
        if (parser->image != nullptr) {
            std::fprintf(stderr,
                         "storeData failed, record address out of range.  address = 0x%x  StartAddress = 0x%x\n",
                         record.address, parser->baseAddress);
            return FailType(parser, record.type, "record address below the image");
        }
        return Reject(parser, "record address below the base address");
    }
    // Computed in 64 bits so offset plus length cannot wrap. For example, offset 0xFFFFFFF0 with
    // 0x20 bytes is 0x100000010, which the next check refuses.
    const uint64_t offset = static_cast<uint64_t>(record.address) - parser->baseAddress;
    if (offset + length > 0x100000000ULL) return Reject(parser, "record data runs past the 32-bit address space");
    if (parser->image != nullptr) {
        // Only a parser with an image copies data, and the bytes must fit within imageSize. A
        // measuring parser just tracks the span below.
        if (offset + length > parser->imageSize) {
            std::fprintf(stderr, "storeData failed, record length out of range.  Length = %d\n",
                         static_cast<int>(length));
            return FailType(parser, record.type, "record data runs past the image");
        }
        std::memcpy(parser->image + offset, record.data, length);
    }
    // A record without data bytes names no address range.
    if (length == 0) return true;
    const uint32_t first = static_cast<uint32_t>(offset);
    // last is inclusive: offset 0x10 with 4 bytes gives first 0x10 and last 0x13.
    const uint32_t last = static_cast<uint32_t>(offset + length - 1);
    // lowestOffset starts at imageSize or 0xFFFFFFFF (see srecCreateParser), so the first data
    // record inside the image lowers it.
    if (first < parser->lowestOffset) parser->lowestOffset = first;
    if (last > parser->highestOffset) parser->highestOffset = last;
    return true;
}

}  // namespace

// Splits one text line into a record and computes its checksum without comparing it. Blank, very
// short and // lines give SKIP. Bad lines give MALFORMED, with the reason stored only when reason
// is not null.
SrecTokenResult srecTokenize(const char* line, SrecRecord* record, const char** reason) {
    auto malformed = [reason](const char* why) {
        if (reason) *reason = why;
        return SREC_TOKEN_MALFORMED;
    };
    if (line == nullptr || record == nullptr) return malformed("no line");
    const std::size_t length = std::strlen(line);
    // Lines of two characters or fewer, such as a bare CR LF, are skipped rather than rejected.
    if (length <= 2) return SREC_TOKEN_SKIP;
    if (line[0] == '/' && line[1] == '/') return SREC_TOKEN_SKIP;
    if (length <= 9) return malformed("line too short for a record");
    if (length > kSrecMaxLineLength) return malformed("line longer than any record");
    if (line[0] != 'S' || line[1] < '0' || line[1] > '9') return malformed("line does not start with a record type");
    const int count = HexByte(line + 2);
    if (count < 0) return malformed("no byte count after the record type");

    record->type = static_cast<unsigned>(line[1] - '0');
    record->count = static_cast<unsigned>(count);
    const unsigned addressBytes = typeToAddressBytes[record->type];
    // count covers the address bytes, the data and the checksum byte. A count of 0x13 on a type
    // with two address bytes leaves 19 - 2 - 1 = 16 data bytes.
    if (record->count < addressBytes + 1) return malformed("byte count smaller than address and checksum");
    // Four characters for 'S', the type digit and the count, then two hex characters per counted
    // byte.
    if (length < 4 + 2 * static_cast<std::size_t>(record->count)) return malformed("line shorter than its byte count");

    // The checksum is the one's complement of the low byte of the sum of the count, address and
    // data bytes; see the computedChecksum line.
    unsigned sum = record->count;
    const char* p = line + 4;
    record->address = 0;
    for (unsigned i = 0; i < addressBytes; ++i, p += 2) {
        const int b = HexByte(p);
        if (b < 0) return malformed("address is not hexadecimal");
        record->address = (record->address << 8) | static_cast<uint32_t>(b);
        sum += static_cast<unsigned>(b);
    }
    record->dataLength = record->count - addressBytes - 1;
    for (unsigned i = 0; i < record->dataLength; ++i, p += 2) {
        const int b = HexByte(p);
        if (b < 0) return malformed("data is not hexadecimal");
        record->data[i] = static_cast<uint8_t>(b);
        sum += static_cast<unsigned>(b);
    }
    const int written = HexByte(p);
    if (written < 0) return malformed("checksum is not hexadecimal");
    p += 2;
    // Only whitespace may follow the checksum, so CR LF line endings pass.
    for (; *p != '\0'; ++p)
        if (!IsLineSpace(*p)) return malformed("characters after the checksum");
    record->checksum = static_cast<uint8_t>(written);
    record->computedChecksum = static_cast<uint8_t>(~sum & 0xFF);
    return SREC_TOKEN_RECORD;
}

SrecParser* srecCreateParser(uint8_t* image, uint32_t imageSize, uint32_t baseAddress) {
    // calloc leaves the fields not set here zeroed: no header, no flags seen, no lastError.
    auto* parser = static_cast<SrecParser*>(std::calloc(1, sizeof(SrecParser)));
    if (parser == nullptr) return nullptr;
    parser->image = image;
    // A null image makes a measuring parser that copies nothing and only records the lowest and
    // highest offsets.
    parser->imageSize = image != nullptr ? imageSize : 0;
    parser->baseAddress = baseAddress;
    parser->lowestOffset = image != nullptr ? imageSize : 0xFFFFFFFFu;
    parser->highestOffset = 0;
    return parser;
}

bool srecParse(SrecParser* parser, const char* line) {
    if (parser == nullptr) return false;
    // Cleared on every call, so lastError describes only the latest line.
    parser->lastError = nullptr;
    SrecRecord record;
    const char* reason = nullptr;
    switch (srecTokenize(line, &record, &reason)) {
        case SREC_TOKEN_SKIP:
            return true;
        case SREC_TOKEN_MALFORMED:
            return Reject(parser, reason);
        case SREC_TOKEN_RECORD:
            break;
    }
    // A mismatch is reported on stdout with both values. The stderr line printed by Reject is not
    // used here.
    if (record.checksum != record.computedChecksum) {
        std::printf("Expected checksum=0x%x, actual checksum=0x%x\n", record.checksum, record.computedChecksum);
        parser->lastError = "checksum mismatch";
        return false;
    }
    switch (record.type) {
        case 0: {
            // Header data is kept as NUL-terminated text. A later S0 record replaces the earlier
            // one and frees the old copy.
            char* copy = static_cast<char*>(std::malloc(record.dataLength + 1));
            if (copy == nullptr) return Reject(parser, "out of memory");
            std::memcpy(copy, record.data, record.dataLength);
            copy[record.dataLength] = '\0';
            std::free(parser->header);
            parser->header = copy;
            parser->headerSeen = true;
            return true;
        }
        case 1:
        case 2:
        case 3:
            return StoreData(parser, record);
        // Termination records only note the start address; types 4 to 6 fall through to the
        // unsupported case.
        case 7:
        case 8:
        case 9:
            parser->startAddressSeen = true;
            parser->startAddress = record.address;
            return true;
        default:
            std::fprintf(stderr, "Unsupported SREC type %d\n", static_cast<int>(record.type));
            return FailType(parser, record.type, "unsupported record type");
    }
}

// Hands back a fresh malloc copy that the caller must free; the parser keeps its own.
char* srecGetHeader(const SrecParser* parser) {
    if (parser == nullptr || !parser->headerSeen || parser->header == nullptr) return nullptr;
    const std::size_t n = std::strlen(parser->header);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy != nullptr) std::memcpy(copy, parser->header, n + 1);
    return copy;
}

bool srecGetStartAddress(const SrecParser* parser, uint32_t* out) {
    if (parser == nullptr || out == nullptr || !parser->startAddressSeen) return false;
    *out = parser->startAddress;
    return true;
}

bool srecGetLowestOffset(const SrecParser* parser, uint32_t* out) {
    // Requires lowest strictly below highest. With no data, or data spanning a single byte (lowest
    // equal to highest), this reports false.
    if (parser == nullptr || out == nullptr || !(parser->lowestOffset < parser->highestOffset)) return false;
    *out = parser->lowestOffset;
    return true;
}

bool srecGetHighestOffset(const SrecParser* parser, uint32_t* out) {
    if (parser == nullptr || out == nullptr || !(parser->lowestOffset < parser->highestOffset)) return false;
    *out = parser->highestOffset;
    return true;
}

bool srecGetLowestAddress(const SrecParser* parser, uint32_t* out) {
    uint32_t offset = 0;
    if (!srecGetLowestOffset(parser, &offset)) return false;
    *out = offset + parser->baseAddress;
    return true;
}

bool srecGetHighestAddress(const SrecParser* parser, uint32_t* out) {
    uint32_t offset = 0;
    if (!srecGetHighestOffset(parser, &offset)) return false;
    *out = offset + parser->baseAddress;
    return true;
}

const char* srecLastError(const SrecParser* parser) { return parser ? parser->lastError : nullptr; }

void srecDestroyParser(SrecParser* parser) {
    // Frees the header copy and the parser itself, but not the image buffer passed to
    // srecCreateParser.
    if (parser == nullptr) return;
    std::free(parser->header);
    std::free(parser);
}
