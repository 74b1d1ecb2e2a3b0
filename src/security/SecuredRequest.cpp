/*
 * Builds the encrypted requests the scanner accepts and sends them over its link. A SecuredLink
 * takes the link's lock when made and keeps it in lock_, then reads the device time record and
 * device code; a payload is sealed by VELM_Secure_Helper, Base64-encoded and handed to the
 * matching link call. Calls go in order: Open, ReadInputs (or ReadTimeRecord and ReadDeviceCode),
 * then Request, Capture or GeneratePid, each of which checks Ready first. Errors carry either a
 * RequestFailure code or a builder's own negative result, which FailureOf and BuilderCode tell
 * apart.
 */
#include "security/SecuredRequest.h"

#include <cctype>
#include <utility>
#include <vector>

#include "device/Device_Comm_Mgmt.h"
#include "service/VELM_Utils.h"

namespace velm::security {

namespace {

class FailureCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "secured request"; }
    std::string message(int value) const override {
        // Each RequestFailure value has its own text; a value outside the enum falls through to
        // the generic text below.
        switch (static_cast<RequestFailure>(value)) {
            case RequestFailure::no_link: return "no link to the scanner";
            case RequestFailure::time_record: return "unusable time record";
            case RequestFailure::device_code: return "unusable device code";
            case RequestFailure::not_built: return "request not built";
            case RequestFailure::not_sent: return "request not sent";
        }
        return "secured request failure";
    }
};

// The request builders' own (negative) results.
class BuilderCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "request builder"; }
    std::string message(int value) const override { return "request builder result " + std::to_string(value); }
};

// A single function-local static object, so comparing categories (in FailureOf and BuilderCode)
// compares this one address.
const BuilderCategory& Builders() {
    static const BuilderCategory category;
    return category;
}

velm::Error Failure(RequestFailure failure, std::string message) {
    return velm::Error(make_error_code(failure), std::move(message));
}

const char* KindName(SecuredLink::Kind kind) {
    switch (kind) {
        case SecuredLink::Kind::Time: return "time";
        case SecuredLink::Kind::Capture: return "capture";
        case SecuredLink::Kind::Mode: return "mode";
        case SecuredLink::Kind::KeyChange: return "key change";
        case SecuredLink::Kind::Pid: return "PID";
    }
    return "secured";
}

}  // namespace

const std::error_category& RequestFailureCategory() {
    static const FailureCategory category;
    return category;
}

std::error_code make_error_code(RequestFailure failure) {
    return std::error_code(static_cast<int>(failure), RequestFailureCategory());
}

// Any code from a category other than these two counts as not_sent, and every builder result
// counts as not_built.
RequestFailure FailureOf(const velm::Error& error) {
    const std::error_code& code = error.code();
    if (code.category() == RequestFailureCategory()) return static_cast<RequestFailure>(code.value());
    if (code.category() == Builders()) return RequestFailure::not_built;
    return RequestFailure::not_sent;
}

// Builder results are always below 1, since Encode makes one only for a length under 1, so 0 here
// means the error did not come from a builder.
int BuilderCode(const velm::Error& error) {
    return error.code().category() == Builders() ? error.code().value() : 0;
}

// The reply is taken by value so this copy can be wiped. Every '-' is dropped wherever it stands,
// then blanks are trimmed, and exactly 2 * kDeviceCodeLength hex digits must remain. The error
// message gives only the count, never the digits.
velm::Expected<SecretBytes> ParseDeviceCode(std::string reply) {
    std::string hex;
    hex.reserve(reply.size());
    for (char c : reply)
        if (c != '-') hex += c;
    Wipe(reply);
    std::string digits = velm::Trimmed(hex);
    Wipe(hex);
    const std::size_t wanted = 2 * static_cast<std::size_t>(VELM_Secure_Helper::kDeviceCodeLength);
    bool usable = digits.size() == wanted;
    for (char c : digits) usable = usable && std::isxdigit(static_cast<unsigned char>(c));
    if (!usable) {
        const std::size_t length = digits.size();
        Wipe(digits);
        return Failure(RequestFailure::device_code, "device code of " + std::to_string(length) +
                                                        " characters, not " + std::to_string(wanted) + " hex digits");
    }
    SecretBytes bytes(wanted / 2);
    // OR-ing 0x20 lowercases a letter; for "aF", 'a' gives 10 and 'F' becomes 'f' and gives 15, so
    // the byte is 10 << 4 | 15 = 0xAF.
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(digit(digits[2 * i]) << 4 | digit(digits[2 * i + 1]));
    Wipe(digits);
    return bytes;
}

