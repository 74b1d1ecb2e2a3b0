// Acknowledgement frames of the update firmware, read as their bytes come in: the reader never
// asks for more than the receive buffer, never points outside what was received, and hands
// back no more data than the reply buffer holds.
#include <cstdint>
#include <vector>

#include "device/OemFrameCodec.h"
#include "fuzz_check.h"

using velm::device::oem::AckStep;
using velm::device::oem::ParseAck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t command = data[0] & 0x7f;
    const bool wantData = data[1] & 1;
    const size_t replyCapacity = (data[1] >> 1) * 16;
    constexpr size_t kReceiveCapacity = 2048;
    const uint8_t* frame = data + 2;
    const size_t frameSize = size - 2;

    // Hand the bytes over as a link would: only as many as the reader asks for.
    size_t have = 0;
    AckStep step;
    for (int rounds = 0; rounds < 64; ++rounds) {
        step = ParseAck(frame, have, command, wantData, replyCapacity, kReceiveCapacity);
        if (step.state != AckStep::State::need_more) break;
        FUZZ_CHECK(step.need > have && step.need <= kReceiveCapacity);
        if (step.need > frameSize) return 0;  // the link would time out
        have = step.need;
    }
    FUZZ_CHECK(step.state != AckStep::State::need_more);
    if (step.state == AckStep::State::complete) {
        FUZZ_CHECK(step.dataOffset + step.dataLength <= have);
        FUZZ_CHECK(!wantData ? step.dataLength == 0 : step.dataLength <= replyCapacity);
        // 0x81, length (2 bytes), the command echoed without the refusal bit.
        FUZZ_CHECK(have >= 4 && frame[0] == 0x81 && frame[3] == command);
    }
    return 0;
}
