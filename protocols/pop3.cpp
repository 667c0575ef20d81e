#include "protocols/pop3.h"

#include <cstring>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "protocols/session.h"

namespace {

const char* labelOf(PopSession* s) { return s->socket->label ? s->socket->label : "POP"; }

int32_t failOutOfMemory(bSocket* so) { return session_failOutOfMemory(so, so->label ? so->label : "POP"); }

int32_t failOutOfMemory(PopSession* s) { return failOutOfMemory(s->socket); }

// A status reply is one line; the listing and message text after a "+" are
// read line by line by the operations themselves.
bool endOfReply(const void*, const char*, int) { return true; }

constexpr LineDialogue kPop = {"POP", endOfReply, failOutOfMemory};

// A message number goes into RETR/DELE; it comes from the server's listing
// and must not carry a second command.
int32_t checkMsgNum(PopSession* s, const char* msgNum) {
    if (!session_hasLineBreak(msgNum)) return 0;
    return session_failServerData(s->socket, labelOf(s), "Message number contains a line break.");
}

int readLine(PopSession* s) { return session_readLine(s->socket, kPop); }

// Reads a reply and requires "+".
int32_t readPositive(PopSession* s) {
    return session_readReply(s->socket, kPop, s, [&](const char* line, int, bool) {
        if (line[0] == '+') return 0;
        bSocket_serverError(s->socket);
        return -1;
    });
}

// cmd + arg as one line; shown replaces arg in the trace (the password).
int32_t command(PopSession* s, const char* cmd, const char* arg, const char* shown = nullptr) {
    if (session_sendLine(s->socket, kPop, cmd, arg, shown) < 0) return -1;
    return readPositive(s);
}

bool isTerminator(const char* line, int n) { return n == 3 && line[0] == '.' && line[1] == '\r'; }

struct PopCaps {
    bool stls = false;
    uint32_t sasl = 0;   // SaslMech bits of the SASL line
};

// CAPA (RFC 2449) into *caps. A server without it answers "-ERR": it then
// has no capabilities to offer (0). -1 when the connection failed.
int32_t capa(PopSession* s, PopCaps* caps) {
    if (session_sendLine(s->socket, kPop, "CAPA", "") < 0 || readLine(s) < 0) return -1;
    if (s->socket->lastLine[0] != '+') return 0;
    for (;;) {
        int n = readLine(s);
        if (n < 0) return -1;
        const char* line = s->socket->lastLine;
        if (isTerminator(line, n)) return 0;
        if (line[0] == '.') ++line;
        if (str_ncmpi(line, "STLS", 4) == 0 && (line[4] == '\r' || line[4] == ' ')) caps->stls = true;
        if (str_ncmpi(line, "SASL ", 5) == 0) session_saslAddList(line + 5, &caps->sasl);
    }
}

// AUTH (RFC 5034) with the access token; the response follows the "+"
// continuation, as every server takes it.
int32_t authenticate(PopSession* s, uint32_t offered, const char* user, const char* token) {
    uint32_t mech = session_saslChoose("POP", offered, true, false);
    if (!mech) return session_failNoMechanism(s->socket, labelOf(s), true, kAccountSettings);
    if (session_saslCheckBearer(s->socket, labelOf(s), user, token) < 0) return -1;
    char* response = session_saslResponse(mech, user, token, s->socket->host, s->port);
    if (!response) return failOutOfMemory(s);
    int32_t rc = session_sendLine(s->socket, kPop, "AUTH ", session_saslName(mech));
    if (rc == 0) {
        rc = session_saslRun(s->socket, kPop, labelOf(s), mech, response, false, [&] {
            if (readLine(s) < 0) return SaslReply::Failed;
            const char* line = s->socket->lastLine;
            if (strncmp(line, "+OK", 3) == 0) return SaslReply::Success;
            if (line[0] == '+' && (line[1] == ' ' || line[1] == '\r')) return SaslReply::Challenge;
            return SaslReply::Refused;
        });
    }
    session_freeSecret(response);
    return rc;
}

}   // namespace

PopSession* pop_new() { return session_new<PopSession>(); }

void pop_delete(PopSession* s) { session_delete(s); }