// The lock is taken here, so no other user of the link can interleave messages while this object
// lives.
SecuredLink::SecuredLink(Device_Comm_Mgmt& link, VELM_Secure_Helper& secure, VELM_Utils& utils)
    : link_(&link), secure_(&secure), utils_(&utils), lock_(link.LockLink()) {}

SecuredLink::~SecuredLink() { Wipe(codeText_); }

velm::Expected<SecuredLink> SecuredLink::Open(Device_Comm_Mgmt* link, VELM_Secure_Helper* secure,
                                              VELM_Utils* utils) {
    if (link == nullptr || secure == nullptr || utils == nullptr)
        return Failure(RequestFailure::no_link, "no link to the scanner");
    // Returned by value, so SecuredLink must be movable together with the lock it holds.
    if (!link->connected.load()) return Failure(RequestFailure::no_link, "the scanner is not connected");
    return SecuredLink(*link, *secure, *utils);
}

velm::Status SecuredLink::ReadTimeRecord(std::size_t minFields) {
    record_ = link_->ReadDeviceTimeRecord();
    // A record with no fields never counts, even when minFields is 0.
    haveRecord_ = record_.FieldCount() >= minFields && record_.FieldCount() > 0;
    if (!haveRecord_)
        return Failure(RequestFailure::time_record, "time record of " + std::to_string(record_.FieldCount()) +
                                                        " fields, " + std::to_string(minFields) + " needed");
    return {};
}

// The old code is cleared first, so after a failed read Ready refuses to seal. codeText_ keeps the
// trimmed reply even when parsing fails.
velm::Status SecuredLink::ReadDeviceCode() {
    Wipe(codeText_);
    code_.clear();
    std::string reply = link_->GetDeviceCode();
    // ParseDeviceCode gets its own copy, leaving reply intact for codeText_ until it is wiped just
    // after.
    velm::Expected<SecretBytes> code = ParseDeviceCode(reply);
    codeText_ = velm::Trimmed(reply);
    Wipe(reply);
    if (!code) return code.error();
    code_ = std::move(*code);
    return {};
}

velm::Status SecuredLink::ReadInputs(std::size_t minFields) {
    // Stops at the first failure; the device code is not read when the time record is unusable.
    if (velm::Status read = ReadTimeRecord(minFields); !read) return read;
    return ReadDeviceCode();
}

velm::Status SecuredLink::Ready() const {
    if (!haveRecord_) return Failure(RequestFailure::time_record, "no time record read");
    // The parsed code must hold exactly kDeviceCodeLength bytes, as ParseDeviceCode produces on
    // success.
    if (code_.size() != static_cast<std::size_t>(VELM_Secure_Helper::kDeviceCodeLength))
        return Failure(RequestFailure::device_code, "no device code read");
    return {};
}

velm::Expected<std::string> SecuredLink::Encode(const char* what, int length, const uint8_t* bytes) {
    // A builder returns the sealed length, or a value below 1 as its error, kept as the code in
    // the builder category together with the helper's last error text.
    if (length < 1)
        return velm::Error(std::error_code(length, Builders()), std::string(what) + " request not built (" +
                                                                    std::to_string(length) +
                                                                    "): " + secure_->GetLastError());
    std::string sealed = utils_->ConvertToBase64(bytes, static_cast<std::size_t>(length));
    if (sealed.empty()) return Failure(RequestFailure::not_built, std::string(what) + " request: no Base64 text");
    return sealed;
}

// The stack buffer is wiped on every way out through ScopedWipe. The time payload goes as a C
// string (its length ends at the first NUL), the key change payload as raw bytes with their count.
velm::Expected<std::string> SecuredLink::Seal(Kind kind, const std::string& payload) {
    if (velm::Status ready = Ready(); !ready) return ready.error();
    const char* clock = record_.clock.c_str();
    const int codeLength = VELM_Secure_Helper::kDeviceCodeLength;
    const int payloadLength = static_cast<int>(payload.size());
    uint8_t out[VELM_Secure_Helper::kRequestBufferSize];
    const ScopedWipe wipeOut(out, sizeof out);
    int length = 0;
    switch (kind) {
        case Kind::Time:
            length = secure_->GenerateEncryptedTS(clock, code_.data(), codeLength, payload.c_str(), out, sizeof out);
            break;
        case Kind::Mode:
            length = secure_->GenerateEncryptedModeReq(clock, code_.data(), codeLength, payload.c_str(), payloadLength,
                                                       out, sizeof out);
            break;
        case Kind::KeyChange:
            length = secure_->GenerateEncryptedKeyChangeReq(clock, code_.data(), codeLength,
                                                            reinterpret_cast<const uint8_t*>(payload.data()),
                                                            payloadLength, out, sizeof out);
            break;
        case Kind::Capture:
        // Capture and PID requests have their own arguments and replies, so they go through
        // Capture and GeneratePid instead.
        case Kind::Pid:
            return Failure(RequestFailure::not_built, std::string(KindName(kind)) + " request has its own operation");
    }
    return Encode(KindName(kind), length, out);
}

