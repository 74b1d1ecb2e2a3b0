// Built-in profile values. Compiled once per profile (see the top-level CMakeLists.txt).
#include "service/Profile.h"

#include "velm_provision.h"
#if defined(VELM_PROFILE_PRODUCTION)
#include "velm_production_inputs.h"
#endif

namespace velm::profile {

Profile BuiltIn() {
    Profile p;
#if defined(VELM_PROFILE_DEV)
    const std::string root = VELM_DEVROOT;
    p.name = "dev";
    p.installDir = root + "/opt/VELM_L1_RD_Service";
    p.trustStoreDir = root + "/usr/local/share/ca-certificates";
    p.localCaFingerprintFile = root + "/var/lib/velm-rd-service/local-ca.sha256";
    p.serverOrigin = provision::kServerOrigin_dev;
    p.serverCaBundle = root + "/etc/velm/management-ca.pem";
    p.signingPublicKeyPem = provision::kSigningPublicKey_dev;
    // The dev profile encrypts to the test certificate, whose key the twins and tests hold.
    p.builtinUidaiCertificate = provision::kBuiltinUidaiCertificate_dev;
#elif defined(VELM_PROFILE_PRODUCTION)
    p.name = "production";
    p.installDir = "/opt/VELM_L1_RD_Service";
    p.trustStoreDir = "/usr/local/share/ca-certificates";
    p.localCaFingerprintFile = "/var/lib/velm-rd-service/local-ca.sha256";
    p.serverOrigin = provision::kServerOrigin_production;
    // The maker's inputs of this build (see the top-level CMakeLists.txt): the management
    // server's CA bundle, installed beside the service, and the built-in certificate.
    if (production_inputs::kHasManagementCaBundle) {
        p.serverCaBundle = p.installDir + "/management-ca.pem";
        p.serverCaBundleRequired = true;
    }
    p.signingPublicKeyPem = provision::kSigningPublicKey_production;
    p.builtinUidaiCertificate = production_inputs::kBuiltinUidaiCertificate;
#else
#error "compile with VELM_PROFILE_DEV or VELM_PROFILE_PRODUCTION"
#endif
    p.trustStoreCaFile = "velm_localhost_ca.crt";
    return p;
}

}  // namespace velm::profile
