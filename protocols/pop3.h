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
//     <label> server refused the access token."), socket->tokenRefused = 1.
// Lines sent are traced "POP<-%s" (the PASS line as "PASS ****", the AUTH
// response as "****"), lines received "POP->%s".
#pragma once

#include <cstdint>

#include "foundation/buffer.h"

struct bSocket;

struct PopSession {
    bSocket* socket;   // owned
    int32_t eom;       // 1 once the end of the message being retrieved was read
    // After pop_uidl: the identifier listing, one "number uid" CR LF line per
    // message, leading blanks removed. After pop_readData: the current piece
    // of message text.
    Buffer data;
    int32_t port;   // port of the current connection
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
// used in traces and error texts. secure: a SecureMode. kSecureStartTls
// reads CAPA after the greeting, requires STLS in it, sends STLS, runs the
// TLS handshake on +OK and reads CAPA again; nothing is ever sent in plain
// text past that. bearer: the password is an OAuth 2.0 access token; in
// place of USER and PASS it goes in AUTH OAUTHBEARER (else AUTH XOAUTH2)
// from the SASL line of CAPA.
int32_t pop_open(PopSession* s, const char* server, const char* login, const char* label, int32_t secure,
                 bool bearer = false);

// Sends UIDL and fills data with the listing (see data above); the number of
// messages is the number of lines.
int32_t pop_uidl(PopSession* s);

// Sends RETR; on +OK clears eom. Then call pop_readData until it returns 0.
int32_t pop_retr(PopSession* s, const char* msgNum);

// Next piece of the message, dot-unstuffed, lines with their CR LF, in data;
// returns its byte count (at least 4096 except for the last piece). Once the
// piece holding the end of the message was returned, returns 0 (and keeps
// doing so until the next pop_retr).
int32_t pop_readData(PopSession* s);

// Sends DELE; deletions take effect at a successful QUIT.
int32_t pop_dele(PopSession* s, const char* msgNum);

// Sends QUIT; on +OK closes the socket and returns 0.
int32_t pop_quit(PopSession* s);
