// UIDAI key rotation: fetch the current UIDAI certificates from the management server, check
// the server's signature over them, keep them as files with their certificate identifiers,
// and install their public keys in the scanner.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/CoreCertificateAnswer.h"
#include "core/VELM_Core_Helper.h"
#include "device/Device_Comm_Mgmt.h"
#include "net/VELM_HTTP_Helper.h"
#include "security/SecuredRequest.h"
#include "service/AtomicFile.h"
#include "service/Commons.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/VELM_Utils.h"
#include "velm_provision.h"

namespace {

// The same name serves as the SOAP action and as the result element that ParseSoapAnswer looks
// for.
constexpr const char* kCertificateAction = "GetUIDAICertificates_2019";
// This is the upper bound on the decoded DER bytes of each certificate.
constexpr size_t kMaxCertificateBytes = 4096;

std::string CertificateRequestBody(const std::string& serialNumber) {
    std::string body;
    body += "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:tem=\"";
    body += velm::provision::kNamespace_certificate;
    body += "\">";
    body += "<soapenv:Header/><soapenv:Body><tem:GetUIDAICertificates_2019>";
    body += "<tem:opd_num>1</tem:opd_num><tem:RDVer>1.0</tem:RDVer>";
    body += "<tem:argCertCIs>,,</tem:argCertCIs>";
    // The serial number is XML-escaped before it goes into the body, and every other element has
    // fixed content.
    body += "<tem:srno>" + velm::net::XmlEscape(serialNumber) + "</tem:srno><tem:cert_srno></tem:cert_srno>";
    body += "</tem:GetUIDAICertificates_2019></soapenv:Body></soapenv:Envelope>";
    return body;
}

// Creates the configuration store empty when it does not exist; an existing one is kept.
void EnsureStoreExists() {
    const std::string path = velm::profile::InstallPath("config_data");
    // O_EXCL makes the call fail on an existing store, which leaves that store untouched. A failed
    // open is ignored.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

int VELM_Core_Helper::CheckAndDownloadUidaiCertificates() {
    try {
        EnsureStoreExists();
        // The installation timestamp is written only once, when the parameter is still empty.
        if (utils->ReadParameterFromConfigFile("Installed_TS").empty())
            utils->WriteParameterDataToConfigFile("Installed_TS", utils->GetCurrentTime("%Y%m%d%H%M%S"));

        // Nothing is requested from the server until the scanner's time record is complete.
        if (!device->ReadDeviceTimeRecord().Complete()) return -1;

        std::string serial = device->serialNumber;
        utils->trim(serial);
        const std::string answer = http->SendRequestToServer(velm::net::ServerUrl(velm::net::kCertificatePath),
                                                             kCertificateAction, CertificateRequestBody(serial),
                                                             velm::net::AnswerKind::Certificates);
        if (answer.empty()) return -1;
        // A "FAIL:" marker anywhere in the raw answer is shown to the user and returns -2 before
        // any SOAP parsing.
        if (answer.find("FAIL:") != std::string::npos) {
            Commons::ShowNotification(answer);
            return -2;
        }
        const velm::net::SoapAnswer soap = velm::net::ParseSoapAnswer(answer, kCertificateAction);
        if (!soap.ok()) return -1;
        const std::string& resultText = soap.text;
        std::string trimmed = resultText;
        // The trimmed copy only serves this emptiness check. The untrimmed text is what gets split
        // into fields.
        if (utils->trim(trimmed).empty()) return -1;  // a result element without text

        const velm::core::UidaiCertificateAnswer fields = velm::core::ParseUidaiCertificateAnswer(resultText);
        // Nothing is stored before the signature has been checked.
        const int verified = velm::core::VerifyAnswerSignature(fields.signedData, fields.signature,
                                                               velm::profile::Get().signingPublicKeyPem);
        // A verification failure passes through as -1 or -64.
        if (verified != 0) return verified;

        // Each Slot holds references into the parsed answer and this helper's stored paths, both
        // of which outlive the loop. Only der is owned by the slot.
        struct Slot {
            const std::string& base64;
            const std::string& path;
            const char* ciKey;
            std::vector<uint8_t> der;
        };
        Slot slots[] = {{fields.stageCert, stageCertPath, "StageCerCI", {}},
                        {fields.prodCert, prodCertPath, "ProdCerCI", {}},
                        {fields.preprodCert, preprodCertPath, "PreProdCerCI", {}}};
        bool allStored = true;
        for (Slot& s : slots) {
            std::vector<uint8_t> der;
            // A Base64 text of ten characters or fewer is treated as absent, which leaves der
            // empty and marks the slot as failed.
            if (s.base64.size() > 10) der = velm::core::DecodeBase64Bounded(s.base64, kMaxCertificateBytes);
            // A certificate is usable only when it parses: its identifier comes from it, and so
            // does the key the scanner receives.
            const std::string ci = der.empty() ? std::string() : utils->ReadCertificateExpiry(der.data(), der.size());
            if (ci.empty()) {
                allStored = false;
                continue;
            }
            // The file receives the Base64 text as it arrived, not the decoded DER.
            if (const velm::Status stored = velm::WriteFileAtomically(s.path, s.base64, 0644); !stored) {
                Logger::log(ERROR, "Can't store a UIDAI certificate: " + stored.error().message());
                allStored = false;
                continue;
            }
            // The certificate identifier is written only after its file has been stored, so a
            // stored identifier always matches a stored file.
            utils->WriteParameterDataToConfigFile(s.ciKey, ci);
            s.der = std::move(der);
        }
        // The loop does not stop at a failed slot, so certificates that succeeded stay written
        // even when this returns -1. A disconnected scanner is detected only after the files are
        // stored.
        if (!allStored || !device->connected.load()) return -1;

        // Key record: production, pre-production, staging.
        uint8_t keyRecord[3 * VELM_Utils::kPublicKeyRecordSize];
        // The scanner's key record expects production first, then pre-production, then staging,
        // which differs from the order of the answer's fields.
        const Slot* order[] = {&slots[1], &slots[2], &slots[0]};
        for (size_t i = 0; i < 3; ++i) {
            // Each certificate's public key record is copied into its fixed-size slot at i times
            // kPublicKeyRecordSize. A missing record aborts with -1 before anything is sent.
            velm::MallocBuffer rec(utils->ReadCertificatePublicKeyData(order[i]->der.data(), order[i]->der.size()));
            if (!rec) return -1;
            std::memcpy(keyRecord + i * VELM_Utils::kPublicKeyRecordSize, rec.get(), VELM_Utils::kPublicKeyRecordSize);
        }

        // The time record, the device code and the key change belong together on the link.
        const std::string keys(reinterpret_cast<const char*>(keyRecord), sizeof keyRecord);
        // The three key records travel as one binary string in a single secured key-change
        // request.
        const velm::Status installed = velm::security::SendSecuredRequest(
            device, secure, utils, velm::security::SecuredLink::Kind::KeyChange, keys);
        if (!installed) {
            Logger::log(ERROR, "UIDAI keys not installed in the scanner: " + installed.error().message());
            return -1;
        }
        Commons::ShowNotification("UIDAI Certificates downloaded");
        // On success the result is 0 to 3, so callers can tell a firmware upgrade and a
        // re-registration request apart from a plain success.
        return velm::core::CertificateRotationCode(IsFirmwareUpgradeRequired(fields.firmwareVersion),
                                                   fields.reregister == "Y");
    } catch (const std::exception& e) {
        // Any exception is shown to the user and falls through to the final -1.
        Commons::ShowNotification(std::string("Error while downloading UIDAI certificates: ") + e.what());
    } catch (...) {
        Commons::ShowNotification("Error while downloading UIDAI certificates: Fatal Error");
    }
    return -1;
}
