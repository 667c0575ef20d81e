#include "protocols/pop3.h"

#include <cstring>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "protocols/session.h"

namespace {

const char* labelOf(PopSession* s) { return s->socket->label ? s->socket->label : "POP"; }

int32_t failOutOfMemory(PopSession* s) { return session_failOutOfMemory(s->socket, labelOf(s)); }

// A message number goes into RETR/DELE; it comes from the server's listing
// and must not carry a second command.
int32_t checkMsgNum(PopSession* s, const char* msgNum) {
    if (!session_hasLineBreak(msgNum)) return 0;
    return session_failServerData(s->socket, labelOf(s), "Message number contains a line break.");
}

// Sends cmd + arg + CR LF in one write; shown is what the trace shows of it.
int32_t sendCommand(PopSession* s, const char* cmd, const char* arg, const char* shown = nullptr) {
    char* line = str_concat(cmd, arg, "\r\n");
    if (!line) return failOutOfMemory(s);
    if (shown)
        trace("POP<-%s", shown);
    else
        trace("POP<-%s%s", cmd, arg);
    int rc = bSocket_write(s->socket, line);
    mem_free(line);
    return rc < 0 ? -1 : 0;
}

// Reads one line into socket->lastLine; its length or -1.
int readLine(PopSession* s) {
    int n = bSocket_readSocket(s->socket);
    if (n < 0) return -1;
    trace("POP->%.*s", session_bodyLen(s->socket->lastLine, n), s->socket->lastLine);
    return n;
}

// Reads a reply and requires "+".
int32_t readPositive(PopSession* s) {
    if (readLine(s) < 0) return -1;
    if (s->socket->lastLine[0] != '+') {
        bSocket_serverError(s->socket);
        return -1;
    }
    return 0;
}

int32_t command(PopSession* s, const char* cmd, const char* arg, const char* shown = nullptr) {
    if (sendCommand(s, cmd, arg, shown) < 0) return -1;
    return readPositive(s);
}

bool isTerminator(const char* line, int n) { return n == 3 && line[0] == '.' && line[1] == '\r'; }

}  // namespace

PopSession* pop_new() { return session_new<PopSession>(); }

void pop_delete(PopSession* s) { session_delete(s); }

int32_t pop_open(PopSession* s, const char* server, const char* login, const char* label,
                 int32_t secure) {
    traceLabel = "Pop3.pop_open";
    if (session_init(s, server, secure ? 995 : 110, label, secure, "POP") < 0) return -1;

    char* user = nullptr;
    const char* pass = nullptr;
    if (session_splitLogin(s->socket, label, login, &user, &pass) < 0) return -1;

    int32_t rc = -1;
    if (bSocket_open(s->socket) == 0 && readPositive(s) == 0 && command(s, "USER ", user) == 0 &&
        command(s, "PASS ", pass, "PASS ****") == 0 && command(s, "RSET", "") == 0)
        rc = 0;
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
        if (n - skip <= 2) continue;  // nothing but CR LF: not a message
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
