#pragma once
// The binary frames of the scanner's update firmware, built and read without any I/O.
//
// Frame (multi-byte numbers big-endian):
//   start (1)   0x01 command frame; 0x81 data frame and every frame from the scanner
//   length (2)  payload length + 1 (the command byte counts)
//   command (1) in a frame from the scanner, bit 7 set means the command was refused
//   payload (length - 1)
//   checksum (1) the negated 8-bit sum of the bytes from the length field to the payload's end
//   end (1)     0x03
#include <cstddef>
#include <cstdint>

namespace velm::device::oem {

inline constexpr uint8_t kCommandStart = 0x01;
inline constexpr uint8_t kDataStart = 0x81;    // data frames (flash writes) and all answers
inline constexpr uint8_t kAnswerStart = 0x81;
inline constexpr uint8_t kEndByte = 0x03;
inline constexpr std::size_t kFrameOverhead = 6;  // start, length (2), command, checksum, end
inline constexpr std::size_t kAckHeaderSize = 4;  // start, length (2), command

// Negated sum of data[first..last] (0 when last < first or first < 0); the frame stores its
// low byte.
int Checksum(const uint8_t* data, int first, int last);

// Writes a frame with the given start byte into out and returns its length (payload + 6); 0
// when it does not fit outCapacity or a payload length is given without payload bytes.
std::size_t BuildFrame(uint8_t start, uint8_t command, const uint8_t* payload, std::size_t payloadLength,
                       uint8_t* out, std::size_t outCapacity);

// What is wrong with an acknowledgement.
enum class AckFault {
    bad_start,      // first byte is not 0x81
    other_command,  // bits 0-6 of its command byte name another command
    refused,        // bit 7 of its command byte is set
    too_long,       // the data it announces exceed the reply or the receive buffer
};

// Reading an acknowledgement as its bytes come in. Feed the bytes received so far to ParseAck:
// it answers that it needs the first `need` bytes, or that the answer is complete (with the
// place of its data, if the caller wants data), or what is wrong with it.
struct AckStep {
    enum class State { need_more, complete, failed };
    State state = State::need_more;
    std::size_t need = 0;        // need_more: bytes needed in all (read up to this count, no further)
    std::size_t dataOffset = 0;  // complete: where the data start in the received bytes
    std::size_t dataLength = 0;  // complete: data bytes to hand back (0: none)
    AckFault fault = AckFault::bad_start;  // failed
};

// command: the command the answer must be for. wantData: the caller has a reply buffer of
// replyCapacity bytes; without one (or for an answer whose length field is 4 or less) the
// answer carries no data for the caller, and its remaining bytes are taken off the link only
// when the whole frame fits receiveCapacity. The answer's checksum is not checked.
AckStep ParseAck(const uint8_t* received, std::size_t size, uint8_t command, bool wantData,
                 std::size_t replyCapacity, std::size_t receiveCapacity);

}  // namespace velm::device::oem
