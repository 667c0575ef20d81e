// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/ssl.h"

#include <cstdio>
#include <cstring>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "platform/sock.h"
#include "platform/tlsengine.h"
#include "prefs/globals.h"

namespace {

// Plain-text bytes per record that ssl_handshake sizes ioBuf for; ssl.h caps the len of
// ssl_writeRecord at this value.
constexpr int kChunk = 4096;

// Traces print "" for a socket without a label, so %s never gets a null pointer.
const char* labelOf(const bSocket* s) { return s->label ? s->label : ""; }

// Room for a receive: grows ioBuf by 1024 bytes when fewer than 256 are free.
bool roomToReceive(bSocket* s, const char* traceFmt) {
    // Example: ioBufSz 4096 with ioBufOfs 3900 leaves 196 free, so the buffer grows to 5120. With
    // 256 or more free nothing changes, and the receive gets whatever room is left.
    if (s->ioBufSz - s->ioBufOfs >= 256) return true;
    if (!bSocket_growIoBuf(s, s->ioBufSz + 1024)) return false;
    // Only ssl_readRecord passes a format; the handshake grows the buffer without a trace.
    if (traceFmt) trace(traceFmt, labelOf(s), s->ioBufSz);
    return true;
}

// Moves the last extra bytes of the held raw data to the front of ioBuf.
void keepExtra(bSocket* s, size_t extra) {
    // Example: ioBufOfs 100 and extra 30 move bytes 70..99 to 0..29 and leave ioBufOfs at 30. When
    // extra equals ioBufOfs the bytes already start at 0, so no move is needed; extra 0 just
    // empties the buffer.
    if (extra > 0 && int(extra) != s->ioBufOfs) memmove(s->ioBuf, s->ioBuf + s->ioBufOfs - int(extra), extra);
    s->ioBufOfs = int(extra);
}

// Best effort, no report: an alert or close notify the peer may never read
// must not replace the report that led to it.
void sendQuietly(bSocket* s, const char* buf, size_t len) {
    // Nothing is sent after the socket is closed, or when the library produced no bytes.
    if (s->sock == -1 || len == 0) return;
    long n = sock_send(s->sock, buf, len);
    if (n != long(len)) trace("%s SSL alert not sent: %i", labelOf(s), sock_lastError());
}

}   // namespace

// Runs at start-up; traceLabel tags the trace line that follows.
void ssl_probe() {
    traceLabel = "ssl.probe";
    globals.tlsOk = tls_available();
    trace("SSL security package available: %i", int(globals.tlsOk));
}

