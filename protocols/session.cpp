// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocols/session.h"

#include <cstdio>

#include "foundation/codec.h"
#include "foundation/str.h"

// Only a complete CR LF pair is removed: "+OK\r\n" with len 5 gives 3, while a line ending in a
// lone "\n" keeps its full length.
int session_bodyLen(const char* line, int len) {
    if (len >= 2 && line[len - 2] == '\r' && line[len - 1] == '\n') return len - 2;
    return len;
}

// Builds head + text + CR LF at the end of out without sending it. Room for the whole line is
// reserved first, and a failed reservation goes to the dialogue's own out-of-memory handler.
// Example: head "RETR ", text "7" adds "RETR 7\r\n", 8 bytes. The trace prints shown in place of
// text when given, so a password line is traced masked.
int32_t session_queueLine(bSocket* so, const LineDialogue& d, Buffer* out, const char* head, const char* text,
                          const char* shown) {
    size_t hn = strlen(head), tn = strlen(text);
    if (!buf_reserve(out, int64_t(out->len) + int64_t(hn + tn + 2))) return d.failOutOfMemory(so);
    buf_append(out, head, hn);
    buf_append(out, text, tn);
    buf_append(out, "\r\n", 2);
    trace("%s<-%s%s", d.name, head, shown ? shown : text);
    return 0;
}

// Writes everything queued in one call, then empties the buffer whether or not the write
// succeeded, so queued commands are never written a second time.
int32_t session_sendQueued(bSocket* so, Buffer* out) {
    int rc = bSocket_writeBytes(so, out->text ? out->text : "", size_t(out->len));
    buf_clear(out);
    return rc < 0 ? -1 : 0;
}

// Uses a private Buffer, so commands a caller has queued in its own out buffer are neither sent
// nor disturbed by this line.
int32_t session_sendLine(bSocket* so, const LineDialogue& d, const char* head, const char* text,
                         const char* shown) {
    Buffer line;
    int32_t rc = session_queueLine(so, d, &line, head, text, shown);
    if (rc == 0) rc = session_sendQueued(so, &line);
    buf_free(&line);
    return rc;
}

// A failed read returns -1 without tracing; a line that was read is traced without its CR LF.
int session_readLine(bSocket* so, const LineDialogue& d) {
    int n = bSocket_readSocket(so);
    if (n < 0) return -1;
    session_traceReceived(d, so->lastLine, n);
    return n;
}

void session_traceReceived(const LineDialogue& d, const char* text, int n) {
    trace("%s->%.*s", d.name, session_bodyLen(text, n), text);
}

// A null text counts as having no line break.
bool session_hasLineBreak(const char* text) { return text && strpbrk(text, "\r\n"); }

// Splits at the first ":" only: "ann:pa:ss" gives user "ann" and pass "pa:ss". Without a colon the
// whole login is the user and pass is an empty string. pass points into login, so it lives only as
// long as login does; the user is a new copy and is null when allocation failed.
char* session_loginUser(const char* login, const char** pass) {
    const char* colon = strchr(login, ':');
    size_t userLen = colon ? static_cast<size_t>(colon - login) : strlen(login);
    *pass = colon ? colon + 1 : "";
    return str_left(login, static_cast<int>(userLen));
}

// Says farewell before closing and replaces any earlier errMsg/errText, so only the latest failure
// is reported. It always returns -1, so callers can return its result directly.
int32_t session_fail(bSocket* so, const char* label, const char* msg, const char* text) {
    bSocket_farewell(so);
    if (so->errMsg) mem_free(so->errMsg);
    if (so->errText) mem_free(so->errText);
    so->errMsg = str_concat(msg);
    so->errText = str_concat(text);
    trace("%s %s %s", label, msg, text);
    bSocket_close(so);
    return -1;
}

// A null server is shown as empty. If building a text fails, an empty text is stored in its place
// and the failure is still reported.
int32_t session_failPort(bSocket* so, const char* label, const char* server, const char* setting) {
    char* msg =
        str_concat("The ", label, " server setting \"", server ? server : "", "\" has an invalid port.");
    char* text = str_concat("A port is a number from 1 to 65535. Correct the ", setting,
                            ", or leave the port out to use the usual one.");
    int32_t rc = session_fail(so, label, msg ? msg : "", text ? text : "");
    if (msg) mem_free(msg);
    if (text) mem_free(text);
    return rc;
}

