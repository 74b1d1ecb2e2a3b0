// Flash programming protocol: frame building, region splitting, the blob, and the frames the
// writer actually puts on the link (a scripted scanner on a pty answers them).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../device/pty_peer.h"
#include "device/Device_Comm_Mgmt.h"
#include "firmware/FlashProtocol.h"
#include "firmware/VELM_FW_Upgrade.h"

namespace fw = velm::firmware;
using velm_test::PtyPeer;

namespace {

// A non-positive length from a builder yields an empty vector, so a failed build compares unequal
// to any expected frame.
std::vector<uint8_t> Frame(const uint8_t* buffer, int length) {
    return length > 0 ? std::vector<uint8_t>(buffer, buffer + length) : std::vector<uint8_t>();
}

TEST(FlashFrames, BuildMessageLengthsAndLimits) {
    struct Case {
        std::size_t payload;
        std::size_t buffer;
        int want;
    };
    // A frame is six bytes longer than its payload. So 8 bytes need a 14-byte buffer and get 0
    // from 13, and 1024 bytes take 1030. 3024 is the largest payload accepted, so 3025 is refused
    // even with 4000 bytes of room.
    const Case cases[] = {
        {0, 6, 6}, {8, 14, 14}, {8, 13, 0}, {1024, 2054, 1030}, {3024, 3030, 3030}, {3024, 3029, 0}, {3025, 4000, 0},
    };
    std::vector<uint8_t> payload(4000, 0x5A), buffer(4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.payload) + " bytes in " + std::to_string(c.buffer));
        EXPECT_EQ(fpcBuildMessage(buffer.data(), c.buffer, 0x01, 0x13, payload.data(), c.payload), c.want);
    }
    // With a null payload the stated length of 12 is not used, and the frame is six bytes with no
    // payload.
    EXPECT_EQ(fpcBuildMessage(buffer.data(), 6, 0x01, 0x48, nullptr, 12), 6);  // no payload given
}

TEST(FlashFrames, ChecksumAndFrameBytes) {
    const uint8_t bytes[] = {0x00, 0x01, 0x48};
    // A checksum over zero bytes is zero; only the low byte is compared for the three-byte input.
    EXPECT_EQ(fpcCalculateChecksum(bytes, 0), 0);
    EXPECT_EQ(fpcCalculateChecksum(bytes, 3) & 0xFF, 0xB7);

    uint8_t buffer[32];
    const uint8_t apply[] = {0x01};
    EXPECT_EQ(Frame(buffer, fpcBuildMessage(buffer, sizeof buffer, 0x01, 0x3D, apply, 1)),
              (std::vector<uint8_t>{0x01, 0x00, 0x02, 0x3D, 0x01, 0xC0, 0x03}));
    EXPECT_EQ(Frame(buffer, fw::BuildWriteCommand(buffer, 14, 0x00050000, 0x000500FF)),
              (std::vector<uint8_t>{0x01, 0x00, 0x09, 0x13, 0x00, 0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0xFF, 0xDB, 0x03}));
    const uint8_t data[] = {0xAA, 0xBB};
    EXPECT_EQ(Frame(buffer, fw::BuildDataPacket(buffer, sizeof buffer, data, 2, FPC_WRITE)),
              (std::vector<uint8_t>{0x81, 0x00, 0x03, 0x13, 0xAA, 0xBB, 0x85, 0x03}));
    // A data packet carries at most 1024 bytes: 1025 is refused though the 2054-byte buffer could
    // hold it, while 1024 gives a 1030-byte packet.
    std::vector<uint8_t> big(1025), out(2054);
    EXPECT_EQ(fw::BuildDataPacket(out.data(), out.size(), big.data(), 1025, FPC_WRITE), 0);
    EXPECT_EQ(fw::BuildDataPacket(out.data(), out.size(), big.data(), 1024, FPC_WRITE), 1030);
}

