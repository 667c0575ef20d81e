// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocols/pop3.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/accttypes.h"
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
    bool pipelining = false;
    int32_t loginDelay = -1;   // seconds; -1 when not given
};

// A capability line is tag, or tag and arguments.
bool isTag(const char* line, const char* tag) {
    size_t n = strlen(tag);
    return str_ncmpi(line, tag, n) == 0 && (line[n] == '\r' || line[n] == ' ');
}

// A decimal number of seconds, at most 100 days (no server means more);
// -1 when the text is not one.
int32_t seconds(const char* p) {
    int32_t v = 0;
    const char* start = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > 100 * 86400) return -1;
    }
    return p > start && (*p == '\r' || *p == ' ') ? v : -1;
}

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
        if (isTag(line, "STLS")) caps->stls = true;
        if (str_ncmpi(line, "SASL ", 5) == 0) session_saslAddList(line + 5, &caps->sasl);
        if (isTag(line, "PIPELINING")) caps->pipelining = true;
        // "LOGIN-DELAY 900", before the login maybe "LOGIN-DELAY 900 USER"
        // (it differs by user; the number is then the least).
        if (str_ncmpi(line, "LOGIN-DELAY ", 12) == 0) caps->loginDelay = seconds(line + 12);
    }
}

// "15 minutes", "1 hour", "30 seconds"
std::string periodText(int32_t secs) {
    auto count = [](int32_t n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    if (secs >= 3600 && secs % 3600 == 0) return count(secs / 3600, "hour");
    if (secs >= 60) return count((secs + 59) / 60, "minute");
    return count(secs, "second");
}

// Local time secs from now: "14:35", or "2024-05-02 14:35" on another day.
std::string timeFromNow(int32_t secs) {
    time_t now = time(nullptr);
    time_t then = now + secs;
    struct tm a, b;
    localtime_r(&now, &a);
    localtime_r(&then, &b);
    char text[32];
    strftime(text, sizeof text, a.tm_yday == b.tm_yday && a.tm_year == b.tm_year ? "%H:%M" : "%Y-%m-%d %H:%M",
             &b);
    return text;
}

// A login refused with [LOGIN-DELAY] (RFC 2449): the account logged in less
// than the server's period ago. The last login was at most that long ago,
// so the next check may log in by then; retrying at once would not help.
// -1 after the report, 0 when the refusal (in lastLine) is another one.
int32_t failLoginDelay(PopSession* s, int32_t delay) {
    const char* line = s->socket->lastLine ? s->socket->lastLine : "";
    if (line[0] != '-' || !str_stri(line, "[LOGIN-DELAY]")) return 0;
    std::string reply(line, size_t(session_bodyLen(line, int(strlen(line)))));
    std::string msg = std::string("The ") + labelOf(s) + " server does not allow another login yet.";
    std::string text =
        delay > 0 ? "It allows one login every " + periodText(delay) + " and answered \"" + reply +
                        "\". The next check may log in by " + timeFromNow(delay) + " at the latest."
                  : "It answered \"" + reply + "\" without saying how long to wait. Get mail again later.";
    session_fail(s->socket, labelOf(s), msg.c_str(), text.c_str());
    s->socket->loginDelayed = 1;
    return -1;
}

// ---- pipelining: commands queued in s->out, their replies owed in s->pending

int32_t pendingCount(PopSession* s) { return session_pendCount<PopPending>(&s->pending); }
PopPending* pendingAt(PopSession* s, int32_t i) { return session_pendAt<PopPending>(&s->pending, i); }

// Queues cmd + number; its reply is owed from now on.
int32_t queue(PopSession* s, char kind, const char* cmd, const char* msgNum, int32_t size = 0) {
    if (session_queueLine(s->socket, kPop, &s->out, cmd, msgNum) < 0) return -1;
    PopPending p{kind, int32_t(strtol(msgNum, nullptr, 10)), size};
    return session_pendPush(&s->pending, p) ? 0 : failOutOfMemory(s);
}

int32_t flushQueued(PopSession* s) {
    if (s->out.len == 0) return 0;
    return session_sendQueued(s->socket, &s->out);
}

// Reads and drops one message of a RETR no one takes any more: its status,
// then its lines up to the terminating ".".
int32_t skipMessage(PopSession* s) {
    if (readPositive(s) < 0) return -1;
    for (;;) {
        int n = bSocket_readSocket(s->socket);
        if (n < 0) return -1;
        if (isTerminator(s->socket->lastLine, n)) return 0;
    }
}

// Reads the replies owed before the first RETR of num (all of them when num
// is 0), each against its command; a DELE must be positive.
int32_t readOwed(PopSession* s, int32_t num) {
    while (pendingCount(s) > 0) {
        PopPending p = *pendingAt(s, 0);
        if (p.kind == 'R' && p.num == num) return 0;
        if ((p.kind == 'R' ? skipMessage(s) : readPositive(s)) < 0) return -1;
        session_pendDrop<PopPending>(&s->pending, 0);
    }
    return 0;
}

// The LIST size of message num, 0 when unknown.
int32_t listSize(PopSession* s, int32_t num) {
    const PopSize* lo = session_pendAt<PopSize>(&s->sizes, 0);
    const PopSize* hi = lo + session_pendCount<PopSize>(&s->sizes);
    const PopSize* at = std::lower_bound(lo, hi, num, [](const PopSize& a, int32_t n) { return a.num < n; });
    return at != hi && at->num == num ? at->size : 0;
}

// The LIST reply sent with UIDL: "+OK", then "number size" lines up to ".".
// No more sizes are kept than the listing has messages, whatever the
// server sends.
int32_t readSizes(PopSession* s) {
    buf_clear(&s->sizes);
    int32_t most = 0;
    for (int32_t i = 0; i < s->data.len; ++i)
        if (s->data.text[i] == '\n') ++most;
    if (readLine(s) < 0) return -1;
    if (s->socket->lastLine[0] != '+') return 0;
    for (;;) {
        int n = readLine(s);
        if (n < 0) return -1;
        const char* line = s->socket->lastLine;
        if (isTerminator(line, n)) break;
        char* end = nullptr;
        long num = strtol(line, &end, 10);
        long size = strtol(end, nullptr, 10);
        PopSize rec{int32_t(num), int32_t(size < 0 ? 0 : size > INT32_MAX ? INT32_MAX : size)};
        if (num <= 0 || num > INT32_MAX || session_pendCount<PopSize>(&s->sizes) >= most) continue;
        if (!session_pendPush(&s->sizes, rec)) return failOutOfMemory(s);
    }
    PopSize* lo = session_pendAt<PopSize>(&s->sizes, 0);
    std::sort(lo, lo + session_pendCount<PopSize>(&s->sizes),
              [](const PopSize& a, const PopSize& b) { return a.num < b.num; });
    return 0;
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
            if (failLoginDelay(s, s->loginDelay) < 0) return SaslReply::Failed;
            if (line[0] == '+' && (line[1] == ' ' || line[1] == '\r')) return SaslReply::Challenge;
            return SaslReply::Refused;
        });
    }
    session_freeSecret(response);
    return rc;
}

}   // namespace