// Gives the fixed out-of-memory texts under the caller's label.
int32_t session_failOutOfMemory(bSocket* so, const char* label) {
    return session_fail(so, label, "Out of memory.", "The message text could not be stored.");
}

// The text states a fixed 256 MB limit; the check that triggers this report is made by the caller.
int32_t session_failListTooLarge(bSocket* so, const char* label) {
    char* msg = str_concat("The ", label, " server lists more messages than can be handled.");
    int32_t rc =
        session_fail(so, label, msg ? msg : "",
                     "Its list of messages is larger than 256 MB. Move old messages out of the inbox "
                     "(or delete them), then get mail again.");
    if (msg) mem_free(msg);
    return rc;
}

// The caller's text is stored as errText unchanged, under a fixed heading.
int32_t session_failServerData(bSocket* so, const char* label, const char* text) {
    char* msg = str_concat("Error found in ", label, " server data:");
    int32_t rc = session_fail(so, label, msg ? msg : "", text);
    if (msg) mem_free(msg);
    return rc;
}

// On success *user is the caller's to free. When either part holds CR or LF, nothing is sent;
// *user is freed and set to null so the caller holds no freed pointer.
int32_t session_splitLogin(bSocket* so, const char* label, const char* login, char** user,
                           const char** pass) {
    *user = session_loginUser(login, pass);
    if (!*user) return session_failOutOfMemory(so, label);
    if (!session_hasLineBreak(*user) && !session_hasLineBreak(*pass)) return 0;
    mem_free(*user);
    *user = nullptr;
    char* msg = str_concat("The ", label, " user name or password cannot be sent.");
    int32_t rc = session_fail(so, label, msg ? msg : "", "It contains a line break (CR or LF).");
    if (msg) mem_free(msg);
    return rc;
}

// A null reply means STARTTLS was not offered. Otherwise the reply, without its CR LF, is quoted
// before the advice.
int32_t session_failStartTls(bSocket* so, const char* label, const char* reply, const char* withheld,
                             const char* where) {
    char* msg =
        str_concat("The ", label, reply ? " server refused STARTTLS." : " server does not offer STARTTLS.");
    char* answered = nullptr;
    if (reply) {
        char* line = str_left(reply, session_bodyLen(reply, static_cast<int>(strlen(reply))));
        answered = str_concat("It answered \"", line ? line : "", "\". ");
        if (line) mem_free(line);
    }
    char* text = str_concat(answered ? answered : "", "The connection was not secured, so ", withheld,
                            ". Choose another security setting in ", where,
                            ", or ask the provider which one the server supports.");
    int32_t rc = session_fail(so, label, msg ? msg : "", text ? text : "");
    if (msg) mem_free(msg);
    if (answered) mem_free(answered);
    if (text) mem_free(text);
    return rc;
}

namespace {

// Pairs a SaslMech bit with its wire name.
struct MechName {
    uint32_t bit;
    const char* name;
};
// The one table that both session_saslMech and session_saslName search.
constexpr MechName kMechs[] = {{kSaslPlain, "PLAIN"},
                               {kSaslLogin, "LOGIN"},
                               {kSaslXoauth2, "XOAUTH2"},
                               {kSaslOauthBearer, "OAUTHBEARER"}};

// Appends n bytes of text to a Buffer, "=2C"/"=3D" for "," and "=" when
// escape (an OAUTHBEARER authorisation identity).
bool appendText(Buffer* b, const char* text, bool escape = false) {
    // Copies up to the terminating NUL. With escape, each "," becomes "=2C" and each "=" becomes
    // "=3D", so "a=b,c" becomes "a=3Db=2Cc". It returns false at the first failed append.
    for (const char* p = text; *p; ++p) {
        const char* out = escape && *p == ',' ? "=2C" : escape && *p == '=' ? "=3D" : nullptr;
        if (!(out ? buf_append(b, out, 3) : buf_append(b, p, 1))) return false;
    }
    return true;
}

// Zeroes the bytes before freeing, so the secret does not stay in released memory.
void wipe(Buffer* b) {
    if (b->text) memset(b->text, 0, size_t(b->len));
    buf_free(b);
}

}   // namespace

