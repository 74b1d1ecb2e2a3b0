// Flash programming of the update firmware: the write and data frames, the write plan over
// the flash map, its exchanges with the scanner and the progress of the write.
#include "firmware/VELM_FW_Upgrade.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "device/Device_Comm_Mgmt.h"
#include "security/MbedtlsCompat.h"
#include "service/Commons.h"
#include "service/Logger.h"

using velm::Errc;
using velm::Error;
using velm::Expected;
using velm::Status;
namespace fw = velm::firmware;

namespace {

// A failed exchange of the update firmware's protocol, by its result code. No (whole)
// acknowledgement is a timeout: the scanner may have acted on the frame all the same.
Error ExchangeFailure(int code) {
    switch (code) {
        case Device_Comm_Mgmt::OEM_WRITE_FAILED: return Error(Errc::io, "the frame could not be sent");
        case Device_Comm_Mgmt::OEM_READ_FAILED: return Error(Errc::timeout, "no acknowledgement from the scanner");
        case Device_Comm_Mgmt::OEM_BAD_START: return Error(Errc::malformed, "the answer is not an acknowledgement frame");
        case Device_Comm_Mgmt::OEM_OTHER_COMMAND: return Error(Errc::malformed, "the answer is for another command");
        case Device_Comm_Mgmt::OEM_REFUSED: return Error(Errc::refused, "the scanner refused the command");
        case Device_Comm_Mgmt::OEM_NOT_CONNECTED: return Error(Errc::not_connected, "the scanner is not connected");
        case Device_Comm_Mgmt::OEM_ANSWER_TOO_LONG: return Error(Errc::malformed, "the answer is longer than allowed");
        // A code not listed becomes an io error that carries the number.
        default: return Error(Errc::io, "exchange failed (" + std::to_string(code) + ")");
    }
}

// Reports the write progress in tenths, each once.
class Progress {
public:
    explicit Progress(std::size_t total) : total_(total) {}
    void Advance(std::size_t bytes) {
        done_ += bytes;
        // With total 0, every tenth is reported on the first call. With total 2000, Advance(1024)
        // gives tenth 5 and reports 10% to 50%, and Advance(976) then gives 10 and reports 60% to
        // 100%.
        const int tenth = total_ == 0 ? 10 : static_cast<int>(done_ * 10 / total_);
        // Every tenth passed is reported, not only the latest, and never beyond 100%.
        while (reported_ < tenth && reported_ < 10) {
            ++reported_;
            velm::Report(INFO, std::string(fw::kUpgradeProcedure) + ": " + std::to_string(reported_ * 10) + "%");
        }
    }

private:
    std::size_t total_;
    std::size_t done_ = 0;
    int reported_ = 0;
};

}  // namespace

int VELM_FW_Upgrade::BuildWriteCommand(uint8_t* buffer, std::size_t bufferSize, uint32_t first, uint32_t last) {
    return fw::BuildWriteCommand(buffer, bufferSize, first, last);
}

int VELM_FW_Upgrade::BuildDataPacket(uint8_t* buffer, std::size_t bufferSize, const uint8_t* data, std::size_t size,
                                     uint8_t command) {
    return fw::BuildDataPacket(buffer, bufferSize, data, size, command);
}

Status VELM_FW_Upgrade::Exchange(const uint8_t* frame, int length, uint8_t command) {
    // The builders return 0 for a frame they could not build, and that 0 is refused here.
    if (length <= 0) return Error(Errc::malformed, "frame could not be built");
    // Frames are at most kDataPacketBuffer bytes, which fits int16_t. No answer payload is asked
    // for.
    const int result = device->SendCommandAndWaitAckwithPayload(frame, static_cast<int16_t>(length), command,
                                                                Device_Comm_Mgmt::kOEMTimeout, nullptr, 0);
    if (result < 0) return ExchangeFailure(result);
    return {};
}

