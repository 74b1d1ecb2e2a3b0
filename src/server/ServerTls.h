#pragma once
// The TLS state of one server.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <mutex>

#include "server/VELM_Local_Server_Handler.h"

// TLS state shared by every connection of one server: entropy, random generator, the server's
// certificate chain and key, and one configuration.
struct VELM_Local_Server_Handler::TlsState {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ssl_config conf;
    std::mutex rngMtx;

    TlsState() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_ssl_config_init(&conf);
    }
    ~TlsState() {
        mbedtls_ssl_config_free(&conf);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&cert);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    TlsState(const TlsState&) = delete;
    TlsState& operator=(const TlsState&) = delete;

    // The generator is shared by concurrent handshakes.
    static int Random(void* self, unsigned char* out, size_t len) {
        auto* s = static_cast<TlsState*>(self);
        std::lock_guard<std::mutex> lock(s->rngMtx);
        return mbedtls_ctr_drbg_random(&s->drbg, out, len);
    }
};
