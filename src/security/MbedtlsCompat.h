#pragma once
// The one place that knows which mbedTLS line the service is built against: 2.28 (Debian 12,
// Ubuntu 24.04) or 3.6 (Debian 13). Every call whose name, arguments or struct layout differ
// between the two goes through the helpers below; the rest of the code base calls mbedTLS
// directly only where both lines agree. CMake reads the version from the installed headers and
// passes VELM_MBEDTLS_MAJOR, checked here against the headers the compiler actually sees.
//
// Header-only and free of service code, so that every library that calls mbedTLS (the runtime
// helpers and the local server as well as the security library) can include it.
//
// Secrets (PID plaintext, OTP, demographic data, device codes, derived keys) are wiped before
// their memory goes back to the allocator: Wipe for a buffer or an existing string, and the
// Secret* types for buffers that are built up and may reallocate on the way.
#include <mbedtls/version.h>

#include <mbedtls/md.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/threading.h>

#if MBEDTLS_VERSION_MAJOR >= 3
#include <psa/crypto.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if !(MBEDTLS_VERSION_NUMBER >= 0x021C0000 && MBEDTLS_VERSION_NUMBER < 0x03000000) && \
    !(MBEDTLS_VERSION_NUMBER >= 0x03060000 && MBEDTLS_VERSION_NUMBER < 0x03070000)
#error "mbedTLS 2.28 or 3.6 is needed"
#endif
#if defined(VELM_MBEDTLS_MAJOR) && VELM_MBEDTLS_MAJOR != MBEDTLS_VERSION_MAJOR
#error "the mbedTLS headers in use are not the ones CMake found"
#endif

namespace velm::security {

// ---- the differences between the library lines -----------------------------------------------

inline constexpr bool kMbedtls3 = MBEDTLS_VERSION_MAJOR >= 3;

// A random generator as the library takes it.
using RandomFn = int (*)(void*, unsigned char*, std::size_t);

// The PSA crypto layer that 3.6 uses inside TLS 1.3 (and for some hashes) must be started once
// per process before any handshake; 2.28 has none to start. Safe to call more than once.
inline bool InitCryptoLayer() {
#if MBEDTLS_VERSION_MAJOR >= 3
    return psa_crypto_init() == PSA_SUCCESS;
#else
    return true;
#endif
}

// SHA-256 of n bytes into out[32]; 0 on success.
inline int Sha256(const void* data, std::size_t n, unsigned char* out) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_sha256(static_cast<const unsigned char*>(data), n, out, 0);
#else
    return mbedtls_sha256_ret(static_cast<const unsigned char*>(data), n, out, 0);
#endif
}

// SHA-256 over pieces: Sha256Starts, then Sha256Update per piece, then Sha256Finish.
inline int Sha256Starts(mbedtls_sha256_context* ctx) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_sha256_starts(ctx, 0);
#else
    return mbedtls_sha256_starts_ret(ctx, 0);
#endif
}

inline int Sha256Update(mbedtls_sha256_context* ctx, const void* data, std::size_t n) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_sha256_update(ctx, static_cast<const unsigned char*>(data), n);
#else
    return mbedtls_sha256_update_ret(ctx, static_cast<const unsigned char*>(data), n);
#endif
}

inline int Sha256Finish(mbedtls_sha256_context* ctx, unsigned char* out) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_sha256_finish(ctx, out);
#else
    return mbedtls_sha256_finish_ret(ctx, out);
#endif
}

// A private key from a PEM or DER file without a password. 3.6 blinds the key's consistency
// check with the random generator; 2.28 takes none.
inline int ParseKeyFile(mbedtls_pk_context* pk, const char* path, RandomFn rng, void* rngState) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_pk_parse_keyfile(pk, path, nullptr, rng, rngState);
#else
    (void)rng;
    (void)rngState;
    return mbedtls_pk_parse_keyfile(pk, path, nullptr);
#endif
}

