// SPDX-License-Identifier: GPL-3.0-or-later
// Blocking socket: the one TCP transport of the SMTP, POP3 and IMAP clients.
//
// Every call blocks the worker thread, but each wait is cut into slices of
// bSocket_sliceMs (5 s) so globals.stopRequest is noticed within one slice.
// A connect attempt is given up after 12 slices (60 s) per address, a read
// after 36 slices (180 s). Results are 0 or a count on success, -1 on
// failure; a failure fills errMsg/errText, traces and closes the socket, so
// callers only pass the -1 on.
//
// Typical session:
//   bSocket* s = bSocket_new();
//   bSocket_init(s, host, port, "POP", secure);
//   if (bSocket_open(s) < 0) -> show s->errMsg / s->errText
//   bSocket_write(s, "USER x\r\n"); n = bSocket_readSocket(s); s->lastLine ...
//   bSocket_close(s); bSocket_free(s);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sock.h"
#include "platform/tlsengine.h"

struct bSocket {
    char* host;   // host name, dotted IPv4 or IPv6 address (no brackets)
    int32_t port;
    int32_t secure;      // run TLS from the first byte
    int32_t sslActive;   // handshake done; reads and writes go through records

    // Raw network buffer: received TLS records, outgoing chunks.
    char* ioBuf;
    int32_t ioBufSz;
    int32_t ioBufOfs;   // raw bytes held in ioBuf not yet decrypted

    char* errMsg;    // sentence of the last failure
    char* errText;   // its cause

    // Received text not yet handed out as lines: bytes [inBufOfs, inBufLen)
    // of a block of inBufSz bytes, NUL-terminated at inBufLen. Lines are
    // consumed by advancing inBufOfs; the unfinished rest is moved down only
    // when the free tail is short, so many lines in one receive cost no
    // copying per line. Plain-mode receives go straight into the tail.
    char* inBuf;
    int32_t inBufOfs;
    int32_t inBufLen;
    int32_t inBufSz;
    int32_t inBufScan;   // CR LF search resumes here

    // The line readSocket returned last, with its CR LF, NUL-terminated.
    // Received NUL bytes arrive as byte 127, so strlen(lastLine) is its length.
    char* lastLine;
    int32_t lastLineSz;   // allocated size

    int32_t sendDone;   // set after each chunk was handed to the network
    char* label;        // "SMTP", "POP", "IMAP", "Gmail"...: starts trace lines, names the server
    int32_t errFlag;    // bSocket_error / bSocket_sslError reported on this connection
    // The server refused the OAuth 2.0 access token of the login (set by the
    // mail clients next to their error texts): signing in again may help,
    // retrying with the same token will not.
    int32_t tokenRefused;
    // The server refused the login because the account logged in too
    // recently (POP3 [LOGIN-DELAY]): retrying at once would fail again.
    int32_t loginDelayed;
    // After a stop request, reads go on for this many milliseconds before
    // they give up (a reply the caller must settle, such as the SMTP
    // server's answer to a message already sent); 0: they end at once.
    int32_t stopGraceMs;
    // Sent before the connection is closed on a refusal (bSocket_farewell),
    // so the server sees a proper goodbye; null for none. Borrowed constant
    // text such as "QUIT\r\n"; bSocket_init clears it.
    const char* farewell;
    int32_t connected;
    int sock;   // -1 when none is open

    // Extra trusted CA certificates (PEM file) for the TLS handshake, handed
    // in by the owner of the connection; null: the system store only.
    // Borrowed; kept across bSocket_init.
    const char* caFile;
    // Besides the run's stop request, ends every wait once set: the end of
    // the mail watch the connection serves. Null: none. Borrowed; kept
    // across bSocket_init.
    const std::atomic<bool>* cancel;

    // TLS state.
    TlsCred* credHandle;
    int32_t ctxValid;
    TlsCtx* ctxHandle;
    TlsStreamSizes streamSizes;
    // Failure of a record that came in the same receive as records with
    // data: reported by the next read, after their lines were handed out.
    uint32_t sslDeferred;
};

// Length of one wait slice in milliseconds (5000). Tests shorten it so the
// connect and read bounds (12 and 36 slices) can be exercised quickly.
extern int bSocket_sliceMs;

// Told after every slice a connect, read or write has waited in vain (the
// label and the milliseconds waited so far), and once more with 0 when a
// wait it was told of is over, however it ended. Null: nobody is told. Set
// once by the program, which shows it in the status line. Per thread: a
// mail watch's connections wait on threads of their own, which tell nobody.
extern thread_local void (*bSocket_waitReport)(const char* label, int ms);

// New object: every field zero or null, sock = -1. Null when out of memory.
bSocket* bSocket_new();
// Frees the object, its texts and buffers and any TLS state; closes an open socket.
void bSocket_free(bSocket* s);

