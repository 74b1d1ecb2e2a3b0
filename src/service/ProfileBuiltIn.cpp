// Built-in profile values. Compiled once per profile (see the top-level CMakeLists.txt).
#include "service/Profile.h"

#include "velm_provision.h"

namespace velm::profile {

// Builds the Profile for whichever profile macro the build defines; a build that defines neither
// fails at compile time.
Profile BuiltIn() {
    Profile p;
#if defined(VELM_PROFILE_DEV)
    // Every dev path is the production path with VELM_DEVROOT in front, so a dev build keeps its
    // files under its own root.
    const std::string root = VELM_DEVROOT;
    p.name = "dev";
    p.installDir = root + "/opt/VELM_L1_RD_Service";
    p.trustStoreDir = root + "/usr/local/share/ca-certificates";
    p.localCaFingerprintFile = root + "/var/lib/velm-rd-service/local-ca.sha256";
    p.serverOrigin = provision::kServerOrigin_dev;
    p.serverCaBundle = root + "/etc/velm/management-ca.pem";
    p.signingPublicKeyPem = provision::kSigningPublicKey_dev;
#elif defined(VELM_PROFILE_PRODUCTION)
    p.name = "production";
    p.installDir = "/opt/VELM_L1_RD_Service";
    p.trustStoreDir = "/usr/local/share/ca-certificates";
    p.localCaFingerprintFile = "/var/lib/velm-rd-service/local-ca.sha256";
    p.serverOrigin = provision::kServerOrigin_production;
    p.serverCaBundle = "";
    p.signingPublicKeyPem = provision::kSigningPublicKey_production;
#else
#error "compile with VELM_PROFILE_DEV or VELM_PROFILE_PRODUCTION"
#endif
    // Set after the branches, so it is the same in both profiles; it is a bare file name, not a
    // path.
    p.trustStoreCaFile = "velm_localhost_ca.crt";
    return p;
}

}  // namespace velm::profile
