// SPDX-License-Identifier: GPL-3.0-or-later
// What the mail clients share: the session object with its socket and its
// text block, the line dialogue (commands out, replies in), the login text
// split, the refusal of line breaks, SASL (mechanism choice, the client's
// responses, the exchange) and their failure reports.
//
// A POP3, IMAP or SMTP session is a plain struct with at least
//   bSocket* socket; Buffer data; int32_t port;
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/buffer.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"

inline constexpr int32_t kSessionPieceSize = 4096;   // message text handed out per readData
inline constexpr int32_t kSessionPieceCap = 5121;
inline constexpr int32_t kSessionListCap = 1024;
// The most listing text (uid lines) we hold: about ten million messages, far
// beyond any real mailbox; a hostile server cannot make us hold gigabytes.
inline constexpr int32_t kSessionListMax = 256 * 1024 * 1024;

// New session with a fresh socket object and zeroed fields; null when out of memory.
template <class Session>
Session* session_new() {
    auto* s = static_cast<Session*>(mem_alloc(sizeof(Session)));
    if (!s) return nullptr;
    new (s) Session{};
    s->socket = bSocket_new();
    if (!s->socket) {
        mem_free(s);
        return nullptr;
    }
    return s;
}

// Frees the socket, the text and the session; null is allowed.
template <class Session>
void session_delete(Session* s) {
    if (!s) return;
    bSocket_free(s->socket);
    buf_free(&s->data);
    mem_free(s);
}

// The setting named in session_failPort's advice.
inline constexpr const char* kAccountServerSetting = "Mail Server in the account's settings";

// "The <label> server setting "<server>" has an invalid port." with what to
// do ("Correct the <setting>, ..."); fills the socket's error pair like
// session_fail. Always -1.
int32_t session_failPort(bSocket* so, const char* label, const char* server,
                         const char* setting = kAccountServerSetting);

// Points the session's socket at server ("host[:port]"; defaultPort when it
// names none; null is taken as "") and traces "<proto> address is <host>,
// port is <port>". secure is a SecureMode: only kSecureTls starts TLS with
// the connection (STARTTLS connects in plain text). -1 after
// session_failPort (naming setting) when the port is not a number from 1 to
// 65535.
template <class Session>
int32_t session_init(Session* s, const char* server, int defaultPort, const char* label, int32_t secure,
                     const char* proto, const char* setting = kAccountServerSetting) {
    char* host = nullptr;
    int port = 0;
    int rc = bSocket_splitServer(server ? server : "", defaultPort, &host, &port);
    s->port = port;
    bSocket_init(s->socket, host ? host : "", port, label, secure == kSecureTls);
    if (rc == 0) trace("%s address is %s, port is %i", proto, host ? host : "", port);
    if (host) mem_free(host);
    return rc < 0 ? session_failPort(s->socket, label, server, setting) : 0;
}

// Empties data, making sure it can take cap - 1 bytes.
template <class Session>
bool session_clearData(Session* s, int32_t cap) {
    buf_clear(&s->data);
    return buf_reserve(&s->data, cap - 1);
}

int32_t session_failListTooLarge(bSocket* so, const char* label);

// Appends one listing line (bytes, then CR LF when crlf). 0, or -1 after a
// report: out of memory, or a listing past kSessionListMax.
template <class Session>
int32_t session_appendListing(Session* s, const char* bytes, int32_t n, bool crlf, const char* label) {
    if (n > kSessionListMax - 2 - s->data.len) return session_failListTooLarge(s->socket, label);
    if (!buf_append(&s->data, bytes, size_t(n)) || (crlf && !buf_append(&s->data, "\r\n", 2)))
        return session_failOutOfMemory(s->socket, label);
    return 0;
}

// Commands sent ahead of their replies (pipelining) are remembered as
// fixed-size records in a Buffer, oldest first.
template <class T>
int32_t session_pendCount(const Buffer* q) {
    return q->len / int32_t(sizeof(T));
}
template <class T>
T* session_pendAt(Buffer* q, int32_t i) {
    return reinterpret_cast<T*>(q->text) + i;
}
// false when out of memory.
template <class T>
bool session_pendPush(Buffer* q, const T& rec) {
    return buf_append(q, reinterpret_cast<const char*>(&rec), sizeof rec);
}
// Removes record i, keeping the order of the others.
template <class T>
void session_pendDrop(Buffer* q, int32_t i) {
    int32_t at = i * int32_t(sizeof(T));
    memmove(q->text + at, q->text + at + sizeof(T), size_t(q->len - at) - sizeof(T));
    q->len -= int32_t(sizeof(T));
}

