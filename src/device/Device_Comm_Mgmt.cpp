/*
 * Drives the serial link to the scanner. ConnectDevice opens the port at portPath, and
 * DisconnectDevice or InterruptForStop wake and close it. Text commands are written, then read
 * back either as one line or as a capture reply framed up to its end. If a capture reply times out
 * or overflows, lateCapture_ is set, and the next Send and ReadLine drain or filter its bytes so
 * they are not taken for a later reply. A second, binary OEM frame protocol writes a frame and
 * parses its acknowledgement. Every exchange runs under linkMutex_, which the same thread takes
 * again in nested calls, while connected, portFd and stopping_ are atomics checked outside the
 * lock.
 */
#include "device/Device_Comm_Mgmt.h"

#include <mbedtls/base64.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <vector>

#include "device/OemCommands.h"
#include "device/OemFrameCodec.h"
#include "device/ReplyFramers.h"
#include "service/Commons.h"
#include "service/Logger.h"

using velm::device::Deadline;
using velm::device::ReplyShape;
using velm::device::ReplyUse;
using velm::device::TextCommand;
namespace commands = velm::device::text_commands;

namespace {

// The pause after every write, so the scanner has taken the command in: 100 us per byte plus
// 2.5 ms.
std::chrono::microseconds PauseAfterWriting(std::size_t bytes) {
    // Example: a 40-byte command pauses 40 * 100 + 2500 = 6500 us.
    return std::chrono::microseconds(static_cast<long long>(bytes) * 100 + 2500);
}

void LogLinkFailure(const std::string& what, const velm::Error& error) {
    Logger::log(WARNING, "Scanner link: " + what + ": " + error.message());
}

// What the readers show when the link itself failed; a timeout, a hang-up or a wake-up is
// only logged.
void ReportLineReadFailure(const velm::Error& error) {
    // Only an io error reaches stderr. Timeouts, hang-ups and wake-ups are left to the warning
    // already logged.
    if (error.Is(velm::Errc::io)) std::cerr << "Error: Unable to read from serial port." << std::endl;
}

void ReportCaptureReadFailure(const velm::Error& error) {
    if (error.Is(velm::Errc::io)) Commons::ShowNotification("Read Error: Can't read data from device");
}

}  // namespace

Device_Comm_Mgmt::Device_Comm_Mgmt(VELM_Utils* utils) : utils(utils) {}

Device_Comm_Mgmt::~Device_Comm_Mgmt() = default;

// ---------------------------------------------------------------------------------------------
// Serial transport

bool Device_Comm_Mgmt::ConnectDevice() {
    try {
        // The lock is held for the whole attempt, so no exchange can use the port while it is
        // closed and reopened.
        std::lock_guard<LinkMutex> lock(linkMutex_);
        // Never leak a descriptor left from an earlier attempt.
        port_.Close();
        portFd.store(-1);
        // A pending late capture reply belonged to the old descriptor, so the flag goes with it.
        lateCapture_ = false;
        // Checked after the close, so a stop requested through InterruptForStop leaves the port
        // closed instead of reopened.
        if (stopping_.load()) return false;
        // Clears any pending wake before the new port is used, so a wake meant for the old link
        // does not act on the new one.
        port_.ClearWake();

        // Open reports through step the stage it reached, and that stage picks which notification
        // is shown on failure.
        velm::device::OpenStep step = velm::device::OpenStep::open;
        const velm::Status opened = port_.Open(portPath.get(), &step);
        if (!opened) {
            LogLinkFailure("connect", opened.error());
            switch (step) {
                case velm::device::OpenStep::open: Commons::ShowNotification("Can't open device connection."); break;
                case velm::device::OpenStep::read_settings:
                    Commons::ShowNotification("Can't get device properties.");
                    break;
                case velm::device::OpenStep::apply_settings:
                    Commons::ShowNotification("Can't set device properties.");
                    break;
            }
            return false;
        }
        // portFd mirrors the open descriptor so it can be checked without the lock, as
        // DisconnectDevice does; -1 means no port.
        portFd.store(port_.Descriptor());
        return true;
    } catch (const std::exception& e) {
        Commons::ShowNotification(std::string("Device connection error: ") + e.what());
    } catch (...) {
        Commons::ShowNotification("Fatal error.");
    }
    return false;
}