// Prepares for a new connection: copies host and label, sets port and secure,
// clears all state and drops any TLS context of the previous connection.
void bSocket_init(bSocket* s, const char* host, int port, const char* label, int secure);

// Connects with up to three attempts, then runs the TLS handshake when
// secure. 0 when connected, -1 otherwise (stop request, or the last
// attempt's error in errMsg/errText).
int bSocket_open(bSocket* s);

// STARTTLS: runs the handshake of bSocket_open (same certificate and host
// name checks) on the connected plain socket, once the server agreed. Every
// byte received before it is dropped: in plain text anyone on the path could
// have put it there. 0, or -1 after the handshake's report.
int bSocket_startTls(bSocket* s);

// One connection attempt: resolves host (IPv6 and IPv4) and tries each
// address in turn; on success sets connected (and sslActive when secure).
// No result: read s->connected and s->errFlag.
void bSocket_connect(bSocket* s);

// Next complete line (up to and including the first CR LF; a bare LF does
// not end a line) into lastLine; returns its length, -1 on failure or stop.
int bSocket_readSocket(bSocket* s);

// Waits up to ms (no stop check) for input to read: 1 when received text
// is held already or the socket is readable (or has failed: the next read
// reports it), 0 when nothing came, -1 when no connection is open.
int bSocket_waitInput(bSocket* s, int ms);

// One bounded wait and one receive of at most size bytes; the count or -1.
// A closed connection is a failure: "Host closed connection.".
int bSocket_recv(bSocket* s, char* buf, int size);

// Sends the NUL-terminated text in chunks of at most 4096 bytes (one TLS
// record each when sslActive); 0 or -1. Input not read yet stays: replies to
// commands sent ahead (pipelining) may already be in it.
int bSocket_write(bSocket* s, const char* text);
// The same for len bytes that may hold NUL bytes.
int bSocket_writeBytes(bSocket* s, const char* data, size_t len);

// One send call (waits in slices while the peer's window is full); the count or -1.
int bSocket_send(bSocket* s, const char* buf, int len);

// Sends all len bytes, one bSocket_send after another (a TLS record or
// handshake token must go out whole); 0 or -1.
int bSocket_sendAll(bSocket* s, const char* buf, int len);

// Makes ioBuf at least size bytes, keeping its contents; false (nothing
// reported) when out of memory.
bool bSocket_growIoBuf(bSocket* s, int size);

// Appends received text to inBuf. -1 (reported) when a line would exceed
// the 32 MB a hostile or broken server may make us hold.
int bSocket_appendInput(bSocket* s, const char* data, int len);

// Sends the TLS close notify first when the session is clean, closes the
// socket, clears connected. Safe to call on a closed socket.
void bSocket_close(bSocket* s);

// Error reports: fill errMsg/errText, trace, close the socket.
// errMsg: "An error occurred while communicating with the <label> server."
void bSocket_error(bSocket* s, int code);
// errMsg: "An SSL error occurred while communicating with the <label> server."
// errText: ssl_errorText(status), or cause when given (certificate failures).
void bSocket_sslError(bSocket* s, uint32_t status, const char* cause = nullptr);
// errMsg: "<label> host server returned an error."; errText: line (default
// lastLine) without CR LF. Does not set errFlag, so the close still sends the TLS close notify. Sends
// the farewell first when one is set and waits up to 2 s for the server to
// close (its answer is not read).
void bSocket_serverError(bSocket* s, const char* line = nullptr);

// Sends the farewell once, when one is set and the socket is open, ends the
// sending side (after the TLS close notify) and waits up to 2 s (a stop
// request notwithstanding) for the server to close,
// dropping what it answers: a close with unread input would reset the
// connection under the farewell. Nothing is reported, and a failure may
// leave the error texts of the send: callers set their own afterwards.
void bSocket_farewell(bSocket* s);

// Fresh text of a socket error number ("Connection refused.", "Network error: 42.").
char* bSocket_errorText(int code);

// Splits a server setting "host", "host:port", "[v6addr]" or "[v6addr]:port"
// into a fresh host and a port; no port, an empty one or "0" gives
// defaultPort (older settings hold "host:" and "host:0"). A bare IPv6
// address with more than one ':' is taken whole as the host. -1, with *port
// 0 and *host still filled, when the port is anything but a number from 1 to
// 65535 ("host:70000", "host:abc", "host:25x"); 0 otherwise.
int bSocket_splitServer(const char* server, int defaultPort, char** host, int* port);

// The same port rule alone, for the settings dialogs: false when
// bSocket_splitServer would refuse server (null is allowed).
bool bSocket_serverPortOk(const char* server);
