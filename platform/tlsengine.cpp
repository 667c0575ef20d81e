// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tlsengine.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <new>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "foundation/buffer.h"
#include "foundation/str.h"
#include "foundation/trace.h"

struct TlsCred {
    SSL_CTX* ctx;
};

struct TlsCtx {
    SSL* ssl;
    BIO* rbio;       // records from the peer, fed one at a time
    BIO* wbio;       // records for the peer
    Buffer out;      // last output token
    char* failure;   // what failed in the handshake, for the user
    char describe[96];
};

namespace {

constexpr size_t kRecordHeader = 5;
// Largest record a peer may send: 2^14 bytes of plain text plus the cipher's
// expansion (RFC 5246 6.2.3).
constexpr size_t kMaxRecordBody = 16384 + 2048;

// Length of the whole record at the start of buf: 0 when it is not complete
// yet, -1 when the bytes are not a TLS record at all.
long recordLength(const unsigned char* buf, size_t len) {
    if (len == 0) return 0;
    // content types: change_cipher_spec, alert, handshake, application_data, heartbeat
    if (buf[0] < 20 || buf[0] > 24) return -1;
    if (len >= 2 && buf[1] != 3) return -1;   // major version of every SSL 3 / TLS record
    if (len < kRecordHeader) return 0;
    size_t body = (size_t(buf[3]) << 8) | buf[4];
    if (body > kMaxRecordBody) return -1;
    return len >= kRecordHeader + body ? long(kRecordHeader + body) : 0;
}

void setFailure(TlsCtx* c, const char* text) {
    if (c->failure) mem_free(c->failure);
    c->failure = text ? str_concat(text) : nullptr;
}

// Takes everything the engine wrote for the peer into c->out.
uint32_t drainOutput(TlsCtx* c, size_t* outLen) {
    size_t n = BIO_ctrl_pending(c->wbio);
    *outLen = 0;
    if (n == 0) return SEC_E_OK;
    if (!buf_reserve(&c->out, int64_t(n))) return SEC_E_INSUFFICIENT_MEMORY;
    int got = BIO_read(c->wbio, c->out.text, int(n));
    *outLen = got > 0 ? size_t(got) : 0;
    return SEC_E_OK;
}

// OpenSSL's reason for the last failure, for the trace.
void traceErrors(const char* what) {
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        trace("%s: %s", what, buf);
    }
}

// Status and user text for a failed certificate check.
uint32_t verifyFailure(TlsCtx* c, long v) {
    switch (v) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_EMAIL_MISMATCH:
            setFailure(c, "The server's certificate does not match the host name.");
            return SEC_E_WRONG_PRINCIPAL;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            setFailure(c, "The server's certificate has expired.");
            return SEC_E_CERT_EXPIRED;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            setFailure(c, "The server's certificate is not yet valid.");
            return SEC_E_CERT_EXPIRED;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            setFailure(c, "The server's certificate is self-signed and not trusted.");
            return SEC_E_UNTRUSTED_ROOT;
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            setFailure(c, "The server's certificate is not trusted.");
            return SEC_E_UNTRUSTED_ROOT;
        case X509_V_ERR_CERT_REVOKED:
            setFailure(c, "The server's certificate has been revoked.");
            return SEC_E_CERT_UNKNOWN;
        default: {
            char text[256];
            std::snprintf(text, sizeof text, "The server's certificate could not be verified: %s.",
                          X509_verify_cert_error_string(v));
            setFailure(c, text);
            return SEC_E_CERT_UNKNOWN;
        }
    }
}

// Status for a failed handshake or record operation.
uint32_t failureStatus(TlsCtx* c, int sslErr, bool handshake) {
    if (sslErr == SSL_ERROR_ZERO_RETURN) return SEC_I_CONTEXT_EXPIRED;
    if (handshake) {
        long v = SSL_get_verify_result(c->ssl);
        if (v != X509_V_OK) {
            traceErrors("TLS handshake");
            return verifyFailure(c, v);
        }
    }
    unsigned long e = ERR_peek_error();
    int reason = ERR_GET_REASON(e);
    uint32_t st = SEC_E_ILLEGAL_MESSAGE;
    switch (reason) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_VERSION_TOO_LOW:
            setFailure(c, "The server does not offer TLS 1.2 or later.");
            st = SEC_E_ALGORITHM_MISMATCH;
            break;
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHERS_AVAILABLE:
            st = SEC_E_ALGORITHM_MISMATCH;
            break;
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
            st = SEC_E_MESSAGE_ALTERED;
            break;
        case ERR_R_MALLOC_FAILURE:
            st = SEC_E_INSUFFICIENT_MEMORY;
            break;
        default:
            if (sslErr == SSL_ERROR_SYSCALL || (e == 0 && sslErr != SSL_ERROR_SSL)) st = SEC_E_INTERNAL_ERROR;
            break;
    }
    traceErrors(handshake ? "TLS handshake" : "TLS record");
    return st;
}