void Device_Comm_Mgmt::DisconnectDevice() {
    // Returns at once when nothing is open, so a second call does nothing.
    if (!connected.load() || portFd.load() == -1) return;
    // Stop new exchanges, wake the one that may be waiting on the port, then close once it
    // has let go of the link.
    connected.store(false);
    port_.Wake();
    std::lock_guard<LinkMutex> lock(linkMutex_);
    port_.Close();
    portFd.store(-1);
    // The path is cleared with the port, so the next ConnectDevice needs portPath set again.
    portPath.clear();
}

// Takes no lock and throws nothing, so another thread can call it while an exchange holds
// linkMutex_. The wake ends that exchange's wait, and stopping_ keeps ConnectDevice and
// PauseUnlessInterrupted from starting new work.
void Device_Comm_Mgmt::InterruptForStop() noexcept {
    stopping_.store(true);
    port_.Wake();
}

// Once a stop is requested, no pause is taken; otherwise Pause's result is ignored.
void Device_Comm_Mgmt::PauseUnlessInterrupted(std::chrono::milliseconds span) {
    if (stopping_.load()) return;
    (void)port_.Pause(span);
}

// Does nothing on a closed port. A failed flush is logged and notified but not returned, and
// exceptions are swallowed, so callers always go on to write.
void Device_Comm_Mgmt::FlushBuffers() {
    try {
        std::lock_guard<LinkMutex> lock(linkMutex_);
        if (!port_.IsOpen()) return;
        const velm::Status flushed = port_.Flush();
        if (!flushed) {
            LogLinkFailure("flush", flushed.error());
            Commons::ShowNotification("Can't flush IO buffers.");
        }
    } catch (...) {
    }
}

// The caller holds linkMutex_. The order matters: what is left of a late capture reply is drained
// first, then the buffers are flushed, and only then is the command written. A failed write
// returns before the pause.
velm::Status Device_Comm_Mgmt::Send(const std::string& message, Deadline deadline) {
    if (lateCapture_) DrainLateCaptureReply();
    FlushBuffers();
    velm::Status written = port_.WriteAll(message.data(), message.size(), deadline);
    if (!written) return written;
    // A wake-up during the pause shows in the read that follows.
    port_.Pause(PauseAfterWriting(message.size()));
    return {};
}