// Length of a received line without its CR LF, for traces.
int session_bodyLen(const char* line, int len);

// The line dialogue of the three clients: commands go out as one line
// each, replies come back as lines until the protocol's end-of-reply test
// says the reply is complete. Traces show lines without their CR LF (the
// trace log ends every entry with its own): "<name><-<line>" for a line
// sent, "<name>-><line>" for one received.
struct LineDialogue {
    const char* name;   // "POP", "IMAP", "SMTP": the trace prefix
    // True when line (n bytes with its CR LF, NUL-terminated) is the last
    // line of a reply; ctx is what session_readReply was given.
    bool (*endOfReply)(const void* ctx, const char* line, int n);
    // The client's own report for memory running out; always -1.
    int32_t (*failOutOfMemory)(bSocket* so);
};

// Appends head + text + CR LF to out and traces "<name><-<head><shown>"
// (shown replaces text when that carries a secret; null shows text). 0, or
// -1 after d.failOutOfMemory.
int32_t session_queueLine(bSocket* so, const LineDialogue& d, Buffer* out, const char* head, const char* text,
                          const char* shown = nullptr);
// Writes what out holds in one write and empties it. 0, or -1 (reported by
// the socket).
int32_t session_sendQueued(bSocket* so, Buffer* out);
// One command: session_queueLine then session_sendQueued, so the line
// leaves in one write.
int32_t session_sendLine(bSocket* so, const LineDialogue& d, const char* head, const char* text,
                         const char* shown = nullptr);

// Reads one line into so->lastLine and traces it; its length (with CR LF)
// or -1 (reported by the socket).
int session_readLine(bSocket* so, const LineDialogue& d);
// Traces n received bytes of text as a line, for text read otherwise (the
// rest of a line after a literal).
void session_traceReceived(const LineDialogue& d, const char* text, int n);

// Reads one reply: lines until d.endOfReply(ctx, ...) takes one as the last.
// Each line goes to onLine(line, n, last) first, which checks it (a -1 ends
// the read) and may read on itself (an IMAP literal); line is valid only
// until the next read. 0 once the last line was accepted, or -1.
template <class F>
int32_t session_readReply(bSocket* so, const LineDialogue& d, const void* ctx, F onLine) {
    for (;;) {
        int n = session_readLine(so, d);
        if (n < 0) return -1;
        const char* line = so->lastLine;
        bool last = d.endOfReply(ctx, line, n);
        if (onLine(line, n, last) < 0) return -1;
        if (last) return 0;
    }
}

// True when text (null is allowed) holds a CR or LF: sent inside a command it
// would end that command early and start one of its own.
bool session_hasLineBreak(const char* text);

// Fresh user name of a login text "user:password" (it ends at the first ":",
// so the password may itself hold ":"); *pass points into login after that
// ":", or at "" when there is none. Null when out of memory.
char* session_loginUser(const char* login, const char** pass);

// Our own failure: fills the socket's error pair, traces it after label,
// closes the connection (after its farewell). Always -1.
int32_t session_fail(bSocket* so, const char* label, const char* msg, const char* text);
// "Out of memory." / "The message text could not be stored."
int32_t session_failOutOfMemory(bSocket* so, const char* label);
// "Error found in <label> server data:" with the given cause.
int32_t session_failServerData(bSocket* so, const char* label, const char* text);

// session_loginUser for a POP3 or IMAP login, refusing a user name or
// password with a line break ("The <label> user name or password cannot be
// sent."). 0 with a fresh *user, or -1 after session_fail.
int32_t session_splitLogin(bSocket* so, const char* label, const char* login, char** user, const char** pass);

// Where a security setting is changed, for the advice of the failures below.
inline constexpr const char* kAccountSettings = "the account's settings";

// STARTTLS could not be used: the server does not offer it (reply null), or
// answered reply (a line, CR LF allowed) to it. "The <label> server does not
// offer STARTTLS." / "The <label> server refused STARTTLS.", with the cause:
// the connection was not secured, so withheld ("the login was not sent");
// choose another security setting in where, or ask the provider. Always -1.
int32_t session_failStartTls(bSocket* so, const char* label, const char* reply, const char* withheld,
                             const char* where);

// SASL mechanisms, as bits of the set a server offers.
enum SaslMech : uint32_t {
    kSaslPlain = 1,
    kSaslLogin = 2,
    kSaslXoauth2 = 4,
    kSaslOauthBearer = 8,
};
inline constexpr uint32_t kSaslBearer = kSaslXoauth2 | kSaslOauthBearer;