// A false result from the link is reported as not sent for a mode change and as not acknowledged
// for the other kinds.
velm::Status SecuredLink::Send(Kind kind, const std::string& sealed) {
    bool taken = false;
    switch (kind) {
        case Kind::Time: taken = link_->SetDeviceTime(sealed); break;
        case Kind::Mode: taken = link_->ChangeDeviceConnMode(sealed); break;
        case Kind::KeyChange: taken = link_->SetUIDAIPublicKeyInDevice(sealed); break;
        case Kind::Capture:
        case Kind::Pid:
            return Failure(RequestFailure::not_sent, std::string(KindName(kind)) + " request has its own operation");
    }
    if (!taken)
        return Failure(RequestFailure::not_sent, std::string("the ") + KindName(kind) +
                                                     (kind == Kind::Mode ? " request could not be sent"
                                                                         : " request was not acknowledged"));
    return {};
}

velm::Status SecuredLink::Request(Kind kind, const std::string& payload) {
    velm::Expected<std::string> sealed = Seal(kind, payload);
    if (!sealed) return sealed.error();
    return Send(kind, *sealed);
}

// The link's reply is passed on as it is, an empty one included, unlike GeneratePid, which refuses
// a blank reply.
velm::Expected<std::string> SecuredLink::Capture(const std::string& params, int replyTimeout) {
    if (velm::Status ready = Ready(); !ready) return ready.error();
    uint8_t out[VELM_Secure_Helper::kRequestBufferSize];
    const ScopedWipe wipeOut(out, sizeof out);
    const int length = secure_->GenerateEncryptedCapReq(record_.clock.c_str(), code_.data(),
                                                        VELM_Secure_Helper::kDeviceCodeLength, params.c_str(),
                                                        static_cast<int>(params.size()), nullptr, 0, out, sizeof out);
    velm::Expected<std::string> sealed = Encode("capture", length, out);
    if (!sealed) return sealed.error();
    return link_->Capture(*sealed, replyTimeout);
}

velm::Expected<std::string> SecuredLink::GeneratePid(const PidRequest& r) {
    if (velm::Status ready = Ready(); !ready) return ready.error();
    // Heap buffer of kPidBufferSize, wiped right after encoding so no sealed bytes stay while the
    // scanner answers.
    std::vector<uint8_t> out(VELM_Secure_Helper::kPidBufferSize);
    const int length = secure_->GenerateEncryptedRequestDataEx(
        record_.clock.c_str(), code_.data(), VELM_Secure_Helper::kDeviceCodeLength, r.random4, r.keyIndex, r.otp,
        r.demo, r.demoLength, r.wadh, r.wadhLength, r.uidaiKey, out.data(), out.size());
    velm::Expected<std::string> sealed = Encode("PID", length, out.data());
    Wipe(out);
    if (!sealed) return sealed.error();
    std::string reply = link_->GeneratePIDData(*sealed);
    // A reply of blanks only counts as no PID block, but the untrimmed reply is what is returned.
    if (velm::Trimmed(reply).empty()) return Failure(RequestFailure::not_sent, "no PID block from the scanner");
    return reply;
}

// One-shot form: opens, reads the inputs with the default minimum of fields, sends, and releases
// the lock when the local SecuredLink ends.
velm::Status SendSecuredRequest(Device_Comm_Mgmt* link, VELM_Secure_Helper* secure, VELM_Utils* utils,
                                SecuredLink::Kind kind, const std::string& payload) {
    velm::Expected<SecuredLink> secured = SecuredLink::Open(link, secure, utils);
    if (!secured) return secured.error();
    if (velm::Status read = secured->ReadInputs(); !read) return read;
    return secured->Request(kind, payload);
}

}  // namespace velm::security
