// The fixed frames of the update-firmware commands.
#include "device/OemCommands.h"

namespace velm::device::oem {

// The erase payload holds the first and last flash addresses, each as four big-endian bytes (most
// significant first), so the frame is 8 + 6 = 14 bytes long.
std::size_t BuildEraseFrame(uint8_t* out, std::size_t outCapacity) {
    const uint8_t range[8] = {
        static_cast<uint8_t>(kEraseFirst >> 24), static_cast<uint8_t>(kEraseFirst >> 16),
        static_cast<uint8_t>(kEraseFirst >> 8),  static_cast<uint8_t>(kEraseFirst),
        static_cast<uint8_t>(kEraseLast >> 24),  static_cast<uint8_t>(kEraseLast >> 16),
        static_cast<uint8_t>(kEraseLast >> 8),   static_cast<uint8_t>(kEraseLast),
    };
    return BuildFrame(kErase.start, kErase.command, range, sizeof range, out, outCapacity);
}

std::size_t BuildApplyFrame(uint8_t* out, std::size_t outCapacity) {
    // A one-byte payload gives a frame of 1 + 6 = 7 bytes.
    const uint8_t apply[1] = {0x01};
    return BuildFrame(kApply.start, kApply.command, apply, sizeof apply, out, outCapacity);
}

std::size_t BuildQueryFrame(const OemCommand& command, uint8_t* out, std::size_t outCapacity) {
    // A null payload with length 0 passes BuildFrame's payload check and yields a 6-byte frame.
    return BuildFrame(command.start, command.command, nullptr, 0, out, outCapacity);
}

}  // namespace velm::device::oem
