// Flash map, frames, blob and write plans of the scanner's update firmware.
#include "firmware/FlashProtocol.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "device/OemFrameCodec.h"

// PlanFlashWrite finds records by index. When a range runs past a record's end, it continues only
// with the next index, and only if that record starts at the previous lastAddress + 1, so the rows
// must stay in ascending address order. BuildImageBlob takes its rounding unit from the writeUnit
// of the row at index 1.
const FlashDescriptionRecord_tag flashR7FS5D9Records[4] = {
    {0, 0x00000000, 0x0000FFFF, 0x2000, 128, 1},
    {0, 0x00010000, 0x000FFFFF, 0x8000, 128, 1},
    {1, 0x40100000, 0x4010FFFF, 64, 4, 4},
    {3, 0x0100A100, 0x0100A17F, 1, 16, 0},
};

// The count must match the four rows above, because PlanFlashWrite reads records[0] to
// records[regionCount - 1] with no other bound.
const FlashDescription_tag flashR7FS5D9 = {4, flashR7FS5D9Records};

// The frames are the link's own (device/OemFrameCodec.h); these two are the flash writer's names
// for its checksum and builder, with the writer's payload limit.
int fpcCalculateChecksum(const uint8_t* data, uint16_t length) {
    // The codec is given a first and a last index, so a zero length is answered here with 0
    // instead of passing -1. A null pointer also gives 0.
    if (data == nullptr || length == 0) return 0;
    return velm::device::oem::Checksum(data, 0, length - 1);
}

int fpcBuildMessage(uint8_t* buffer, std::size_t bufferSize, uint8_t startByte, uint8_t command,
                    const uint8_t* payload, std::size_t payloadLength) {
    // A null payload builds a frame without payload, whatever length was given, instead of
    // failing.
    if (payload == nullptr) payloadLength = 0;
    // Only the payload limit and a null buffer are judged here. Whether the frame fits bufferSize
    // is left to BuildFrame, and its result is returned as it is.
    if (payloadLength > kFpcMaxPayload || buffer == nullptr) return 0;
    return static_cast<int>(
        velm::device::oem::BuildFrame(startByte, command, payload, payloadLength, buffer, bufferSize));
}

