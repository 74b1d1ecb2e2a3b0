// The binary frame codec on its own: frames built byte for byte, and acknowledgements read the
// way the link reads them, asking for exactly the bytes it still needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/OemFrameCodec.h"

namespace oem = velm::device::oem;

namespace {

using Bytes = std::vector<uint8_t>;

// capacity is what BuildFrame is told it may write. frame is the expected output, and an empty
// frame means BuildFrame must return 0.
struct BuildCase {
    const char* name;
    uint8_t start;
    uint8_t command;
    Bytes payload;
    bool withPayloadPointer;
    std::size_t capacity;
    Bytes frame;  // empty: refused (0)
};

TEST(OemFrameCodec, BuildsFrames) {
    Bytes big(3024, 0x11);
    // A frame is laid out as start, then a big-endian length equal to payload size plus one, then
    // command, payload, checksum and 0x03. The checksum is the negated low byte of the sum from
    // the length bytes through the payload. For example, the serial query sums
    // 0x00+0x01+0x70=0x71, and 0x100-0x71=0x8F.
    const BuildCase cases[] = {
        {"apply", 0x01, 0x3D, {0x01}, true, 64, {0x01, 0x00, 0x02, 0x3D, 0x01, 0xC0, 0x03}},
        {"serial query", 0x01, 0x70, {}, false, 64, {0x01, 0x00, 0x01, 0x70, 0x8F, 0x03}},
        {"chip query", 0x01, 0x48, {}, false, 6, {0x01, 0x00, 0x01, 0x48, 0xB7, 0x03}},
        {"erase", 0x01, 0x12, {0x00, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x6F, 0xFF}, true, 64,
         {0x01, 0x00, 0x09, 0x12, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x6F, 0xFF, 0x65, 0x03}},
        {"data frame", 0x81, 0x13, {0xAA, 0x55}, true, 64, {0x81, 0x00, 0x03, 0x13, 0xAA, 0x55, 0xEB, 0x03}},
        {"does not fit", 0x01, 0x3D, {0x01}, true, 6, {}},
        {"length without bytes", 0x01, 0x3D, {0x01}, false, 64, {}},
    };
    for (const BuildCase& c : cases) {
        // Four spare bytes filled with 0xEE let out[capacity] reveal a write past the stated
        // capacity.
        std::vector<uint8_t> out(c.capacity + 4, 0xEE);
        const std::size_t n = oem::BuildFrame(c.start, c.command, c.withPayloadPointer ? c.payload.data() : nullptr,
                                              c.payload.size(), out.data(), c.capacity);
        EXPECT_EQ(n, c.frame.size()) << c.name;
        // When a frame is refused, n is 0 and this compares two empty vectors.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.frame) << c.name;
        EXPECT_EQ(out[c.capacity], 0xEE) << c.name << ": wrote past its capacity";
    }
    // A long payload: the length field is big-endian and the bytes sum to zero.
    std::vector<uint8_t> out(big.size() + 6);
    // With 3024 payload bytes plus start, two length bytes, command, checksum and end byte, the
    // frame is 3030 bytes long. The length field is 3025, which is 0x0BD1.
    ASSERT_EQ(oem::BuildFrame(0x81, 0x13, big.data(), big.size(), out.data(), out.size()), 3030u);
    EXPECT_EQ(out[1], 0x0B);
    EXPECT_EQ(out[2], 0xD1);
    int sum = 0;
    // The sum runs from the length bytes through the checksum and skips the start byte and the
    // final 0x03.
    for (std::size_t i = 1; i < out.size() - 1; ++i) sum += out[i];
    EXPECT_EQ(sum & 0xFF, 0);
}

TEST(OemFrameCodec, Checksum) {
    const uint8_t header[] = {0x01, 0x00, 0x01, 0x48};
    // Bytes header[1] through header[3] sum to 0x49. The int result is the unmasked negation,
    // -0x49, and its low byte, 0xB7, is what a frame carries.
    EXPECT_EQ(oem::Checksum(header, 1, 3) & 0xFF, 0xB7);
    EXPECT_EQ(oem::Checksum(header, 1, 3), -0x49);
    // A range given as 3 then 2, a negative first index, or a null buffer each yield 0.
    EXPECT_EQ(oem::Checksum(header, 3, 2), 0);
    EXPECT_EQ(oem::Checksum(header, -1, 2), 0);
    EXPECT_EQ(oem::Checksum(nullptr, 0, 2), 0);
}

// Builds a scanner reply the way BuildFrame builds requests, using the 0x81 start byte, so its
// checksum and length follow the same rule.
Bytes Ack(uint8_t command, const Bytes& data) {
    const std::size_t length = data.size() + 1;
    Bytes frame = {0x81, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), command};
    frame.insert(frame.end(), data.begin(), data.end());
    int sum = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) sum += frame[i];
    frame.push_back(static_cast<uint8_t>(-sum & 0xFF));
    frame.push_back(0x03);
    return frame;
}

enum class Want { complete, incomplete, bad_start, other_command, refused, too_long };