// Signs a hash into sig (sigSize bytes of room; MBEDTLS_PK_SIGNATURE_MAX_SIZE is always enough).
inline int PkSign(mbedtls_pk_context* pk, mbedtls_md_type_t md, const unsigned char* hash, std::size_t hashLength,
                  unsigned char* sig, std::size_t sigSize, std::size_t* sigLength, RandomFn rng, void* rngState) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_pk_sign(pk, md, hash, hashLength, sig, sigSize, sigLength, rng, rngState);
#else
    if (sigSize < MBEDTLS_PK_SIGNATURE_MAX_SIZE) return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    return mbedtls_pk_sign(pk, md, hash, hashLength, sig, sigLength, rng, rngState);
#endif
}

// The DER bytes of the block mbedtls_pem_read_buffer decoded (nullptr and 0 before any).
inline const unsigned char* PemDecoded(mbedtls_pem_context* ctx, std::size_t* length) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_pem_get_buffer(ctx, length);
#else
    *length = ctx->buflen;
    return ctx->buf;
#endif
}

// ---- TLS -----------------------------------------------------------------------------------

enum class TlsVersion { tls12, tls13 };

// Whether this build's library offers TLS 1.3.
inline constexpr bool kHasTls13 =
#if MBEDTLS_VERSION_MAJOR >= 3 && defined(MBEDTLS_SSL_PROTO_TLS1_3)
    true;
#else
    false;
#endif