TEST(FlashPlan, RegionWrites) {
    struct Packet {
        uint32_t offset, length, padded;
    };
    struct Case {
        const char* name;
        uint32_t address, size;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;  // write frames
        std::vector<Packet> packets;
    };
    // Each write's range is padded up to the region's write unit, and its data goes in packets of
    // at most 1024 bytes, the last padded to the unit. 130 bytes become 256, ending at 0x000500FF.
    // 2049 bytes become two full packets plus one byte padded to 128, ending at 0x00050000 + 2048
    // + 128 - 1 = 0x0005087F. A range crossing 0x00010000 splits into one write per region. The
    // data flash at 0x40100000 pads 10 bytes to 12.
    const std::vector<Case> cases = {
        {"130 bytes in region 1", 0x00050000, 130, {{0x00050000, 0x000500FF}}, {{0, 130, 256}}},
        {"one write unit", 0x00050000, 128, {{0x00050000, 0x0005007F}}, {{0, 128, 128}}},
        {"2048 bytes", 0x00050000, 2048, {{0x00050000, 0x000507FF}}, {{0, 1024, 1024}, {1024, 1024, 1024}}},
        {"2049 bytes", 0x00050000, 2049, {{0x00050000, 0x0005087F}},
         {{0, 1024, 1024}, {1024, 1024, 1024}, {2048, 1, 128}}},
        {"across regions 0 and 1", 0x0000FF80, 256, {{0x0000FF80, 0x0000FFFF}, {0x00010000, 0x0001007F}},
         {{0, 128, 128}, {128, 128, 128}}},
        {"data flash unit of 4", 0x40100000, 10, {{0x40100000, 0x4010000B}}, {{0, 10, 12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = fw::PlanFlashWrite(flashR7FS5D9, c.address, c.size);
        ASSERT_TRUE(plan) << plan.error().message();
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        std::vector<Packet> packets;
        for (const auto& w : *plan) {
            ranges.emplace_back(w.first, w.last);
            for (const auto& p : w.packets) packets.push_back({p.offset, p.length, p.paddedLength});
        }
        EXPECT_EQ(ranges, c.ranges);
        ASSERT_EQ(packets.size(), c.packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].offset, c.packets[i].offset) << i;
            EXPECT_EQ(packets[i].length, c.packets[i].length) << i;
            EXPECT_EQ(packets[i].padded, c.packets[i].padded) << i;
        }
    }
}

TEST(FlashPlan, RangesOutsideTheMapAreRefusedBeforeAnything) {
    struct Case {
        const char* name;
        uint32_t address, size;
    };
    // Each plan here is refused: zero bytes, an end past the last region, a start in no region, a
    // range from code flash into the option area, and an end that wraps past 32 bits.
    const Case cases[] = {
        {"nothing to write", 0x00050000, 0},
        {"end beyond the last region", 0x000FFF00, 0x200},
        {"start in no region", 0x20000000, 16},
        {"code flash into the option area", 0x00000000, 0x0100A100 + 1},
        {"end past 32 bits", 0xFFFFFFF0, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(fw::PlanFlashWrite(flashR7FS5D9, c.address, c.size));
    }
    // A description with no regions is refused too.
    const FlashDescription_tag empty{0, nullptr};
    EXPECT_FALSE(fw::PlanFlashWrite(empty, 0x00050000, 16));
}

TEST(FlashBlob, LayoutAndLimits) {
    const std::vector<uint8_t> secret = {1, 2, 3}, image = {9, 8, 7, 6};
    auto blob = fw::BuildImageBlob(secret.data(), secret.size(), image.data(), image.size());
    ASSERT_TRUE(blob);
    // The blob is the secret's length as four big-endian bytes, then the secret, then the image's
    // length the same way, then the image.
    EXPECT_EQ(*blob, (std::vector<uint8_t>{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 4, 9, 8, 7, 6}));

    std::vector<uint8_t> huge(0x98000 - 8 - 300);
    // 8 + 300 + (0x98000 - 308) gives a blob of exactly 0x98000 bytes, which is refused.
    EXPECT_FALSE(fw::BuildImageBlob(secret.data(), 300, huge.data(), huge.size()));  // 0x98000 bytes
    // The largest blob that fits the erased range from 0x00050000, and one byte more.
    std::vector<uint8_t> fits(0x97000 - 8 - 3);
    // 8 + 3 + (0x97000 - 11) is 0x97000 bytes and fits; one byte more is refused.
    EXPECT_TRUE(fw::BuildImageBlob(secret.data(), 3, fits.data(), fits.size()));
    fits.push_back(0);
    EXPECT_FALSE(fw::BuildImageBlob(secret.data(), 3, fits.data(), fits.size()));
}

// ---------------------------------------------------------------------------------------------
// The writer on the link

class FlashWriter : public ::testing::Test {
protected:
    // Connects the device to the pty's slave side and marks it connected. The peer then answers
    // each frame with a payload-free ack that starts with 0x81 and echoes the command byte read at
    // frame[3]. When accept returns false, that byte comes back with 0x80 set.
    void Start(std::function<bool(const std::string&)> accept) {
        device.portPath = peer.SlavePath();
        ASSERT_TRUE(device.ConnectDevice());
        device.connected = true;
        peer.Start(PtyPeer::Mode::Frames, [accept](const std::string& frame) {
            const uint8_t command = static_cast<uint8_t>(frame[3]);
            const uint8_t code = accept(frame) ? command : static_cast<uint8_t>(command | 0x80);
            uint8_t ack[8];
            const int n = fpcBuildMessage(ack, sizeof ack, 0x81, code, nullptr, 0);
            return std::string(reinterpret_cast<char*>(ack), static_cast<std::size_t>(n));
        });
    }
    // The device is disconnected before the peer on the pty is stopped.
    void TearDown() override {
        device.DisconnectDevice();
        peer.Stop();
    }

    PtyPeer peer;
    Device_Comm_Mgmt device{nullptr};
    VELM_FW_Upgrade upgrade{&device, nullptr, nullptr, nullptr};
};

TEST_F(FlashWriter, RegionWriteSendsTheRangeThenPaddedPackets) {
    Start([](const std::string&) { return true; });
    std::vector<uint8_t> data(130);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // The map's record 1 takes the 130 bytes as one write frame for 0x00050000..0x000500FF and one
    // packet of 256 data bytes plus six framing bytes.
    ASSERT_TRUE(upgrade.WriteFlashRegion(flashR7FS5D9Records[1], 0x00050000, data.data(), 130));
    const auto frames = peer.Received();
    ASSERT_EQ(frames.size(), 2u);
    uint8_t expected[14];
    fw::BuildWriteCommand(expected, sizeof expected, 0x00050000, 0x000500FF);
    EXPECT_EQ(frames[0], std::string(reinterpret_cast<char*>(expected), 14));
    const std::string& packet = frames[1];
    ASSERT_EQ(packet.size(), 256u + 6u);
    EXPECT_EQ(static_cast<uint8_t>(packet[0]), 0x81);
    EXPECT_EQ(static_cast<uint8_t>(packet[3]), 0x13);
    EXPECT_EQ(packet.substr(4, 130), std::string(data.begin(), data.end()));
    // The 126 bytes after the data, up to 256, are filled with 0xFF.
    EXPECT_EQ(packet.substr(134, 126), std::string(126, '\xFF'));
}

TEST_F(FlashWriter, ImageAcrossTwoRegionsAndTheBlobAtItsAddress) {
    Start([](const std::string&) { return true; });
    std::vector<uint8_t> data(256, 0x11);
    // 0x0000FF80 plus 256 bytes crosses into the next region. That gives two write frames, each
    // followed by one 128-byte packet, four frames in all, with frames 0 and 2 carrying the
    // ranges.
    ASSERT_TRUE(upgrade.FPWrite(flashR7FS5D9, 0x0000FF80, data.data(), 256));
    auto frames = peer.Received();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(frames[0][0]), 0x01);
    EXPECT_EQ(frames[0].substr(4, 8), std::string("\x00\x00\xFF\x80\x00\x00\xFF\xFF", 8));
    EXPECT_EQ(frames[2].substr(4, 8), std::string("\x00\x01\x00\x00\x00\x01\x00\x7F", 8));

    std::vector<uint8_t> image(3000, 0x22);
    // The image length used for the blob comes from the address range 0x00060000 through
    // 0x00060BB7, which is 3000 bytes.
    SrecReaderImage srec{image.data(), 3256, 0x00060000, 0x00060000 + 2999};
    const std::vector<uint8_t> secret(300, 0x33);
    ASSERT_TRUE(upgrade.SendImageToDevice(srec, secret.data(), 300));
    // Received lists every frame since the start, so the blob's frames follow the first four.
    frames = peer.Received();
    // Blob of 3308 bytes: one write frame for 0x00050000..0x00050CFF, packets of 1024 bytes.
    ASSERT_EQ(frames.size(), 4u + 1u + 4u);
    // 8 + 300 + 3000 = 3308 bytes pad to 3328 (0xD00), giving the range end 0x00050CFF and packets
    // of 1024, 1024, 1024 and 256. The first packet begins with 300 as four big-endian bytes, then
    // the secret's 0x33 bytes.
    EXPECT_EQ(frames[4].substr(4, 8), std::string("\x00\x05\x00\x00\x00\x05\x0C\xFF", 8));
    EXPECT_EQ(frames[5].substr(4, 8), std::string("\x00\x00\x01\x2C\x33\x33\x33\x33", 8));
}

TEST_F(FlashWriter, FirstRefusedExchangeEndsTheWrite) {
    // Only frames starting with 0x81, the data packets, are refused, so the write frame is
    // accepted and the first packet is not.
    Start([](const std::string& frame) { return static_cast<uint8_t>(frame[0]) != 0x81; });  // data refused
    std::vector<uint8_t> data(4096, 0x44);
    EXPECT_FALSE(upgrade.FPWrite(flashR7FS5D9, 0x00050000, data.data(), 4096));
    EXPECT_EQ(peer.Received().size(), 2u);  // the write frame and the first packet only
}

TEST_F(FlashWriter, RefusedWriteFrameSaysSoOnStandardError) {
    Start([](const std::string&) { return false; });
    std::vector<uint8_t> data(16, 0x55);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(upgrade.WriteFlashRegion(flashR7FS5D9Records[1], 0x00050000, data.data(), 16));
    // A refused write frame is reported with exactly this line, and no packet follows it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Write command failed\n");
    EXPECT_EQ(peer.Received().size(), 1u);
}

TEST_F(FlashWriter, NothingIsSentForARangeOutsideTheMap) {
    Start([](const std::string&) { return true; });
    std::vector<uint8_t> data(0x200, 0x66);
    // The range 0x000FFF00 plus 0x200 ends beyond the last region, and an image of 0x98000 bytes
    // makes a blob past its limit. Both fail before any frame is sent.
    EXPECT_FALSE(upgrade.FPWrite(flashR7FS5D9, 0x000FFF00, data.data(), 0x200));
    std::vector<uint8_t> image(0x98000, 0);
    SrecReaderImage srec{image.data(), 0x98000 + 256, 0, 0x98000 - 1};
    EXPECT_FALSE(upgrade.SendImageToDevice(srec, data.data(), 16));
    EXPECT_TRUE(peer.Received().empty());
}

}  // namespace
