#pragma once
// Reads a whole S-record file into one memory image, in two passes: the first only measures
// the address range, the second copies the data into one allocation of exactly that range
// plus 256 bytes. Bytes no record defines are 0xFF.
//
// Diagnostics go to standard error (a checksum mismatch to standard output, see srec.h):
// "Failed to open <path>", "Failed to read file <path> on 1st pass" / "on 2nd pass",
// "Failed to read srec address range"; before a "Failed to read file" line, the rejected
// line is named as "<path>:<line number>: <reason>".
#include <cstdint>
#include <string>

struct SrecReaderImage {
    uint8_t* data;            // owned by the caller after a successful read (release with free)
    uint32_t size;            // bytes allocated: highestAddress - lowestAddress + 1 + 256
    uint32_t lowestAddress;   // address of the first data byte (data[0])
    uint32_t highestAddress;  // address of the last data byte (inclusive)
};

// Largest address range a file may span; a wider (sparse) file is refused before anything
// is allocated.
inline constexpr uint32_t kSrecMaxImageSpan = 16u << 20;

// Fills image from the file at path. On failure every field of image is zero / null.
bool srecReadFile(const char* path, SrecReaderImage* image);
// The same; on failure *reason (when given) says why, as standard error does: "line N: ..."
// for a rejected line, or what else failed.
bool srecReadFile(const char* path, SrecReaderImage* image, std::string* reason);
