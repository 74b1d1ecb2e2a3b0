#pragma once
// Which certificates vouch for the management server. Pure; unit-testable.
#include <string>

namespace velm::net {

// The system's CA directory.
inline constexpr const char* kSystemCaPath = "/etc/ssl/certs";

struct CaTrust {
    bool connect = true;  // false: no connection may be made (a provisioned bundle is missing)
    std::string caFile;   // CURLOPT_CAINFO; "" = leave the library's default
    std::string caPath;   // CURLOPT_CAPATH; "" = none
};

// bundle: the profile's CA bundle ("" = none); required: it was provisioned for this build;
// bundleIsFile: it exists as a regular file. A bundle that is there is the only trust: neither
// the system directory nor the library's default file is looked at. Without one, the system
// store is used, unless the bundle was provisioned: then nothing is trusted.
inline CaTrust ChooseCaTrust(const std::string& bundle, bool required, bool bundleIsFile) {
    CaTrust t;
    if (!bundle.empty() && bundleIsFile) {
        t.caFile = bundle;
    } else if (!bundle.empty() && required) {
        t.connect = false;
    } else {
        t.caPath = kSystemCaPath;
    }
    return t;
}

}  // namespace velm::net
