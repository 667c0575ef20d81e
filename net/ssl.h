// SPDX-License-Identifier: GPL-3.0-or-later
// TLS channel of the socket layer for SMTP, POP3 and IMAP, from the first
// byte or after STARTTLS. The server's certificate chain and host name are
// verified against the system trust store plus the socket's caFile; TLS 1.2
// or later.
#pragma once

#include <cstdint>

struct bSocket;

// Start-up probe: sets globals.tlsOk to 1 when the TLS library is usable and
// traces "SSL security package available: %i".
void ssl_probe();

// Client handshake on the connected socket; 0, or -1 after a report
// (bSocket_sslError for TLS and certificate failures, bSocket_error for the
// network), which closes the socket. Application data that came with the
// last handshake message stays in ioBuf for the first read.
int ssl_handshake(bSocket* s);

// Receive step of bSocket_readSocket in TLS mode: decrypts one record
// (receiving first when no raw bytes are held) and appends its plain text to
// inBuf, NUL bytes as byte 127. 0 or -1. The peer's close_notify is a failure.
int ssl_readRecord(bSocket* s);

// Send step of bSocket_write in TLS mode: len (<= 4096) bytes as one record,
// sent whole. 0 or -1.
int ssl_writeRecord(bSocket* s, const char* data, int len);

// Sends the close_notify alert and deletes the context; 0 or -1.
int ssl_closeNotify(bSocket* s);

// Deletes the context and credentials left by a connection (no network).
void ssl_deleteContext(bSocket* s);

// Fresh text of a security status code ("SSL error: 0x90317." for codes
// without a text of their own).
char* ssl_errorText(uint32_t status);
