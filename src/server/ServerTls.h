#pragma once
// The TLS state of one server.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>

#include <mutex>
#include <vector>

#include "security/MbedtlsCompat.h"
#include "server/VELM_Local_Server_Handler.h"

// TLS state shared by every connection of one server: entropy, random generator, the server's
// certificate chain and key, the session cache and the ticket keys, and one configuration.
struct VELM_Local_Server_Handler::TlsState {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_pk_context signingKey;  // an EC key as an ECDSA signer (see init_mbedtls_global)
    mbedtls_ssl_cache_context cache;
    mbedtls_ssl_ticket_context tickets;
    mbedtls_ssl_config conf;
    std::vector<int> suites;  // the configuration's list of cipher suites, ended by 0
    std::mutex rngMtx;

    TlsState() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_pk_init(&signingKey);
        mbedtls_ssl_cache_init(&cache);
        mbedtls_ssl_ticket_init(&tickets);
        mbedtls_ssl_config_init(&conf);
    }
    ~TlsState() {
        mbedtls_ssl_config_free(&conf);
        mbedtls_ssl_ticket_free(&tickets);
        mbedtls_ssl_cache_free(&cache);
        mbedtls_pk_free(&signingKey);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&cert);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    TlsState(const TlsState&) = delete;
    TlsState& operator=(const TlsState&) = delete;

    // The generator is shared by the handshakes and the ticket keys.
    static int Random(void* self, unsigned char* out, size_t len) {
        auto* s = static_cast<TlsState*>(self);
        std::lock_guard<std::mutex> lock(s->rngMtx);
        return mbedtls_ctr_drbg_random(&s->drbg, out, len);
    }
};