PopSession* pop_new() { return session_new<PopSession>(); }

void pop_delete(PopSession* s) {
    if (!s) return;
    buf_free(&s->out);
    buf_free(&s->pending);
    buf_free(&s->sizes);
    session_delete(s);
}

int32_t pop_open(PopSession* s, const char* server, const char* login, const char* label, int32_t secure,
                 bool bearer) {
    traceLabel = "Pop3.pop_open";
    s->pipelining = 0;
    s->loginDelay = -1;
    buf_clear(&s->out);
    buf_clear(&s->pending);
    buf_clear(&s->sizes);
    if (session_init(s, server, acctType_port(kPopPorts, secure), label, secure, "POP") < 0) return -1;

    char* user = nullptr;
    const char* pass = nullptr;
    if (session_splitLogin(s->socket, label, login, &user, &pass) < 0) return -1;

    int32_t rc = -1;
    PopCaps caps;
    if (bSocket_open(s->socket) < 0 || readPositive(s) < 0) goto done;
    traceLabel = "Pop3.pop_open.Capabilities";
    if (capa(s, &caps) < 0) goto done;
    if (secure == kSecureStartTls) {
        traceLabel = "Pop3.pop_open.StartTls";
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
    }
    s->loginDelay = caps.loginDelay;

    traceLabel = "Pop3.pop_open.Login";
    if (bearer) {
        if (authenticate(s, caps.sasl, user, pass) < 0) goto done;
    } else if (command(s, "USER ", user) < 0 || command(s, "PASS ", pass, "****") < 0) {
        failLoginDelay(s, s->loginDelay);
        goto done;
    }
    if (command(s, "RSET", "") == 0) rc = 0;
    s->pipelining = caps.pipelining ? 1 : 0;
done:
    mem_free(user);
    return rc;
}

