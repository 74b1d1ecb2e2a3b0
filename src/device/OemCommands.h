#pragma once
// The scanner's update-firmware commands as data: the command byte, the start byte of its
// frame and what it is for. Frames are built by the frame codec (OemFrameCodec.h); the erase
// and apply frames, whose payloads never change, are built here once for every caller.
#include <cstddef>
#include <cstdint>

#include "device/OemFrameCodec.h"

namespace velm::device::oem {

struct OemCommand {
    const char* name;  // for log lines
    uint8_t command;
    uint8_t start;     // start byte of the command frame
};

// clang-format off
//                                        name              command  start
inline constexpr OemCommand kErase       {"erase",           0x12,    kCommandStart};
inline constexpr OemCommand kWrite       {"write",           0x13,    kCommandStart};  // data packets: kDataStart
inline constexpr OemCommand kApply       {"apply",           0x3D,    kCommandStart};
inline constexpr OemCommand kVersion     {"version",         0x3E,    kCommandStart};
inline constexpr OemCommand kChipNumber  {"chip number",     0x48,    kCommandStart};
inline constexpr OemCommand kSerialNumber{"serial number",   0x70,    kCommandStart};
inline constexpr OemCommand kDeviceKey   {"device key",      0x71,    kCommandStart};
// clang-format on

// The application flash the erase clears before the image is written.
inline constexpr uint32_t kEraseFirst = 0x00040000;
inline constexpr uint32_t kEraseLast = 0x000E6FFF;

// Frames of 14 and 7 bytes; 0 when out is too small.
std::size_t BuildEraseFrame(uint8_t* out, std::size_t outCapacity);
std::size_t BuildApplyFrame(uint8_t* out, std::size_t outCapacity);
// A command without payload (the queries).
std::size_t BuildQueryFrame(const OemCommand& command, uint8_t* out, std::size_t outCapacity);

}  // namespace velm::device::oem
