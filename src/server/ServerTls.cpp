// TLS set-up of the local server: the local CA into the trust store, the server's certificate,
// key and configuration.
#include "server/ServerTls.h"

#include <mbedtls/ecdsa.h>

#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <system_error>

#include "server/ServerDiag.h"
#include "server/ServerLocalCa.h"
#include "service/AtomicFile.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/RunProgram.h"

namespace {

constexpr int kCaInstallTimeoutMs = 15000;
// Larger than any certificate file this installation makes.
constexpr std::streamsize kMaxCaFileBytes = 64 * 1024;
// Tickets a TLS 1.3 client gets after a full handshake: one, for its next connection.
constexpr unsigned kTls13TicketsPerHandshake = 1;

// Runs update-ca-certificates (found on PATH) and waits a bounded time for it.
void RunTrustStoreUpdate() { (void)velm::RunProgram({"update-ca-certificates"}, kCaInstallTimeoutMs); }

// The whole of a small file; none when it is missing, unreadable or larger than the limit.
std::optional<std::string> ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(static_cast<size_t>(kMaxCaFileBytes) + 1, '\0');
    in.read(data.data(), kMaxCaFileBytes + 1);
    if (in.bad() || in.gcount() > kMaxCaFileBytes) return std::nullopt;
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

}  // namespace

using velm::server::DiagErr;

// Puts this installation's own local CA into the trust store, and only that one: the CA file of
// the installation directory is checked against the fingerprint the package recorded when it
// made the CA. Where the trust store can't be written (the production unit has no write access
// to it; the package installs the CA), this only checks that the CA is there and logs when it
// is not.
void VELM_Local_Server_Handler::install_local_ca() const {
    const auto& profile = velm::profile::Get();
    const std::string source = velm::profile::InstallPath(profile.trustStoreCaFile);
    const std::string target = profile.trustStoreDir + "/" + profile.trustStoreCaFile;

    const std::optional<std::string> recordedText = ReadSmallFile(profile.localCaFingerprintFile);
    const auto recorded = recordedText ? velm::server::ParseCaFingerprint(*recordedText) : std::nullopt;
    if (!recorded) {
        Logger::log(ERROR, "Local CA: no usable fingerprint recorded in " + profile.localCaFingerprintFile +
                               "; the CA is not installed into the trust store.");
        return;
    }
    const std::optional<std::string> ca = ReadSmallFile(source);
    if (!ca) {
        Logger::log(ERROR, "Local CA: can't read " + source + "; the CA is not installed into the trust store.");
        return;
    }
    if (const velm::Status checked = velm::server::CheckLocalCa(*ca, *recorded); !checked) {
        Logger::log(ERROR, "Local CA: " + source + " left out of the trust store: " + checked.error().message() +
                               " (fingerprint recorded in " + profile.localCaFingerprintFile + ").");
        return;
    }
    if (ReadSmallFile(target) == ca) return;  // installed already
    // The bytes that were checked are the ones written.
    if (const velm::Status written = velm::WriteFileAtomically(target, *ca, 0644); !written) {
        Logger::log(ERROR, "Local CA: this installation's CA is not installed in the trust store (" + target +
                               "): " + written.error().message() + ". Run velm-local-trust install as root.");
        return;
    }
    Logger::log(INFO, "Local CA: installed into the trust store: " + target);
    RunTrustStoreUpdate();
}