int ssl_handshake(bSocket* s) {
    traceLabel = "ssl.handshake";
    trace("%s ssl_handshake Create TLS credentials", labelOf(s));
    char* why = nullptr;
    // The credentials carry the socket's caFile. On failure the library may give a cause text in
    // why, which is freed here after the report.
    uint32_t st = tls_acquireCredentials(&s->credHandle, s->caFile, &why);
    trace("%s ssl_handshake AcquireCredentialsHandle  scRet: 0x%x", labelOf(s), st);
    if (st != SEC_E_OK) {
        bSocket_sslError(s, st, why);
        if (why) mem_free(why);
        return -1;
    }

    // A context left by an earlier handshake on this socket is dropped, so the new handshake
    // starts from nothing.
    if (s->ctxHandle) {
        tls_deleteContext(s->ctxHandle);
        s->ctxHandle = nullptr;
    }
    s->ctxValid = 0;
    // Raw bytes held from before the handshake are discarded; the first round asks the library for
    // its opening message without any input.
    s->ioBufOfs = 0;
    if (!bSocket_growIoBuf(s, kChunk)) {
        bSocket_sslError(s, SEC_E_INSUFFICIENT_MEMORY);
        return -1;
    }
    bool first = true;
    size_t extra = 0;
    for (;;) {
        const char* out = nullptr;
        size_t outLen = 0;
        // The first round passes no input. Later rounds pass every raw byte held, from ioBuf[0] up
        // to ioBufOfs, so a message split over several receives is handed over whole.
        st = tls_initializeContext(s->credHandle, &s->ctxHandle, s->host, first ? nullptr : s->ioBuf,
                                   first ? 0 : size_t(s->ioBufOfs), &extra, &out, &outLen);
        first = false;
        trace("%s ssl_handshake InitializeSecurityContext  context: %p  scRet: 0x%x", labelOf(s),
              static_cast<void*>(s->ctxHandle), st);
        // INCOMPLETE_MESSAGE is not a failure: the held bytes stay as they are and the loop
        // receives more behind them.
        if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED && st != SEC_E_INCOMPLETE_MESSAGE) {
            // The alert the library produced goes out before the report, because the report closes
            // the socket.
            sendQuietly(s, out, outLen);
            char* cause = tls_failureText(s->ctxHandle);
            bSocket_sslError(s, st, cause);
            if (cause) mem_free(cause);
            return -1;
        }
        // From here on the context holds state that must be deleted, even if a later step fails.
        s->ctxValid = 1;
        if (outLen > 0) {
            trace("%s ssl_handshake send output message", labelOf(s));
            if (bSocket_sendAll(s, out, int(outLen)) < 0) return -1;
        }
        // The output of the last round has already been sent, so the server gets the client's
        // final message before the loop ends.
        if (st == SEC_E_OK) break;
        if (st == SEC_I_CONTINUE_NEEDED) {
            if (extra > 0) trace("%s ssl_handshake store %i bytes from extra buffer", labelOf(s), int(extra));
            // With CONTINUE_NEEDED only the unread tail is kept, and the bytes the library
            // consumed are dropped from the front.
            keepExtra(s, extra);
        }
        // More handshake data is needed.
        if (!roomToReceive(s, nullptr)) {
            bSocket_sslError(s, SEC_E_INSUFFICIENT_MEMORY);
            return -1;
        }
        // A failed receive has already been reported by bSocket_recv, so the function returns -1
        // without a second report.
        int n = bSocket_recv(s, s->ioBuf + s->ioBufOfs, s->ioBufSz - s->ioBufOfs);
        if (n < 0) return -1;
        trace("%s ssl_handshake %i bytes of handshake data received", labelOf(s), n);
        s->ioBufOfs += n;
    }

    trace("%s SSL handshake successful: %s", labelOf(s), tls_describe(s->ctxHandle));
    if (extra > 0) trace("%s copy %d bytes of app data bundled with handshake", labelOf(s), int(extra));
    // Bytes after the final handshake message are application data. They stay at the front of
    // ioBuf, so ssl_readRecord decrypts them before it receives anything.
    keepExtra(s, extra);

    st = tls_streamSizes(s->ctxHandle, &s->streamSizes);
    trace("%s ssl_handshake QueryContextAttributes  scRet: 0x%x", labelOf(s), st);
    if (st != SEC_E_OK) {
        bSocket_sslError(s, st);
        return -1;
    }
    trace("%s ssl_handshake segment sizes - Header: %d, Trailer: %d, MaxMessage: %d", labelOf(s),
          int(s->streamSizes.cbHeader), int(s->streamSizes.cbTrailer), int(s->streamSizes.cbMaximumMessage));
    // Room for one outgoing chunk as a record; never less than the raw bytes held.
    int size = int(s->streamSizes.cbHeader + kChunk + s->streamSizes.cbTrailer);
    // Example: with 5000 raw bytes held and a computed size of 4200, size rises to 5256. This
    // covers the held bytes plus the 256 free bytes that roomToReceive asks for.
    if (size < s->ioBufOfs + 256) size = s->ioBufOfs + 256;
    if (size > s->ioBufSz) {
        if (!bSocket_growIoBuf(s, size)) {
            bSocket_sslError(s, SEC_E_INSUFFICIENT_MEMORY);
            return -1;
        }
    }
    trace("%s ssl_handshake ioBufSz: %i  ioBufOfs: %i", labelOf(s), s->ioBufSz, s->ioBufOfs);
    return 0;
}

