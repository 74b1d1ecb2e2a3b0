// The update firmware's fixed frames, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/OemCommands.h"

namespace {

namespace oem = velm::device::oem;

// Each builder fills a caller's buffer of the given capacity and returns the frame length, or zero
// when the frame does not fit. The version query is wrapped in a lambda with no captures so that
// it converts to this plain function pointer type.
TEST(OemCommands, FixedFramesByteForByte) {
    struct Case {
        const char* name;
        std::size_t (*build)(uint8_t*, std::size_t);
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        // Erase 0x00040000..0x000E6FFF.
        {"erase", oem::BuildEraseFrame,
         {0x01, 0x00, 0x09, 0x12, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x6F, 0xFF, 0x65, 0x03}},
        {"apply", oem::BuildApplyFrame, {0x01, 0x00, 0x02, 0x3D, 0x01, 0xC0, 0x03}},
        {"version query", [](uint8_t* out, std::size_t n) { return oem::BuildQueryFrame(oem::kVersion, out, n); },
         {0x01, 0x00, 0x01, 0x3E, 0xC1, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t frame[32];
        // Thirty-two bytes is more than any expected frame needs, the longest being fourteen, so n
        // is the whole frame and the comparison below checks it byte for byte.
        const std::size_t n = c.build(frame, sizeof frame);
        EXPECT_EQ(std::vector<uint8_t>(frame, frame + n), c.bytes);
        // One byte short of the frame: nothing is built.
        EXPECT_EQ(c.build(frame, c.bytes.size() - 1), 0u);
    }
}

}  // namespace
