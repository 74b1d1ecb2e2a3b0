#pragma once
// Every path of the management server the service talks to, in one place. The origin comes
// from the compile-time profile (velm::net::ServerUrl).

namespace velm::net {

inline constexpr const char* kTimeSyncPath = "/TR460_REGISTRATION_SERVICE/time_sync.html";
inline constexpr const char* kRegistrationPath = "/TR460_REGISTRATION_SERVICE/TR460REGNew.asmx";
inline constexpr const char* kCertificatePath = "/TR460_REGISTRATION_SERVICE/CertFetcher.asmx";
inline constexpr const char* kDeviceDataPath = "/TR460_REGISTRATION_SERVICE/DeviceDataFatcher.asmx";
inline constexpr const char* kUpdateServicePath = "/tr460_device_update_service/UpdateService.asmx";
// Self-update: the published release's key file, and the folder its archive is fetched from.
inline constexpr const char* kRdUpdateServerFilePath = "/download/updates/linux/velm_server.txt";
inline constexpr const char* kRdUpdateDownloadPath = "/download/updates/linux/";

}  // namespace velm::net
