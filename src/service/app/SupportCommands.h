#pragma once
// The support tool's protocol, without any I/O: the request-line reader over a byte source,
// the command table with its matching rules, what each command answers, and how a client
// tells an answer from a notification. The service (service/SupportTool.h) and the support
// client (tools/velm-support) share it.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/Result.h"

namespace velm::support {

constexpr unsigned short kSupportToolPort = 11189;
// Request line buffer: at most 1023 bytes of text and its terminating NUL.
constexpr size_t kRequestLineBytes = 1024;
// Bytes of an overlong line dropped before the connection is given up.
constexpr size_t kMaxDiscardBytes = 64 * 1024;

// Answers (each goes out followed by CR LF).
inline constexpr const char* kSuccess = "SUCCESS";
inline constexpr const char* kFail = "FAIL";
inline constexpr const char* kInvalidRequest = "ERR:INVALID_REQUEST";
inline constexpr const char* kFirmwareNotRequired = "Firmware upgrade NOT required!";
inline constexpr const char* kDeviceNotConnected = "ERR:Device not connected.";
inline constexpr const char* kNoCalibration = "ERR:Device does not support Calibration.";
inline constexpr const char* kRegistrationAnswerStart = "<RegisterDeviceResp";
// The answer to a command that only an administrator may run, asked by anyone else.
inline constexpr const char* kNotPermitted = "ERR:NOT_PERMITTED administrators only";

// ---- Request lines ------------------------------------------------------------------------

// Where request bytes come from. Read takes the next byte, Peek looks at it without taking
// it; both give 1 with a byte, 0 at the end of the stream (for Peek also: nothing follows in
// time) and -1 on an error. StartLine is called before the first byte of each line.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual int Read(char& byte) = 0;
    virtual int Peek(char& byte) = 0;
    virtual void StartLine() {}
};

// One line into buffer, NUL-terminated: CR LF and a lone CR are stored as LF (the byte after
// a lone CR is left unread); the line ends after its LF, at the end of the stream, or when
// size - 1 bytes are stored. Returns the bytes stored, 0 when the stream ended before any
// byte, -1 on an error or when buffer is null or size is below 2.
long ReadRequestLine(ByteSource& source, char* buffer, size_t size);

// Last bytes of an overlong line kept beside its start.
constexpr size_t kOverlongTailBytes = 16;

enum class LineStatus { Line, Overlong, Closed, Failed };
// One request: a line of at most kRequestLineBytes - 1 bytes (Line, text without its LF), or
// a longer one, which is read up to its LF and dropped (Overlong: `line` then holds its first
// kRequestLineBytes - 1 bytes and its last kOverlongTailBytes, only to tell its shape; Failed
// when it goes on for more than kMaxDiscardBytes), or the end of the stream (Closed), or an
// error (Failed).
LineStatus ReadRequest(ByteSource& source, std::string& line);

// ---- What a line is ------------------------------------------------------------------------

// The channel reads support commands only. A line shaped like an HTTP request line
// ("TOKEN SP target SP HTTP/x.y") or an HTTP header ("Name: value"), or bytes starting with a
// TLS record (0x16), come from a browser or another client that was pointed at this port: the
// connection is closed without running or answering anything.
enum class LineKind { Command, HttpRequestLine, HttpHeader, TlsRecord };
LineKind ClassifyLine(const std::string& line);
// A short name of a kind, for log lines.
const char* LineKindText(LineKind kind);

// ---- Commands -----------------------------------------------------------------------------

enum class Command {
    RegisterDevice,
    CheckFirmwareUpdate,
    CheckRdUpdate,
    ForceUidaiCertDownload,
    SetProxy,
    GetProxyDetails,
    EnableHttps,
    GetRdDetails,
    CalibrateSensor,
    Invalid,
};

struct CommandRule {
    bool exact;        // the whole trimmed line equals the text; otherwise it contains it
    const char* text;
    Command command;
};
// In the order the rules are tried.
const std::vector<CommandRule>& CommandTable();

// The command of a request line: trimmed, then the first matching rule; Invalid otherwise
// (an empty line included).
Command MatchCommand(const std::string& line);
// The command word of the table ("invalid request" for Invalid), for log lines.
std::string CommandText(Command command);

// The settings a SET_PROXY line writes, from its fields (the line split at every ","; the
// first field holds the command word). Errc::malformed for a field count other than 2, 4, 6.
Expected<std::vector<std::pair<std::string, std::string>>> ProxyChange(const std::vector<std::string>& fields);

// GET_RD_DETAILS answer.
std::string RdDetails(int rangePort, bool connected, bool brx500, const std::string& serialNumber);

// ---- Service side -------------------------------------------------------------------------

struct ScannerState {
    bool connected = false;
    bool brx500 = false;
    std::string serialNumber;
};

// What the commands do in the service.
class SupportActions {
public:
    virtual ~SupportActions() = default;
    virtual std::string RegisterDevice() = 0;                // the registration answer document
    virtual bool CheckFirmwareUpdate() = 0;                  // true when an upgrade was pending
    virtual void CheckRdUpdate() = 0;
    virtual int DownloadUidaiCertificates() = 0;
    virtual std::string ReadSetting(const std::string& key) = 0;
    virtual void WriteSettings(const std::vector<std::pair<std::string, std::string>>& entries) = 0;
    virtual int RangePort() = 0;
    virtual ScannerState Scanner() = 0;
    virtual bool Calibrate() = 0;
    // What follows ENABLE_HTTPS's answer: a pause, the notice, the restart marker.
    virtual void RestartAfterConfigChange() = 0;
};

struct Reply {
    std::optional<std::string> answer;  // without CR LF; none for some commands
    bool restartAfterAnswer = false;    // run RestartAfterConfigChange once the answer is out
};

// Who asks: an administrator (root or a member of the administrators' group) or anyone else.
enum class Caller { Administrator, Other };

// Whether a command changes something or starts work, and so is run for administrators only.
bool NeedsAdministrator(Command command);

// Carries out one request line. For a caller other than an administrator, the commands that
// need one are answered kNotPermitted and not run, and GET_PROXY_DETAILS leaves the password
// field empty.
Reply HandleRequest(const std::string& line, SupportActions& actions, Caller caller);

// ---- Client side --------------------------------------------------------------------------

// Whether a line from the service can be the answer to `command` rather than a notification.
bool IsAnswerTo(Command command, const std::string& line);
// Whether the command always answers (CHECK_RD_UPDATE never does; CHECK_FW_UPDATE does not
// when it started an upgrade).
bool AlwaysAnswers(Command command);
// Whether an answer to `command` reports a failure.
bool IsFailureAnswer(Command command, const std::string& answer);

}  // namespace velm::support