struct AckCase {
    const char* name;
    Bytes answer;  // what the scanner sends (possibly followed by bytes of another frame)
    uint8_t command;
    bool wantData;
    std::size_t replyCapacity;
    Want want;
    std::size_t dataLength = 0;
    // This counts how far have got. A reader that stops early shows a smaller number than the
    // answer's size.
    std::size_t consumed = 0;  // bytes the reader takes off the link in all
};

// Reads the answer the way the link does: only ever up to the count ParseAck needs.
TEST(OemFrameCodec, ReadsAcknowledgements) {
    const Bytes chip = Ack(0x48, {0x78, 0x56, 0x34, 0x12});
    Bytes chipThenMore = chip;
    chipThenMore.insert(chipThenMore.end(), {0x81, 0x00});
    const AckCase cases[] = {
        {"erase acknowledged", {0x81, 0x00, 0x02, 0x12, 0x00, 0xEC, 0x03}, 0x12, true, 1024, Want::complete, 0, 7},
        {"without a reply buffer", {0x81, 0x00, 0x02, 0x12, 0x00, 0xEC, 0x03}, 0x12, false, 0, Want::complete, 0, 7},
        {"short acknowledgement", {0x81, 0x00, 0x01, 0x12, 0xED, 0x03}, 0x12, true, 1024, Want::complete, 0, 6},
        {"refused", {0x81, 0x00, 0x02, 0x92, 0x00, 0x6C, 0x03}, 0x12, true, 1024, Want::refused, 0, 4},
        {"for another command", {0x81, 0x00, 0x02, 0x13, 0x00, 0xEB, 0x03}, 0x12, true, 1024, Want::other_command, 0, 4},
        {"bad start", {0x01, 0x00, 0x02, 0x12, 0x00, 0xEC, 0x03}, 0x12, true, 1024, Want::bad_start, 0, 1},
        {"chip number data", chip, 0x48, true, 1024, Want::complete, 4, chip.size()},
        {"stops at the frame's end", chipThenMore, 0x48, true, 1024, Want::complete, 4, chip.size()},
        {"beyond the reply buffer", {0x81, 0x04, 0x02, 0x12, 0x00}, 0x12, true, 1024, Want::too_long, 0, 4},
        {"beyond the receive buffer", {0x81, 0x09, 0x00, 0x12, 0x00}, 0x12, true, 4096, Want::too_long, 0, 4},
        {"long frame without a reply buffer", {0x81, 0x09, 0x00, 0x12, 0x00}, 0x12, false, 0, Want::complete, 0, 4},
        {"truncated", {0x81, 0x00, 0x09, 0x12, 0x01, 0x02}, 0x12, true, 1024, Want::incomplete, 0, 6},
        {"nothing", {}, 0x12, true, 1024, Want::incomplete, 0, 0},
    };
    for (const AckCase& c : cases) {
        // The size of rx is passed to ParseAck as the receive capacity.
        std::vector<uint8_t> rx(2048, 0);
        std::size_t have = 0;
        Want got = Want::incomplete;
        std::size_t dataLength = 0;
        // The step cap stops a reader that keeps asking without finishing.
        for (int steps = 0; steps < 10; ++steps) {
            const oem::AckStep s = oem::ParseAck(rx.data(), have, c.command, c.wantData, c.replyCapacity, rx.size());
            if (s.state == oem::AckStep::State::complete) {
                got = Want::complete;
                dataLength = s.dataLength;
                if (s.dataLength > 0) {
                    // Data begins after the start byte, the two length bytes and the command.
                    EXPECT_EQ(s.dataOffset, 4u) << c.name;
                    EXPECT_EQ(Bytes(rx.begin() + 4, rx.begin() + 4 + static_cast<long>(s.dataLength)),
                              Bytes(c.answer.begin() + 4, c.answer.begin() + 4 + static_cast<long>(s.dataLength)))
                        << c.name;
                }
                break;
            }
            if (s.state == oem::AckStep::State::failed) {
                got = s.fault == oem::AckFault::bad_start       ? Want::bad_start
                      : s.fault == oem::AckFault::other_command ? Want::other_command
                      : s.fault == oem::AckFault::refused       ? Want::refused
                                                                : Want::too_long;
                break;
            }
            // need is the total byte count wanted so far. If it were not above have, the loop
            // would make no progress.
            ASSERT_GT(s.need, have) << c.name << ": asks for nothing new";
            // This imitates a scanner that has only the answer's bytes to send. A truncated or
            // empty answer ends the loop with the result still incomplete.
            const std::size_t take = std::min(s.need, c.answer.size());
            if (take <= have) break;  // the scanner sent no more
            std::copy(c.answer.begin() + static_cast<long>(have), c.answer.begin() + static_cast<long>(take),
                      rx.begin() + static_cast<long>(have));
            have = take;
        }
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.name;
        EXPECT_EQ(dataLength, c.dataLength) << c.name;
        EXPECT_EQ(have, c.consumed) << c.name;
    }
}

}  // namespace
