// The management server's SOAP answers, for every operation the service calls: the walk
// either names the step that failed or hands back the result text, which is never longer
// than the answer it came from.
#include <cstdint>
#include <string>

#include "core/CoreCertificateAnswer.h"
#include "core/CoreRegistrationRules.h"
#include "fuzz_check.h"
#include "net/VELM_HTTP_Helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const char* op : {"RegisterDevice3", "GetUIDAICertificates_2019", "GetUpdateDetailsModel", "GetUpdateEncData"}) {
        const velm::net::SoapAnswer a = velm::net::ParseSoapAnswer(answer, op);
        if (a.ok()) FUZZ_CHECK(a.text.size() <= answer.size());
    }
    // Result texts as registration and key rotation read them.
    const auto settings = velm::core::ApplySpoofSettingRanges(velm::core::SpoofSettingsFromResult(answer));
    // Whatever the server sent, the settings kept are inside their ranges.
    const auto in = [](const std::string& t, long lo, long hi) {
        const long v = velm::core::TextToInt(t);
        return v >= lo && v <= hi;
    };
    FUZZ_CHECK(in(settings.attempt, 5, 99) && in(settings.timelock, 5, 44) && in(settings.level, -5000, 20000));
    const auto cert = velm::core::ParseUidaiCertificateAnswer(answer);
    FUZZ_CHECK(cert.signedData.size() <= answer.size());
    const auto der = velm::core::DecodeBase64Bounded(answer, 4096);
    FUZZ_CHECK(der.size() <= 4096);
    return 0;
}