Status VELM_FW_Upgrade::SendFlashPlan(const std::vector<fw::RegionWrite>& plan, const uint8_t* data,
                                      std::size_t size, bool reportProgress) {
    // The total is the unpadded size, which matches the p.length values passed to Advance, so a
    // complete write reaches 100%.
    Progress progress(size);
    uint8_t writeFrame[fw::kWriteFrameBuffer];
    // The frame and padding buffers are allocated once and reused for every packet.
    std::vector<uint8_t> packetFrame(fw::kDataPacketBuffer);
    std::vector<uint8_t> padded(fw::kMaxPacketData);
    for (const fw::RegionWrite& w : plan) {
        // Each region's write frame goes first, then its packets in order. The first failed
        // exchange stops the whole plan.
        const int n = BuildWriteCommand(writeFrame, sizeof writeFrame, w.first, w.last);
        if (Status sent = Exchange(writeFrame, n, FPC_WRITE); !sent) {
            std::fputs("Write command failed\n", stderr);
            char range[64];
            std::snprintf(range, sizeof range, "write range 0x%08X..0x%08X: ", w.first, w.last);
            // strlen - 2 drops the trailing ": ", giving a context such as "write range
            // 0x00050000..0x000500FF".
            return sent.error().WithContext(std::string(range, std::strlen(range) - 2));
        }
        for (const fw::PacketPlan& p : w.packets) {
            const uint8_t* bytes = data + p.offset;
            // A short final packet is copied into padded, with 0xFF behind it. paddedLength stays
            // within the 1024-byte buffer, because each packet holds at most chunk bytes, a
            // multiple of the unit no larger than kMaxPacketData.
            if (p.paddedLength != p.length) {
                std::memset(padded.data(), 0xFF, p.paddedLength);
                std::memcpy(padded.data(), bytes, p.length);
                bytes = padded.data();
            }
            const int m = BuildDataPacket(packetFrame.data(), packetFrame.size(), bytes, p.paddedLength, FPC_WRITE);
            if (Status sent = Exchange(packetFrame.data(), m, FPC_WRITE); !sent)
                return sent.error().WithContext("data packet at offset " + std::to_string(p.offset));
            // Only the caller's bytes count, not the padding.
            if (reportProgress) progress.Advance(p.length);
        }
    }
    return {};
}

Status VELM_FW_Upgrade::WriteAt(const FlashDescription_tag& description, uint32_t address, const uint8_t* data,
                                std::size_t size, bool reportProgress) {
    if (data == nullptr) return Error(Errc::malformed, "nothing to write");
    // The whole plan is made and checked before the first frame is sent.
    auto plan = fw::PlanFlashWrite(description, address, static_cast<uint32_t>(size));
    if (!plan) return plan.error();
    return SendFlashPlan(*plan, data, size, reportProgress);
}

bool VELM_FW_Upgrade::WriteFlashRegion(const FlashDescriptionRecord_tag& record, uint32_t address, const uint8_t* data,
                                       uint32_t length) {
    if (length == 0) return true;
    if (data == nullptr) return false;
    // Offset 0 because data holds only this region's bytes. The address is not checked against a
    // flash map here.
    const fw::RegionWrite w = fw::PlanRegionWrite(record, address, 0, length);
    return static_cast<bool>(SendFlashPlan({w}, data, length, false));
}

bool VELM_FW_Upgrade::FPWrite(const FlashDescription_tag& description, uint32_t address, const uint8_t* data,
                              uint32_t size) {
    if (data == nullptr) return false;
    // A failure is logged and reduced to false.
    Status written = WriteAt(description, address, data, size, false);
    if (!written) Logger::log(ERROR, std::string(fw::kUpgradeProcedure) + ": write: " + written.error().message());
    return static_cast<bool>(written);
}

bool VELM_FW_Upgrade::SendImageToDevice(const SrecReaderImage& image, const uint8_t* secret, uint32_t secretLength) {
    // Any exception, such as an allocation failure, becomes false.
    try {
        auto blob = ImageBlob(image, secret, secretLength);
        if (!blob) {
            Logger::log(ERROR, std::string(fw::kUpgradeProcedure) + ": write: " + blob.error().message());
            return false;
        }
        // The blob is wiped right after the write, whether or not the write succeeded.
        Status written = WriteAt(flashR7FS5D9, fw::kBlobAddress, blob->data(), blob->size(), false);
        velm::security::Wipe(*blob);
        if (!written) Logger::log(ERROR, std::string(fw::kUpgradeProcedure) + ": write: " + written.error().message());
        return static_cast<bool>(written);
    } catch (...) {
        return false;
    }
}

Expected<std::vector<uint8_t>> VELM_FW_Upgrade::ImageBlob(const SrecReaderImage& image, const uint8_t* secret,
                                                          std::size_t secretLength) {
    if (image.data == nullptr || image.highestAddress < image.lowestAddress)
        return Error(Errc::malformed, "no image to write");
    // The image spans both addresses inclusively, so lowest 0x1000 and highest 0x1FFF give 0x1000
    // bytes.
    const std::size_t n = static_cast<std::size_t>(image.highestAddress - image.lowestAddress) + 1;
    auto blob = fw::BuildImageBlob(secret, secretLength, image.data, n);
    if (!blob) return blob.error();
    // The blob must fit the flash map before anything is erased.
    auto planned = fw::PlanFlashWrite(flashR7FS5D9, fw::kBlobAddress, static_cast<uint32_t>(blob->size()));
    // The plan serves only as a check and is discarded. On failure the blob is wiped before
    // returning, and on success the caller receives it and wipes it.
    if (!planned) {
        velm::security::Wipe(*blob);
        return planned.error();
    }
    return blob;
}