bool isAddress(const char* host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

TlsCtx* newContext(TlsCred* cred, const char* target) {
    TlsCtx* c = static_cast<TlsCtx*>(mem_alloc(sizeof(TlsCtx)));
    if (!c) return nullptr;
    new (c) TlsCtx{};
    c->ssl = SSL_new(cred->ctx);
    c->rbio = BIO_new(BIO_s_mem());
    c->wbio = BIO_new(BIO_s_mem());
    if (!c->ssl || !c->rbio || !c->wbio) {
        tls_deleteContext(c);
        return nullptr;
    }
    // An empty memory BIO means "no data yet", not end of file.
    BIO_set_mem_eof_return(c->rbio, -1);
    BIO_set_mem_eof_return(c->wbio, -1);
    SSL_set_bio(c->ssl, c->rbio, c->wbio);
    SSL_set_connect_state(c->ssl);

    const char* host = target ? target : "";
    if (isAddress(host)) {
        // No SNI for an address; the certificate must name the address.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), host);
    } else {
        SSL_set_tlsext_host_name(c->ssl, host);
        SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(c->ssl, host);
    }
    return c;
}

}   // namespace

int tls_available() {
    if (OPENSSL_init_ssl(0, nullptr) != 1) return 0;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return 0;
    SSL_CTX_free(ctx);
    return 1;
}

uint32_t tls_acquireCredentials(TlsCred** cred, const char* caFile, char** why) {
    if (why) *why = nullptr;
    if (*cred) return SEC_E_OK;
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        traceErrors("TLS credentials");
        return SEC_E_SECPKG_NOT_FOUND;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) traceErrors("TLS system trust store");
    if (caFile && *caFile && SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1) {
        traceErrors("TLS CA file");
        if (why) *why = str_concat("The trusted certificates file \"", caFile, "\" could not be read.");
        SSL_CTX_free(ctx);
        return SEC_E_NO_CREDENTIALS;
    }
    TlsCred* c = static_cast<TlsCred*>(mem_alloc(sizeof(TlsCred)));
    if (!c) {
        SSL_CTX_free(ctx);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    c->ctx = ctx;
    *cred = c;
    return SEC_E_OK;
}

void tls_freeCredentials(TlsCred* cred) {
    if (!cred) return;
    SSL_CTX_free(cred->ctx);
    mem_free(cred);
}

uint32_t tls_initializeContext(TlsCred* cred, TlsCtx** ctx, const char* target, const char* in, size_t inLen,
                               size_t* extraLen, const char** out, size_t* outLen) {
    *extraLen = 0;
    *out = nullptr;
    *outLen = 0;
    if (!cred) return SEC_E_NO_CREDENTIALS;
    ERR_clear_error();
    if (!*ctx) {
        *ctx = newContext(cred, target);
        if (!*ctx) return SEC_E_INSUFFICIENT_MEMORY;
    }
    TlsCtx* c = *ctx;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    size_t used = 0;
    bool fed = false;
    uint32_t st;
    for (;;) {
        int rc = SSL_do_handshake(c->ssl);
        if (rc == 1) {
            st = SEC_E_OK;
            break;
        }
        int err = SSL_get_error(c->ssl, rc);
        if (err != SSL_ERROR_WANT_READ) {
            st = failureStatus(c, err, true);
            break;
        }
        // Feed one more whole record; the rest stays with the caller.
        long rec = recordLength(p + used, inLen - used);
        if (rec < 0) {
            setFailure(c, "The server did not answer with TLS.");
            st = SEC_E_ILLEGAL_MESSAGE;
            break;
        }
        if (rec == 0) {
            st = SEC_I_CONTINUE_NEEDED;
            break;
        }
        BIO_write(c->rbio, p + used, int(rec));
        used += size_t(rec);
        fed = true;
    }
    // On a failure the output is the alert that tells the server why.
    uint32_t d = drainOutput(c, outLen);
    if (d != SEC_E_OK) return d;
    *out = c->out.text;
    if (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_OK) {
        // Nothing used and nothing to send: the caller must receive more
        // and call again with the bytes it holds.
        if (st == SEC_I_CONTINUE_NEEDED && !fed && *outLen == 0 && inLen > 0) return SEC_E_INCOMPLETE_MESSAGE;
        *extraLen = inLen - used;
        if (st == SEC_E_OK)
            std::snprintf(c->describe, sizeof c->describe, "%s %s", SSL_get_version(c->ssl),
                          SSL_get_cipher_name(c->ssl));
    }
    return st;
}

