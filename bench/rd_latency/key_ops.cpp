// The public-key work of one full TLS handshake on the server, operation by operation, in the
// installed mbedTLS: an ephemeral key pair and a shared secret for each key-exchange group (a
// fresh group each time, as each handshake loads its own), and an ECDSA P-256 signature by a key
// held as the service holds its own (the signer keeps its table of multiples). On the 3.x line
// the key exchange is timed through the PSA crypto layer too, which TLS 1.3 uses.
// Prints one line per operation: "<operation> <microseconds of CPU time>".
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>

#include <cstdio>
#include <ctime>

#include "security/MbedtlsCompat.h"

namespace {

constexpr int kRounds = 200;

double ThreadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Mean CPU time of one call of f, in microseconds; -1 when a call failed.
template <class F>
double Micros(F f) {
    if (!f()) return -1;  // warm-up
    const double start = ThreadCpuMicros();
    for (int i = 0; i < kRounds; i++)
        if (!f()) return -1;
    return (ThreadCpuMicros() - start) / kRounds;
}

int Random(void* drbg, unsigned char* out, size_t n) {
    return mbedtls_ctr_drbg_random(static_cast<mbedtls_ctr_drbg_context*>(drbg), out, n);
}

using Group = velm::security::Scoped<mbedtls_ecp_group, mbedtls_ecp_group_init, mbedtls_ecp_group_free>;
using Mpi = velm::security::Scoped<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
using Point = velm::security::Scoped<mbedtls_ecp_point, mbedtls_ecp_point_init, mbedtls_ecp_point_free>;

}  // namespace

int main() {
    velm::security::Scoped<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free> entropy;
    velm::security::Scoped<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free> drbg;
    if (mbedtls_ctr_drbg_seed(drbg.get(), mbedtls_entropy_func, entropy.get(), nullptr, 0) != 0 ||
        !velm::security::InitCryptoLayer())
        return 1;
    void* rng = drbg.get();

    const struct {
        const char* name;
        mbedtls_ecp_group_id id;
    } groups[] = {{"x25519", MBEDTLS_ECP_DP_CURVE25519}, {"p256", MBEDTLS_ECP_DP_SECP256R1},
                  {"p384", MBEDTLS_ECP_DP_SECP384R1}};
    for (const auto& g : groups) {
        Group peerGroup;
        Mpi peerSecret;
        Point peerPublic;
        if (mbedtls_ecp_group_load(peerGroup.get(), g.id) != 0 ||
            mbedtls_ecp_gen_keypair(peerGroup.get(), peerSecret.get(), peerPublic.get(), Random, rng) != 0)
            return 1;
        const double keyPair = Micros([&] {
            Group group;
            Mpi secret;
            Point pub;
            return mbedtls_ecp_group_load(group.get(), g.id) == 0 &&
                   mbedtls_ecp_gen_keypair(group.get(), secret.get(), pub.get(), Random, rng) == 0;
        });
        const double shared = Micros([&] {
            Group group;
            Mpi z;
            return mbedtls_ecp_group_load(group.get(), g.id) == 0 &&
                   mbedtls_ecdh_compute_shared(group.get(), z.get(), peerPublic.get(), peerSecret.get(), Random,
                                               rng) == 0;
        });
        std::printf("%s_keypair %.0f\n%s_shared %.0f\n", g.name, keyPair, g.name, shared);
    }

#if MBEDTLS_VERSION_MAJOR >= 3
    // The key exchange as TLS 1.3 does it: a PSA key pair, its public half exported, a raw
    // agreement with the peer's public key.
    const struct {
        const char* name;
        psa_ecc_family_t family;
        size_t bits;
    } psaGroups[] = {{"psa_x25519", PSA_ECC_FAMILY_MONTGOMERY, 255}, {"psa_p256", PSA_ECC_FAMILY_SECP_R1, 256}};
    for (const auto& g : psaGroups) {
        psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(g.family));
        psa_set_key_bits(&attributes, g.bits);
        psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_DERIVE);
        psa_set_key_algorithm(&attributes, PSA_ALG_ECDH);
        unsigned char peer[PSA_EXPORT_PUBLIC_KEY_MAX_SIZE];
        size_t peerLength = 0;
        psa_key_id_t peerKey = 0;
        if (psa_generate_key(&attributes, &peerKey) != PSA_SUCCESS ||
            psa_export_public_key(peerKey, peer, sizeof peer, &peerLength) != PSA_SUCCESS)
            return 1;
        const double exchange = Micros([&] {
            psa_key_id_t key = 0;
            unsigned char pub[PSA_EXPORT_PUBLIC_KEY_MAX_SIZE];
            unsigned char secret[PSA_RAW_KEY_AGREEMENT_OUTPUT_MAX_SIZE];
            size_t pubLength = 0;
            size_t secretLength = 0;
            const bool ok = psa_generate_key(&attributes, &key) == PSA_SUCCESS &&
                            psa_export_public_key(key, pub, sizeof pub, &pubLength) == PSA_SUCCESS &&
                            psa_raw_key_agreement(PSA_ALG_ECDH, key, peer, peerLength, secret, sizeof secret,
                                                  &secretLength) == PSA_SUCCESS;
            psa_destroy_key(key);
            return ok;
        });
        psa_destroy_key(peerKey);
        std::printf("%s_keypair_and_shared %.0f\n", g.name, exchange);
    }
#endif

    // The signature of the server's key exchange (TLS 1.2) or certificate verify (TLS 1.3).
    velm::security::PkContext key;
    if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECDSA)) != 0 ||
        mbedtls_ecdsa_genkey(static_cast<mbedtls_ecdsa_context*>(mbedtls_pk_ec(*key.get())), MBEDTLS_ECP_DP_SECP256R1,
                             Random, rng) != 0)
        return 1;
    const unsigned char hash[32] = {1};
    const double sign = Micros([&] {
        unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
        size_t length = 0;
        return velm::security::PkSign(key.get(), MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sizeof sig, &length,
                                      Random, rng) == 0;
    });
    std::printf("ecdsa_p256_sign %.0f\n", sign);
    return 0;
}