// timeout is in seconds. Writing while disconnected is refused with a notification. Every failure
// ends as a notification and false rather than an error value.
bool Device_Comm_Mgmt::WriteMessageToCOM(const std::string& message, int timeout) {
    try {
        std::lock_guard<LinkMutex> lock(linkMutex_);
        if (!connected.load()) {
            Commons::ShowNotification("Write Error: Device not connected");
            return false;
        }
        const velm::Status sent = Send(message, Deadline::AfterSeconds(timeout));
        if (!sent) {
            LogLinkFailure("write", sent.error());
            Commons::ShowNotification("Can't write data to device.");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        Commons::ShowNotification(std::string("Write Error: ") + e.what());
    } catch (...) {
        Commons::ShowNotification("Write Error: Fatal error");
    }
    return false;
}

// The caller holds linkMutex_. With no late capture pending, the chunk has maxLength bytes and
// each read asks only for the framer's remaining room, so the framer either completes one line or
// fails for lack of room.
velm::Expected<std::string> Device_Comm_Mgmt::ReadLine(std::size_t maxLength, Deadline deadline) {
    if (!lateCapture_) {
        velm::device::LineReplyFramer framer(maxLength);
        std::vector<char> chunk(maxLength);
        for (;;) {
            const velm::Expected<std::size_t> n = port_.ReadSome(chunk.data(), framer.Room(), deadline);
            if (!n) return n.error().WithContext("line reply");
            velm::device::Framed framed = framer.Feed(std::string_view(chunk.data(), *n));
            if (framed.Complete()) return std::move(framed.reply);
            if (framed.Failed()) return velm::Error(framed.error, "line reply: no room for the reply");
        }
    }

    // A late capture reply may come first: whole lines are read, those of the capture reply
    // dropped, and the first line after its end is the reply, cut at maxLength. Lines ahead of
    // the late reply may be the scanner's chatter; if the late reply never comes, the first of
    // them was the reply after all.
    using Verdict = velm::device::LateCaptureFilter::Verdict;
    velm::device::LateCaptureFilter late;
    std::optional<std::string> firstUnclaimed;
    std::string carry;
    char chunk[1024];
    auto cut = [maxLength](std::string line) {
        if (line.size() > maxLength) line.resize(maxLength);
        return line;
    };
    for (;;) {
        // A new framer is made for each line and sized for a whole capture reply, because the line
        // may belong to the late reply and be longer than maxLength.
        velm::device::LineReplyFramer framer(kMaxCaptureReply);
        // Bytes that followed the previous line stay in carry and are framed first, before
        // anything new is read from the port.
        velm::device::Framed framed = carry.empty() ? velm::device::Framed{} : framer.Feed(carry);
        while (framed.NeedsMore()) {
            const velm::Expected<std::size_t> n =
                port_.ReadSome(chunk, std::min(sizeof chunk, framer.Room()), deadline);
            if (!n) {
                // The first unclaimed line is returned only on a timeout. Any other failure, or a
                // timeout with no such line, is returned as an error.
                if (n.error().Is(velm::Errc::timeout) && firstUnclaimed) {
                    Logger::log(WARNING, "Scanner link: the late capture reply never came");
                    lateCapture_ = false;
                    return cut(std::move(*firstUnclaimed));
                }
                return n.error().WithContext("line reply");
            }
            framed = framer.Feed(std::string_view(chunk, *n));
        }
        if (framed.Failed()) return velm::Error(framed.error, "line reply: no room for the reply");
        // Rest keeps what followed this line, to be framed in the next round.
        carry = framer.Rest();
        // A reply line is returned cut to maxLength. Possible chatter is held back, only the first
        // such line being kept. Lines of the late reply are dropped.
        switch (late.Classify(framed.reply)) {
            case Verdict::reply:
                return cut(std::move(framed.reply));
            case Verdict::maybe_noise:
                if (!firstUnclaimed) firstUnclaimed = std::move(framed.reply);
                continue;
            case Verdict::capture_line:
                Logger::log(WARNING, "Scanner link: dropped a line of a late capture reply");
                if (late.Finished()) {
                    lateCapture_ = false;
                    firstUnclaimed.reset();  // what came before it was the scanner's chatter
                }
                continue;
        }
    }
}

// Reads until CaptureReplyFramer sees the end of a capture reply. A reply that runs past
// kMaxCaptureReply bytes fails with the framer's error, which Exchange treats like a timeout.
velm::Expected<std::string> Device_Comm_Mgmt::ReadCaptureReply(Deadline deadline) {
    velm::device::CaptureReplyFramer framer(kMaxCaptureReply);
    char chunk[1024];
    for (;;) {
        const velm::Expected<std::size_t> n = port_.ReadSome(chunk, sizeof chunk, deadline);
        if (!n) return n.error().WithContext("capture reply");
        velm::device::Framed framed = framer.Feed(std::string_view(chunk, *n));
        if (framed.Complete()) return std::move(framed.reply);
        if (framed.Failed())
            return velm::Error(framed.error, "capture reply: longer than " + std::to_string(kMaxCaptureReply) +
                                                 " bytes without an end");
    }
}

// Drops incoming bytes until the late reply's end is framed, the line stays quiet for 100 ms, or 1
// s has passed in all. Only a framed end clears lateCapture_; on quiet, overflow or the time limit
// the flag stays set, so ReadLine still filters lines of the late reply.
void Device_Comm_Mgmt::DrainLateCaptureReply() {
    constexpr std::chrono::milliseconds kQuiet{100};
    constexpr std::chrono::milliseconds kLongest{1000};
    const Deadline end = Deadline::After(kLongest);
    velm::device::CaptureReplyFramer framer(kMaxCaptureReply);
    char chunk[1024];
    std::size_t dropped = 0;
    for (;;) {
        // Each wait is 100 ms or what is left of the second, whichever is shorter, so with 40 ms
        // left the last read waits 40 ms.
        const Deadline quiet = Deadline::After(std::min(kQuiet, end.Remaining()));
        const velm::Expected<std::size_t> n = port_.ReadSome(chunk, sizeof chunk, quiet);
        // Any read failure, a quiet timeout included, ends the drain.
        if (!n) break;
        dropped += *n;
        const velm::device::Framed framed = framer.Feed(std::string_view(chunk, *n));
        if (framed.Complete()) {
            lateCapture_ = false;
            break;
        }
        if (framed.Failed() || end.Passed()) break;
    }
    if (dropped > 0) Logger::log(WARNING, "Scanner link: dropped " + std::to_string(dropped) + " bytes of a late capture reply");
}

// Reads one line of at most maxLength characters. An empty string stands for every failure: not
// connected, maxLength of zero or less, a read error, or an exception.
std::string Device_Comm_Mgmt::ReadResponseFromCOM(int timeout, int maxLength) {
    try {
        std::lock_guard<LinkMutex> lock(linkMutex_);
        if (!connected.load() || maxLength <= 0) return std::string();
        velm::Expected<std::string> line = ReadLine(static_cast<std::size_t>(maxLength), Deadline::AfterSeconds(timeout));
        if (!line) {
            LogLinkFailure("read", line.error());
            ReportLineReadFailure(line.error());
            return std::string();
        }
        return std::move(line.value());
    } catch (...) {
        return std::string();
    }
}

// Without maxLength, reads a capture reply instead of a line; failures again give an empty string.
std::string Device_Comm_Mgmt::ReadResponseFromCOM(int timeout) {
    try {
        std::lock_guard<LinkMutex> lock(linkMutex_);
        if (!connected.load()) return std::string();
        velm::Expected<std::string> reply = ReadCaptureReply(Deadline::AfterSeconds(timeout));
        if (!reply) {
            LogLinkFailure("read", reply.error());
            ReportCaptureReadFailure(reply.error());
            return std::string();
        }
        return std::move(reply.value());
    } catch (...) {
        return std::string();
    }
}

// ---------------------------------------------------------------------------------------------
// Text commands

Device_Comm_Mgmt::Exchanged Device_Comm_Mgmt::Exchange(const TextCommand& command, const std::string& payload,
                                                     int readTimeout) {
    // sent tells whether the command was written; reply holds either the reply text or the error.
    // When disconnected, result is returned with sent false before any lock is taken.
    Exchanged result;
    try {
        if (!connected.load()) return result;
        std::lock_guard<LinkMutex> lock(linkMutex_);
        // WriteMessageToCOM takes linkMutex_ again on this same thread, and Send takes it once
        // more through FlushBuffers.
        if (!WriteMessageToCOM(velm::device::CommandBytes(command, payload), command.writeTimeout)) {
            result.reply = velm::Error(velm::Errc::io, std::string(command.name) + ": not sent");
            return result;
        }
        result.sent = true;
        // A readTimeout of zero or less falls back to the command's own, so Exchange(cmd, payload)
        // with the default uses cmd.readTimeout seconds.
        const Deadline deadline = Deadline::AfterSeconds(readTimeout > 0 ? readTimeout : command.readTimeout);
        if (command.shape == ReplyShape::capture) {
            result.reply = ReadCaptureReply(deadline);
            // The scanner may still be capturing, or still be sending: its reply must not be
            // taken for the reply to the next command.
            if (!result.reply && (result.reply.error().Is(velm::Errc::timeout) ||
                                  result.reply.error().Is(velm::Errc::overflow)))
                lateCapture_ = true;
        } else {
            result.reply = ReadLine(command.maxLength, deadline);
        }
        // Failures are logged here and shown through the reader matching the command's reply
        // shape.
        if (!result.reply) {
            LogLinkFailure(command.name, result.reply.error());
            if (command.shape == ReplyShape::capture)
                ReportCaptureReadFailure(result.reply.error());
            else
                ReportLineReadFailure(result.reply.error());
        }
    } catch (const std::exception& e) {
        result.reply = velm::Error(velm::Errc::io, std::string(command.name) + ": " + e.what());
    } catch (...) {
        result.reply = velm::Error(velm::Errc::io, std::string(command.name) + ": failed");
    }
    return result;
}

// Gives an empty string for any failure, including a command that was never sent.
std::string Device_Comm_Mgmt::TextReply(const TextCommand& command, const std::string& payload) {
    return Exchange(command, payload).reply.value_or(std::string());
}

// How success is judged depends on command.use. For ignored, a written command is enough. For
// success, the reply must contain successWord. For text, any non-empty reply counts.
bool Device_Comm_Mgmt::Acknowledged(const TextCommand& command, const std::string& payload) {
    const Exchanged done = Exchange(command, payload);
    switch (command.use) {
        case ReplyUse::ignored: return done.sent;
        case ReplyUse::success:
            return done.reply && done.reply.value().find(command.successWord) != std::string::npos;
        case ReplyUse::text: break;
    }
    // Reached only for ReplyUse::text.
    return done.reply && !done.reply.value().empty();
}

std::string Device_Comm_Mgmt::GetDeviceSerialNumber() { return TextReply(commands::kReadSerialNumber); }
std::string Device_Comm_Mgmt::GetDeviceModelId() { return TextReply(commands::kReadModelId); }
std::string Device_Comm_Mgmt::GetDeviceModelCertificate() { return TextReply(commands::kReadModelCertificate); }
std::string Device_Comm_Mgmt::GetDeviceCode() { return TextReply(commands::kReadDeviceCode); }
std::string Device_Comm_Mgmt::GetDeviceProviderId() { return TextReply(commands::kReadProviderId); }
std::string Device_Comm_Mgmt::GetDeviceTime() { return TextReply(commands::kGetTime); }
std::string Device_Comm_Mgmt::GetDeviceInfoString() { return TextReply(commands::kGetInfo); }
std::string Device_Comm_Mgmt::GetDeviceKey() { return TextReply(commands::kGetKey); }

velm::device::DeviceTimeRecord Device_Comm_Mgmt::ReadDeviceTimeRecord() {
    // A failed read gives an empty string, which parses to a record with no fields, so Complete()
    // is false.
    return velm::device::ParseDeviceTimeRecord(GetDeviceTime());
}

bool Device_Comm_Mgmt::ChangeDeviceConnMode(const std::string& payload) {
    return Acknowledged(commands::kChangeMode, payload);
}
bool Device_Comm_Mgmt::SetDeviceTime(const std::string& payload) { return Acknowledged(commands::kSetTime, payload); }
std::string Device_Comm_Mgmt::StartDeviceRegistrationProcess(const std::string& payload) {
    return TextReply(commands::kStartRegistration, payload);
}
bool Device_Comm_Mgmt::CompleteDeviceRegistrationProcess(const std::string& payload) {
    return Acknowledged(commands::kCompleteRegistration, payload);
}
bool Device_Comm_Mgmt::SetUIDAIPublicKeyInDevice(const std::string& payload) {
    return Acknowledged(commands::kAddPublicKey, payload);
}
std::string Device_Comm_Mgmt::GeneratePIDData(const std::string& payload) {
    return TextReply(commands::kGeneratePid, payload);
}
bool Device_Comm_Mgmt::CalibrateDevice() { return Acknowledged(commands::kCalibrate, std::string()); }
std::string Device_Comm_Mgmt::CaptureFingerPrint(const std::string& payload) {
    return TextReply(commands::kCapture, payload);
}
velm::Expected<std::string> Device_Comm_Mgmt::Capture(const std::string& payload, int replyTimeout) {
    // Unlike CaptureFingerPrint, this keeps the error and lets the caller set the reply timeout in
    // seconds.
    return Exchange(commands::kCapture, payload, replyTimeout).reply;
}

// ---------------------------------------------------------------------------------------------
// Binary frame protocol

int Device_Comm_Mgmt::CalculateCheckSum(const uint8_t* data, int first, int last) {
    return velm::device::oem::Checksum(data, first, last);
}

// Returns the frame length. A length of zero or less builds a frame without payload, and payload
// is then not read.
int Device_Comm_Mgmt::BuildOEMCommand(uint8_t command, const uint8_t* payload, int16_t length, uint8_t* out,
                                      std::size_t outCapacity) {
    const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
    return static_cast<int>(velm::device::oem::BuildFrame(velm::device::oem::kCommandStart, command,
                                                          n > 0 ? payload : nullptr, n, out, outCapacity));
}

// Writes one frame and reads the acknowledgement for command. Returns the number of data bytes
// copied into reply (0 when the acknowledgement carries none) or one of the OEM_ codes. The write
// and every read share one deadline of timeout seconds.
int Device_Comm_Mgmt::SendCommandAndWaitAckwithPayload(const uint8_t* frame, int16_t frameLength, uint8_t command,
                                                       int timeout, uint8_t* reply, std::size_t replyCapacity) {
    namespace oem = velm::device::oem;
    try {
        std::lock_guard<LinkMutex> lock(linkMutex_);
        if (!connected.load()) return OEM_NOT_CONNECTED;
        if (frame == nullptr || frameLength <= 0) return OEM_WRITE_FAILED;
        FlushBuffers();
        const Deadline deadline = Deadline::AfterSeconds(timeout);
        const velm::Status written = port_.WriteAll(frame, static_cast<std::size_t>(frameLength), deadline);
        if (!written) {
            LogLinkFailure("frame write", written.error());
            return OEM_WRITE_FAILED;
        }

        // rx collects the acknowledgement. After each read, ParseAck is run again over all of it
        // and gives the total it needs (step.need), so each read asks for just the missing bytes.
        std::vector<uint8_t> rx(kOEMReceiveBufferSize, 0);
        std::size_t have = 0;
        for (;;) {
            const oem::AckStep step =
                oem::ParseAck(rx.data(), have, command, reply != nullptr, replyCapacity, rx.size());
            switch (step.state) {
                case oem::AckStep::State::complete:
                    if (step.dataLength == 0) return 0;
                    // ParseAck was given reply's capacity and whether reply exists, and turns a
                    // data length that does not fit into the too_long fault, so this copy stays
                    // within reply.
                    std::memcpy(reply, rx.data() + step.dataOffset, step.dataLength);
                    return static_cast<int>(step.dataLength);
                case oem::AckStep::State::failed:
                    switch (step.fault) {
                        case oem::AckFault::bad_start: return OEM_BAD_START;
                        case oem::AckFault::other_command: return OEM_OTHER_COMMAND;
                        case oem::AckFault::refused: return OEM_REFUSED;
                        case oem::AckFault::too_long: return OEM_ANSWER_TOO_LONG;
                    }
                    // Reached only for a fault value outside the four cases above.
                    return OEM_BAD_START;
                case oem::AckStep::State::need_more: break;
            }
            const velm::Expected<std::size_t> n = port_.ReadSome(rx.data() + have, step.need - have, deadline);
            if (!n) {
                LogLinkFailure("acknowledgement", n.error());
                return OEM_READ_FAILED;
            }
            have += *n;
        }
    } catch (const std::exception&) {
        return OEM_EXCEPTION;
    } catch (...) {
        return OEM_FATAL;
    }
}

// Sends a payload-free frame for command. With dumpFrame, the frame bytes are printed to stdout in
// decimal, separated by spaces.
int Device_Comm_Mgmt::QueryOEM(uint8_t command, uint8_t* reply, std::size_t replyCapacity, bool dumpFrame) {
    uint8_t frame[1024];
    const int len = BuildOEMCommand(command, nullptr, 0, frame, sizeof frame);
    if (dumpFrame) {
        std::string dump = "\n";
        for (int i = 0; i < len; ++i) dump += std::to_string(frame[i]) + " ";
        std::cout << dump << "\n" << std::flush;
    }
    return SendCommandAndWaitAckwithPayload(frame, static_cast<int16_t>(len), command, kOEMTimeout, reply,
                                            replyCapacity);
}

std::string Device_Comm_Mgmt::GetOEMChipNumber() {
    try {
        uint8_t reply[kOEMReplyBufferSize];
        const int n = QueryOEM(velm::device::oem::kChipNumber.command, reply, sizeof reply);
        // The four bytes are little-endian: 01 02 00 00 gives 513. The cast to int32_t makes a set
        // top bit print as negative, so FF FF FF FF gives "-1".
        if (n < 4) return std::string();
        uint32_t value = static_cast<uint32_t>(reply[0]) | (static_cast<uint32_t>(reply[1]) << 8) |
                         (static_cast<uint32_t>(reply[2]) << 16) | (static_cast<uint32_t>(reply[3]) << 24);
        return std::to_string(static_cast<int32_t>(value));
    } catch (...) {
        return std::string();
    }
}

std::string Device_Comm_Mgmt::GetOEMDeviceSerialNumber() {
    try {
        uint8_t reply[kOEMReplyBufferSize];
        const int n = QueryOEM(velm::device::oem::kSerialNumber.command, reply, sizeof reply);
        if (n <= 0) return std::string();
        const char* text = reinterpret_cast<const char*>(reply);
        // The serial ends at the first NUL, or at the data length when the data has none.
        const void* nul = std::memchr(text, '\0', static_cast<std::size_t>(n));
        std::size_t count = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text)
                                : static_cast<std::size_t>(n);
        return std::string(text, count);
    } catch (...) {
        return std::string();
    }
}

