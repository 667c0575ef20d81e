#include "protocols/pop3.h"

#include <cstring>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"

namespace {

constexpr int32_t kPieceSize = 4096;     // message text handed out per pop_readData
constexpr int32_t kPieceCap = 5121;
constexpr int32_t kListCap = 1024;

// data holds dataLen bytes; growing doubles the block so a listing of many
// thousand lines is not copied over and over.
bool data_reserve(PopSession* s, int32_t need) {
    if (s->data && need < s->dataCap) return true;
    int64_t cap = s->dataCap > 0 ? s->dataCap : kListCap;
    while (cap <= need) cap *= 2;
    if (cap > INT32_MAX) return false;
    char* p = static_cast<char*>(mem_realloc(s->data, static_cast<size_t>(cap)));
    if (!p) return false;
    s->data = p;
    s->dataCap = static_cast<int32_t>(cap);
    return true;
}

bool data_clear(PopSession* s, int32_t cap) {
    s->dataLen = 0;
    if (s->data) s->data[0] = 0;
    if (!data_reserve(s, cap - 1)) return false;
    s->data[0] = 0;
    return true;
}

bool data_append(PopSession* s, const char* bytes, int32_t n) {
    if (n > INT32_MAX - 1 - s->dataLen || !data_reserve(s, s->dataLen + n)) return false;
    memcpy(s->data + s->dataLen, bytes, static_cast<size_t>(n));
    s->dataLen += n;
    s->data[s->dataLen] = 0;
    return true;
}

// Length of a received line without its CR LF, for the trace.
int bodyLen(const char* line, int len) {
    if (len >= 2 && line[len - 2] == '\r' && line[len - 1] == '\n') return len - 2;
    return len;
}

// Our own failure: fills the socket's error pair, traces it, closes.
int32_t fail(PopSession* s, const char* msg, const char* text) {
    bSocket* so = s->socket;
    if (so->errMsg) mem_free(so->errMsg);
    if (so->errText) mem_free(so->errText);
    so->errMsg = str_concat(msg);
    so->errText = str_concat(text);
    trace("%s %s %s", so->label ? so->label : "POP", msg, text);
    bSocket_close(so);
    return -1;
}

int32_t failOutOfMemory(PopSession* s) {
    return fail(s, "Out of memory.", "The message text could not be stored.");
}

bool hasLineBreak(const char* s) { return strpbrk(s, "\r\n") != nullptr; }

// A message number goes into RETR/DELE; it comes from the server's listing
// and must not carry a second command.
int32_t checkMsgNum(PopSession* s, const char* msgNum) {
    if (!hasLineBreak(msgNum)) return 0;
    const char* label = s->socket->label ? s->socket->label : "POP";
    char* msg = str_concat("Error found in ", label, " server data:");
    int32_t rc = fail(s, msg ? msg : "", "Message number contains a line break.");
    if (msg) mem_free(msg);
    return rc;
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
    trace("POP->%.*s", bodyLen(s->socket->lastLine, n), s->socket->lastLine);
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

PopSession* pop_new() {
    auto* s = static_cast<PopSession*>(mem_alloc(sizeof(PopSession)));
    if (!s) return nullptr;
    memset(s, 0, sizeof(PopSession));
    s->socket = bSocket_new();
    if (!s->socket) {
        mem_free(s);
        return nullptr;
    }
    return s;
}

void pop_delete(PopSession* s) {
    if (!s) return;
    bSocket_free(s->socket);
    if (s->data) mem_free(s->data);
    mem_free(s);
}

int32_t pop_open(PopSession* s, const char* server, const char* login, const char* label,
                 int32_t secure) {
    traceLabel = "Pop3.pop_open";
    char* host = nullptr;
    int port = 0;
    bSocket_splitServer(server, secure ? 995 : 110, &host, &port);
    s->port = port;
    bSocket_init(s->socket, host ? host : "", port, label, secure);
    trace("POP address is %s, port is %i", host ? host : "", port);
    if (host) mem_free(host);

    // The user name ends at the first ":"; the password is everything after.
    const char* colon = strchr(login, ':');
    size_t userLen = colon ? static_cast<size_t>(colon - login) : strlen(login);
    const char* pass = colon ? colon + 1 : "";
    char* user = str_left(login, static_cast<int>(userLen));
    if (!user) return failOutOfMemory(s);
    // A line break would end USER/PASS early and start a command of its own.
    if (hasLineBreak(user) || hasLineBreak(pass)) {
        mem_free(user);
        char* msg = str_concat("The ", label, " user name or password cannot be sent.");
        int32_t rc = fail(s, msg ? msg : "", "It contains a line break (CR or LF).");
        if (msg) mem_free(msg);
        return rc;
    }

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
    if (!data_clear(s, kListCap)) return failOutOfMemory(s);
    for (;;) {
        int n = readLine(s);
        if (n < 0) return -1;
        const char* line = s->socket->lastLine;
        if (isTerminator(line, n)) break;
        int skip = 0;
        while (skip < n && (line[skip] == ' ' || line[skip] == '\t')) ++skip;
        if (n - skip <= 2) continue;  // nothing but CR LF: not a message
        if (!data_append(s, line + skip, n - skip)) return failOutOfMemory(s);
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
    if (!data_clear(s, kPieceCap)) return failOutOfMemory(s);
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
        if (!data_append(s, line, n)) return failOutOfMemory(s);
        count += n;
        if (count >= kPieceSize) {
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
