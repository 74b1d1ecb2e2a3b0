// Device registration: the registration check from the scanner's model certificate, the
// registration exchange between scanner and management server, and REGISTER_DEV.
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "core/CoreCertificateAnswer.h"
#include "core/CoreInternal.h"
#include "core/CoreRegistrationRules.h"
#include "net/VELM_HTTP_Helper.h"
#include "service/BusyFlag.h"
#include "service/Commons.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/VELM_Utils.h"
#include "velm_provision.h"

namespace {

// SOAP action name given both to the HTTP call and to the answer parser, so it has to match the
// RegisterDevice3 operation element written into the request body.
constexpr const char* kRegistrationAction = "RegisterDevice3";

// Builds the self-closing REGISTER_DEV answer element from the shared namespace attributes
// followed by the caller's outcome attributes, which callers end with a space before "/>".
std::string RegistrationAnswer(const std::string& outcome) {
    return std::string("<RegisterDeviceResp ") + velm::core::kXmlNamespaces + outcome + "/>";
}

// requestData is placed between the argReqData tags without escaping; the caller passes base64
// text, which holds no XML markup characters.
std::string RegistrationRequestBody(const std::string& requestData) {
    std::string body;
    body += "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:tem=\"";
    body += velm::provision::kNamespace_registration;
    body += "\">";
    body += "<soapenv:Header/><soapenv:Body><tem:RegisterDevice3>";
    body += "<tem:argReqData>" + requestData + "</tem:argReqData>";
    body += "<tem:argCallVersion>1.0</tem:argCallVersion>";
    body += "<tem:argFCMId>NA</tem:argFCMId>";
    body += "<tem:argDeviceDetails>Linux</tem:argDeviceDetails>";
    body += "</tem:RegisterDevice3></soapenv:Body></soapenv:Envelope>";
    return body;
}

// Sets a flag for the lifetime of the guard; every way out clears it.
class RunningFlag {
public:
    // Setting in the constructor and clearing in the destructor means an early return or an
    // exception both leave the flag false.
    explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~RunningFlag() { flag_.store(false); }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

// Returns 0 when the scanner is absent, the certificate is unreadable or anything throws,
// otherwise 1 or the state chosen by ClassifyCertificateExpiry.
int VELM_Core_Helper::IsDeviceRegistered(bool skipExpiryCheck) {
    const std::string prefix = "Device Registration Check Error: ";
    try {
        if (!velm::core::ScannerConnected(*this)) {
            velm::Report(WARNING, prefix + "L1 device not connected.");
            return 0;
        }
        const std::string certText = device->GetDeviceModelCertificate();
        // Decoding is bounded by the text's own length; an empty result is treated as no
        // certificate at all.
        const std::vector<uint8_t> der = velm::core::DecodeBase64Bounded(certText, certText.size());
        if (der.empty()) {
            velm::Report(ERROR, prefix + "Can't get device certificate data from device.");
            return 0;
        }
        time_t expiry = 0;
        if (!velm::ReadCertificateNotAfter(der.data(), der.size(), expiry)) {
            velm::Report(ERROR, prefix + "Can't parse device certificate. May be invalid data.");
            return 0;
        }
        // With skipExpiryCheck, any certificate whose notAfter can be parsed counts as registered,
        // even if it has already expired.
        if (skipExpiryCheck) return 1;
        // difftime(now, expiry) is negative while the certificate is still valid: an expiry one
        // day ahead gives -86400, which classifies as 2.
        return velm::core::ClassifyCertificateExpiry(difftime(Now(), expiry));
    } catch (const std::exception& e) {
        Logger::log(ERROR, std::string("Error while checking device registration: ") + e.what());
    } catch (...) {
        Logger::log(ERROR, "Error while checking device registration: Fatal Error");
    }
    return 0;
}

// Runs the full exchange: the scanner builds a request, the server answers, the scanner completes
// with that answer, and only then are the spoof settings saved; registrationRunning stays true for
// the whole call.
bool VELM_Core_Helper::RegisterDevice() {
    const std::string prefix = "Device Registration Process Error: ";
    RunningFlag running(registrationRunning);
    try {
        if (!velm::core::ScannerConnected(*this)) {
            Logger::log(WARNING, prefix + "L1 device not connected.");
            return false;
        }
        std::string request;
        {
            // The link lock is held across reading the time record and generating the request, so
            // no other exchange comes between them; it is released at the end of the block, before
            // the network call.
            auto link = device->LockLink();
            const velm::device::DeviceTimeRecord record = device->ReadDeviceTimeRecord();
            if (!record.Complete()) {
                Logger::log(ERROR, prefix + "Invalid details received from device.");
                return false;
            }
            request = device->StartDeviceRegistrationProcess(record.environment);
        }
        // The scanner reports failure by embedding FAIL in the text it returns rather than through
        // a separate status.
        if (request.find("FAIL") != std::string::npos) {
            Logger::log(ERROR, prefix + "Can't generate registration request from device.[" + request + "]");
            return false;
        }
        // The "4," prefix is added before encoding, so the server receives it inside the base64
        // text.
        const std::string data = "4," + request;
        const std::string reqData = utils->ConvertToBase64(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        const std::string answer = http->SendRequestToServer(velm::net::ServerUrl(velm::net::kRegistrationPath),
                                                             kRegistrationAction, RegistrationRequestBody(reqData));
        // On failure soap.step identifies the parsing step that failed; it is logged as the number
        // after "server".
        const velm::net::SoapAnswer soap = velm::net::ParseSoapAnswer(answer, kRegistrationAction);
        const std::string& resultText = soap.text;
        if (!soap.ok()) {
            Logger::log(ERROR, prefix + "Invalid response received from server " +
                                   std::to_string(static_cast<int>(soap.step)) + ".");
            return false;
        }
        // Trimming a copy keeps resultText unchanged for the scanner while still rejecting an
        // answer made only of white space.
        std::string trimmed = resultText;
        if (utils->trim(trimmed).empty()) {
            // Nothing the device could take.
            Logger::log(ERROR, prefix + "Invalid response received from server 5.");
            return false;
        }
        // The settings are read before the scanner sees the answer but applied only after it
        // accepts it, so a rejected answer leaves the configuration untouched.
        const velm::core::SpoofSettingsText received = velm::core::SpoofSettingsFromResult(resultText);
        if (!device->CompleteDeviceRegistrationProcess(resultText)) {
            Logger::log(ERROR, prefix + "Device found this response data invalid.");
            return false;
        }
        Logger::log(DEBUG, "Device Registration Process: Device registration process complete.");
        // Out-of-range values are replaced, e.g. an attempt field of "3" is stored as "99"; the
        // atomics are updated as well so the running service uses the new limits without reading
        // the store again.
        const velm::core::SpoofSettingsText kept = velm::core::ApplySpoofSettingRanges(received);
        utils->WriteParametersToConfigFile(
            {{"ATTEMPT", kept.attempt}, {"TIMELOCK", kept.timelock}, {"LEVEL", kept.level}});
        maxSpoofAttempts.store(velm::core::TextToInt(kept.attempt));
        lockMinutes.store(velm::core::TextToInt(kept.timelock));
        return true;
    } catch (const std::exception& e) {
        Logger::log(ERROR, std::string("Error while registering device: ") + e.what());
    } catch (...) {
        Logger::log(ERROR, "Error while registering device: Fatal Error");
    }
    return false;
}

std::string VELM_Core_Helper::RegistrationBusyAnswer() {
    return RegistrationAnswer("isregsuccess=\"false\" error=\"RD Service is busy with other request.\" ");
}

std::string VELM_Core_Helper::ProcessRegistrationRequest() {
    // Test-and-set of the busy flag; the guard on the next line clears it on every return path.
    if (!TryAcquireDevice()) return RegistrationBusyAnswer();
    velm::BusyFlagGuard release(deviceInUse, true);

    // Checked here so a missing scanner gets its own error text instead of the generic
    // "Registration failed".
    if (!velm::core::ScannerConnected(*this))
        return RegistrationAnswer("isregsuccess=\"false\" error=\"L1 Device not connected.\" ");

    bool registered = false;
    try {
        // RegisterDevice catches its own exceptions; this catch-all also covers anything escaping
        // it, so an answer is always produced.
        registered = RegisterDevice();
    } catch (...) {
        registered = false;
    }
    return registered ? RegistrationAnswer("isregsuccess=\"true\" error=\"\" ")
                      : RegistrationAnswer("isregsuccess=\"false\" error=\"Registration failed.\" ");
}
