// The firmware package of the upgrade: the model's files in the firmware directory, the
// key-file hash, the HMACs, the validation against the version record, the upgrade rule line
// of the image and the per-device secret request.
#include "firmware/VELM_FW_Upgrade.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "device/Device_Comm_Mgmt.h"
#include "firmware/PackageArchive.h"
#include "net/VELM_HTTP_Helper.h"
#include "service/AtomicFile.h"
#include "service/Commons.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/VELM_Utils.h"
#include "velm_provision.h"

using velm::Errc;
using velm::Error;
using velm::Status;
namespace fw = velm::firmware;

namespace {

// Capacity of the buffer that receives the decoded key file, used both when the staged package is
// checked and when the unpacked package is validated.
constexpr std::size_t kKeyFileBuffer = 2048;
// Capacity of the buffer that receives the decoded version record in ValidateFWFiles.
constexpr std::size_t kVersionRecordBuffer = 2048;

}  // namespace

std::string VELM_FW_Upgrade::FirmwareDir() const { return velm::profile::InstallPath("Firmware"); }

// The scanner link's isBRX500 flag picks the model, and so the file names and version record every
// package operation below works with.
const fw::ModelInfo& VELM_FW_Upgrade::Model() const { return fw::ModelFor(device->isBRX500.load()); }

std::string VELM_FW_Upgrade::VersionRecordPath() const {
    return device->isBRX500.load() ? brx500VersionRecordPath : tr460VersionRecordPath;
}

// A failed removal is only logged; callers go on as if the files were gone.
void VELM_FW_Upgrade::RemoveModelFiles() {
    if (Status removed = fw::RemoveOldModelFiles(FirmwareDir(), Model()); !removed)
        Logger::log(ERROR,
                    std::string(fw::kUpgradeProcedure) + ": removing the package files: " + removed.error().message());
}

// Reports the first missing file in the order key, EUPK, image, and leaves `out` untouched on any
// failure; on success each path is the firmware directory joined with the classified file name.
Status VELM_FW_Upgrade::ScanPackageFiles(ScannedFiles& out) {
    const std::string dir = FirmwareDir();
    auto names = fw::ListDirectory(dir);
    if (!names) return names.error();
    const fw::PackageFiles files = fw::ClassifyPackageFiles(*names, Model());
    if (files.keyFile.empty()) return Error(Errc::not_found, "no key file (.bin) in " + dir);
    if (files.eupkFile.empty()) return Error(Errc::not_found, "no EUPK file (.eupk) in " + dir);
    if (files.imageFile.empty()) return Error(Errc::not_found, "no image file (.ssrec) in " + dir);
    out = ScannedFiles{dir + "/" + files.keyFile, dir + "/" + files.eupkFile, dir + "/" + files.imageFile};
    return {};
}

// The record is the Base64 of "<update information>:<key-file hash>", rewritten atomically with
// mode 0644; ValidateFWFiles later decodes it and looks for the key file's hash inside it.
Status VELM_FW_Upgrade::RefreshVersionRecord(const ScannedFiles& files) {
    const std::string hash = GetBinFileHash(files.keyFile);
    // GetBinFileHash returns an empty string both for a missing file and for any exception, so
    // both end here as an I/O error.
    if (hash.empty()) return Error(Errc::io, "cannot read the key file " + files.keyFile);
    const std::string text = device->firmwareUpdateInfo.get() + ":" + hash;
    const std::string record = utils->ConvertToBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return velm::WriteFileAtomically(VersionRecordPath(), record, 0644);
}

// The package value is filled only when every check in ValidateFWFiles passes; the reason for a
// refusal is in the log, not in the returned error.
Status VELM_FW_Upgrade::ValidatePackage(const ScannedFiles& files, std::array<uint8_t, 32>& packageValue) {
    if (!ValidateFWFiles(files.keyFile, files.eupkFile, files.imageFile, packageValue.data()))
        return Error(Errc::verification, "the package does not verify against its key file");
    return {};
}

// Runs the same key parsing and MAC check as ValidateFWFiles, but on the staged files of an
// unpacking and without the version record, so a package is judged before it reaches the firmware
// directory.
Status VELM_FW_Upgrade::CheckStagedPackage(const std::string& stagingDir, const std::vector<std::string>& names) {
    const fw::PackageFiles files = fw::ClassifyPackageFiles(names, Model());
    if (files.keyFile.empty() || files.eupkFile.empty() || files.imageFile.empty())
        return Error(Errc::not_found, std::string("the package lacks the key, EUPK or image file of the ") + Model().name);
    std::vector<uint8_t> keyBytes(kKeyFileBuffer);
    const int k = utils->ConvertFromBase64(fw::UpToNul(utils->ReadDataFromFile(stagingDir + "/" + files.keyFile)),
                                           keyBytes.data(), keyBytes.size());
    if (k <= 0) return Error(Errc::malformed, "the key file is not Base64");
    auto key = fw::ParseKeyBlock(keyBytes.data(), static_cast<std::size_t>(k));
    if (!key) return key.error();
    return fw::CheckPackageMacs(*key, fw::UpToNul(utils->ReadDataFromFile(stagingDir + "/" + files.eupkFile)),
                                fw::UpToNul(utils->ReadDataFromFile(stagingDir + "/" + files.imageFile)));
}

// The digest is salted with the provisioned salt, whose whole size (sizeof) is hashed, and
// returned as Base64; an empty result means the file is missing or could not be read.
std::string VELM_FW_Upgrade::GetBinFileHash(const std::string& path) {
    try {
        if (!utils->DoesFileExists(path)) return std::string();
        const std::string text = fw::UpToNul(utils->ReadDataFromFile(path));
        const auto digest = fw::KeyFileDigest(text, velm::provision::kFirmwareHashSalt,
                                              sizeof velm::provision::kFirmwareHashSalt);
        return utils->ConvertToBase64(digest.data(), digest.size());
    } catch (...) {
        return std::string();
    }
}

