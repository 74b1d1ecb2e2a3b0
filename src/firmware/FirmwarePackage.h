#pragma once
// The firmware package as data: which unpacked file plays which role, the key block, the
// version record, the upgrade rule of the image and the decision it makes, the scanner's
// current version in either firmware, the per-device secret request and the secret block.
// Everything here is pure (no files, no scanner, no server) so it can be tested alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/Result.h"

namespace velm::firmware {

// Every piece of text between delimiters, empty ones included ("a,,b" -> "a", "", "b").
std::vector<std::string> SplitFields(const std::string& text, char delimiter);

// ---- Models ---------------------------------------------------------------------------------

struct ModelInfo {
    const char* name;               // model identifier in the normal firmware
    const char* hardwareId;         // identifier used by the update service
    const char* filePrefix;         // names of the package's unpacked files contain this
    const char* oldFilePrefix;      // earlier files of the model: names "<prefix>*.*"
    const char* versionRecordName;  // version record in the firmware directory
    std::size_t secretOffset;       // first decoded secret byte that goes into the secret block
    std::size_t secretNeeded;       // decoded secret bytes the model needs at least
};

const ModelInfo& ModelFor(bool isBRX500);

// A name the model's earlier package left in the firmware directory: it starts with the
// model's old-file prefix and has a "." somewhere after it.
bool IsOldModelFile(const std::string& name, const ModelInfo& model);

// ---- File roles -----------------------------------------------------------------------------

struct PackageFiles {
    std::string keyFile;    // ".bin": Base64 of the 128-byte key block
    std::string eupkFile;   // ".eupk": Base64 of up to 1024 bytes for the update firmware
    std::string imageFile;  // ".ssrec": S-record image with the upgrade rule line
    bool complete() const { return !keyFile.empty() && !eupkFile.empty() && !imageFile.empty(); }
};

// Assigns directory entries (in the order read) to roles: an entry belongs to the model when
// its name contains the model's prefix; ".bin", ".eupk", ".ssrec" are tested in this order;
// a later entry of the same role replaces an earlier one.
PackageFiles ClassifyPackageFiles(const std::vector<std::string>& names, const ModelInfo& model);

// ---- Key block ------------------------------------------------------------------------------

inline constexpr std::size_t kKeyBlockSize = 128;
inline constexpr std::size_t kMacSize = 32;

struct PackageKeyBlock {
    std::array<uint8_t, kMacSize> macKey;        // key of the two HMACs
    std::array<uint8_t, kMacSize> packageValue;  // goes into the secret block
    std::array<uint8_t, kMacSize> eupkMac;       // HMAC-SHA256 of the EUPK file's text
    std::array<uint8_t, kMacSize> imageMac;      // HMAC-SHA256 of the image file's text
};

// The first 128 decoded bytes of the key file; fails for fewer.
Expected<PackageKeyBlock> ParseKeyBlock(const uint8_t* decoded, std::size_t length);

// HMAC-SHA256 of data under key.
std::array<uint8_t, kMacSize> HmacSha256(const uint8_t* key, std::size_t keyLength, const uint8_t* data,
                                         std::size_t length);

// Compares two byte strings in time that does not depend on where they differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, std::size_t length);

// Checks both HMACs of the package (image first, then EUPK). Fails with Errc::verification
// naming the file whose HMAC does not match.
Status CheckPackageMacs(const PackageKeyBlock& key, const std::string& eupkText, const std::string& imageText);

// SHA-256 over the key file's text followed by the salt (raw digest).
std::array<uint8_t, 32> KeyFileDigest(const std::string& keyFileText, const uint8_t* salt, std::size_t saltLength);

// Text up to its first NUL byte.
std::string UpToNul(const std::string& text);

// ---- Upgrade rule ---------------------------------------------------------------------------

// A trimmed image line is the rule line when it has at least 6 characters and contains
// ":updateGUI:"; the rule is that line with every "/" removed.
bool IsRuleLine(const std::string& trimmedLine);
std::string RuleFromLine(const std::string& trimmedLine);

struct UpgradeRule {
    uint32_t type = 0;      // field 2
    uint32_t version = 0;   // field 3
    std::string fromList;   // field 4: versions it may be installed over, " v1 v2 ... "
};

// Splits the rule at ":" (field 0 empty, field 1 "updateGUI") and reads type and version as
// decimal numbers. Fails for too few fields or a field that is not a number.
Expected<UpgradeRule> ParseUpgradeRule(const std::string& rule);

inline constexpr uint32_t kMaxImageType = 127;

enum class RuleVerdict {
    Allowed,
    TypeNotAllowed,  // the image type is above 127
    NotRequired,     // version not newer, or the scanner's version is not in the list
};

// Normal firmware (and update firmware without force): the rule's version must be above the
// current one and the list must name the current version (" <n> "). Update firmware with
// force: a rule version at or above the current one is taken as it is; a lower one only when
// the list names the current version.
RuleVerdict DecideUpgrade(const UpgradeRule& rule, uint32_t currentVersion, bool updateFirmware, bool force);

// ---- Current version ------------------------------------------------------------------------

// Normal firmware: the device information line, field 2 (of at least 4) read as "-"-separated
// (type, version) pairs; the version of the last pair with a type below 128, 0 when none.
Expected<uint32_t> VersionFromInfoString(const std::string& info);
// Update firmware: N records of 8 bytes from byte 4 (N = byte 0); type in byte 0, version in
// bytes 4-7 (least significant first); the version of the last record with a type below 0x80.
Expected<uint32_t> VersionFromOemVersion(const uint8_t* data, std::size_t length);

// ---- Secret ---------------------------------------------------------------------------------

struct DeviceKeyFields {
    std::string request;
    std::string sessionKey;
    std::string lotCode;
};

// "request" alone: session key and lot code "NA"; otherwise fields 0, 1 and 2 (a key with
// two fields has no lot code and fails).
Expected<DeviceKeyFields> SplitDeviceKey(const std::string& deviceKey);

// The GetUpdateEncData request body, every value XML-escaped.
std::string BuildUpdateEncDataBody(const std::string& namespaceUri, const DeviceKeyFields& key,
                                   const std::string& deviceId, const std::string& hardwareId);

// Empty, or a refusal of the update service ("ERR:" or "ERR_" anywhere).
bool IsSecretRefusal(const std::string& secret);

inline constexpr std::size_t kSecretBlockSecretBytes = 256;
inline constexpr std::size_t kMaxEupkBytes = 1024;

// 256 secret bytes (from the model's offset), the package value, the decoded EUPK. Fails when
// the secret is shorter than the model needs or the EUPK is empty or too long.
Expected<std::vector<uint8_t>> BuildSecretBlock(const ModelInfo& model, const uint8_t* secret,
                                                std::size_t secretLength, const std::array<uint8_t, kMacSize>& packageValue,
                                                const uint8_t* eupk, std::size_t eupkLength);

}  // namespace velm::firmware