int32_t pop_uidl(PopSession* s) {
    traceLabel = "Pop3.pop_uidl";
    // The sizes for the RETR window cost no round trip of their own.
    if (s->pipelining && (session_queueLine(s->socket, kPop, &s->out, "UIDL", "") < 0 ||
                          session_queueLine(s->socket, kPop, &s->out, "LIST", "") < 0 || flushQueued(s) < 0 ||
                          readPositive(s) < 0))
        return -1;
    if (!s->pipelining && command(s, "UIDL", "") < 0) return -1;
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
    return s->pipelining ? readSizes(s) : 0;
}

int32_t pop_retrAhead(PopSession* s, const char* msgNum) {
    traceLabel = "Pop3.pop_retrAhead";
    if (!s->pipelining) return 0;
    if (checkMsgNum(s, msgNum) < 0) return -1;
    int32_t msgs = 0;
    int64_t bytes = 0;
    for (int32_t i = 0; i < pendingCount(s); ++i) {
        const PopPending* p = pendingAt(s, i);
        if (p->kind != 'R') continue;
        ++msgs;
        bytes += p->size;
    }
    int32_t size = listSize(s, int32_t(strtol(msgNum, nullptr, 10)));
    // The first message of the window goes whatever its size.
    if (msgs >= kPopWindowMsgs || (msgs > 0 && bytes + size > kPopWindowBytes)) return 0;
    return queue(s, 'R', "RETR ", msgNum, size) < 0 ? -1 : 1;
}

int32_t pop_retr(PopSession* s, const char* msgNum) {
    traceLabel = "Pop3.pop_retr";
    if (checkMsgNum(s, msgNum) < 0) return -1;
    if (!s->pipelining) {
        if (command(s, "RETR ", msgNum) < 0) return -1;
        s->eom = 0;
        return 0;
    }
    int32_t num = int32_t(strtol(msgNum, nullptr, 10));
    bool asked = false;
    for (int32_t i = 0; i < pendingCount(s) && !asked; ++i)
        asked = pendingAt(s, i)->kind == 'R' && pendingAt(s, i)->num == num;
    if (!asked && queue(s, 'R', "RETR ", msgNum) < 0) return -1;
    if (flushQueued(s) < 0 || readOwed(s, num) < 0 || readPositive(s) < 0) return -1;
    session_pendDrop<PopPending>(&s->pending, 0);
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
    if (s->pipelining) return queue(s, 'D', "DELE ", msgNum);
    return command(s, "DELE ", msgNum);
}

int32_t pop_quit(PopSession* s) {
    traceLabel = "Pop3.pop_quit";
    if (s->pipelining) {
        // The deletions and QUIT leave together; a -ERR to a DELE still
        // fails the QUIT, so the deletions stay pending.
        if (session_queueLine(s->socket, kPop, &s->out, "QUIT", "") < 0 || flushQueued(s) < 0 ||
            readOwed(s, 0) < 0 || readPositive(s) < 0)
            return -1;
    } else if (command(s, "QUIT", "") < 0) {
        return -1;
    }
    bSocket_close(s->socket);
    return 0;
}
