#pragma once
// Encrypted requests on the scanner's link, from the reading they are built from to the
// command that carries them.
//
// Every encrypted request is keyed by the scanner's clock reading (field 0 of its time record)
// and its device code. The scanner takes a request only while that reading is its latest, so
// the reading, the code and the requests built from them belong together on the link: a
// SecuredLink holds the link lock from Open to its end, and no other exchange comes between.
//
//   auto link = SecuredLink::Open(device, secure, utils);   // lock; the scanner is connected
//   link->ReadInputs();                                      // time record, device code
//   link->Request(Kind::KeyChange, keyRecord);               // build, encrypt, Base64, send
//
// SendSecuredRequest does the same for one request on its own. Every failure says where it
// happened (RequestFailure, through FailureOf) and why (the message).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "device/DeviceTimeRecord.h"
#include "device/Device_Comm_Mgmt.h"
#include "security/MbedtlsCompat.h"
#include "security/VELM_Secure_Helper.h"
#include "service/Result.h"

class VELM_Utils;

namespace velm::security {

// Where a secured request stopped.
enum class RequestFailure {
    no_link = 1,  // no link, or the scanner is not connected
    time_record,  // the time record has fewer fields than the caller needs
    device_code,  // the device code is not 32 hex digits once its "-" are removed
    not_built,    // the request builder refused (BuilderCode gives its result)
    not_sent,     // the command did not go out, or the scanner did not take it
};

const std::error_category& RequestFailureCategory();
std::error_code make_error_code(RequestFailure failure);

// The stage of a failure of this file's operations. A failure of the link itself (the capture
// reply's timeout, say, which keeps the link's own condition) is not_sent.
RequestFailure FailureOf(const velm::Error& error);
// The request builder's result (below 1) of a not_built failure; 0 for every other failure.
int BuilderCode(const velm::Error& error);

// The 16 bytes of the scanner's device code reply: "-" removed, surrounding blanks removed,
// then exactly 32 hex digits. The reply's copies on the way are wiped.
velm::Expected<SecretBytes> ParseDeviceCode(std::string reply);

// What a PID request carries besides the scanner's reading (see
// VELM_Secure_Helper::GenerateEncryptedRequestDataEx).
struct PidRequest {
    const uint8_t* random4 = nullptr;
    int keyIndex = 0;
    const char* otp = nullptr;
    const uint8_t* demo = nullptr;
    int demoLength = 0;
    const uint8_t* wadh = nullptr;
    int wadhLength = 0;
    const uint8_t* uidaiKey = nullptr;
};

class SecuredLink {
public:
    using Kind = VELM_Secure_Helper::RequestKind;

    // Takes the link lock (it is recursive: a caller may hold it already). no_link when any
    // of the three is missing or the scanner is not connected.
    static velm::Expected<SecuredLink> Open(Device_Comm_Mgmt* link, VELM_Secure_Helper* secure, VELM_Utils* utils);

    SecuredLink(SecuredLink&&) = default;
    SecuredLink& operator=(SecuredLink&&) = delete;
    SecuredLink(const SecuredLink&) = delete;
    SecuredLink& operator=(const SecuredLink&) = delete;
    ~SecuredLink();

    // Reads the time record; it needs at least minFields fields (a complete record by
    // default). Reading it again makes the new reading the one requests are built from.
    velm::Status ReadTimeRecord(std::size_t minFields = velm::device::kTimeRecordFields);
    // Reads and checks the device code.
    velm::Status ReadDeviceCode();
    // Both, in this order.
    velm::Status ReadInputs(std::size_t minFields = velm::device::kTimeRecordFields);

    const velm::device::DeviceTimeRecord& TimeRecord() const { return record_; }
    // The device code as the scanner sent it, surrounding blanks removed ("-" kept).
    const std::string& DeviceCodeText() const { return codeText_; }

    // A time (the stamp of 19 characters), mode (its text) or key-change (the 789-byte key
    // record) request, built from the latest reading, encrypted and Base64-encoded.
    velm::Expected<std::string> Seal(Kind kind, const std::string& payload);
    // Sends a sealed time, mode or key-change request with its command; for the time and the
    // keys the scanner must acknowledge it.
    velm::Status Send(Kind kind, const std::string& sealed);
    // Seal, then Send.
    velm::Status Request(Kind kind, const std::string& payload);

    // One capture request with its parameter text; the reply awaited for replyTimeout seconds
    // (see Device_Comm_Mgmt::Capture). A reply that did not come keeps the link's reason.
    velm::Expected<std::string> Capture(const std::string& params, int replyTimeout);
    // The PID request; the scanner's reply line (not_sent when there is none or it is blank).
    velm::Expected<std::string> GeneratePid(const PidRequest& request);

private:
    SecuredLink(Device_Comm_Mgmt& link, VELM_Secure_Helper& secure, VELM_Utils& utils);
    velm::Status Ready() const;
    // Encodes the builder's result; a result below 1 is a not_built failure.
    velm::Expected<std::string> Encode(const char* what, int length, const uint8_t* bytes);

    Device_Comm_Mgmt* link_;
    VELM_Secure_Helper* secure_;
    VELM_Utils* utils_;
    std::unique_lock<Device_Comm_Mgmt::LinkMutex> lock_;
    velm::device::DeviceTimeRecord record_;
    bool haveRecord_ = false;
    std::string codeText_;
    SecretBytes code_;
};

// One time, mode or key-change request on its own: opens the link, reads the complete time
// record and the device code, builds, encrypts, encodes and sends it.
velm::Status SendSecuredRequest(Device_Comm_Mgmt* link, VELM_Secure_Helper* secure, VELM_Utils* utils,
                                SecuredLink::Kind kind, const std::string& payload);

}  // namespace velm::security

namespace std {
template <>
struct is_error_code_enum<velm::security::RequestFailure> : true_type {};
}  // namespace std