// Returns the Base64 of the HMAC, or an empty string if anything throws.
std::string VELM_FW_Upgrade::CalculateSHA256HMAC(const uint8_t* data, std::size_t dataLength, const uint8_t* key,
                                                 std::size_t keyLength) {
    try {
        const auto mac = fw::HmacSha256(key, keyLength, data, dataLength);
        return utils->ConvertToBase64(mac.data(), mac.size());
    } catch (...) {
        return std::string();
    }
}

bool VELM_FW_Upgrade::ValidateFWFiles(const std::string& keyFilePath, const std::string& eupkPath,
                                      const std::string& imagePath, uint8_t* out) {
    // Logs the reason and returns false so each check can simply `return refuse(...)`; removeFiles
    // decides whether the model's package files are deleted with the refusal.
    auto refuse = [&](const std::string& why, bool removeFiles) {
        Logger::log(ERROR, std::string(fw::kUpgradeProcedure) + ": validation: " + why);
        if (removeFiles) RemoveModelFiles();
        return false;
    };
    try {
        if (out == nullptr) return false;
        const std::string record = utils->ReadDataFromFile(VersionRecordPath());
        // A missing or undecodable record keeps the package files; the later refusals (short
        // record, unknown key file, bad key, bad MACs) remove them.
        if (record.empty()) return refuse("no version record", false);
        std::vector<uint8_t> decoded(kVersionRecordBuffer);
        const int n = utils->ConvertFromBase64(record, decoded.data(), decoded.size());
        if (n <= 0) return refuse("the version record is not Base64", false);
        const std::string recordText = fw::UpToNul(std::string(reinterpret_cast<const char*>(decoded.data()), n));
        // Decoded text of 10 characters or fewer, up to its first NUL, is refused.
        if (recordText.size() <= 10) return refuse("the version record is too short", true);
        const std::string hash = GetBinFileHash(keyFilePath);
        // The key file's hash only has to appear somewhere in the record text, such as after the
        // ':' that RefreshVersionRecord writes.
        if (hash.empty() || recordText.find(hash) == std::string::npos)
            return refuse("the version record does not name this key file", true);

        std::vector<uint8_t> keyBytes(kKeyFileBuffer);
        const int k = utils->ConvertFromBase64(fw::UpToNul(utils->ReadDataFromFile(keyFilePath)), keyBytes.data(),
                                               keyBytes.size());
        if (k <= 0) return refuse("the key file is not Base64", true);
        auto key = fw::ParseKeyBlock(keyBytes.data(), static_cast<std::size_t>(k));
        if (!key) return refuse(key.error().message(), true);

        const std::string eupkText = fw::UpToNul(utils->ReadDataFromFile(eupkPath));
        const std::string imageText = fw::UpToNul(utils->ReadDataFromFile(imagePath));
        if (Status macs = fw::CheckPackageMacs(*key, eupkText, imageText); !macs)
            return refuse(macs.error().message(), true);
        // The package value is copied out only after both MACs matched.
        std::memcpy(out, key->packageValue.data(), key->packageValue.size());
        return true;
    } catch (const std::exception& e) {
        // Exceptions are refused without removing the files, since the package itself may be fine.
        return refuse(e.what(), false);
    } catch (...) {
        return refuse("Fatal Error", false);
    }
}

// Reads at most 1023 characters per fgets, trims each line and skips lines shorter than 6; the
// first rule line wins. If none matches, the last line read is returned as it stands and
// ParseUpgradeRule in Validate judges it; an unopenable file gives an empty string.
std::string VELM_FW_Upgrade::GetVersionInfoFromSSRECFile(const std::string& path) {
    try {
        std::FILE* raw = std::fopen(path.c_str(), "r");
        if (raw == nullptr) return std::string();
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, std::fclose);
        char buffer[1024];
        std::string current;
        while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
            current = velm::Trimmed(buffer);
            if (current.size() < 6) continue;
            if (fw::IsRuleLine(current)) return fw::RuleFromLine(current);
        }
        return current;
    } catch (...) {
        return std::string();
    }
}

// An empty device key or hardware ID returns an empty string without a request. The returned text
// can be a refusal from the update service, which Prepare tells apart with IsSecretRefusal;
// transport or parse failures give an empty string.
std::string VELM_FW_Upgrade::GetFirmwareSecret(const std::string& deviceKey, const std::string& hardwareId,
                                               const std::string& deviceId) {
    try {
        if (deviceKey.empty() || hardwareId.empty()) return std::string();
        auto key = fw::SplitDeviceKey(deviceKey);
        if (!key) {
            Logger::log(ERROR, std::string(fw::kUpgradeProcedure) + ": secret request: " + key.error().message());
            return std::string();
        }
        const std::string body =
            fw::BuildUpdateEncDataBody(velm::provision::kNamespace_update, *key, deviceId, hardwareId);
        const std::string answer =
            http->SendRequestToServer(velm::net::ServerUrl(velm::net::kUpdateServicePath), "GetUpdateEncData", body);
        const velm::net::SoapAnswer parsed = velm::net::ParseSoapAnswer(answer, "GetUpdateEncData");
        if (!parsed.ok()) {
            Logger::log(ERROR, std::string(fw::kUpgradeProcedure) +
                                   ": secret request: no usable answer from the update service");
            return std::string();
        }
        return parsed.text;
    } catch (...) {
        return std::string();
    }
}
