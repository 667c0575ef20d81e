// SPDX-License-Identifier: GPL-3.0-or-later
// SMTP client: the fixed dialogue that every forwarded message leaves through.
//
// One session per run, opened once per account:
//   smtp_open; per message smtp_startMsg, smtp_sendData..., smtp_endMsg;
//   then smtp_quit.
// Every function returns 0 or -1. On -1 the session's socket holds the two
// error texts (errMsg, errText), the failure is traced and the socket is
// closed, so the caller only passes the -1 on (MainThread.SmtpError).
//
// Every command is one line ending in CR LF, traced as "SMTP<-..." (every
// AUTH command as "AUTH ****" and the Base64 login lines as "****"); every
// reply is read to its last line, each traced as "SMTP->...", and must begin
// with the expected code. A refused reply ends the session with QUIT (the
// server's answer to it is not read), except inside the data of a message,
// where only dropping the connection keeps the message from going out.
//
// A message's end of data is answered later: smtp_endMsg sends it, and the
// next smtp_startMsg (or smtp_endReply) reads the answer. With PIPELINING
// the next envelope leaves before that answer is read, so one round trip
// per message is spent, and the fetching of the next message goes on while
// the SMTP server answers.
//
// Error texts:
//   - network and TLS failures: the socket layer's sentences with label "SMTP";
//   - an unexpected reply: "SMTP host server returned an error." with the
//     reply line as the cause;
//   - a CR or LF inside the sender, a recipient, the user name or the password
//     is refused before anything is sent, with its own sentence and cause
//     (a line break there would let the text add commands of its own);
//   - STARTTLS not offered, or not answered 220: session_failStartTls;
//   - AUTH offered without a mechanism the login can use (PLAIN or LOGIN for
//     a password, OAUTHBEARER or XOAUTH2 for an access token):
//     session_failNoMechanism;
//   - the server refused the access token: session_failTokenRefused ("The
//     SMTP server refused the access token."), socket->tokenRefused = 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/buffer.h"

struct bSocket;

struct SmtpSession {
    bSocket* socket;        // owned; made by smtp_new
    char dataTail[3];       // last two bytes of message data sent so far (NUL-terminated)
    int32_t port;           // port in use
    int32_t pipelining;     // the server offered PIPELINING in its EHLO reply
    int32_t eightBitMime;   // the server offered 8BITMIME
    int32_t owed;           // a message's end of data went out, its answer is not read yet
    // Dot-stuffed message data not yet written: DATA goes out in large writes
    // so that a small message and its terminating dot leave in one write.
    Buffer data;
};

// New session with a fresh socket object and zeroed fields; null when out of
// memory. smtp_free frees the socket and the held data (null is allowed).
SmtpSession* smtp_new();
void smtp_free(SmtpSession* s);

// server: "host" or "host:port" (port missing, empty or 0: 25, 465 with TLS
// from the first byte, 587 with STARTTLS; any other port but 1 to 65535
// fails before connecting: "The SMTP server setting "<server>" has an
// invalid port.").
// The greeting is EHLO; a server that refuses it (a 5xx reply) gets HELO
// instead, unless a login or STARTTLS needs the extensions.
// auth: "0" = no authentication, non-zero = authenticate with the login
// when the server offers AUTH at all: PLAIN when offered, else LOGIN.
// login: user ":" password; only the first ":" separates them.
// secure: a SecureMode. kSecureStartTls sends EHLO, requires the STARTTLS
// extension, sends STARTTLS, runs the TLS handshake on 220 and sends EHLO
// again; only that second reply counts. bearer: the password is an OAuth
// 2.0 access token (authentication is on whatever auth says), sent with
// AUTH OAUTHBEARER, else XOAUTH2. The HELO/EHLO argument is the local
// address of the connection as a literal: "[127.0.0.1]", "[IPv6:::1]".
int smtp_open(SmtpSession* s, const char* server, const char* auth, const char* login, int secure,
              bool bearer = false);

// MAIL FROM:<sender> (with BODY=8BITMIME when eightBit and the server
// offers 8BITMIME), one RCPT TO per comma-separated, trimmed, non-empty
// field of rcptList, then DATA. With PIPELINING offered the envelope goes
// out in one write and the replies are checked in order afterwards. Refused
// before anything is sent: a list without any address ("The message has no
// forward-to address."), or one holding an address smtp_findBadAddress
// finds ("The forward-to address "<it>" cannot be used." / kAddressRule and
// where to correct it).
// When the previous message's end of data is owed its answer, that answer
// is read first (with PIPELINING: after this envelope went out): *earlier
// is 1 when it was 250, so that message is forwarded (also when the result
// is -1), else 0. With the envelope refused after it, the failure is that
// refusal; a refused end of data is the failure itself.
int smtp_startMsg(SmtpSession* s, const char* sender, const char* rcptList, bool eightBit = false,
                  int* earlier = nullptr);

// The one check of forward-to addresses, for the SMTP client and the
// settings dialogs. An address goes into RCPT TO:<...> as it is, so one
// holding "<", ">", a blank or a control character would add parameters to
// the command or be refused. Looks at every non-empty, trimmed field of the
// comma-separated list (null is allowed); true with the first such address
// at [*bad, *bad + *len), false when all can be sent.
bool smtp_findBadAddress(const char* list, const char** bad, size_t* len);
// Why such an address is refused: "An address may not contain spaces, "<",
// ">" or control characters."
extern const char* const kAddressRule;

// A piece of message data, dot-stuffed across piece boundaries. The bytes may
// be held in the session's buffer until enough have gathered or the message
// ends, so a write failure can surface on a later call or in smtp_endMsg.
int smtp_sendData(SmtpSession* s, const char* text);
int smtp_sendData(SmtpSession* s, const char* text, size_t len);

// Writes what is held, then the terminating dot (after a CR LF of our own when
// the data did not end with one); 0 when it went out. The server's answer
// is owed: read by the next smtp_startMsg or by smtp_endReply.
int smtp_endMsg(SmtpSession* s);

// Reads the answer owed to the last end of data: 0 when it was 250 (the
// message is forwarded), -1 otherwise (reported). Reads on for up to 2 s
// after a stop request: the message went out, and its answer decides
// whether it counts as forwarded. Nothing owed: 0 at once.
int smtp_endReply(SmtpSession* s);

// QUIT (after smtp_endReply); on 221 closes the socket and returns 0,
// otherwise reports the reply.
int smtp_quit(SmtpSession* s);
