// Pure pieces of the firmware package: roles, key block, MACs, rule, versions, secret block.
#include "firmware/FirmwarePackage.h"

// The header has no C++ guards of its own.
extern "C" {
#include <mbedtls/constant_time.h>
}
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "net/VELM_HTTP_Helper.h"
#include "security/MbedtlsCompat.h"

namespace velm::firmware {

namespace {

// secretOffset plus the 256 secret bytes the block takes equals secretNeeded for both models (0 +
// 256 = 256 here), so BuildSecretBlock's length check keeps its copy inside the secret.
const ModelInfo kTr460{"TR460U L1", "VELM100", "velmtr460l1", "velmtr460", "FirmwareTR460.ver", 0, 256};
// Here 32 + 256 = 288: the block skips the first 32 decoded secret bytes.
const ModelInfo kBrx500{"BRX500", "VELM200", "velmbrx500l1", "velmbrx500", "FirmwareBRX500.ver", 32, 288};

// A decimal number with optional surrounding blanks, within 32 bits.
bool ReadNumber(const std::string& text, uint32_t& out) {
    // Only the space character is trimmed, not tabs, so "\t7" fails as a non-digit.
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t end = text.size();
    while (end > i && text[end - 1] == ' ') --end;
    // Empty or all-blank text is not a number.
    if (i == end) return false;
    uint64_t value = 0;
    for (; i < end; ++i) {
        // Signs are refused as well, so "+1" and "-1" both fail.
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after every digit, so value never exceeds 0xFFFFFFFF before the next step and 64
        // bits cannot overflow; "4294967295" passes, "4294967296" fails on its last digit.
        if (value > 0xFFFFFFFFULL) return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

std::vector<std::string> SplitFields(const std::string& text, char delimiter) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = text.find(delimiter, start);
        // The text after the last delimiter always becomes a field, so "" gives one empty field
        // and "a," gives "a" and "".
        if (pos == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

const ModelInfo& ModelFor(bool isBRX500) { return isBRX500 ? kBrx500 : kTr460; }

bool IsOldModelFile(const std::string& name, const ModelInfo& model) {
    const std::string prefix = model.oldFilePrefix;
    // compare is nonzero when the name is shorter than the prefix; the "." must come after the
    // prefix, so the bare prefix alone does not match.
    return name.compare(0, prefix.size(), prefix) == 0 && name.find('.', prefix.size()) != std::string::npos;
}

PackageFiles ClassifyPackageFiles(const std::vector<std::string>& names, const ModelInfo& model) {
    PackageFiles files;
    for (const std::string& name : names) {
        // The prefix may sit anywhere in the name, not only at its start.
        if (name.find(model.filePrefix) == std::string::npos) continue;
        // Tested with find anywhere in the name, so a name containing both ".bin" and ".eupk"
        // counts as the key file.
        if (name.find(".bin") != std::string::npos)
            files.keyFile = name;
        else if (name.find(".eupk") != std::string::npos)
            files.eupkFile = name;
        else if (name.find(".ssrec") != std::string::npos)
            files.imageFile = name;
    }
    return files;
}

Expected<PackageKeyBlock> ParseKeyBlock(const uint8_t* decoded, std::size_t length) {
    if (decoded == nullptr || length < kKeyBlockSize)
        return Error(Errc::malformed, "key block of " + std::to_string(length) + " bytes, " +
                                          std::to_string(kKeyBlockSize) + " needed");
    PackageKeyBlock key;
    // The four 32-byte fields sit back to back at offsets 0, 32, 64 and 96; bytes past 128 are
    // ignored.
    std::memcpy(key.macKey.data(), decoded, kMacSize);
    std::memcpy(key.packageValue.data(), decoded + 32, kMacSize);
    std::memcpy(key.eupkMac.data(), decoded + 64, kMacSize);
    std::memcpy(key.imageMac.data(), decoded + 96, kMacSize);
    return key;
}

std::array<uint8_t, kMacSize> HmacSha256(const uint8_t* key, std::size_t keyLength, const uint8_t* data,
                                         std::size_t length) {
    std::array<uint8_t, kMacSize> mac{};
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    // Stands in for a null key or data pointer so mbedtls always gets a valid address; with zero
    // length its byte is never read.
    static const uint8_t kEmpty = 0;
    // On any mbedtls error the result is all zeros instead of a partial MAC.
    if (mbedtls_md_hmac(info, key ? key : &kEmpty, keyLength, data ? data : &kEmpty, length, mac.data()) != 0)
        mac.fill(0);
    return mac;
}

bool SameBytes(const uint8_t* a, const uint8_t* b, std::size_t length) {
    // mbedtls_ct_memcmp returns 0 only when all length bytes are equal.
    return mbedtls_ct_memcmp(a, b, length) == 0;
}

Status CheckPackageMacs(const PackageKeyBlock& key, const std::string& eupkText, const std::string& imageText) {
    const auto imageMac = HmacSha256(key.macKey.data(), key.macKey.size(),
                                     reinterpret_cast<const uint8_t*>(imageText.data()), imageText.size());
    // The image is checked first, so when both MACs differ the image is the one reported.
    if (!SameBytes(imageMac.data(), key.imageMac.data(), kMacSize))
        return Error(Errc::verification, "image HMAC does not match the key block");
    const auto eupkMac = HmacSha256(key.macKey.data(), key.macKey.size(),
                                    reinterpret_cast<const uint8_t*>(eupkText.data()), eupkText.size());
    if (!SameBytes(eupkMac.data(), key.eupkMac.data(), kMacSize))
        return Error(Errc::verification, "EUPK HMAC does not match the key block");
    return {};
}

std::array<uint8_t, 32> KeyFileDigest(const std::string& keyFileText, const uint8_t* salt, std::size_t saltLength) {
    std::array<uint8_t, 32> digest{};
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    velm::security::Sha256Starts(&ctx);
    velm::security::Sha256Update(&ctx, keyFileText.data(), keyFileText.size());
    // Without a salt the digest is plain SHA-256 of the key file's text.
    if (salt != nullptr && saltLength > 0) velm::security::Sha256Update(&ctx, salt, saltLength);
    velm::security::Sha256Finish(&ctx, digest.data());
    mbedtls_sha256_free(&ctx);
    return digest;
}

std::string UpToNul(const std::string& text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

bool IsRuleLine(const std::string& trimmedLine) {
    return trimmedLine.size() >= 6 && trimmedLine.find(":updateGUI:") != std::string::npos;
}

std::string RuleFromLine(const std::string& trimmedLine) {
    std::string rule;
    rule.reserve(trimmedLine.size());
    for (char c : trimmedLine)
        if (c != '/') rule += c;
    return rule;
}

Expected<UpgradeRule> ParseUpgradeRule(const std::string& rule) {
    const std::vector<std::string> fields = SplitFields(rule, ':');
    if (fields.size() < 5 || fields[1] != "updateGUI")
        return Error(Errc::malformed, "upgrade rule \"" + rule + "\" has too few fields");
    UpgradeRule r;
    if (!ReadNumber(fields[2], r.type)) return Error(Errc::malformed, "upgrade rule type \"" + fields[2] + "\" is not a number");
    if (!ReadNumber(fields[3], r.version))
        return Error(Errc::malformed, "upgrade rule version \"" + fields[3] + "\" is not a number");
    // Kept with its blanks, because DecideUpgrade looks for " <n> "; fields after the fifth are
    // ignored.
    r.fromList = fields[4];
    return r;
}

RuleVerdict DecideUpgrade(const UpgradeRule& rule, uint32_t currentVersion, bool updateFirmware, bool force) {
    // The type is checked before any version, so a type of 128 is refused even when the versions
    // would allow it.
    if (rule.type > kMaxImageType) return RuleVerdict::TypeNotAllowed;
    // The version must have a blank on each side: current 5 matches " 3 5 " but not "5" or " 3 5".
    const bool listed = rule.fromList.find(" " + std::to_string(currentVersion) + " ") != std::string::npos;
    if (updateFirmware && force) {
        // Force in the update firmware: rule 5 over current 5 is Allowed regardless of the list;
        // rule 4 over 5 needs 5 listed.
        if (rule.version >= currentVersion) return RuleVerdict::Allowed;
        return listed ? RuleVerdict::Allowed : RuleVerdict::NotRequired;
    }
    // Normal case: current 5, rule 6, list " 3 5 " gives Allowed; rule 5 (not newer) or list " 3 4
    // " gives NotRequired.
    return rule.version > currentVersion && listed ? RuleVerdict::Allowed : RuleVerdict::NotRequired;
}

Expected<uint32_t> VersionFromInfoString(const std::string& info) {
    const std::vector<std::string> fields = SplitFields(info, ',');
    if (fields.size() < 4)
        return Error(Errc::malformed, "device information has " + std::to_string(fields.size()) + " fields");
    uint32_t current = 0;
    // An empty version list means version 0, not an error.
    if (fields[2].empty()) return current;
    const std::vector<std::string> numbers = SplitFields(fields[2], '-');
    for (std::size_t i = 0; i < numbers.size(); i += 2) {
        uint32_t type = 0;
        if (!ReadNumber(numbers[i], type))
            return Error(Errc::malformed, "version list \"" + fields[2] + "\": type is not a number");
        // A type above 255 skips its whole pair without reading the version.
        if (type > 255) continue;
        uint32_t version = 0;
        // An odd count leaves a last type without a version, which fails unless that type is above
        // 255.
        if (i + 1 >= numbers.size() || !ReadNumber(numbers[i + 1], version))
            return Error(Errc::malformed, "version list \"" + fields[2] + "\": version is not a number");
        // Types 128 to 255 must still carry a valid version but never set current; "1-7-200-9-2-8"
        // gives 8 (the pair of type 2).
        if (type < 128) current = version;
    }
    return current;
}

Expected<uint32_t> VersionFromOemVersion(const uint8_t* data, std::size_t length) {
    if (data == nullptr || length < 1) return Error(Errc::malformed, "no version data");
    const std::size_t count = data[0];
    // byte 0 is at most 255, so the needed length is at most 4 + 8 * 255 = 2044 and cannot
    // overflow.
    if (length < 4 + 8 * count)
        return Error(Errc::malformed, "version data of " + std::to_string(length) + " bytes for " +
                                          std::to_string(count) + " records");
    uint32_t current = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* r = data + 4 + 8 * i;
        if (r[0] >= 0x80) continue;
        // Little-endian: version bytes 0A 00 00 00 read as 10.
        current = static_cast<uint32_t>(r[4]) | static_cast<uint32_t>(r[5]) << 8 | static_cast<uint32_t>(r[6]) << 16 |
                  static_cast<uint32_t>(r[7]) << 24;
    }
    return current;
}

Expected<DeviceKeyFields> SplitDeviceKey(const std::string& deviceKey) {
    const std::vector<std::string> fields = SplitFields(deviceKey, ',');
    // A single field (an empty key included) is the request alone.
    if (fields.size() == 1) return DeviceKeyFields{fields[0], "NA", "NA"};
    if (fields.size() < 3) return Error(Errc::malformed, "device key has a session key but no lot code");
    // Fields after the third are ignored.
    return DeviceKeyFields{fields[0], fields[1], fields[2]};
}

std::string BuildUpdateEncDataBody(const std::string& namespaceUri, const DeviceKeyFields& key,
                                   const std::string& deviceId, const std::string& hardwareId) {
    using velm::net::XmlEscape;
    // deviceId goes into argSrNo and hardwareId into argBatchCode.
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:tem=\"" +
           XmlEscape(namespaceUri) + "\"><soapenv:Header/><soapenv:Body><tem:GetUpdateEncData><tem:argReq>" +
           XmlEscape(key.request) + "</tem:argReq><tem:argSessKey>" + XmlEscape(key.sessionKey) +
           "</tem:argSessKey><tem:argSrNo>" + XmlEscape(deviceId) + "</tem:argSrNo><tem:argLotCode>" +
           XmlEscape(key.lotCode) + "</tem:argLotCode><tem:argBatchCode>" + XmlEscape(hardwareId) +
           "</tem:argBatchCode></tem:GetUpdateEncData></soapenv:Body></soapenv:Envelope>";
}

bool IsSecretRefusal(const std::string& secret) {
    // The markers count anywhere in the text, not only at its start.
    return secret.empty() || secret.find("ERR:") != std::string::npos || secret.find("ERR_") != std::string::npos;
}

Expected<std::vector<uint8_t>> BuildSecretBlock(const ModelInfo& model, const uint8_t* secret,
                                                std::size_t secretLength, const std::array<uint8_t, kMacSize>& packageValue,
                                                const uint8_t* eupk, std::size_t eupkLength) {
    // With the model values secretOffset + 256 never exceeds secretNeeded, so passing this check
    // keeps the copy below within secretLength.
    if (secret == nullptr || secretLength < model.secretNeeded)
        return Error(Errc::malformed, "secret of " + std::to_string(secretLength) + " bytes, the " + model.name +
                                          " needs " + std::to_string(model.secretNeeded));
    if (eupk == nullptr || eupkLength == 0 || eupkLength > kMaxEupkBytes)
        return Error(Errc::malformed, "EUPK of " + std::to_string(eupkLength) + " bytes");
    std::vector<uint8_t> block;
    // Block layout: 256 secret bytes, 32 package-value bytes, then the EUPK; a 1024-byte EUPK
    // gives 1312 bytes.
    block.reserve(kSecretBlockSecretBytes + kMacSize + eupkLength);
    block.insert(block.end(), secret + model.secretOffset, secret + model.secretOffset + kSecretBlockSecretBytes);
    block.insert(block.end(), packageValue.begin(), packageValue.end());
    block.insert(block.end(), eupk, eupk + eupkLength);
    return block;
}

}  // namespace velm::firmware