// The length must match exactly and case is ignored: "plain" with n 5 matches PLAIN, while
// "PLAINX" matches nothing and gives 0.
uint32_t session_saslMech(const char* name, int n) {
    for (const MechName& m : kMechs)
        if (size_t(n) == strlen(m.name) && str_ncmpi(name, m.name, size_t(n)) == 0) return m.bit;
    return 0;
}

// Splits on spaces and stops at NUL, CR or LF, OR-ing each known name into *offered; unknown names
// add nothing. Example: "PLAIN FOO XOAUTH2\r\n" adds kSaslPlain | kSaslXoauth2.
void session_saslAddList(const char* list, uint32_t* offered) {
    const char* p = list;
    for (;;) {
        while (*p == ' ') ++p;
        const char* w = p;
        while (*p && *p != ' ' && *p != '\r' && *p != '\n') ++p;
        if (p == w) return;
        *offered |= session_saslMech(w, int(p - w));
    }
}

// An unknown or combined bit gives an empty name.
const char* session_saslName(uint32_t mech) {
    for (const MechName& m : kMechs)
        if (m.bit == mech) return m.name;
    return "";
}

// The preference order is fixed. With bearer, only mechanisms in kSaslBearer qualify; otherwise
// PLAIN does, and LOGIN only when login is true. Example: offered PLAIN | XOAUTH2 with bearer
// gives XOAUTH2; without bearer it gives PLAIN. 0 when nothing fits.
uint32_t session_saslChoose(const char* proto, uint32_t offered, bool bearer, bool login) {
    const uint32_t order[] = {kSaslOauthBearer, kSaslXoauth2, kSaslPlain, kSaslLogin};
    for (uint32_t m : order) {
        bool fits = bearer ? (m & kSaslBearer) != 0 : m == kSaslPlain || (m == kSaslLogin && login);
        if (fits && (offered & m)) {
            trace("%s SASL mechanism: %s", proto, session_saslName(m));
            return m;
        }
    }
    return 0;
}

// Returns the base64 initial response, newly allocated, for the caller to release with
// session_freeSecret. PLAIN is NUL user NUL secret. A mechanism without a branch leaves raw empty
// and returns null, as does any failed append or encoding.
char* session_saslResponse(uint32_t mech, const char* user, const char* secret, const char* host, int port) {
    Buffer raw;
    bool ok = true;
    if (mech == kSaslPlain) {
        ok = buf_append(&raw, "", 1) && appendText(&raw, user) && buf_append(&raw, "", 1) &&
             appendText(&raw, secret);
    } else if (mech == kSaslXoauth2) {
        ok = appendText(&raw, "user=") && appendText(&raw, user) &&
             appendText(&raw,
                        "\x01"
                        "auth=Bearer ") &&
             appendText(&raw, secret) && appendText(&raw, "\x01\x01");
    } else if (mech == kSaslOauthBearer) {
        char portText[16];
        // The port goes into the OAUTHBEARER fields as decimal text.
        snprintf(portText, sizeof portText, "%d", port);
        ok = appendText(&raw, "n,a=") && appendText(&raw, user, true) &&
             appendText(&raw,
                        ",\x01"
                        "host=") &&
             appendText(&raw, host ? host : "") &&
             appendText(&raw,
                        "\x01"
                        "port=") &&
             appendText(&raw, portText) &&
             appendText(&raw,
                        "\x01"
                        "auth=Bearer ") &&
             appendText(&raw, secret) && appendText(&raw, "\x01\x01");
    }
    char* b64 = ok && raw.len > 0 ? base64_encode(raw.text, size_t(raw.len), nullptr) : nullptr;
    // The unencoded secret is wiped on every path, including failure.
    wipe(&raw);
    return b64;
}