char* tls_failureText(TlsCtx* ctx) { return ctx && ctx->failure ? str_concat(ctx->failure) : nullptr; }

uint32_t tls_streamSizes(TlsCtx* ctx, TlsStreamSizes* sizes) {
    if (!ctx || !SSL_is_init_finished(ctx->ssl)) return SEC_E_INTERNAL_ERROR;
    // Header: the record header; trailer: room for the largest cipher
    // expansion (explicit IV, MAC or tag, padding, TLS 1.3 content type)
    // plus a small control record (key update, alert) queued by a read.
    sizes->cbHeader = kRecordHeader;
    sizes->cbTrailer = 256;
    sizes->cbMaximumMessage = 16384;
    sizes->cBuffers = 4;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ctx->ssl);
    sizes->cbBlockSize = cipher && SSL_CIPHER_is_aead(cipher) ? 1 : 16;
    return SEC_E_OK;
}

uint32_t tls_decrypt(TlsCtx* ctx, char* buf, size_t len, size_t* dataOfs, size_t* dataLen, size_t* extraLen) {
    *dataOfs = 0;
    *dataLen = 0;
    *extraLen = 0;
    if (!ctx) return SEC_E_INTERNAL_ERROR;
    long rec = recordLength(reinterpret_cast<unsigned char*>(buf), len);
    if (rec < 0) return SEC_E_ILLEGAL_MESSAGE;
    if (rec == 0) return SEC_E_INCOMPLETE_MESSAGE;
    ERR_clear_error();
    BIO_write(ctx->rbio, buf, int(rec));
    // The record is now inside the engine, so its bytes in buf are free for
    // the plain text, which is never longer than the record.
    size_t got = 0;
    for (;;) {
        int n = SSL_read(ctx->ssl, buf + got, int(size_t(rec) - got));
        if (n > 0) {
            got += size_t(n);
            if (got == size_t(rec)) break;   // cannot happen: plain text is shorter
            continue;
        }
        int err = SSL_get_error(ctx->ssl, n);
        if (err == SSL_ERROR_WANT_READ) break;   // record used up (data, ticket, key update)
        if (got > 0 && err == SSL_ERROR_ZERO_RETURN) break;
        return failureStatus(ctx, err, false);
    }
    *dataLen = got;
    *extraLen = len - size_t(rec);
    return SEC_E_OK;
}

uint32_t tls_encrypt(TlsCtx* ctx, char* buf, size_t len, size_t bufSize, size_t* outLen) {
    *outLen = 0;
    if (!ctx) return SEC_E_INTERNAL_ERROR;
    if (len > 16384 || bufSize < kRecordHeader + len) return SEC_E_INSUFFICIENT_MEMORY;
    ERR_clear_error();
    if (len > 0) {
        int n = SSL_write(ctx->ssl, buf + kRecordHeader, int(len));
        if (n <= 0) return failureStatus(ctx, SSL_get_error(ctx->ssl, n), false);
    }
    // Control records queued by earlier reads go out first, in this buffer.
    size_t pending = BIO_ctrl_pending(ctx->wbio);
    if (pending > bufSize) return SEC_E_INSUFFICIENT_MEMORY;
    int got = BIO_read(ctx->wbio, buf, int(pending));
    *outLen = got > 0 ? size_t(got) : 0;
    return SEC_E_OK;
}

uint32_t tls_shutdown(TlsCtx* ctx, const char** out, size_t* outLen) {
    *out = nullptr;
    *outLen = 0;
    if (!ctx) return SEC_E_INTERNAL_ERROR;
    ERR_clear_error();
    SSL_shutdown(ctx->ssl);   // queues close_notify; the peer's answer is not awaited
    uint32_t st = drainOutput(ctx, outLen);
    *out = ctx->out.text;
    return st;
}

void tls_deleteContext(TlsCtx* ctx) {
    if (!ctx) return;
    if (ctx->ssl) {
        SSL_free(ctx->ssl);   // frees both BIOs
    } else {
        BIO_free(ctx->rbio);
        BIO_free(ctx->wbio);
    }
    buf_free(&ctx->out);
    if (ctx->failure) mem_free(ctx->failure);
    mem_free(ctx);
}

const char* tls_describe(TlsCtx* ctx) { return ctx ? ctx->describe : ""; }
