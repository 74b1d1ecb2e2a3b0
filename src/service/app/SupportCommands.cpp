/*
 * Implements the support tool's protocol rules. It reads one request line from a ByteSource,
 * classifies lines shaped like HTTP or TLS, matches commands against an ordered table, and builds
 * or recognises answers. ReadRequest wraps ReadRequestLine and drains overlong lines.
 * HandleRequest trims the line, matches it, checks the caller, then dispatches to SupportActions.
 * IsAnswerTo and IsFailureAnswer mirror the exact texts HandleRequest produces, so changing an
 * answer means changing both sides.
 */
#include "service/SupportCommands.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "service/VELM_Utils.h"

namespace velm::support {
namespace {

// An optional leading '-' followed by at least one digit up to the end. For "ERR:-3" from 4 this
// is true; for "ERR:-" it is false, because nothing follows the sign.
bool IsDecimal(const std::string& text, size_t from) {
    if (from < text.size() && text[from] == '-') ++from;
    return from < text.size() &&
           std::all_of(text.begin() + static_cast<long>(from), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 9110 token characters.
bool IsTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    // strchr also finds the string's terminating NUL, so a '\0' byte has to be excluded
    // explicitly.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// "HTTP/" DIGIT "." DIGIT
bool IsHttpVersion(const std::string& text) {
    // Exactly eight bytes, so "HTTP/1.1" passes, while "HTTP/2" and "HTTP/10.0" do not.
    return text.size() == 8 && text.compare(0, 5, "HTTP/") == 0 && std::isdigit(static_cast<unsigned char>(text[5])) &&
           text[6] == '.' && std::isdigit(static_cast<unsigned char>(text[7]));
}

}  // namespace

LineKind ClassifyLine(const std::string& line) {
    // Tested on the raw first byte, before any trimming.
    if (!line.empty() && line[0] == '\x16') return LineKind::TlsRecord;
    // Surrounding blanks and the line end do not change the shape.
    const std::string text = velm::Trimmed(line);
    size_t token = 0;
    while (token < text.size() && IsTokenChar(text[token])) ++token;
    // A line with no leading token, an empty one included, is left to command matching.
    if (token == 0) return LineKind::Command;
    // For example "Host: x" is a header. "SET_PROXY,..." stops at ',', which is neither ':' nor '
    // ', so it stays a command, as does "REGISTER_DEV", whose token runs to the end.
    if (token < text.size() && text[token] == ':') return LineKind::HttpHeader;
    if (token < text.size() && text[token] == ' ') {
        // The version after the last blank, a target of at least one byte before it.
        const size_t lastBlank = text.rfind(' ');
        // For "GET / HTTP/1.1": token is 3, lastBlank is 5, the target " /" trims to "/", and the
        // version "HTTP/1.1" matches. "GET HTTP/1.1" has lastBlank equal to token, so the target
        // is empty and the line stays a command.
        const std::string target = velm::Trimmed(text.substr(token, lastBlank - token));
        if (!target.empty() && IsHttpVersion(text.substr(lastBlank + 1))) return LineKind::HttpRequestLine;
    }
    return LineKind::Command;
}

const char* LineKindText(LineKind kind) {
    switch (kind) {
        case LineKind::Command:
            return "a command";
        case LineKind::HttpRequestLine:
            return "an HTTP request line";
        case LineKind::HttpHeader:
            return "an HTTP header line";
        case LineKind::TlsRecord:
            return "a TLS record";
    }
    return "?";
}

long ReadRequestLine(ByteSource& source, char* buffer, size_t size) {
    if (buffer == nullptr || size < 2) return -1;
    size_t n = 0;
    // One byte is reserved for the terminating NUL.
    while (n < size - 1) {
        char c;
        const int r = source.Read(c);
        if (r < 0) return -1;
        // The stream ended; with n still 0 this returns 0, which ReadRequest reports as Closed.
        if (r == 0) break;
        if (c == '\r') {
            char next;
            const int p = source.Peek(next);
            if (p < 0) return -1;
            // Only an LF right after the CR is consumed. When Peek gives 0 or another byte, that
            // byte stays for the next line.
            if (p > 0 && next == '\n' && source.Read(next) < 0) return -1;
            buffer[n++] = '\n';
            break;
        }
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return static_cast<long>(n);
}

LineStatus ReadRequest(ByteSource& source, std::string& line) {
    // Lets the source reset any per-line state before the first byte is read.
    source.StartLine();
    char buffer[kRequestLineBytes];
    const long n = ReadRequestLine(source, buffer, sizeof buffer);
    if (n < 0) return LineStatus::Failed;
    if (n == 0) return LineStatus::Closed;
    line.assign(buffer, static_cast<size_t>(n));
    // n is positive here, so back() is valid.
    if (line.back() == '\n') {
        line.pop_back();
        return LineStatus::Line;
    }
    // Fewer than 1023 bytes without an LF can only mean the stream ended mid-line.
    if (line.size() < kRequestLineBytes - 1) return LineStatus::Line;  // the stream ended without a line end

    // The buffer is full: a line end right after it still makes a line; anything else is an
    // overlong line, read up to its end and dropped. Its start and its last bytes stay in
    // `line`, enough to tell its shape (an HTTP request line ends in its version).
    bool first = true;
    // Counts the bytes beyond the full buffer. Past kMaxDiscardBytes the connection is given up
    // rather than draining forever.
    size_t dropped = 0;
    std::string tail;
    const auto overlong = [&] {
        line += tail;
        return LineStatus::Overlong;
    };
    for (;;) {
        char c;
        const int r = source.Read(c);
        if (r < 0) return LineStatus::Failed;
        // A stream ending right after a full buffer leaves a line of exactly 1023 bytes, not an
        // overlong one.
        if (r == 0) return first ? LineStatus::Line : overlong();
        if (c == '\r') {
            char next;
            if (source.Peek(next) > 0 && next == '\n' && source.Read(next) < 0) return LineStatus::Failed;
            c = '\n';
        }
        // first is still set when the line end directly follows the full buffer, so that line
        // counts as a normal Line.
        if (c == '\n') return first ? LineStatus::Line : overlong();
        first = false;
        tail.push_back(c);
        // Keeps only the last kOverlongTailBytes dropped bytes, which are appended to the kept
        // start when the line turns out overlong.
        if (tail.size() > kOverlongTailBytes) tail.erase(0, 1);
        if (++dropped > kMaxDiscardBytes) return LineStatus::Failed;
    }
}

const std::vector<CommandRule>& CommandTable() {
    // Built once on first use. Order matters: the first matching rule wins, and the non-exact
    // rules match anywhere in the line.
    static const std::vector<CommandRule> kTable = {
        {true, "REGISTER_DEV", Command::RegisterDevice},
        {true, "CHECK_FW_UPDATE", Command::CheckFirmwareUpdate},
        {true, "CHECK_RD_UPDATE", Command::CheckRdUpdate},
        {true, "FORCE_UIDAI_CERT_DOWNLOAD", Command::ForceUidaiCertDownload},
        {false, "SET_PROXY", Command::SetProxy},
        {false, "GET_PROXY_DETAILS", Command::GetProxyDetails},
        {false, "ENABLE_HTTPS", Command::EnableHttps},
        {false, "GET_RD_DETAILS", Command::GetRdDetails},
        {false, "CALIBRATE_SENSOR", Command::CalibrateSensor},
    };
    return kTable;
}

Command MatchCommand(const std::string& line) {
    const std::string text = velm::Trimmed(line);
    for (const CommandRule& rule : CommandTable()) {
        // Exact rules need the whole trimmed line. For example "SET_PROXY,TRUE,host,8080" matches
        // SET_PROXY because it contains the text.
        if (rule.exact ? text == rule.text : text.find(rule.text) != std::string::npos) return rule.command;
    }
    return Command::Invalid;
}

std::string CommandText(Command command) {
    for (const CommandRule& rule : CommandTable())
        if (rule.command == command) return rule.text;
    // Invalid has no table rule, so it falls through to this text.
    return "invalid request";
}

Expected<std::vector<std::pair<std::string, std::string>>> ProxyChange(const std::vector<std::string>& fields) {
    const size_t count = fields.size();
    if (count != 2 && count != 4 && count != 6)
        return Error(Errc::malformed, "SET_PROXY with " + std::to_string(count) + " fields");
    const std::vector<std::pair<std::string, std::string>> direct = {
        {"USE_PROXY", "FALSE"}, {"PROXY_SERVER", ""}, {"PROXY_PORT", ""}, {"PROXY_USERNAME", ""}, {"PROXY_PWD", ""}};
    // fields[0] is the command word. A second field without "TRUE" anywhere selects direct, which
    // clears all five settings.
    if (count == 2 || fields[1].find("TRUE") == std::string::npos) return direct;
    // With four fields only three entries are produced, so the username and password keys are not
    // among the entries written.
    if (count == 4) return std::vector<std::pair<std::string, std::string>>{
                        {"USE_PROXY", "TRUE"}, {"PROXY_SERVER", fields[2]}, {"PROXY_PORT", fields[3]}};
    return std::vector<std::pair<std::string, std::string>>{{"USE_PROXY", "TRUE"},
                                                            {"PROXY_SERVER", fields[2]},
                                                            {"PROXY_PORT", fields[3]},
                                                            {"PROXY_USERNAME", fields[4]},
                                                            {"PROXY_PWD", fields[5]}};
}

std::string RdDetails(int rangePort, bool connected, bool brx500, const std::string& serialNumber) {
    std::string out = std::to_string(rangePort) + ",";
    // For example port 11100 gives "11100,N" when disconnected, or "11100,Y,BRX500,<serial>" when
    // a BRX500 is connected.
    if (!connected) return out + "N";
    return out + "Y," + (brx500 ? "BRX500" : "TR460U L1") + "," + serialNumber;
}

bool NeedsAdministrator(Command command) {
    switch (command) {
        case Command::RegisterDevice:
        case Command::CheckFirmwareUpdate:
        case Command::CheckRdUpdate:
        case Command::ForceUidaiCertDownload:
        case Command::SetProxy:
        case Command::EnableHttps:
        case Command::CalibrateSensor:
            return true;
        case Command::GetProxyDetails:
        case Command::GetRdDetails:
        // Invalid needs no rights, so any caller gets kInvalidRequest rather than kNotPermitted
        // for an unknown line.
        case Command::Invalid:
            return false;
    }
    // A value outside the enumerators is treated as needing an administrator.
    return true;
}

Reply HandleRequest(const std::string& line, SupportActions& actions, Caller caller) {
    const std::string text = velm::Trimmed(line);
    Reply reply;
    const Command command = MatchCommand(text);
    if (caller != Caller::Administrator && NeedsAdministrator(command)) {
        reply.answer = kNotPermitted;
        return reply;
    }
    switch (command) {
        case Command::RegisterDevice:
            reply.answer = actions.RegisterDevice();
            break;
        case Command::CheckFirmwareUpdate:
            // When an upgrade was pending no answer is set; the outcome is left to notifications,
            // which AlwaysAnswers reflects.
            if (!actions.CheckFirmwareUpdate()) reply.answer = kFirmwareNotRequired;
            break;
        case Command::CheckRdUpdate:
            // No answer at all; IsAnswerTo never accepts a line for this command.
            actions.CheckRdUpdate();
            break;
        case Command::ForceUidaiCertDownload: {
            const int result = actions.DownloadUidaiCertificates();
            // 0 to 3 all mean the certificates are in the scanner (the code says what else is
            // due); only a negative result is a failure.
            reply.answer = result >= 0 ? std::string(kSuccess) : "ERR:" + std::to_string(result);
            break;
        }
        case Command::SetProxy: {
            // The split runs on the trimmed line, so fields[0] is the command word that
            // ProxyChange skips.
            const auto change = ProxyChange(VELM_Utils().Split(text, ","));
            if (!change) {
                reply.answer = kInvalidRequest;
                break;
            }
            actions.WriteSettings(*change);
            reply.answer = kSuccess;
            break;
        }
        case Command::GetProxyDetails: {
            static const char* const kKeys[] = {"USE_PROXY", "PROXY_SERVER", "PROXY_PORT", "PROXY_USERNAME",
                                                "PROXY_PWD"};
            std::string answer;
            for (const char* key : kKeys) {
                // A comma goes before every key but the first, giving exactly four commas even
                // when the password is withheld; IsAnswerTo checks for that count.
                if (key != kKeys[0]) answer += ",";
                // Only an administrator is given the password.
                if (key != kKeys[4] || caller == Caller::Administrator) answer += actions.ReadSetting(key);
            }
            reply.answer = answer;
            break;
        }
        case Command::EnableHttps:
            // A ",1" anywhere in the line enables HTTPS; any other line writes "0".
            actions.WriteSettings({{"ENABLE_HTTPS", text.find(",1") != std::string::npos ? "1" : "0"}});
            reply.answer = kSuccess;
            // The caller runs RestartAfterConfigChange only after this answer has been sent.
            reply.restartAfterAnswer = true;
            break;
        case Command::GetRdDetails: {
            const ScannerState s = actions.Scanner();
            reply.answer = RdDetails(actions.RangePort(), s.connected, s.brx500, s.serialNumber);
            break;
        }
        case Command::CalibrateSensor: {
            const ScannerState s = actions.Scanner();
            // Connection is checked before model, so a disconnected scanner never reaches the
            // calibration check.
            if (!s.connected)
                reply.answer = kDeviceNotConnected;
            else if (!s.brx500)
                reply.answer = kNoCalibration;
            else
                reply.answer = actions.Calibrate() ? kSuccess : kFail;
            break;
        }
        case Command::Invalid:
            reply.answer = kInvalidRequest;
            break;
    }
    return reply;
}

bool IsAnswerTo(Command command, const std::string& line) {
    // kNotPermitted counts as an answer only for commands that HandleRequest would refuse with it.
    if (line == kNotPermitted) return NeedsAdministrator(command);
    switch (command) {
        case Command::RegisterDevice:
            // rfind with position 0 tests for a prefix.
            return line.rfind(kRegistrationAnswerStart, 0) == 0;
        case Command::CheckFirmwareUpdate:
            return line == kFirmwareNotRequired;
        case Command::CheckRdUpdate:
            return false;
        case Command::ForceUidaiCertDownload:
            return line == kSuccess || (line.rfind("ERR:", 0) == 0 && IsDecimal(line, 4));
        case Command::SetProxy:
            return line == kSuccess || line == kInvalidRequest;
        case Command::GetProxyDetails:
            return std::count(line.begin(), line.end(), ',') == 4;
        case Command::EnableHttps:
            return line == kSuccess;
        case Command::GetRdDetails: {
            const size_t comma = line.find(',');
            // The port part must be at least one digit, so a leading comma or a non-digit before
            // it rejects the line.
            if (comma == std::string::npos || comma == 0) return false;
            for (size_t i = 0; i < comma; ++i)
                if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
            const std::string rest = line.substr(comma + 1);
            return rest == "N" || rest.rfind("Y,", 0) == 0;
        }
        case Command::CalibrateSensor:
            return line == kSuccess || line == kFail || line == kDeviceNotConnected || line == kNoCalibration;
        case Command::Invalid:
            return line == kInvalidRequest;
    }
    return false;
}

bool AlwaysAnswers(Command command) {
    return command != Command::CheckRdUpdate && command != Command::CheckFirmwareUpdate;
}

bool IsFailureAnswer(Command command, const std::string& answer) {
    if (command == Command::RegisterDevice) return answer.find("isregsuccess=\"true\"") == std::string::npos;
    // Any "ERR:" answer counts as a failure, kNotPermitted and kInvalidRequest included.
    // Registration instead fails unless its document contains isregsuccess="true".
    return answer == kFail || answer.rfind("ERR:", 0) == 0;
}

}  // namespace velm::support