namespace velm::firmware {

namespace {

// Most significant byte first, so 0x00050000 becomes 00 05 00 00.
void PutBigEndian(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// The text is always ten characters, for example 0x0001A2B3, so 16 bytes leave room for the
// terminator.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

// The payload is always 8 bytes, so the frame is 8 + 6 = 14 bytes, exactly kWriteFrameBuffer. last
// is the inclusive end as PlanRegionWrite computes it.
int BuildWriteCommand(uint8_t* buffer, std::size_t bufferSize, uint32_t first, uint32_t last) {
    uint8_t payload[8];
    PutBigEndian(payload, first);
    PutBigEndian(payload + 4, last);
    return fpcBuildMessage(buffer, bufferSize, kFpcCommandStart, FPC_WRITE, payload, sizeof payload);
}

int BuildDataPacket(uint8_t* buffer, std::size_t bufferSize, const uint8_t* data, std::size_t size,
                    uint8_t command) {
    // This limit of 1024 is tighter than kFpcMaxPayload, so an oversized packet gets its 0 here.
    // kDataPacketBuffer holds 1024 + 6 with room to spare.
    if (size > kMaxPacketData) return 0;
    return fpcBuildMessage(buffer, bufferSize, kFpcDataStart, command, data, size);
}

RegionWrite PlanRegionWrite(const FlashDescriptionRecord_tag& region, uint32_t address, uint32_t dataOffset,
                            uint32_t length) {
    RegionWrite w;
    // A write unit of 0 is treated as 1, so the divisions below never divide by zero.
    const uint32_t unit = region.writeUnit > 0 ? region.writeUnit : 1;
    w.first = address;
    w.writeUnit = unit;
    // Length 0 would give last = address - 1 and no packets. Both callers keep 0 away:
    // PlanFlashWrite rejects it and WriteFlashRegion returns before planning.
    uint32_t last = address + length - 1;
    // Only the end is rounded. It moves up to the last byte of its write unit when address +
    // length is not a multiple of the unit. With unit 128, address 0x10000 and length 200, last
    // starts at 0x100C7 and becomes 128 * 514 - 1 = 0x100FF. The sum is taken in 64 bits.
    if ((static_cast<uint64_t>(address) + length) % unit != 0) last = unit * (last / unit + 1) - 1;
    w.last = last;
    // The largest whole number of write units that one packet carries.
    const uint32_t chunk = unit * static_cast<uint32_t>(kMaxPacketData / unit);
    uint32_t done = 0;
    while (done < length) {
        const uint32_t n = length - done >= chunk ? chunk : length - done;
        // Each packet is rounded up to whole units. 200 bytes with unit 128 give one packet sent
        // as 256 bytes, whose end matches the rounded last above.
        const uint32_t padded = (n + unit - 1) / unit * unit;
        // Offsets are into the caller's whole buffer, hence dataOffset + done, so one buffer
        // serves every region of a plan.
        w.packets.push_back({dataOffset + done, n, padded});
        done += n;
    }
    return w;
}

Expected<std::vector<RegionWrite>> PlanFlashWrite(const FlashDescription_tag& description, uint32_t address,
                                                  uint32_t size) {
    if (size == 0) return Error(Errc::malformed, "nothing to write");
    if (description.regionCount == 0 || description.records == nullptr)
        return Error(Errc::malformed, "flash description without regions");
    // The inclusive end is computed in 64 bits, so address 0xFFFFFF00 with size 0x200 is refused
    // here instead of wrapping.
    const uint64_t end = static_cast<uint64_t>(address) + size - 1;
    if (end > 0xFFFFFFFFULL) return Error(Errc::overflow, "write range runs past the address space");
    // The first record that contains the address wins, and -1 means the address lies in no region.
    auto regionOf = [&](uint64_t a) -> int {
        for (int i = 0; i < description.regionCount; ++i) {
            const auto& r = description.records[i];
            if (r.firstAddress <= a && a <= r.lastAddress) return i;
        }
        return -1;
    };
    // Only the two ends are checked here. A gap between them is found in the loop below.
    int index = regionOf(address);
    if (index < 0) return Error(Errc::overflow, "write start " + Hex(address) + " lies in no flash region");
    if (regionOf(end) < 0)
        return Error(Errc::overflow, "write end " + Hex(static_cast<uint32_t>(end)) + " lies in no flash region");

    std::vector<RegionWrite> plan;
    uint32_t done = 0;
    uint32_t at = address;
    while (done < size) {
        if (index >= description.regionCount) return Error(Errc::overflow, "write range runs past the last region");
        const auto& region = description.records[index];
        // After the first piece, each further piece must start exactly at the next record's
        // firstAddress. This check also catches records out of order.
        if (done > 0 && region.firstAddress != at)
            return Error(Errc::overflow, "write range runs from one flash region into a gap at " + Hex(at));
        // Computed in 64 bits because lastAddress 0xFFFFFFFF with at 0 would make room 2^32.
        const uint64_t room = static_cast<uint64_t>(region.lastAddress) - at + 1;
        // Each piece takes whatever is left of the region or of the write. Address 0xFFF0 with
        // size 0x20 gives 0x10 bytes in row 0 from source offset 0, then 0x10 bytes at 0x10000 in
        // row 1 from offset 0x10.
        const uint32_t n = room < size - done ? static_cast<uint32_t>(room) : size - done;
        plan.push_back(PlanRegionWrite(region, at, done, n));
        done += n;
        at = region.lastAddress + 1;
        ++index;
    }
    return plan;
}

Expected<std::vector<uint8_t>> BuildImageBlob(const uint8_t* secret, std::size_t secretLength, const uint8_t* image,
                                              std::size_t imageLength) {
    // The 8 is for the two 4-byte length fields. The sum is taken in 64 bits so it cannot wrap.
    const uint64_t total = static_cast<uint64_t>(secretLength) + imageLength + 8;
    if (total > kMaxBlobSize)
        return Error(Errc::overflow, "image blob of " + std::to_string(total) + " bytes exceeds the limit of " +
                                         std::to_string(kMaxBlobSize));
    const uint32_t unit = flashR7FS5D9Records[1].writeUnit;
    // The blob is written in whole units, so the end check uses the rounded size. 1000 bytes with
    // unit 128 occupy 1024 bytes from kBlobAddress, and that padded end must not pass kEraseLast.
    const uint64_t written = (total + unit - 1) / unit * unit;
    if (kBlobAddress + written - 1 > kEraseLast)
        return Error(Errc::overflow, "image blob of " + std::to_string(total) +
                                         " bytes runs past the erased flash at " + Hex(kEraseLast));
    std::vector<uint8_t> blob(static_cast<std::size_t>(total));
    // The total check above keeps both lengths below 2^32, so these casts lose nothing.
    PutBigEndian(blob.data(), static_cast<uint32_t>(secretLength));
    if (secretLength > 0) std::memcpy(blob.data() + 4, secret, secretLength);
    PutBigEndian(blob.data() + 4 + secretLength, static_cast<uint32_t>(imageLength));
    if (imageLength > 0) std::memcpy(blob.data() + 8 + secretLength, image, imageLength);
    return blob;
}

// Counts what SendFlashPlan sends. Each region adds a 14-byte write frame (8 address bytes + 6
// framing), and each packet adds its padded data + 6. A single 200-byte write with unit 128 gives
// 14 + 262 = 276.
std::size_t PlannedFrameBytes(const std::vector<RegionWrite>& plan) {
    std::size_t bytes = 0;
    for (const RegionWrite& w : plan) {
        bytes += 8 + 6;
        for (const PacketPlan& p : w.packets) bytes += p.paddedLength + 6;
    }
    return bytes;
}

}  // namespace velm::firmware