int ssl_readRecord(bSocket* s) {
    traceLabel = "ssl.readRecord";
    // An error met after good records in the previous call is reported now, once, and then
    // cleared.
    if (s->sslDeferred != SEC_E_OK) {
        uint32_t st = s->sslDeferred;
        s->sslDeferred = SEC_E_OK;
        bSocket_sslError(s, st);
        return -1;
    }
    // Raw bytes left from the handshake or from an earlier partial record are decrypted first,
    // without waiting on the network.
    bool receive = s->ioBufOfs == 0;
    for (;;) {
        if (receive) {
            if (!roomToReceive(s, "%s bSocket_readSocket  buffer expanded to %i")) {
                bSocket_sslError(s, SEC_E_INSUFFICIENT_MEMORY);
                return -1;
            }
            int n = bSocket_recv(s, s->ioBuf + s->ioBufOfs, s->ioBufSz - s->ioBufOfs);
            if (n < 0) return -1;
            s->ioBufOfs += n;
        }
        // Decrypt every whole record held, then move the partial rest down
        // once (moving it after each record would copy the buffer per record).
        size_t pos = 0, held = size_t(s->ioBufOfs);
        bool any = false;
        for (;;) {
            size_t dataOfs, dataLen, extra;
            // tls_decrypt works on the bytes from pos on; extra is the count that follows the
            // record it decrypted.
            uint32_t st = tls_decrypt(s->ctxHandle, s->ioBuf + pos, held - pos, &dataOfs, &dataLen, &extra);
            // An incomplete record at pos ends the pass, and keepExtra below keeps it for the next
            // receive.
            if (st == SEC_E_INCOMPLETE_MESSAGE) break;
            if (st != SEC_E_OK) {
                trace("%s bSocket_readSocket DecryptMessage  scRet: 0x%x", labelOf(s), st);
                if (any) {
                    // Hand out the text of the records before it first (a
                    // last reply and the close_notify often come together).
                    s->sslDeferred = st;
                    // The raw bytes after the failing record are dropped, and the deferred status
                    // is reported on the next call.
                    s->ioBufOfs = 0;
                    return 0;
                }
                bSocket_sslError(s, st);
                return -1;
            }
            any = true;
            if (dataLen > 0) {
                char* data = s->ioBuf + pos + dataOfs;
                // NUL bytes become byte 127 before the text goes to inBuf.
                replaceNulls(data, dataLen);
                if (bSocket_appendInput(s, data, int(dataLen)) < 0) return -1;
            }
            // Example: with 5000 bytes held and a first record of 1500 bytes, extra is 3500, so
            // pos moves to 1500 for the next record.
            pos = held - extra;
        }
        keepExtra(s, held - pos);
        if (any) {
            trace("%s bSocket_readSocket inBuf: %s", labelOf(s), s->inBuf ? s->inBuf + s->inBufOfs : "");
            return 0;
        }
        // No whole record has arrived yet, so the loop receives more behind the partial bytes and
        // tries again.
        receive = true;
    }
}

int ssl_writeRecord(bSocket* s, const char* data, int len) {
    traceLabel = "ssl.writeRecord";
    // The record is built after the raw bytes held for reading.
    int header = int(s->streamSizes.cbHeader), trailer = int(s->streamSizes.cbTrailer);
    // Example: 40 held raw bytes, a 5-byte header, 100 bytes of data and a 16-byte trailer need
    // 161 bytes. The record starts at offset 40, so the held input is not overwritten.
    int need = s->ioBufOfs + header + len + trailer;
    if (!bSocket_growIoBuf(s, need)) {
        bSocket_sslError(s, SEC_E_INSUFFICIENT_MEMORY);
        return -1;
    }
    char* rec = s->ioBuf + s->ioBufOfs;
    // The data is copied in after the header, so tls_encrypt can work inside the buffer and fill
    // in the header and trailer around it.
    memcpy(rec + header, data, size_t(len));
    size_t outLen = 0;
    uint32_t st = tls_encrypt(s->ctxHandle, rec, size_t(len), size_t(header + len + trailer), &outLen);
    if (st != SEC_E_OK) {
        trace("%s bSocket_write EncryptMessage  scRet: 0x%x", labelOf(s), st);
        bSocket_sslError(s, st);
        return -1;
    }
    // outLen is the record length tls_encrypt reports; bSocket_sendAll sends all of it or fails.
    return bSocket_sendAll(s, rec, int(outLen));
}

