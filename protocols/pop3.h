// SPDX-License-Identifier: GPL-3.0-or-later
// POP3 client (RFC 1939): log in, list unique identifiers, retrieve one
// message in pieces, delete, log out.
//
// One session is created per forwarding run and reused for every POP account
// of the run. Every operation returns 0 (or a byte count) on success and -1 on
// failure. A failing operation has filled the socket's errMsg/errText pair,
// traced the failure and closed the connection, so the caller only passes the
// -1 on and shows the two texts:
//   - network or TLS failure: the socket layer's own texts;
//   - negative server reply: errMsg = label + " host server returned an
//     error.", errText = the reply line without its CR LF;
//   - text that would change a command (CR or LF in the user name, password
//     or message number): refused before anything is sent, errMsg/errText
//     say which value is at fault;
//   - STARTTLS not offered (CAPA without STLS, or no CAPA at all) or STLS
//     refused: session_failStartTls, nothing of the login sent;
//   - an access token and no OAUTHBEARER or XOAUTH2 in CAPA's SASL line:
//     session_failNoMechanism;
//   - the server refused the access token: session_failTokenRefused ("The
//     <label> server refused the access token."), socket->tokenRefused = 1;
//   - the login refused with [LOGIN-DELAY] (RFC 2449: the account logged in
//     too recently): "The <label> server does not allow another login yet.",
//     with the period CAPA announced and the time by which the next check
//     may log in; socket->loginDelayed = 1.
// Lines sent are traced "POP<-%s" (the PASS line as "PASS ****", the AUTH
// response as "****"), lines received "POP->%s".
//
// Pipelining (RFC 2449): when CAPA lists PIPELINING, RETR commands go out
// ahead (pop_retrAhead) within a window of kPopWindowMsgs messages and
// kPopWindowBytes of their LIST sizes, DELE commands go out with the next
// command instead of each waiting for its reply, and every reply is read in
// order against the command it answers. Without PIPELINING each command
// waits for its reply.
#pragma once

#include <cstdint>

#include "foundation/buffer.h"

struct bSocket;

inline constexpr int32_t kPopWindowMsgs = 32;
inline constexpr int64_t kPopWindowBytes = 8 * 1024 * 1024;

struct PopSession {
    bSocket* socket;   // owned
    int32_t eom;       // 1 once the end of the message being retrieved was read
    // After pop_uidl: the identifier listing, one "number uid" CR LF line per
    // message, leading blanks removed. After pop_readData: the current piece
    // of message text.
    Buffer data;
    int32_t port;         // port of the current connection
    int32_t pipelining;   // CAPA listed PIPELINING
    int32_t loginDelay;   // seconds between logins from CAPA's LOGIN-DELAY; -1 when not given
    Buffer out;           // commands queued, written before the next reply is read
    Buffer pending;       // PopPending records: commands sent or queued, replies not read
    Buffer sizes;         // PopSize records from LIST (pipelining only), by number
};

struct PopPending {
    char kind;      // 'R' RETR, 'D' DELE
    int32_t num;    // message number
    int32_t size;   // its LIST size (0 when unknown)
};
struct PopSize {
    int32_t num;
    int32_t size;
};

// New session with a fresh socket object and zeroed fields; null when out of
// memory. pop_delete frees the socket and the text (null is allowed).
PopSession* pop_new();
void pop_delete(PopSession* s);

// Connects and logs in: greeting, USER, PASS, RSET.
// server: host, optionally ":" port (absent, empty or 0: 995 with TLS from
// the first byte, else 110); any other port but 1 to 65535 fails before
// connecting (session_failPort).
// login: user + ":" + password (the password is everything after the first
// ":", so it may itself hold ":"). label: the account type, the socket label
// used in traces and error texts. CAPA is asked after the greeting (a server
// without it answers -ERR and has no capabilities). secure: a SecureMode.
// kSecureStartTls requires STLS in CAPA, sends STLS, runs the TLS handshake
// on +OK and reads CAPA again; nothing is ever sent in plain text past
// that. bearer: the password is an OAuth 2.0 access token; in
// place of USER and PASS it goes in AUTH OAUTHBEARER (else AUTH XOAUTH2)
// from the SASL line of CAPA.
int32_t pop_open(PopSession* s, const char* server, const char* login, const char* label, int32_t secure,
                 bool bearer = false);

// Sends UIDL and fills data with the listing (see data above); the number of
// messages is the number of lines. With pipelining LIST goes with it, for
// the sizes the RETR window counts (a -ERR to LIST leaves them unknown).
int32_t pop_uidl(PopSession* s);

// Queues RETR for msgNum ahead of its turn: 1 when queued, 0 when the server
// does not pipeline or the window is full (pop_retr sends it then), -1
// after a failure. Messages are then taken with pop_retr in the same order.
int32_t pop_retrAhead(PopSession* s, const char* msgNum);

// Sends RETR (unless pop_retrAhead queued it), reads the replies to the
// commands before it, then its own; on +OK clears eom. Then call
// pop_readData until it returns 0.
int32_t pop_retr(PopSession* s, const char* msgNum);

// Next piece of the message, dot-unstuffed, lines with their CR LF, in data;
// returns its byte count (at least 4096 except for the last piece). Once the
// piece holding the end of the message was returned, returns 0 (and keeps
// doing so until the next pop_retr).
int32_t pop_readData(PopSession* s);

// Sends DELE; deletions take effect at a successful QUIT. With pipelining
// it is queued and its reply read with the next command's (a -ERR fails
// that command then).
int32_t pop_dele(PopSession* s, const char* msgNum);

// Sends QUIT (with pipelining after what is queued, reading every reply
// still owed); on +OK closes the socket and returns 0.
int32_t pop_quit(PopSession* s);