int32_t pop_open(PopSession* s, const char* server, const char* login, const char* label, int32_t secure,
                 bool bearer) {
    traceLabel = "Pop3.pop_open";
    if (session_init(s, server, secure == kSecureTls ? 995 : 110, label, secure, "POP") < 0) return -1;

    char* user = nullptr;
    const char* pass = nullptr;
    if (session_splitLogin(s->socket, label, login, &user, &pass) < 0) return -1;

    int32_t rc = -1;
    PopCaps caps;
    if (bSocket_open(s->socket) < 0 || readPositive(s) < 0) goto done;
    if (secure == kSecureStartTls) {
        traceLabel = "Pop3.pop_open.StartTls";
        if (capa(s, &caps) < 0) goto done;
        if (!caps.stls) {
            session_failStartTls(s->socket, label, nullptr, "the login was not sent", kAccountSettings);
            goto done;
        }
        if (session_sendLine(s->socket, kPop, "STLS", "") < 0 || readLine(s) < 0) goto done;
        if (s->socket->lastLine[0] != '+') {
            session_failStartTls(s->socket, label, s->socket->lastLine, "the login was not sent",
                                 kAccountSettings);
            goto done;
        }
        if (bSocket_startTls(s->socket) < 0) goto done;
        // What the server said in plain text may have been forged.
        caps = PopCaps{};
        if (capa(s, &caps) < 0) goto done;
    } else if (bearer && capa(s, &caps) < 0) {
        goto done;
    }

    traceLabel = "Pop3.pop_open.Login";
    if (bearer) {
        if (authenticate(s, caps.sasl, user, pass) < 0) goto done;
    } else if (command(s, "USER ", user) < 0 || command(s, "PASS ", pass, "****") < 0) {
        goto done;
    }
    if (command(s, "RSET", "") == 0) rc = 0;
done:
    mem_free(user);
    return rc;
}

int32_t pop_uidl(PopSession* s) {
    traceLabel = "Pop3.pop_uidl";
    if (command(s, "UIDL", "") < 0) return -1;
    if (!session_clearData(s, kSessionListCap)) return failOutOfMemory(s);
    for (;;) {
        int n = readLine(s);
        if (n < 0) return -1;
        const char* line = s->socket->lastLine;
        if (isTerminator(line, n)) break;
        int skip = 0;
        while (skip < n && (line[skip] == ' ' || line[skip] == '\t')) ++skip;
        if (n - skip <= 2) continue;   // nothing but CR LF: not a message
        if (session_appendListing(s, line + skip, n - skip, false, labelOf(s)) < 0) return -1;
    }
    return 0;
}

int32_t pop_retr(PopSession* s, const char* msgNum) {
    traceLabel = "Pop3.pop_retr";
    if (checkMsgNum(s, msgNum) < 0) return -1;
    if (command(s, "RETR ", msgNum) < 0) return -1;
    s->eom = 0;
    return 0;
}

int32_t pop_readData(PopSession* s) {
    traceLabel = "Pop3.pop_readData";
    if (!session_clearData(s, kSessionPieceCap)) return failOutOfMemory(s);
    if (s->eom) return 0;
    int32_t count = 0;
    for (;;) {
        int n = bSocket_readSocket(s->socket);
        if (n < 0) return -1;
        const char* line = s->socket->lastLine;
        if (isTerminator(line, n)) {
            trace("POP->EOM");
            s->eom = 1;
            trace("POP->%i bytes of message data", count);
            return count;
        }
        // Dot-unstuffing: a line the server began with an extra ".".
        if (line[0] == '.') {
            ++line;
            --n;
        }
        if (!buf_append(&s->data, line, size_t(n))) return failOutOfMemory(s);
        count += n;
        if (count >= kSessionPieceSize) {
            trace("POP->%i bytes of message data", count);
            return count;
        }
    }
}

int32_t pop_dele(PopSession* s, const char* msgNum) {
    traceLabel = "Pop3.pop_dele";
    if (checkMsgNum(s, msgNum) < 0) return -1;
    return command(s, "DELE ", msgNum);
}

int32_t pop_quit(PopSession* s) {
    traceLabel = "Pop3.pop_quit";
    if (command(s, "QUIT", "") < 0) return -1;
    bSocket_close(s->socket);
    return 0;
}
