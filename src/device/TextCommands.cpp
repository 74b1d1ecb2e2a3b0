/*
 * Declares, as constant data, each scanner text command: its word, write and read timeouts in
 * seconds, reply shape, length limit, what is taken from the reply, and its success word. Also
 * joins a command word, a payload and CR LF into the bytes to send.
 */
#include "device/TextCommands.h"

namespace velm::device {
namespace text_commands {

using R = ReplyShape;
using U = ReplyUse;

// clang-format off
//                                     name                 word                           write shape       read  max    use         success
const TextCommand kReadSerialNumber     {"serial number",     "VELM_ReadSRNO ",              3,  R::line,    3,    32,    U::text,    nullptr};
const TextCommand kReadModelId          {"model id",          "VELM_ReadMI ",                3,  R::line,    3,    32,    U::text,    nullptr};
const TextCommand kReadModelCertificate {"model certificate", "VELM_ReadMC ",                3,  R::line,    3,    4096,  U::text,    nullptr};
const TextCommand kReadDeviceCode       {"device code",       "VELM_ReadDC ",                3,  R::line,    3,    128,   U::text,    nullptr};
const TextCommand kReadProviderId       {"provider id",       "VELM_ReadDPID ",              3,  R::line,    3,    32,    U::text,    nullptr};
const TextCommand kGetTime              {"time record",       "VELM_GetTime ",               5,  R::line,    5,    1024,  U::text,    nullptr};
const TextCommand kGetInfo              {"information",       "VELM_GetInfo ",               10, R::line,    5,    1024,  U::text,    nullptr};
const TextCommand kGetKey               {"device key",        "VELM_GetKey ",                10, R::line,    5,    1024,  U::text,    nullptr};
const TextCommand kChangeMode           {"mode change",       "VELM_CHGMODE ",               5,  R::line,    5,    32,    U::ignored, nullptr};
// These words have no trailing blank, so any payload follows the word directly.
const TextCommand kSetTime              {"time setting",      "VELM_SetTime",                5,  R::line,    5,    32,    U::success, "Success"};
const TextCommand kStartRegistration    {"registration",      "VELM_Registration",           25, R::line,    25,   4096,  U::text,    nullptr};
const TextCommand kCompleteRegistration {"registration end",  "VELM_Complete_Registration",  25, R::line,    25,   4096,  U::success, "Success"};
const TextCommand kAddPublicKey         {"UIDAI keys",        "VELM_ADDPUBKEY ",             25, R::line,    25,   4096,  U::success, "Success"};
// The largest line reply: up to 49152 bytes, read within 40 seconds.
const TextCommand kGeneratePid          {"PID block",         "VELM_GeneratePID ",           40, R::line,    40,   49152, U::text,    nullptr};
// The reply is awaited far longer (75 seconds) than the write is given (3 seconds).
const TextCommand kCalibrate            {"calibration",       "VELM_CALI_NB ",               3,  R::line,    75,   256,   U::success, "succes"};
// maxLength applies to line replies only, so it is left 0 for this capture command.
const TextCommand kCapture              {"capture",           "VELM_SnapFinger ",            25, R::capture, 25,   0,     U::text,    nullptr};
// clang-format on

}  // namespace text_commands

std::string CommandBytes(const TextCommand& command, const std::string& payload) {
    // Example: kReadModelId with no payload gives "VELM_ReadMI \r\n". kSetTime with payload P
    // gives "VELM_SetTime" followed by P and "\r\n", with no blank between the word and P.
    return std::string(command.word) + payload + "\r\n";
}

}  // namespace velm::device