// Checks two things before any token is sent: the socket must already be encrypted, and the names
// must be usable. ^A separates the fields of the XOAUTH2 and OAUTHBEARER responses, so a user or
// token holding one would shift those fields.
int32_t session_saslCheckBearer(bSocket* so, const char* label, const char* user, const char* secret) {
    // Anyone on the path could sign in with a token they read.
    if (!so->sslActive) {
        char* msg = str_concat("The access token was not sent: the connection to the ", label,
                               " server is not encrypted.");
        int32_t rc = session_fail(so, label, msg ? msg : "",
                                  "Choose SSL/TLS or STARTTLS as Security in the settings of this server.");
        if (msg) mem_free(msg);
        return rc;
    }
    if (!strchr(user, '\x01') && !strchr(secret, '\x01')) return 0;
    char* msg = str_concat("The ", label, " user name or access token cannot be sent.");
    int32_t rc = session_fail(so, label, msg ? msg : "", "It contains a control character (^A).");
    if (msg) mem_free(msg);
    return rc;
}

// Clears up to the first NUL before freeing, for base64 responses and other secret strings.
void session_freeSecret(char* text) {
    if (!text) return;
    memset(text, 0, strlen(text));
    mem_free(text);
}

// The refusal line is quoted without its CR LF. tokenRefused is set after session_fail, so callers
// can tell this failure from others.
int32_t session_failTokenRefused(bSocket* so, const char* label) {
    const char* line = so->lastLine ? so->lastLine : "";
    char* reply = str_left(line, session_bodyLen(line, static_cast<int>(strlen(line))));
    char* msg = str_concat("The ", label, " server refused the access token.");
    char* text = str_concat("It answered \"", reply ? reply : "",
                            "\". The sign-in may have expired or been withdrawn: sign in again.");
    int32_t rc = session_fail(so, label, msg ? msg : "", text ? text : "");
    so->tokenRefused = 1;
    if (reply) mem_free(reply);
    if (msg) mem_free(msg);
    if (text) mem_free(text);
    return rc;
}

// The advice differs by case: with a token, sign in with a password; with a password, turn
// authentication off.
int32_t session_failNoMechanism(bSocket* so, const char* label, bool bearer, const char* where) {
    char* msg =
        bearer ? str_concat("The ", label, " server does not offer sign-in with OAuth 2.0.")
               : str_concat("The ", label, " server offers no sign-in with a password that can be used.");
    char* text = bearer ? str_concat(
                              "It offers neither OAUTHBEARER nor XOAUTH2, so the access token was not sent. "
                              "Sign in with a password in ",
                              where, ", or ask the provider.")
                        : str_concat(
                              "It offers neither PLAIN nor LOGIN, so the password was not sent. "
                              "Turn authentication off in ",
                              where, ", or ask the provider.");
    int32_t rc = session_fail(so, label, msg ? msg : "", text ? text : "");
    if (msg) mem_free(msg);
    if (text) mem_free(text);
    return rc;
}

// A failed challenge is reported as a plain server error when the mechanism is not a bearer one,
// or when a challenge was already answered, since a second challenge would otherwise loop.
// Otherwise it traces the decoded error and answers, so that the server ends the exchange with its
// final reply.
int32_t session_saslAnswer(bSocket* so, const LineDialogue& d, uint32_t mech, int challenges) {
    if (!(mech & kSaslBearer) || challenges > 0) {
        bSocket_serverError(so);
        return -1;
    }
    // The server's error report, for the trace: JSON such as
    // {"status":"401","schemes":"bearer"}. Server text: only printable bytes.
    const char* line = so->lastLine ? so->lastLine : "";
    // The payload is taken from just after the first space of the challenge line; with no space it
    // is empty.
    const char* payload = strchr(line, ' ');
    payload = payload ? payload + 1 : "";
    size_t len = size_t(session_bodyLen(payload, static_cast<int>(strlen(payload))));
    size_t n = 0;
    char* json = base64_decode(payload, len, nullptr, &n);
    if (json) {
        // Control bytes become "?" so that decoded server text cannot corrupt the trace; at most
        // 400 bytes are traced.
        for (size_t i = 0; i < n; ++i)
            if (json[i] < 0x20 || json[i] == 0x7f) json[i] = '?';
        trace("%s OAuth error: %.*s", d.name, int(n > 400 ? 400 : n), json);
        mem_free(json);
    }
    // OAUTHBEARER asks for a lone ^A (RFC 7628); XOAUTH2 for an empty line.
    return session_sendLine(so, d, "", mech == kSaslOauthBearer ? "AQ==" : "");
}
