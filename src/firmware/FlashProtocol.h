#pragma once
// Flash programming protocol of the scanner's update firmware, as plain data: the flash map of
// its microcontroller (R7FS5D9), the write and data-packet frames (the link's frame codec,
// device/OemFrameCodec.h), the image blob, and the write plan that splits a byte range over
// flash regions and into data packets. Nothing here talks to the scanner; VELM_FW_Upgrade
// sends the frames a plan describes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/OemCommands.h"
#include "device/OemFrameCodec.h"
#include "service/Result.h"

struct FlashDescriptionRecord_tag {
    uint32_t kind;            // 0 code flash, 1 data flash, 3 option area
    uint32_t firstAddress;
    uint32_t lastAddress;     // inclusive
    uint32_t eraseBlockSize;
    uint32_t writeUnit;       // every write range starts and ends on this boundary
    uint32_t reserved;        // not used by the service
};

struct FlashDescription_tag {
    uint8_t regionCount;
    const FlashDescriptionRecord_tag* records;
};

extern const FlashDescriptionRecord_tag flashR7FS5D9Records[4];
extern const FlashDescription_tag flashR7FS5D9;

enum CommandCode_tag : uint8_t {
    FPC_ERASE = velm::device::oem::kErase.command,  // erase a range (sent by the link's EraseFlash)
    FPC_WRITE = velm::device::oem::kWrite.command,  // write range (start byte 0x01) and data packets (start byte 0x81)
};

inline constexpr uint8_t kFpcCommandStart = velm::device::oem::kCommandStart;
inline constexpr uint8_t kFpcDataStart = velm::device::oem::kDataStart;
inline constexpr std::size_t kFpcMaxPayload = 3024;

// Negated 8-bit sum of length bytes (0 for length 0); the caller stores the low byte.
int fpcCalculateChecksum(const uint8_t* data, uint16_t length);
// Builds a frame: start byte, length (payload + 1, big-endian), command, payload, checksum,
// 0x03. Returns its length (payloadLength + 6; 6 without payload), or 0 when the payload is
// longer than kFpcMaxPayload or the frame does not fit bufferSize.
int fpcBuildMessage(uint8_t* buffer, std::size_t bufferSize, uint8_t startByte, uint8_t command,
                    const uint8_t* payload, std::size_t payloadLength);

namespace velm::firmware {

// Where the blob goes and the range the upgrade erases before writing it.
inline constexpr uint32_t kBlobAddress = 0x00050000;
inline constexpr uint32_t kMaxBlobSize = 0x97FFF;
inline constexpr uint32_t kEraseFirst = velm::device::oem::kEraseFirst;
inline constexpr uint32_t kEraseLast = velm::device::oem::kEraseLast;

inline constexpr std::size_t kWriteFrameBuffer = 14;
inline constexpr std::size_t kDataPacketBuffer = 2054;
inline constexpr std::size_t kMaxPacketData = 1024;

// Write frame: start 0x01, command 0x13, first and last address (4 bytes each, big-endian).
int BuildWriteCommand(uint8_t* buffer, std::size_t bufferSize, uint32_t first, uint32_t last);
// Data packet: start 0x81, the command, up to 1024 data bytes; 0 when size exceeds 1024.
int BuildDataPacket(uint8_t* buffer, std::size_t bufferSize, const uint8_t* data, std::size_t size,
                    uint8_t command);

// One data packet of a region write: `length` bytes of the source from `offset`, sent as
// `paddedLength` bytes (the rest 0xFF, up to a whole number of write units).
struct PacketPlan {
    uint32_t offset;
    uint32_t length;
    uint32_t paddedLength;
};

// One write frame and its data packets.
struct RegionWrite {
    uint32_t first;        // write range announced in the write frame
    uint32_t last;         // inclusive, rounded up to the end of a write unit
    uint32_t writeUnit;
    std::vector<PacketPlan> packets;  // offsets into the whole source buffer
};

// length bytes at address inside one region, taken from the source at dataOffset.
RegionWrite PlanRegionWrite(const FlashDescriptionRecord_tag& region, uint32_t address, uint32_t dataOffset,
                            uint32_t length);

// The region writes for size bytes at address. Fails (before anything is sent) when size is
// 0, an end of the range lies in no region, or the range would run from one region into a
// region that does not follow it in the address space.
Expected<std::vector<RegionWrite>> PlanFlashWrite(const FlashDescription_tag& description, uint32_t address,
                                                  uint32_t size);

// Image blob: secret length S (4 bytes, big-endian), secret, image length N (4 bytes,
// big-endian), image. Fails when it would be longer than kMaxBlobSize or would not fit the
// erased flash from kBlobAddress (rounded up to the write unit).
Expected<std::vector<uint8_t>> BuildImageBlob(const uint8_t* secret, std::size_t secretLength, const uint8_t* image,
                                              std::size_t imageLength);

// Bytes a plan puts on the link: every frame, whole, as sent.
std::size_t PlannedFrameBytes(const std::vector<RegionWrite>& plan);

}  // namespace velm::firmware