int ssl_closeNotify(bSocket* s) {
    traceLabel = "ssl.closeNotify";
    // Without a context there is nothing to notify, and that counts as success.
    if (!s->ctxHandle) return 0;
    const char* out = nullptr;
    size_t outLen = 0;
    uint32_t st = tls_shutdown(s->ctxHandle, &out, &outLen);
    int rc = 0;
    if (st != SEC_E_OK) {
        trace("%s SSL close notify failed  scRet: 0x%x", labelOf(s), st);
        rc = -1;
    } else {
        trace("%s SSL sending Close Notify", labelOf(s));
        // A socket that is already closed counts as a failure, but the context is deleted below
        // either way.
        if (s->sock == -1 || sock_send(s->sock, out, outLen) != long(outLen)) rc = -1;
    }
    // The context goes whatever the outcome, so a later ssl_handshake or ssl_deleteContext never
    // sees a stale handle.
    tls_deleteContext(s->ctxHandle);
    s->ctxHandle = nullptr;
    s->ctxValid = 0;
    return rc;
}

// Each handle is nulled after it is freed, so a second call does nothing.
void ssl_deleteContext(bSocket* s) {
    if (s->ctxHandle) tls_deleteContext(s->ctxHandle);
    s->ctxHandle = nullptr;
    s->ctxValid = 0;
    if (s->credHandle) tls_freeCredentials(s->credHandle);
    s->credHandle = nullptr;
}

// Known codes get a fixed text led by their constant name, and every other code is printed in hex.
// Either way the result is a new string from str_concat.
char* ssl_errorText(uint32_t status) {
    const char* text = nullptr;
    switch (status) {
        case SEC_E_INSUFFICIENT_MEMORY:
            text =
                "SEC_E_INSUFFICIENT_MEMORY: There is not enough memory available to complete the requested "
                "action.";
            break;
        case SEC_E_UNSUPPORTED_FUNCTION:
            text =
                "SEC_E_UNSUPPORTED_FUNCTION: An invalid context attribute flag (ISC_REQ_DELEGATE or "
                "ISC_REQ_PROMPT_FOR_CREDS) was specified in the fContextReq parameter.";
            break;
        case SEC_E_TARGET_UNKNOWN:
            text = "SEC_E_TARGET_UNKNOWN: The target was not recognized.";
            break;
        case SEC_E_INTERNAL_ERROR:
            text = "SEC_E_INTERNAL_ERROR: An error occurred that did not map to an SSL error code.";
            break;
        case SEC_E_SECPKG_NOT_FOUND:
            text = "SEC_E_SECPKG_NOT_FOUND: The requested security package does not exist.";
            break;
        case SEC_E_INVALID_TOKEN:
            text =
                "SEC_E_INVALID_TOKEN: The error is due to a malformed input token, such as a token "
                "corrupted in transit, a token of incorrect size, or a token passed into the wrong "
                "security package.";
            break;
        case SEC_E_NO_CREDENTIALS:
            text = "SEC_E_NO_CREDENTIALS: No credentials are available in the security package.";
            break;
        case SEC_E_MESSAGE_ALTERED:
            text = "SEC_E_MESSAGE_ALTERED: The message supplied for verification has been altered.";
            break;
        case SEC_E_NO_AUTHENTICATING_AUTHORITY:
            text = "SEC_E_NO_AUTHENTICATING_AUTHORITY: No authority could be contacted for authentication.";
            break;
        case SEC_E_WRONG_PRINCIPAL:
            text =
                "SEC_E_WRONG_PRINCIPAL: The principal that received the authentication request is not "
                "the same as the one passed into the pszTargetName parameter.";
            break;
        case SEC_E_ILLEGAL_MESSAGE:
            text = "SEC_E_ILLEGAL_MESSAGE: The message received was unexpected or badly formatted.";
            break;
        case SEC_I_INCOMPLETE_CREDENTIALS:
            text =
                "SEC_I_INCOMPLETE_CREDENTIALS: The server has requested client authentication, and the "
                "supplied credentials either do not include a certificate or the certificate was not "
                "issued by a certification authority (CA) that is trusted by the server.";
            break;
        default:
            break;
    }
    if (text) return str_concat(text);
    // 32 bytes hold the fixed words plus up to eight hex digits of a 32-bit code.
    char buf[32];
    std::snprintf(buf, sizeof buf, "SSL error: 0x%x.", status);
    return str_concat(buf);
}
