/*
 * Splits the scanner's text replies out of a byte stream that arrives in chunks of any size.
 * LineReplyFramer keeps bytes up to its limit and ends at the first line feed or at the limit.
 * CaptureReplyFramer drops CR LF lines until one holds a status word, then ends at the first line
 * with an end marker and trims the reply to its first status word. LateCaptureFilter classifies
 * lines that are already split, using the same word checks, and carries its inside/finished state
 * from call to call.
 */
#include "device/ReplyFramers.h"

#include <algorithm>
#include <initializer_list>

namespace velm::device {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// A case-sensitive substring test; an empty word list gives false.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

Framed Failed(Errc why) {
    Framed f;
    f.state = Framed::State::failed;
    f.error = why;
    return f;
}

}  // namespace

bool HasCaptureStatusWord(std::string_view line) { return ContainsAny(line, {"ERR:", "STATUS_OK", "CAPTURE_TIMEOUT"}); }

// Substring matches, so any line containing "FAIL" (for example "FAILED") closes a reply.
bool HasCaptureEndMarker(std::string_view line) {
    return ContainsAny(line, {"END@VELM", "ENDFIR@VELM", "Device LOCK", "NOT Allow", "Invalid_ts", "FAIL",
                              "Tamper Detected"});
}

// ---- Line reply --------------------------------------------------------------------------------

Framed LineReplyFramer::Done(std::size_t length) {
    // restFrom_ is set only when the reply ended at a line feed, so Rest() stays empty after a
    // reply cut at maxLength_. Example: with buffer "OK\r\nX" and length 3, the reply is "OK\r"
    // and Rest() is "X".
    if (length < buffer_.size() && buffer_[length] == '\n') restFrom_ = length + 1;
    Framed f;
    f.state = Framed::State::complete;
    f.reply = buffer_.substr(0, length);
    const std::size_t nul = f.reply.find('\0');
    if (nul != std::string::npos) f.reply.resize(nul);
    return f;
}

Framed LineReplyFramer::Feed(std::string_view chunk) {
    // With a limit of zero no byte could ever be taken, so this fails instead of waiting for bytes
    // that can never be kept.
    if (maxLength_ == 0) return Failed(Errc::overflow);
    chunk = chunk.substr(0, Room());  // nothing past the limit belongs to this reply
    const std::size_t start = buffer_.size();
    buffer_.append(chunk.data(), chunk.size());
    // Earlier calls already searched the earlier bytes, so only the newly appended part is
    // scanned.
    const std::size_t lf = buffer_.find('\n', start);
    if (lf != std::string::npos) return Done(lf);
    // No line feed came within maxLength_ bytes, so the first maxLength_ bytes are the reply.
    if (buffer_.size() >= maxLength_) return Done(maxLength_);
    return Framed{};
}

std::string LineReplyFramer::Rest() const {
    return restFrom_ < buffer_.size() ? buffer_.substr(restFrom_) : std::string();
}

// ---- Late capture reply --------------------------------------------------------------------------

LateCaptureFilter::Verdict LateCaptureFilter::Classify(std::string_view line) {
    // Once the late reply's closing line has passed, every line belongs to the command's own
    // reply.
    if (finished_) return Verdict::reply;
    if (inside_) {
        if (HasCaptureEndMarker(line)) {
            inside_ = false;
            finished_ = true;
        }
        return Verdict::capture_line;
    }
    // A status line that also carries an end marker is a whole one-line reply.
    if (HasCaptureStatusWord(line)) {
        if (HasCaptureEndMarker(line))
            finished_ = true;
        else
            inside_ = true;
        return Verdict::capture_line;
    }
    // The tail of a reply whose first lines were flushed away.
    if (line.find("END@VELM") != std::string_view::npos || line.find("ENDFIR@VELM") != std::string_view::npos) {
        finished_ = true;
        return Verdict::capture_line;
    }
    return Verdict::maybe_noise;
}

// ---- Capture reply -----------------------------------------------------------------------------

Framed CaptureReplyFramer::Feed(std::string_view chunk) {
    // The check runs before the append, so a chunk that fails leaves the buffer as it was.
    if (buffer_.size() + chunk.size() > maxReply_) return Failed(Errc::overflow);
    buffer_.append(chunk.data(), chunk.size());

    std::size_t pos;
    while ((pos = buffer_.find(kCrLf, searchFrom_)) != std::string::npos) {
        const std::size_t lineEnd = pos + kCrLf.size();
        const std::string_view line(buffer_.data() + lineStart_, lineEnd - lineStart_);
        // Before the first status line, each complete line is dropped at once. lineStart_ is 0
        // then, so the line is always the head of the buffer.
        if (!statusSeen_ && !HasCaptureStatusWord(line)) {
            buffer_.erase(0, lineEnd);  // a line that is not part of the reply
            lineStart_ = searchFrom_ = 0;
            continue;
        }
        statusSeen_ = true;
        if (HasCaptureEndMarker(line)) {
            // Bytes after the closing CR LF are discarded. The cut then prefers "ERR:" anywhere
            // over "STATUS_OK". Example: "x STATUS_OK\r\nERR:1\r\nEND@VELM\r\n" gives
            // "ERR:1\r\nEND@VELM\r\n".
            buffer_.resize(lineEnd);
            std::size_t cut = buffer_.find("ERR:");
            if (cut == std::string::npos) cut = buffer_.find("STATUS_OK");
            if (cut == std::string::npos) cut = buffer_.find("CAPTURE_TIMEOUT");
            Framed f;
            f.state = Framed::State::complete;
            f.reply = cut == std::string::npos ? buffer_ : buffer_.substr(cut);
            return f;
        }
        lineStart_ = searchFrom_ = lineEnd;
    }
    // A CR at the very end may pair with an LF in the next chunk.
    searchFrom_ = buffer_.empty() ? 0 : std::max(lineStart_, buffer_.size() - 1);
    return Framed{};
}

}  // namespace velm::device
