/*
 * Judges the scanner's PID answer field by field in the order Data, Skey, Hmac. Each field must be
 * strict Base64 that decodes. Data must hold at least kPidMinDataBytes and begin with a time
 * stamp, Skey must be as long as the certificate's modulus, and Hmac must be kPidHmacBytes long.
 * The first failing check ends the judgement and names its field.
 */
#include "core/CorePidAnswer.h"

#include <cstdint>

#include "service/VELM_Utils.h"

namespace velm::core {

namespace {

bool IsBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The bytes of a strict Base64 text, or an error naming the field.
velm::Expected<std::vector<uint8_t>> Decoded(const VELM_Utils& utils, const char* name, const std::string& text) {
    if (!IsStrictBase64(text)) return velm::Error(velm::Errc::malformed, std::string(name) + " is not Base64");
    // Every four letters decode to at most three bytes, so 8 letters give room for 6. Padding
    // lowers the real count, which is taken from n.
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    const int n = utils.ConvertFromBase64(text, bytes.data(), bytes.size());
    // IsStrictBase64 has already ruled out empty text, so a count of zero or less means the
    // decoder rejected it.
    if (n <= 0) return velm::Error(velm::Errc::malformed, std::string(name) + " does not decode");
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

// "YYYY-MM-DDTHH:MM:SS": digits everywhere but the separators.
bool IsTimeStamp(const uint8_t* p) {
    static const char kLayout[] = "dddd-dd-ddTdd:dd:dd";
    // Reads exactly 19 bytes. The caller has first made sure Data holds at least kPidMinDataBytes.
    for (size_t i = 0; i < kPidTimeStampBytes; ++i) {
        const bool ok = kLayout[i] == 'd' ? (p[i] >= '0' && p[i] <= '9') : p[i] == static_cast<uint8_t>(kLayout[i]);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool IsStrictBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    for (size_t i = 0; i + padding < text.size(); ++i) {
        if (!IsBase64Letter(text[i])) return false;
    }
    return true;
}

velm::Status CheckPidAnswer(const VELM_Utils& utils, const std::vector<std::string>& fields, size_t modulusBytes) {
    using velm::Errc;
    using velm::Error;
    if (fields.size() != 3) return Error(Errc::malformed, std::to_string(fields.size()) + " fields instead of 3");
    auto data = Decoded(utils, "Data", fields[0]);
    if (!data) return data.error();
    if (data->size() < kPidMinDataBytes)
        return Error(Errc::malformed, "Data decodes to " + std::to_string(data->size()) + " bytes, fewer than " +
                                          std::to_string(kPidMinDataBytes));
    // The time stamp is checked before Skey is decoded, so a bad Data field is reported first.
    if (!IsTimeStamp(data->data())) return Error(Errc::malformed, "Data does not start with its time stamp");
    auto skey = Decoded(utils, "Skey", fields[1]);
    if (!skey) return skey.error();
    if (skey->size() != modulusBytes)
        return Error(Errc::malformed, "Skey decodes to " + std::to_string(skey->size()) + " bytes instead of " +
                                          std::to_string(modulusBytes));
    auto hmac = Decoded(utils, "Hmac", fields[2]);
    if (!hmac) return hmac.error();
    if (hmac->size() != kPidHmacBytes)
        return Error(Errc::malformed, "Hmac decodes to " + std::to_string(hmac->size()) + " bytes instead of " +
                                          std::to_string(kPidHmacBytes));
    return {};
}

}  // namespace velm::core