// The bit of a mechanism name of n bytes (any case); 0 for one we do not use.
uint32_t session_saslMech(const char* name, int n);
// Adds the mechanisms of a blank-separated list (the words up to CR, LF or
// NUL) to *offered.
void session_saslAddList(const char* list, uint32_t* offered);
// "PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER".
const char* session_saslName(uint32_t mech);

// The mechanism to use from offered: with an access token (bearer)
// OAUTHBEARER, else XOAUTH2; with a password PLAIN, else LOGIN when login is
// allowed. 0 when none of them is offered. Traces "<proto> SASL mechanism: X".
uint32_t session_saslChoose(const char* proto, uint32_t offered, bool bearer, bool login);

// Base64 of the client's response for mech (PLAIN, XOAUTH2, OAUTHBEARER):
//   PLAIN        NUL user NUL secret (RFC 4616, no authorisation identity)
//   XOAUTH2      "user=" user ^A "auth=Bearer " secret ^A ^A
//   OAUTHBEARER  "n,a=" user ",^A" "host=" host ^A "port=" port ^A
//                "auth=Bearer " secret ^A ^A (RFC 7628; "," and "=" in the
//                user written "=2C" and "=3D")
// Fresh (the caller frees it with session_freeSecret); null when out of memory.
char* session_saslResponse(uint32_t mech, const char* user, const char* secret, const char* host, int port);
// Whether an access token may go out on so, checked before anything of it
// is sent. Only over TLS (SSL/TLS or STARTTLS): else -1 after "The access
// token was not sent: the connection to the <label> server is not
// encrypted.". And the bearer mechanisms separate their fields with ^A: one
// inside the user name or token would add a field of its own; -1 after "The
// <label> user name or access token cannot be sent." 0 when it may go.
int32_t session_saslCheckBearer(bSocket* so, const char* label, const char* user, const char* secret);
// Wipes and frees a string that held credentials; null is allowed.
void session_freeSecret(char* text);

// How the server answered one step of a SASL exchange (see session_saslRun).
enum class SaslReply { Success, Challenge, Refused, Failed };

// "The <label> server refused the access token." / "It answered "<the
// server's line>". The sign-in may have expired or been withdrawn: sign in
// again."; sets so->tokenRefused, which is how callers tell this failure
// from the others. Always -1.
int32_t session_failTokenRefused(bSocket* so, const char* label);
// A server that offers no mechanism the login can use, before anything of
// it is sent: with a bearer token "The <label> server does not offer sign-in
// with OAuth 2.0." (neither OAUTHBEARER nor XOAUTH2), with a password "The
// <label> server offers no sign-in with a password that can be used."
// (neither PLAIN nor LOGIN); the cause names where to change the setting.
// Always -1.
int32_t session_failNoMechanism(bSocket* so, const char* label, bool bearer, const char* where);

// The rest of a SASL exchange whose command went out. next() reads the
// server's next reply and says what it is (Failed: reported already). The
// first challenge is answered with response, unless sent says it went out
// with the command; after an access token, a challenge is the server's error
// report (Base64 JSON, traced): it gets the answer its mechanism asks for
// (OAUTHBEARER ^A, XOAUTH2 an empty line) so the server can end the
// exchange with its refusal. A refusal after the token was sent is
// session_failTokenRefused; any other refusal or a challenge too many is
// the server's error (bSocket_serverError). 0 on success, else -1.
//
// session_saslAnswer is its answer to a challenge that comes after the
// response (challenges: how many came before); 0, or -1 after a report.
int32_t session_saslAnswer(bSocket* so, const LineDialogue& d, uint32_t mech, int challenges);
template <class Next>
int32_t session_saslRun(bSocket* so, const LineDialogue& d, const char* label, uint32_t mech,
                        const char* response, bool sent, Next next) {
    for (int challenges = 0;;) {
        SaslReply r = next();
        if (r == SaslReply::Failed) return -1;
        if (r == SaslReply::Success) return 0;
        if (r == SaslReply::Refused) {
            if (sent && (mech & kSaslBearer)) return session_failTokenRefused(so, label);
            bSocket_serverError(so);
            return -1;
        }
        if (!sent) {
            if (session_sendLine(so, d, "", response, "****") < 0) return -1;
            sent = true;
            continue;
        }
        if (session_saslAnswer(so, d, mech, challenges++) < 0) return -1;
    }
}
