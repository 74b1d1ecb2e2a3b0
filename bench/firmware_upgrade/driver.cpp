// Benchmark driver: one firmware upgrade through VELM_FW_Upgrade against a scanner twin in its
// update firmware on a pty, with the management-server twin for the secret. The twin times the
// frames; this program times the S-record read of the image and reports how the upgrade ended.
//
//   firmware_upgrade_driver TTY INSTALL_DIR SERVER_ORIGIN SERVER_CA PACKAGE
//
// Prints one JSON line: {"ok": true|false, "error": "...", "srec_ms": [...], "image_bytes": N}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/Device_Comm_Mgmt.h"
#include "firmware/FirmwarePackage.h"
#include "firmware/PackageArchive.h"
#include "firmware/VELM_FW_Upgrade.h"
#include "firmware/srec_file.h"
#include "net/VELM_HTTP_Helper.h"
#include "security/VELM_Secure_Helper.h"
#include "service/Profile.h"
#include "service/VELM_Utils.h"

namespace {

int Report(bool ok, const std::string& error, const std::vector<double>& srecMs, uint32_t imageBytes) {
    std::string ms;
    for (double v : srecMs) ms += (ms.empty() ? "" : ", ") + std::to_string(v);
    std::printf("{\"ok\": %s, \"error\": \"%s\", \"srec_ms\": [%s], \"image_bytes\": %u}\n", ok ? "true" : "false",
                error.c_str(), ms.c_str(), imageBytes);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s TTY INSTALL_DIR SERVER_ORIGIN SERVER_CA PACKAGE\n", argv[0]);
        return 2;
    }
    velm::profile::Profile profile = velm::profile::BuiltIn();
    profile.installDir = argv[2];
    profile.serverOrigin = argv[3];
    profile.serverCaBundle = argv[4];
    velm::profile::OverrideForTesting(profile);

    VELM_Utils utils;
    Device_Comm_Mgmt device(&utils);
    VELM_Secure_Helper secure;
    VELM_HTTP_Helper http(&utils);
    // Only the flashing is timed: the scanner counts as back at once.
    VELM_FW_Upgrade::Options options;
    options.probe = [](bool) { return VELM_FW_Upgrade::ScannerPresence::NormalFirmware; };
    VELM_FW_Upgrade upgrade(&device, &http, &utils, &secure, options);

    device.portPath = std::string(argv[1]);
    if (!device.ConnectDevice()) return Report(false, "cannot open the scanner's tty", {}, 0);
    device.connected = true;
    device.updateMode = true;
    device.applicationMode = false;
    device.serialNumber = velm::Trimmed(device.GetOEMDeviceSerialNumber());
    device.firmwarePackagePath = std::string(argv[5]);
    device.firmwareUpdateInfo = "VELM100,V1.25,X";
    device.firmwareUpgradePending = true;

    if (!upgrade.ExtractDownloadedFirmwareFiles()) return Report(false, "unpack", {}, 0);
    if (!upgrade.StartFirmwareUpgradeProcess(true)) return Report(false, "preparation", {}, 0);

    // The S-record read of the image, on its own, five times.
    const std::string dir = profile.installDir + "/Firmware";
    auto names = velm::firmware::ListDirectory(dir);
    if (!names) return Report(false, names.error().message(), {}, 0);
    const auto files = velm::firmware::ClassifyPackageFiles(*names, velm::firmware::ModelFor(false));
    std::vector<double> srecMs;
    uint32_t imageBytes = 0;
    for (int i = 0; i < 5; ++i) {
        SrecReaderImage image{nullptr, 0, 0, 0};
        const auto start = std::chrono::steady_clock::now();
        const bool read = srecReadFile((dir + "/" + files.imageFile).c_str(), &image);
        srecMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!read) return Report(false, "S-record read", srecMs, 0);
        imageBytes = image.highestAddress - image.lowestAddress + 1;
        std::free(image.data);
    }

    const velm::Status flashed = upgrade.RunFlashing();
    device.DisconnectDevice();
    return Report(static_cast<bool>(flashed), flashed ? "" : flashed.error().message(), srecMs, imageBytes);
}
