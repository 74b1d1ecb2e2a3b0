/*
 * Builds update-firmware frames and reads acknowledgements without any I/O. BuildFrame lays out
 * start, length, command, payload, a checksum from Checksum, and the end byte. ParseAck is called
 * again each time more bytes arrive. It answers how many bytes it needs, where the complete
 * answer's data sit, or the fault. It checks the start byte, then the command and refusal bit,
 * before it looks at the length field.
 */
#include "device/OemFrameCodec.h"

#include <cstring>

namespace velm::device::oem {

// Example: bytes 0x00 0x01 0x3E sum to 63, so the result is -63, and the frame stores its low byte
// 0xC1.
int Checksum(const uint8_t* data, int first, int last) {
    if (data == nullptr || last < first || first < 0) return 0;
    int sum = 0;
    for (int i = first; i <= last; ++i) sum += data[i];
    return -sum;
}

std::size_t BuildFrame(uint8_t start, uint8_t command, const uint8_t* payload, std::size_t payloadLength,
                       uint8_t* out, std::size_t outCapacity) {
    if (payloadLength > 0 && payload == nullptr) return 0;
    // The length field is payloadLength + 1, so 0xFFFE is the largest payload that still fits 16
    // bits.
    if (payloadLength > 0xFFFE) return 0;  // the length field counts the command byte as well
    const std::size_t frameLength = payloadLength + kFrameOverhead;
    if (out == nullptr || outCapacity < frameLength) return 0;
    const std::size_t lengthField = payloadLength + 1;
    out[0] = start;
    out[1] = static_cast<uint8_t>((lengthField >> 8) & 0xFF);
    out[2] = static_cast<uint8_t>(lengthField & 0xFF);
    out[3] = command;
    if (payloadLength > 0) std::memcpy(out + 4, payload, payloadLength);
    const int last = static_cast<int>(payloadLength) + 3;
    // The checksum covers out[1..payloadLength+3]: the length field, the command and the payload.
    out[payloadLength + 4] = static_cast<uint8_t>(Checksum(out, 1, last) & 0xFF);
    out[payloadLength + 5] = kEndByte;
    return frameLength;
}

AckStep ParseAck(const uint8_t* received, std::size_t size, uint8_t command, bool wantData,
                 std::size_t replyCapacity, std::size_t receiveCapacity) {
    AckStep step;
    auto needs = [&](std::size_t n) {
        step.state = AckStep::State::need_more;
        step.need = n;
        return step;
    };
    auto fails = [&](AckFault fault) {
        step.state = AckStep::State::failed;
        step.fault = fault;
        return step;
    };
    auto completes = [&](std::size_t offset, std::size_t length) {
        step.state = AckStep::State::complete;
        step.dataOffset = offset;
        step.dataLength = length;
        return step;
    };

    // Each check reads only bytes already present, so a wrong start byte fails after a single
    // byte.
    if (size < 1) return needs(1);
    if (received[0] != kAnswerStart) return fails(AckFault::bad_start);
    if (size < kAckHeaderSize) return needs(kAckHeaderSize);
    if ((received[3] & 0x7F) != command) return fails(AckFault::other_command);
    if (received[3] & 0x80) return fails(AckFault::refused);

    const std::size_t c = static_cast<std::size_t>(received[1]) * 256 + received[2];
    // Three bytes precede the command, c counts command plus payload, and checksum and end add
    // two.
    const std::size_t frameTotal = c + 5;  // the whole acknowledgement frame
    if (!wantData || c <= 4) {
        // Nothing to hand back; take the rest of the frame off the link when it fits,
        // otherwise the next exchange's flush drops it.
        if (frameTotal <= receiveCapacity && size < frameTotal) return needs(frameTotal);
        return completes(kAckHeaderSize, 0);
    }
    // Example: c = 9 gives 8 data bytes at offsets 4..11 in a 14-byte frame.
    const std::size_t dataLength = c - 1;
    if (dataLength > replyCapacity || frameTotal > receiveCapacity) return fails(AckFault::too_long);
    if (size < frameTotal) return needs(frameTotal);
    return completes(kAckHeaderSize, dataLength);
}

}  // namespace velm::device::oem
