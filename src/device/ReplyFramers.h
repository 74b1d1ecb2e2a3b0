#pragma once
// The two shapes of text reply the scanner sends, taken out of the byte stream. Both framers
// are pure: they are fed the bytes as they arrive, in chunks of any size, and answer after
// each chunk whether the reply is complete, needs more bytes, or cannot be one.
#include <cstddef>
#include <string>
#include <string_view>

#include "service/Result.h"

namespace velm::device {

struct Framed {
    enum class State { need_more, complete, failed };
    State state = State::need_more;
    std::string reply;         // complete: the reply
    Errc error = Errc::malformed;  // failed: why

    bool NeedsMore() const { return state == State::need_more; }
    bool Complete() const { return state == State::complete; }
    bool Failed() const { return state == State::failed; }
};

// One reply line of at most maxLength bytes. Complete at the first line feed (not part of the
// reply; a carriage return before it is) or once maxLength bytes have come without one. The
// reply is cut at its first NUL byte. Bytes after the line feed in the same chunk are dropped.
// Room() tells how many bytes may be read next, so that nothing past the limit is consumed.
class LineReplyFramer {
public:
    explicit LineReplyFramer(std::size_t maxLength) : maxLength_(maxLength) {}

    Framed Feed(std::string_view chunk);
    std::size_t Room() const { return maxLength_ > buffer_.size() ? maxLength_ - buffer_.size() : 0; }
    // Once complete at a line feed: the bytes fed after it (the start of what comes next).
    std::string Rest() const;

private:
    Framed Done(std::size_t length);

    std::size_t maxLength_;
    std::string buffer_;
    std::size_t restFrom_ = std::string::npos;
};

// The reply to a capture: lines ended by CR LF. Complete lines before the first one that holds
// a status word ("ERR:", "STATUS_OK", "CAPTURE_TIMEOUT") are noise and dropped; the reply ends
// with the first complete line, from there on, that holds an end marker ("END@VELM",
// "ENDFIR@VELM", "Device LOCK", "NOT Allow", "Invalid_ts", "FAIL", "Tamper Detected"). The
// complete reply starts at its first "ERR:", else its first "STATUS_OK", else its first
// "CAPTURE_TIMEOUT", and runs through the CR LF of the closing line. More than maxReply bytes
// kept at once fail with Errc::overflow.
class CaptureReplyFramer {
public:
    explicit CaptureReplyFramer(std::size_t maxReply) : maxReply_(maxReply) {}

    Framed Feed(std::string_view chunk);

private:
    std::size_t maxReply_;
    std::string buffer_;
    std::size_t lineStart_ = 0;   // start of the line being assembled
    std::size_t searchFrom_ = 0;  // where to look for the next CR LF
    bool statusSeen_ = false;
};

// A capture reply that did not come in time may still come later, in front of the reply to a
// later command (the scanner answers in order). While it is outstanding, each line read for
// that command is classified:
//   capture_line  a line with a capture status word or end marker, or any line between a
//                 status line and its closing line: part of the late reply
//   maybe_noise   another line before the late reply has shown up: the scanner's chatter
//                 ahead of it, or the command's reply if the late reply never comes
//   reply         any line once the late reply's closing line has gone by
class LateCaptureFilter {
public:
    enum class Verdict { capture_line, maybe_noise, reply };
    Verdict Classify(std::string_view line);
    bool Finished() const { return finished_; }

private:
    bool inside_ = false;
    bool finished_ = false;
};

// True when line holds one of the capture reply's status words, or one of its end markers.
bool HasCaptureStatusWord(std::string_view line);
bool HasCaptureEndMarker(std::string_view line);

}  // namespace velm::device
