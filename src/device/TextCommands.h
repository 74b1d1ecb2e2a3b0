#pragma once
// The scanner's text commands (normal firmware) as data: the command word, the timeouts of
// the write and of the reply (seconds), the shape of the reply and what the caller takes from
// it. The bytes sent are the word, the payload right after it, and CR LF.
#include <cstddef>
#include <string>

namespace velm::device {

enum class ReplyShape {
    line,     // one line, at most maxLength bytes
    capture,  // a capture reply closed by an end marker
};

enum class ReplyUse {
    text,      // the reply itself
    success,   // true when the reply contains successWord (case-sensitive)
    ignored,   // true when the command went out; the reply is read and dropped
};

struct TextCommand {
    const char* name;        // for log lines
    const char* word;        // includes its trailing blank where the payload is separated by one
    int writeTimeout;
    ReplyShape shape;
    int readTimeout;
    std::size_t maxLength;   // line replies only
    ReplyUse use;
    const char* successWord;  // ReplyUse::success only
};

namespace text_commands {
extern const TextCommand kReadSerialNumber;
extern const TextCommand kReadModelId;
extern const TextCommand kReadModelCertificate;
extern const TextCommand kReadDeviceCode;
extern const TextCommand kReadProviderId;
extern const TextCommand kGetTime;
extern const TextCommand kGetInfo;
extern const TextCommand kGetKey;
extern const TextCommand kChangeMode;
extern const TextCommand kSetTime;
extern const TextCommand kStartRegistration;
extern const TextCommand kCompleteRegistration;
extern const TextCommand kAddPublicKey;
extern const TextCommand kGeneratePid;
extern const TextCommand kCalibrate;
extern const TextCommand kCapture;
}  // namespace text_commands

// The bytes of one command: word + payload + CR LF.
std::string CommandBytes(const TextCommand& command, const std::string& payload = std::string());

}  // namespace velm::device