std::string Device_Comm_Mgmt::GetOEMDeviceKeyString() {
    try {
        uint8_t reply[kOEMReplyBufferSize];
        const int n = QueryOEM(velm::device::oem::kDeviceKey.command, reply, sizeof reply, /*dumpFrame=*/true);
        if (n <= 0) return std::string();
        // Base64 takes 4 characters for every 3 bytes, rounded up, plus one for the terminator
        // that mbedtls writes; a 10-byte reply gives 16 characters.
        unsigned char b64[((kOEMReplyBufferSize + 2) / 3) * 4 + 1];
        std::size_t olen = 0;
        if (mbedtls_base64_encode(b64, sizeof b64, &olen, reply, static_cast<std::size_t>(n)) != 0)
            return std::string();
        return std::string(reinterpret_cast<const char*>(b64), olen);
    } catch (...) {
        return std::string();
    }
}

int Device_Comm_Mgmt::GetOEMDeviceVer(uint8_t* out, std::size_t outCapacity) {
    try {
        uint8_t reply[kOEMReplyBufferSize];
        const int n = QueryOEM(velm::device::oem::kVersion.command, reply, sizeof reply);
        // -1 covers an empty or failed query, a null out, and data larger than outCapacity. -99
        // and -999 mark exceptions.
        if (n <= 0 || out == nullptr || static_cast<std::size_t>(n) > outCapacity) return -1;
        std::memcpy(out, reply, static_cast<std::size_t>(n));
        return n;
    } catch (const std::exception&) {
        return -99;
    } catch (...) {
        return -999;
    }
}

bool Device_Comm_Mgmt::EraseFlash() {
    namespace oem = velm::device::oem;
    try {
        uint8_t frame[32];
        // EraseFlash and ApplyImage build their own frames and pass no reply buffer. Each is true
        // when the acknowledgement result is zero or more.
        const std::size_t len = oem::BuildEraseFrame(frame, sizeof frame);
        return SendCommandAndWaitAckwithPayload(frame, static_cast<int16_t>(len), oem::kErase.command, kOEMTimeout,
                                                nullptr, 0) >= 0;
    } catch (...) {
        return false;
    }
}

bool Device_Comm_Mgmt::ApplyImage() {
    namespace oem = velm::device::oem;
    try {
        uint8_t frame[32];
        const std::size_t len = oem::BuildApplyFrame(frame, sizeof frame);
        return SendCommandAndWaitAckwithPayload(frame, static_cast<int16_t>(len), oem::kApply.command, kOEMTimeout,
                                                nullptr, 0) >= 0;
    } catch (...) {
        return false;
    }
}