// The protocol versions a configuration allows; a maximum of 1.3 where the library has no 1.3
// stays at 1.2.
inline void ConfTlsVersions(mbedtls_ssl_config* conf, TlsVersion min, TlsVersion max) {
#if MBEDTLS_VERSION_MAJOR >= 3
    auto native = [](TlsVersion v) {
        return v == TlsVersion::tls13 && kHasTls13 ? MBEDTLS_SSL_VERSION_TLS1_3 : MBEDTLS_SSL_VERSION_TLS1_2;
    };
    mbedtls_ssl_conf_min_tls_version(conf, native(min));
    mbedtls_ssl_conf_max_tls_version(conf, native(max));
#else
    (void)min;
    (void)max;
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// The protocol version a finished handshake settled on.
inline TlsVersion NegotiatedVersion(const mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_ssl_get_version_number(ssl) == MBEDTLS_SSL_VERSION_TLS1_3 ? TlsVersion::tls13 : TlsVersion::tls12;
#else
    (void)ssl;
    return TlsVersion::tls12;
#endif
}

// A client limited to TLS 1.0 (minor 1) or 1.1 (minor 2), to check that a server refuses them;
// false where the library no longer speaks them.
inline bool ConfLegacyClientVersion(mbedtls_ssl_config* conf, int minor) {
#if MBEDTLS_VERSION_MAJOR >= 3
    (void)conf;
    (void)minor;
    return false;
#else
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
    return true;
#endif
}

// The state of ssl's handshake (one of mbedtls_ssl_states).
inline int HandshakeState(const mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return ssl->MBEDTLS_PRIVATE(state);
#else
    return ssl->state;
#endif
}

// The entries a session cache holds. The cache reuses an entry once it has expired and keeps
// every entry until it is freed (the service removes none), so this is also how many it has
// allocated: at most its maximum. Under the cache's own lock; 0 when the lock cannot be taken.
inline std::size_t SessionCacheEntries(mbedtls_ssl_cache_context* cache) {
#if MBEDTLS_VERSION_MAJOR >= 3
#define VELM_CACHE_FIELD(x) MBEDTLS_PRIVATE(x)
#else
#define VELM_CACHE_FIELD(x) x
#endif
    std::size_t count = 0;
#if defined(MBEDTLS_THREADING_C)
    if (mbedtls_mutex_lock(&cache->VELM_CACHE_FIELD(mutex)) != 0) return 0;
#endif
    for (const mbedtls_ssl_cache_entry* e = cache->VELM_CACHE_FIELD(chain); e != nullptr;
         e = e->VELM_CACHE_FIELD(next))
        ++count;
#if defined(MBEDTLS_THREADING_C)
    mbedtls_mutex_unlock(&cache->VELM_CACHE_FIELD(mutex));
#endif
#undef VELM_CACHE_FIELD
    return count;
}

// Whether the handshake of ssl is through.
// (3.6: the TLS 1.3 states after it send tickets from inside the first read or write.)
inline bool HandshakeOver(const mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return HandshakeState(ssl) >= MBEDTLS_SSL_HANDSHAKE_OVER;
#else
    return HandshakeState(ssl) == MBEDTLS_SSL_HANDSHAKE_OVER;
#endif
}

// True when a server's next handshake step does the public-key work of a full handshake. TLS
// 1.2: the server's key exchange (ephemeral key and signature) or the client's (shared secret);
// a resumed handshake has neither. TLS 1.3: the server hello (ephemeral key and shared secret,
// in a resumption too) and the server's certificate verify (signature; not in a resumption).
inline bool NextStepIsCostly(const mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_MAJOR >= 3
    const int state = HandshakeState(ssl);
    if (NegotiatedVersion(ssl) == TlsVersion::tls13)
        return state == MBEDTLS_SSL_SERVER_HELLO || state == MBEDTLS_SSL_CERTIFICATE_VERIFY;
#else
    const int state = HandshakeState(ssl);
#endif
    return state == MBEDTLS_SSL_SERVER_KEY_EXCHANGE || state == MBEDTLS_SSL_CLIENT_KEY_EXCHANGE;
}

// Key-exchange groups in order of preference, as ConfGroups takes them (ended by kGroupsEnd).
#if MBEDTLS_VERSION_MAJOR >= 3
using GroupId = uint16_t;
inline constexpr GroupId kGroupX25519 = MBEDTLS_SSL_IANA_TLS_GROUP_X25519;
inline constexpr GroupId kGroupSecp256r1 = MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1;
inline constexpr GroupId kGroupSecp384r1 = MBEDTLS_SSL_IANA_TLS_GROUP_SECP384R1;
inline constexpr GroupId kGroupSecp521r1 = MBEDTLS_SSL_IANA_TLS_GROUP_SECP521R1;
inline constexpr GroupId kGroupsEnd = MBEDTLS_SSL_IANA_TLS_GROUP_NONE;
#else
using GroupId = mbedtls_ecp_group_id;
inline constexpr GroupId kGroupX25519 = MBEDTLS_ECP_DP_CURVE25519;
inline constexpr GroupId kGroupSecp256r1 = MBEDTLS_ECP_DP_SECP256R1;
inline constexpr GroupId kGroupSecp384r1 = MBEDTLS_ECP_DP_SECP384R1;
inline constexpr GroupId kGroupSecp521r1 = MBEDTLS_ECP_DP_SECP521R1;
inline constexpr GroupId kGroupsEnd = MBEDTLS_ECP_DP_NONE;
#endif

// The list must outlive the configuration.
inline void ConfGroups(mbedtls_ssl_config* conf, const GroupId* groups) {
#if MBEDTLS_VERSION_MAJOR >= 3
    mbedtls_ssl_conf_groups(conf, groups);
#else
    mbedtls_ssl_conf_curves(conf, groups);
#endif
}

// The TLS 1.3 suites (all of them AEAD), to add to a configuration's list; none without 1.3.
inline std::vector<int> Tls13Suites() {
#if MBEDTLS_VERSION_MAJOR >= 3 && defined(MBEDTLS_SSL_PROTO_TLS1_3)
    return {MBEDTLS_TLS1_3_AES_128_GCM_SHA256, MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
            MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256};
#else
    return {};
#endif
}

// A server's TLS 1.3 key exchange: (EC)DHE always, alone or with a resumption PSK from one of
// its own tickets (never a PSK alone); ticketsPerHandshake tickets after each full handshake.
// Nothing to do without 1.3.
inline void ConfTls13Server(mbedtls_ssl_config* conf, unsigned ticketsPerHandshake) {
#if MBEDTLS_VERSION_MAJOR >= 3 && defined(MBEDTLS_SSL_PROTO_TLS1_3)
    mbedtls_ssl_conf_tls13_key_exchange_modes(
        conf, MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL | MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK_EPHEMERAL);
#if defined(MBEDTLS_SSL_SESSION_TICKETS)
    mbedtls_ssl_conf_new_session_tickets(conf, static_cast<uint16_t>(ticketsPerHandshake));
#else
    (void)ticketsPerHandshake;
#endif
#else
    (void)conf;
    (void)ticketsPerHandshake;
#endif
}

// ---- wiping secrets --------------------------------------------------------------------------

// Overwrites n bytes at p with zeros in a way the compiler does not drop.
inline void Wipe(void* p, std::size_t n) {
    if (p != nullptr && n > 0) mbedtls_platform_zeroize(p, n);
}

// Wipes the whole buffer of text (also the bytes past its length) and empties it.
inline void Wipe(std::string& text) {
    text.resize(text.capacity());
    Wipe(text.data(), text.size());
    text.clear();
}

template <class T>
void Wipe(std::vector<T>& v) {
    Wipe(v.data(), v.size() * sizeof(T));
    v.clear();
}

// Wipes a fixed buffer (a stack array, say) when the scope ends, on every way out of it.
class ScopedWipe {
public:
    ScopedWipe(void* p, std::size_t n) : p_(p), n_(n) {}
    ~ScopedWipe() { Wipe(p_, n_); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    void* p_;
    std::size_t n_;
};

// An mbedTLS object, initialised when made and freed on every way out of its scope.
template <class T, void (*Init)(T*), void (*Free)(T*)>
class Scoped {
public:
    Scoped() { Init(&value_); }
    ~Scoped() { Free(&value_); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    T* get() { return &value_; }

private:
    T value_;
};
using PkContext = Scoped<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using PemContext = Scoped<mbedtls_pem_context, mbedtls_pem_init, mbedtls_pem_free>;
using MdContext = Scoped<mbedtls_md_context_t, mbedtls_md_init, mbedtls_md_free>;

// Checks an RSA PKCS#1 v1.5 signature over a SHA-256 hash with the RSA public key in
// publicKeyPem. 0 when it verifies; kKeyUnreadable when the key is not a readable RSA key;
// kSignatureRefused otherwise (a signature of the wrong length included).
inline constexpr int kKeyUnreadable = -1;
inline constexpr int kSignatureRefused = -2;
inline int VerifyRsaSha256(const std::string& publicKeyPem, const unsigned char (&hash)[32], const unsigned char* sig,
                           std::size_t sigLength) {
    PkContext pk;
    // c_str() carries the terminating NUL mbedTLS wants.
    if (publicKeyPem.empty() ||
        mbedtls_pk_parse_public_key(pk.get(), reinterpret_cast<const unsigned char*>(publicKeyPem.c_str()),
                                    publicKeyPem.size() + 1) != 0 ||
        !mbedtls_pk_can_do(pk.get(), MBEDTLS_PK_RSA))
        return kKeyUnreadable;
    if (mbedtls_pk_verify(pk.get(), MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sigLength) != 0) return kSignatureRefused;
    return 0;
}

// An allocator that wipes every block it gives back, so that a buffer that grows leaves no
// copy of its old contents behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        Wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U>&) const noexcept {
        return false;
    }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A string whose heap blocks are wiped when released; the destructor wipes the short-string
// buffer inside the object as well.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
public:
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
    using Base::Base;
    SecretString(const Base& b) : Base(b) {}
    SecretString(Base&& b) : Base(std::move(b)) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&&) = default;
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&&) = default;
    ~SecretString() {
        resize(capacity());
        Wipe(data(), size());
    }
};

}  // namespace velm::security
