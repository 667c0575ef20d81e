// SPDX-License-Identifier: GPL-3.0-or-later
// TLS engine: OpenSSL behind memory buffers, shaped like the Windows security
// package calls the TLS channel was written against. The engine never touches
// a socket: the caller passes in the raw bytes it received and sends the
// tokens and records the engine hands back, so every byte goes through the
// socket layer's sliced waits.
//
// Input is taken a whole TLS record at a time. Bytes after the records the
// engine used come back as "extra" (they stay where they are, at the end of
// the caller's buffer), exactly as the Windows package reports them, so data
// that arrives with the last handshake message, or several records in one
// receive, are handled without waiting on the network.
#pragma once

#include <cstddef>
#include <cstdint>

// Status codes: the Windows security status numbers, so their texts stay.
enum : uint32_t {
    SEC_E_OK = 0,
    SEC_I_CONTINUE_NEEDED = 0x00090312,
    SEC_I_CONTEXT_EXPIRED = 0x00090317,   // peer sent close_notify
    SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320,
    SEC_I_RENEGOTIATE = 0x00090321,
    SEC_E_INSUFFICIENT_MEMORY = 0x80090300,
    SEC_E_UNSUPPORTED_FUNCTION = 0x80090302,
    SEC_E_TARGET_UNKNOWN = 0x80090303,
    SEC_E_INTERNAL_ERROR = 0x80090304,
    SEC_E_SECPKG_NOT_FOUND = 0x80090305,
    SEC_E_INVALID_TOKEN = 0x80090308,
    SEC_E_NO_CREDENTIALS = 0x8009030E,
    SEC_E_MESSAGE_ALTERED = 0x8009030F,
    SEC_E_NO_AUTHENTICATING_AUTHORITY = 0x80090311,
    SEC_E_INCOMPLETE_MESSAGE = 0x80090318,
    SEC_E_WRONG_PRINCIPAL = 0x80090322,   // certificate does not match the host name
    SEC_E_UNTRUSTED_ROOT = 0x80090325,    // certificate chain not trusted
    SEC_E_ILLEGAL_MESSAGE = 0x80090326,
    SEC_E_CERT_UNKNOWN = 0x80090327,
    SEC_E_CERT_EXPIRED = 0x80090328,         // expired or not yet valid
    SEC_E_ALGORITHM_MISMATCH = 0x80090331,   // no common protocol version or cipher
};

struct TlsCred;   // client credentials: settings and trust store
struct TlsCtx;    // one connection's TLS state

// Header and trailer room around one record, largest record payload, buffer
// count and cipher block size.
struct TlsStreamSizes {
    uint32_t cbHeader;
    uint32_t cbTrailer;
    uint32_t cbMaximumMessage;
    uint32_t cBuffers;
    uint32_t cbBlockSize;
};

// 1 when the TLS library is usable.
int tls_available();

// Client credentials: TLS 1.2 or later, the system trust store plus the PEM
// file caFile when it is not empty. SEC_E_NO_CREDENTIALS when caFile cannot
// be loaded (detail text in *why, fresh, may be null).
uint32_t tls_acquireCredentials(TlsCred** cred, const char* caFile, char** why);
void tls_freeCredentials(TlsCred* cred);

// One handshake step. First call: *ctx null, target = host name or address
// the certificate must match (sent as SNI when it is a name), in/inLen empty.
// Later calls: the raw bytes received so far. Output token, when *outLen > 0,
// points into the context and stays valid until the next call; send it.
// Returns SEC_E_OK (done), SEC_I_CONTINUE_NEEDED (send token, then receive),
// SEC_E_INCOMPLETE_MESSAGE (no whole record yet: receive more, keep the
// bytes), or a failure (a token then is the alert telling the server why).
// *extraLen: bytes at the end of in not used (on SEC_E_OK they are
// application data that came with the last message).
uint32_t tls_initializeContext(TlsCred* cred, TlsCtx** ctx, const char* target, const char* in, size_t inLen,
                               size_t* extraLen, const char** out, size_t* outLen);

// After a failed handshake: fresh text that says what failed in the
// server's certificate or the protocol ("The server's certificate has
// expired."), or null when there is nothing more precise than the status.
char* tls_failureText(TlsCtx* ctx);

uint32_t tls_streamSizes(TlsCtx* ctx, TlsStreamSizes* sizes);

// Decrypts the first whole record of buf[0, len) in place. Plain text ends up
// at buf[*dataOfs, *dataOfs + *dataLen) (possibly empty: a session ticket or
// other non-data record); *extraLen bytes at the end of buf are the next
// records. SEC_E_INCOMPLETE_MESSAGE: no whole record yet, nothing used.
// SEC_I_CONTEXT_EXPIRED: the peer closed the session (close_notify).
uint32_t tls_decrypt(TlsCtx* ctx, char* buf, size_t len, size_t* dataOfs, size_t* dataLen, size_t* extraLen);

// Encrypts len bytes at buf + cbHeader (len <= 16384) into one record
// written from buf[0]; *outLen is the record size. bufSize must hold
// cbHeader + len + cbTrailer.
uint32_t tls_encrypt(TlsCtx* ctx, char* buf, size_t len, size_t bufSize, size_t* outLen);

// close_notify alert as a token to send (pointer into the context).
uint32_t tls_shutdown(TlsCtx* ctx, const char** out, size_t* outLen);

void tls_deleteContext(TlsCtx* ctx);

// Protocol version and cipher of an established session, for the trace.
const char* tls_describe(TlsCtx* ctx);