bool VELM_Local_Server_Handler::init_mbedtls_global(const std::string& certPath, const std::string& keyPath) {
    if (tls_) return true;
    auto state = std::make_unique<TlsState>();
    static const unsigned char kPers[] = "rd_mbedtls";
    if (mbedtls_ctr_drbg_seed(&state->drbg, mbedtls_entropy_func, &state->entropy, kPers, sizeof kPers - 1) != 0) {
        DiagErr("mbedtls_ctr_drbg_seed failed");
        return false;
    }
    if (!velm::security::InitCryptoLayer()) {
        DiagErr("crypto layer initialisation failed");
        return false;
    }
    if (mbedtls_x509_crt_parse_file(&state->cert, certPath.c_str()) != 0) {
        DiagErr("Failed load cert");
        return false;
    }
    if (velm::security::ParseKeyFile(&state->key, keyPath.c_str(), &TlsState::Random, state.get()) != 0) {
        DiagErr("Failed load key");
        return false;
    }
    if (mbedtls_ssl_config_defaults(&state->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        DiagErr("ssl_config_defaults failed");
        return false;
    }
    mbedtls_ssl_conf_rng(&state->conf, &TlsState::Random, state.get());
    // TLS 1.2, and 1.3 where the library has it; only suites with forward secrecy and
    // authenticated encryption (every TLS 1.3 suite is AEAD, and its key exchange is (EC)DHE
    // always, with or without a resumption PSK).
    velm::security::ConfTlsVersions(&state->conf, velm::security::TlsVersion::tls12,
                                    velm::security::TlsVersion::tls13);
    state->suites = velm::security::Tls13Suites();
    for (int suite : {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                      MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                      MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256})
        state->suites.push_back(suite);
    state->suites.push_back(0);
    mbedtls_ssl_conf_ciphersuites(&state->conf, state->suites.data());
    velm::security::ConfTls13Server(&state->conf, kTls13TicketsPerHandshake);
    // The library's default order starts with its largest curve; prefer the cheapest for the
    // key exchange (every client of this endpoint offers at least one of them). The server takes
    // the first group of this list that the client offers in TLS 1.2; in TLS 1.3 the client's
    // key share decides, and the list only when the server has to ask for another share. Which
    // group is cheapest depends on the library line (measured by bench/rd_latency's key_ops):
    // 2.28 builds P-256's table of multiples of the base point anew for every key pair, so
    // X25519's ladder costs it less (key pair and shared secret 1.2 ms against 1.5 ms); 3.6 has
    // that table built in, and P-256 costs it less (0.9 ms against 1.1 ms).
    using velm::security::GroupId;
    static const GroupId kX25519First[] = {velm::security::kGroupX25519, velm::security::kGroupSecp256r1,
                                           velm::security::kGroupSecp384r1, velm::security::kGroupSecp521r1,
                                           velm::security::kGroupsEnd};
    static const GroupId kP256First[] = {velm::security::kGroupSecp256r1, velm::security::kGroupX25519,
                                         velm::security::kGroupSecp384r1, velm::security::kGroupSecp521r1,
                                         velm::security::kGroupsEnd};
    velm::security::ConfGroups(&state->conf, velm::security::kMbedtls3 ? kP256First : kX25519First);
    // A returning client resumes its session, by ticket or by session id, and skips the
    // public-key operations.
    mbedtls_ssl_cache_set_max_entries(&state->cache, kTlsSessionCacheEntries);
    mbedtls_ssl_cache_set_timeout(&state->cache, kTlsSessionLifetimeS);
    mbedtls_ssl_conf_session_cache(&state->conf, &state->cache, mbedtls_ssl_cache_get, mbedtls_ssl_cache_set);
    if (mbedtls_ssl_ticket_setup(&state->tickets, &TlsState::Random, state.get(), MBEDTLS_CIPHER_AES_256_GCM,
                                 kTlsSessionLifetimeS) != 0) {
        DiagErr("ssl_ticket_setup failed");
        return false;
    }
    mbedtls_ssl_conf_session_tickets_cb(&state->conf, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse,
                                        &state->tickets);
    // An EC key parsed from a file signs through a copy of itself made for every signature, which
    // recomputes the curve's table of multiples of its base point each time. Held as an ECDSA
    // key, the signer keeps that table: a third of a full handshake's public-key work goes.
    mbedtls_pk_context* ownKey = &state->key;
    if (mbedtls_pk_get_type(&state->key) == MBEDTLS_PK_ECKEY) {
        if (mbedtls_pk_setup(&state->signingKey, mbedtls_pk_info_from_type(MBEDTLS_PK_ECDSA)) != 0 ||
            mbedtls_ecdsa_from_keypair(static_cast<mbedtls_ecdsa_context*>(mbedtls_pk_ec(state->signingKey)),
                                       mbedtls_pk_ec(state->key)) != 0) {
            DiagErr("Failed load key");
            return false;
        }
        ownKey = &state->signingKey;
    }
    if (mbedtls_ssl_conf_own_cert(&state->conf, &state->cert, ownKey) != 0) {
        DiagErr("Failed load cert");
        return false;
    }
    tls_ = std::move(state);
    return true;
}

void VELM_Local_Server_Handler::free_mbedtls_global() { tls_.reset(); }

std::size_t VELM_Local_Server_Handler::tls_session_cache_entries() const {
    return tls_ ? velm::security::SessionCacheEntries(&tls_->cache) : 0;
}
