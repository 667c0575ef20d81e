// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocols/imap.h"

#include <cstdio>
#include <cstring>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/accttypes.h"
#include "protocols/session.h"

namespace {

const char* labelOf(ImapSession* s) { return s->socket->label ? s->socket->label : "IMAP"; }

int32_t failOutOfMemory(bSocket* so) { return session_failOutOfMemory(so, so->label ? so->label : "IMAP"); }

int32_t failOutOfMemory(ImapSession* s) { return failOutOfMemory(s->socket); }

bool isTagged(const ImapSession* s, const char* line) { return strncmp(line, s->tag, strlen(s->tag)) == 0; }

// A reply ends at the line tagged with the current command's tag.
bool endOfReply(const void* ctx, const char* line, int) {
    return isTagged(static_cast<const ImapSession*>(ctx), line);
}

constexpr LineDialogue kImap = {"IMAP", endOfReply, failOutOfMemory};

// A uid goes into UID FETCH/STORE; it comes from the listing and must not
// carry a second command.
int32_t checkUid(ImapSession* s, const char* uid) {
    if (!session_hasLineBreak(uid)) return 0;
    return session_failServerData(s->socket, labelOf(s), "Message identifier contains a line break.");
}

void nextTag(ImapSession* s) {
    ++s->tagNo;
    snprintf(s->tag, sizeof s->tag, "A%04d ", static_cast<int>(s->tagNo));
}

// Starts a new command: tag + text + CR LF in one write. shown replaces the
// text in the trace (credentials).
int32_t sendCommand(ImapSession* s, const char* text, const char* shown = nullptr) {
    nextTag(s);
    return session_sendLine(s->socket, kImap, s->tag, text, shown);
}

// Reads one line into socket->lastLine; its length or -1.
int readLine(ImapSession* s) { return session_readLine(s->socket, kImap); }

bool isUntagged(const char* line) { return line[0] == '*' && line[1] == ' '; }

// The n-th blank-separated word (1-based) of a line, without CR LF; false
// when the line has fewer words.
bool word(const char* line, int n, const char** start, int* len) {
    const char* p = line;
    for (int i = 1;; ++i) {
        while (*p == ' ') ++p;
        if (*p == 0 || *p == '\r' || *p == '\n') return false;
        const char* w = p;
        while (*p && *p != ' ' && *p != '\r' && *p != '\n') ++p;
        if (i == n) {
            *start = w;
            *len = static_cast<int>(p - w);
            return true;
        }
    }
}

bool wordIs(const char* line, int n, const char* want) {
    const char* w;
    int len;
    return word(line, n, &w, &len) && static_cast<size_t>(len) == strlen(want) &&
           str_ncmpi(w, want, static_cast<size_t>(len)) == 0;
}

// Second word OK, else the server's line becomes the error.
int32_t requireOk(ImapSession* s) {
    if (wordIs(s->socket->lastLine, 2, "OK")) return 0;
    bSocket_serverError(s->socket);
    return -1;
}

// Literal size announced at the end of a line ("... {123}" CR LF); -1 when
// the line does not end in one or the number does not fit.
int64_t literalSize(const char* line, int n) {
    int end = session_bodyLen(line, n);
    if (end < 3 || line[end - 1] != '}') return -1;
    int open = end - 2;
    while (open >= 0 && line[open] >= '0' && line[open] <= '9') --open;
    if (open < 0 || line[open] != '{' || open == end - 2) return -1;
    int64_t v = 0;
    for (int i = open + 1; i < end - 1; ++i) {
        v = v * 10 + (line[i] - '0');
        if (v > INT32_MAX) return -1;
    }
    return v;
}

// Reads the n bytes of a literal without keeping them. Its line goes on
// after its last byte: returns the length of lastLine, with *restAt where
// that rest starts (0 when the literal ended at a line end and the rest is
// the next line); -1 on failure.
int passLiteral(ImapSession* s, int64_t n, int* restAt) {
    trace("IMAP->%lld bytes of literal data", static_cast<long long>(n));
    for (;;) {
        int len = bSocket_readSocket(s->socket);
        if (len < 0) return -1;
        if (len > n) {
            *restAt = static_cast<int>(n);
            const char* rest = s->socket->lastLine + n;
            session_traceReceived(kImap, rest, len - *restAt);
            return len;
        }
        n -= len;
    }
}

// Drops a literal of n bytes and the rest of its line, which may end in
// another literal: none of it may be taken for a response line.
int32_t skipLiterals(ImapSession* s, int64_t n) {
    while (n >= 0) {
        int at = 0;
        int len = passLiteral(s, n, &at);
        if (len < 0) return -1;
        n = literalSize(s->socket->lastLine + at, len - at);
    }
    return 0;
}

// Reads up to the tagged line of the current command, which must be OK;
// untagged lines go to onUntagged first. A literal closing an untagged line
// is data (it may even hold a line like our tagged OK) and is skipped.
template <class F>
int32_t readToTagged(ImapSession* s, F onUntagged) {
    auto onLine = [&](const char* line, int n, bool last) -> int32_t {
        if (last) return requireOk(s);
        if (!isUntagged(line)) return 0;
        int64_t size = literalSize(line, n);
        if (onUntagged(line) < 0) return -1;
        if (size >= 0 && skipLiterals(s, size) < 0) return -1;
        return 0;
    };
    return session_readReply(s->socket, kImap, s, onLine);
}

// IMAP quoted string: backslash and double quote escaped.
char* quoted(const char* text) {
    size_t n = strlen(text), extra = 0;
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\\' || text[i] == '"') ++extra;
    char* r = static_cast<char*>(mem_alloc(n + extra + 3));
    if (!r) return nullptr;
    char* o = r;
    *o++ = '"';
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\\' || text[i] == '"') *o++ = '\\';
        *o++ = text[i];
    }
    *o++ = '"';
    *o = 0;
    return r;
}

// What CAPABILITY (or the greeting's [CAPABILITY ...] code) announced.
struct ImapCaps {
    uint32_t sasl = 0;   // SaslMech bits of the AUTH= words
    bool startTls = false;
    bool loginDisabled = false;
    bool saslIr = false;
    bool uidPlus = false;
    bool idle = false;
};

// Adds the capability words of a line from word `first` on; a word ending
// in "]" ends the list (the response code of a greeting or tagged OK).
void addCaps(const char* line, int first, ImapCaps* c) {
    const char* w;
    int len;
    for (int i = first; word(line, i, &w, &len); ++i) {
        bool last = w[len - 1] == ']';
        if (last) --len;
        if (len > 5 && str_ncmpi(w, "AUTH=", 5) == 0) c->sasl |= session_saslMech(w + 5, len - 5);
        if (len == 8 && str_ncmpi(w, "STARTTLS", 8) == 0) c->startTls = true;
        if (len == 13 && str_ncmpi(w, "LOGINDISABLED", 13) == 0) c->loginDisabled = true;
        if (len == 7 && str_ncmpi(w, "SASL-IR", 7) == 0) c->saslIr = true;
        if (len == 7 && str_ncmpi(w, "UIDPLUS", 7) == 0) c->uidPlus = true;
        if (len == 4 && str_ncmpi(w, "IDLE", 4) == 0) c->idle = true;
        if (last) return;
    }
}

// The capabilities an untagged CAPABILITY line, or the [CAPABILITY ...]
// code of a tagged OK, announces (the login's answer shows those of the
// logged-in state).
void noteCaps(const char* line, ImapCaps* caps) {
    if (isUntagged(line) && wordIs(line, 2, "CAPABILITY")) addCaps(line, 3, caps);
    if (!isUntagged(line) && wordIs(line, 3, "[CAPABILITY")) addCaps(line, 4, caps);
}

// Reads up to the tagged line of the current command or a "+" continuation,
// skipping untagged lines and their literals (capabilities noted in *caps
// when given); 0, or -1 when the connection failed. The line is in
// socket->lastLine.
int32_t readAnswer(ImapSession* s, ImapCaps* caps = nullptr) {
    for (;;) {
        int n = readLine(s);
        if (n < 0) return -1;
        const char* line = s->socket->lastLine;
        if (caps) noteCaps(line, caps);
        if (line[0] == '+' || isTagged(s, line)) return 0;
        int64_t size = isUntagged(line) ? literalSize(line, n) : -1;
        if (size >= 0 && skipLiterals(s, size) < 0) return -1;
    }
}

// Sends CAPABILITY and adds what the untagged CAPABILITY lines list.
int32_t capability(ImapSession* s, ImapCaps* caps) {
    if (sendCommand(s, "CAPABILITY") < 0) return -1;
    return readToTagged(s, [&](const char* line) {
        if (wordIs(line, 2, "CAPABILITY")) addCaps(line, 3, caps);
        return 0;
    });
}

// AUTHENTICATE with mech. PLAIN sends its response after the "+" as it
// always has; an access token goes with the command when the server offers
// SASL-IR (RFC 4959), as the big providers document it.
int32_t authenticate(ImapSession* s, uint32_t mech, bool initial, const char* user, const char* secret,
                     ImapCaps* after) {
    if ((mech & kSaslBearer) && session_saslCheckBearer(s->socket, labelOf(s), user, secret) < 0) return -1;
    char* response = session_saslResponse(mech, user, secret, s->socket->host, s->port);
    if (!response) return failOutOfMemory(s);
    const char* name = session_saslName(mech);
    char* text =
        initial ? str_concat("AUTHENTICATE ", name, " ", response) : str_concat("AUTHENTICATE ", name);
    char* shown = initial ? str_concat("AUTHENTICATE ", name, " ****") : nullptr;
    int32_t rc = text && (shown || !initial) ? sendCommand(s, text, shown) : failOutOfMemory(s);
    session_freeSecret(text);
    if (shown) mem_free(shown);
    if (rc == 0) {
        rc = session_saslRun(s->socket, kImap, labelOf(s), mech, response, initial, [&] {
            if (readAnswer(s, after) < 0) return SaslReply::Failed;
            const char* line = s->socket->lastLine;
            if (line[0] == '+') return SaslReply::Challenge;
            return wordIs(line, 2, "OK") ? SaslReply::Success : SaslReply::Refused;
        });
    }
    session_freeSecret(response);
    return rc;
}

// LOGINDISABLED without AUTH=PLAIN: the server would refuse the password.
int32_t failLoginDisabled(ImapSession* s) {
    char* msg = str_concat("The ", labelOf(s), " server does not accept a password on this connection.");
    int32_t rc = session_fail(s->socket, labelOf(s), msg ? msg : "",
                              "It announces LOGINDISABLED and offers no AUTH=PLAIN, so the password was not "
                              "sent. Choose TLS or STARTTLS as the security setting in the account's "
                              "settings, or ask the provider.");
    if (msg) mem_free(msg);
    return rc;
}

int32_t loginCommand(ImapSession* s, const char* user, const char* pass, ImapCaps* after) {
    char* qu = quoted(user);
    char* qp = quoted(pass);
    char* text = (qu && qp) ? str_concat("LOGIN ", qu, " ", qp) : nullptr;
    if (qu) mem_free(qu);
    if (qp) mem_free(qp);
    if (!text) return failOutOfMemory(s);
    int32_t rc = sendCommand(s, text, "LOGIN ****");
    mem_free(text);
    if (rc < 0) return -1;
    if (readToTagged(s, [&](const char* line) {
            noteCaps(line, after);
            return 0;
        }) < 0)
        return -1;
    noteCaps(s->socket->lastLine, after);
    return 0;
}

// The value of the first "UID n" item after from (the word UID after a
// blank or "(", never at from itself); false when there is none.
bool findUid(const char* from, const char** value, int* len) {
    for (const char* p = from; (p = str_stri(p, "UID ")) != nullptr; ++p) {
        if (p == from || (p[-1] != ' ' && p[-1] != '(')) continue;
        const char* v = p + 4;
        while (*v == ' ') ++v;
        const char* e = v;
        while (*e && *e != ' ' && *e != ')' && *e != '\r' && *e != '\n') ++e;
        *value = v;
        *len = static_cast<int>(e - v);
        return e > v;
    }
    return false;
}

// A uid on a server line against the one asked for; leading zeros aside the
// texts must match.
bool sameUid(const char* v, int len, const char* asked) {
    if (!asked) return true;
    while (len > 1 && *v == '0') ++v, --len;
    while (asked[0] == '0' && asked[1]) ++asked;
    return strlen(asked) == static_cast<size_t>(len) && strncmp(v, asked, static_cast<size_t>(len)) == 0;
}

// ---- pipelining: commands queued in s->out, their tagged replies owed in s->pending

int32_t pendingCount(ImapSession* s) { return session_pendCount<ImapPending>(&s->pending); }
ImapPending* pendingAt(ImapSession* s, int32_t i) { return session_pendAt<ImapPending>(&s->pending, i); }

// The pending command with tag number tagNo; -1 when none.
int32_t findPending(ImapSession* s, int32_t tagNo) {
    for (int32_t i = 0; i < pendingCount(s); ++i)
        if (pendingAt(s, i)->tagNo == tagNo) return i;
    return -1;
}

// The first FETCH of uid still waiting for its answer; -1 when none.
int32_t findWaiting(ImapSession* s, const char* uid, int len) {
    for (int32_t i = 0; i < pendingCount(s); ++i) {
        const ImapPending* p = pendingAt(s, i);
        if (p->kind == 'F' && p->state == 'w' && sameUid(uid, len, p->uid)) return i;
    }
    return -1;
}

// The tag number of one of our tagged lines ("A0012 OK ..."), else -1.
int32_t tagOf(const char* line) {
    if (line[0] != 'A') return -1;
    int64_t v = 0;
    const char* p = line + 1;
    for (; *p >= '0' && *p <= '9' && v <= INT32_MAX; ++p) v = v * 10 + (*p - '0');
    return p > line + 1 && *p == ' ' && v <= INT32_MAX ? static_cast<int32_t>(v) : -1;
}

// Queues tag + text; its tagged reply is owed from now on.
int32_t queueCommand(ImapSession* s, char kind, const char* text, const char* uid = "") {
    nextTag(s);
    if (session_queueLine(s->socket, kImap, &s->out, s->tag, text) < 0) return -1;
    ImapPending p{s->tagNo, kind, 'w', {}};
    snprintf(p.uid, sizeof p.uid, "%s", uid);
    return session_pendPush(&s->pending, p) ? 0 : failOutOfMemory(s);
}

int32_t queueFetch(ImapSession* s, const char* uid) {
    char* text = str_concat("UID FETCH ", uid, " RFC822");
    int32_t rc = text ? queueCommand(s, 'F', text, uid) : failOutOfMemory(s);
    if (text) mem_free(text);
    return rc;
}

int32_t flushQueued(ImapSession* s) {
    if (s->out.len == 0) return 0;
    return session_sendQueued(s->socket, &s->out);
}

// The deletions gathered so far as one UID STORE (and UID EXPUNGE).
int32_t queueDeletions(ImapSession* s) {
    if (s->deletedCount == 0) return 0;
    const char* set = s->deleted.text;
    char* store = str_concat("UID STORE ", set, " +FLAGS.SILENT (\\Deleted)");
    int32_t rc = store ? queueCommand(s, 'S', store) : failOutOfMemory(s);
    if (store) mem_free(store);
    if (rc == 0 && s->uidPlus) {
        // Only these: other clients' \Deleted messages are theirs to expunge.
        char* expunge = str_concat("UID EXPUNGE ", set);
        rc = expunge ? queueCommand(s, 'X', expunge) : failOutOfMemory(s);
        if (expunge) mem_free(expunge);
    }
    buf_clear(&s->deleted);
    s->deletedCount = 0;
    return rc;
}

// What one line of the pipelined stream was.
enum class Step {
    Other,    // an untagged line (skipped with its literals), or a reply to another command
    Answer,   // the FETCH answer of a pending command (*tagNo); its literal (*size, -1 for none) is next
    Done,     // the tagged reply of the FETCH *tagNo, without its answer
    Stray,    // neither untagged nor tagged for a command under way
};

// Reads one line and deals with it. A tagged reply ends its command: the
// refusal of a command other than a FETCH still waiting is the server's
// error (-1). An untagged FETCH carrying RFC822 answers the pending FETCH
// of its UID (without a UID: the message awaited, else the oldest waiting);
// any other is skipped with its literals.
int32_t readStep(ImapSession* s, Step* step, int32_t* tagNo, int64_t* size) {
    *step = Step::Other;
    int n = readLine(s);
    if (n < 0) return -1;
    const char* line = s->socket->lastLine;
    int32_t tag = tagOf(line);
    int32_t i = tag >= 0 ? findPending(s, tag) : -1;
    if (i >= 0) {
        ImapPending p = *pendingAt(s, i);
        session_pendDrop<ImapPending>(&s->pending, i);
        if (p.kind == 'F' && p.state == 'w') {
            *step = Step::Done;
            *tagNo = tag;
            return 0;
        }
        // A FETCH whose answer was dropped ends as it may: it is asked again.
        return p.kind == 'F' && p.state == 'm' ? 0 : requireOk(s);
    }
    // A tag of no command under way is stray too.
    if (!isUntagged(line)) {
        *step = Step::Stray;
        return 0;
    }
    int64_t lit = literalSize(line, n);
    if (wordIs(line, 3, "FETCH") && str_stri(line, "RFC822")) {
        const char* v;
        int vlen;
        bool named = findUid(line + 1, &v, &vlen);
        if (!named || sameUid(v, vlen, s->fetchUid)) i = findPending(s, s->fetchTag);
        if (i >= 0 && pendingAt(s, i)->state != 'w') i = -1;
        if (i < 0 && named) i = findWaiting(s, v, vlen);
        for (int32_t k = 0; i < 0 && !named && k < pendingCount(s); ++k)
            if (pendingAt(s, k)->kind == 'F' && pendingAt(s, k)->state == 'w') i = k;
        if (i >= 0) {
            *step = Step::Answer;
            *tagNo = pendingAt(s, i)->tagNo;
            *size = lit;
            return 0;
        }
        if (named) trace("Skipping the FETCH of message UID %.*s", vlen, v);
    }
    return lit >= 0 ? skipLiterals(s, lit) : 0;
}

// An answer that is not the one wanted now: dropped with its literals, its
// message asked for again in its turn.
int32_t dropAnswer(ImapSession* s, int32_t tagNo, int64_t size) {
    int32_t i = findPending(s, tagNo);
    if (i >= 0) {
        pendingAt(s, i)->state = 'm';
        trace("FETCH answer of message UID %s came out of turn: asked again later", pendingAt(s, i)->uid);
    }
    return size >= 0 ? skipLiterals(s, size) : 0;
}

// After the message's answer: reads on to the tagged OK of its command, or
// up to the next message's answer (the server answers commands side by
// side), which is held for imap_fetch. Lines neither tagged nor untagged
// are skipped.
int32_t finishFetch(ImapSession* s) {
    while (findPending(s, s->fetchTag) >= 0) {
        Step step;
        int32_t tagNo = 0;
        int64_t size = -1;
        if (readStep(s, &step, &tagNo, &size) < 0) return -1;
        if (step == Step::Answer) {
            s->held = 1;
            s->heldTag = tagNo;
            s->heldSize = size;
            return 0;
        }
        // A FETCH ended without its answer (Done) is asked again in its turn.
    }
    return 0;
}

// The message literal did not end the FETCH answer.
int32_t failMessageEnd(ImapSession* s) {
    char size[24];
    snprintf(size, sizeof size, "%d", static_cast<int>(s->msgLen));
    char* cause = str_concat("The message does not end where the server said it would (after ", size,
                             " bytes). It was not forwarded and stays on the server.");
    if (!cause) return failOutOfMemory(s);
    int32_t rc = session_failServerData(s->socket, labelOf(s), cause);
    mem_free(cause);
    return rc;
}

// The rest of the FETCH answer after the message literal, starting at
// lastLine + at (len: length of lastLine): ")" or more items and ")", which
// may carry literals of their own; then the lines up to our tagged OK. A
// message longer than its announced size shows here, and so does a UID item
// naming another message: either way the data is not the message asked for.
int32_t readFetchEnd(ImapSession* s, int at, int len) {
    bool first = true;
    for (;;) {
        const char* rest = s->socket->lastLine + at;
        int body = session_bodyLen(rest, len - at);
        if (first && !(body >= 1 && (rest[0] == ')' ? body == 1 : rest[0] == ' '))) return failMessageEnd(s);
        first = false;
        const char* v;
        int vlen;
        if (findUid(rest, &v, &vlen) && !sameUid(v, vlen, s->fetchUid)) {
            char* other = str_left(v, vlen);
            char* cause = other
                              ? str_concat("The server sent message UID ", other, " in place of message UID ",
                                           s->fetchUid, ". It was not forwarded and stays on the server.")
                              : nullptr;
            if (other) mem_free(other);
            if (!cause) return failOutOfMemory(s);
            int32_t rc = session_failServerData(s->socket, labelOf(s), cause);
            mem_free(cause);
            return rc;
        }
        int64_t more = literalSize(rest, len - at);
        if (more < 0) {
            if (body < 1 || rest[body - 1] != ')') return failMessageEnd(s);
            break;
        }
        len = passLiteral(s, more, &at);
        if (len < 0) return -1;
    }
    return finishFetch(s);
}

// An untagged line while idling (n bytes): EXISTS is news, BYE the end of
// the connection; a literal closing the line is skipped. 0, or -1.
int32_t idleNotice(ImapSession* s, int n) {
    const char* line = s->socket->lastLine;
    if (!isUntagged(line)) return 0;
    if (wordIs(line, 2, "BYE")) {
        char* msg = str_concat("The ", labelOf(s), " server ended the connection.");
        char* text = str_left(line, session_bodyLen(line, n));
        int32_t rc = session_fail(s->socket, labelOf(s), msg ? msg : "", text ? text : "");
        if (msg) mem_free(msg);
        if (text) mem_free(text);
        return rc;
    }
    if (wordIs(line, 3, "EXISTS")) s->news = 1;
    int64_t size = literalSize(line, n);
    return size >= 0 ? skipLiterals(s, size) : 0;
}

}   // namespace

ImapSession* imap_new() { return session_new<ImapSession>(); }

void imap_delete(ImapSession* s) {
    if (!s) return;
    if (s->fetchUid) mem_free(s->fetchUid);
    buf_free(&s->out);
    buf_free(&s->pending);
    buf_free(&s->deleted);
    session_delete(s);
}

int32_t imap_open(ImapSession* s, const char* server, const char* login, const char* label, int32_t secure,
                  bool bearer) {
    traceLabel = "Imap.imap_open";
    s->uidValidity = 0;
    s->uidPlus = 0;
    s->idle = 0;
    s->news = 0;
    s->held = 0;
    s->deletedCount = 0;
    buf_clear(&s->out);
    buf_clear(&s->pending);
    buf_clear(&s->deleted);
    // Without a port, TLS from the first byte means the imaps port.
    if (session_init(s, server, acctType_port(kImapPorts, secure), label, secure, "IMAP") < 0) return -1;

    // Quoting cannot carry a line break: it would end the command.
    char* user = nullptr;
    const char* pass = nullptr;
    if (session_splitLogin(s->socket, label, login, &user, &pass) < 0) return -1;

    int32_t rc = -1;
    ImapCaps caps;
    ImapCaps after;   // announced at the login
    uint32_t mech = 0;
    if (bSocket_open(s->socket) < 0 || readLine(s) < 0) goto done;
    if (!wordIs(s->socket->lastLine, 2, "OK")) {
        bSocket_serverError(s->socket);
        goto done;
    }
    if (wordIs(s->socket->lastLine, 3, "[CAPABILITY")) addCaps(s->socket->lastLine, 4, &caps);

    traceLabel = "Imap.imap_open.Capability";
    if (capability(s, &caps) < 0) goto done;

    if (secure == kSecureStartTls) {
        traceLabel = "Imap.imap_open.StartTls";
        if (!caps.startTls) {
            session_failStartTls(s->socket, label, nullptr, "the login was not sent", kAccountSettings);
            goto done;
        }
        if (sendCommand(s, "STARTTLS") < 0 || readAnswer(s) < 0) goto done;
        if (!isTagged(s, s->socket->lastLine) || !wordIs(s->socket->lastLine, 2, "OK")) {
            session_failStartTls(s->socket, label, s->socket->lastLine, "the login was not sent",
                                 kAccountSettings);
            goto done;
        }
        if (bSocket_startTls(s->socket) < 0) goto done;
        // What the server said in plain text may have been forged.
        caps = ImapCaps{};
        if (capability(s, &caps) < 0) goto done;
    }

    traceLabel = "Imap.imap_open.Login";
    if (bearer) {
        mech = session_saslChoose("IMAP", caps.sasl, true, false);
        if (!mech) {
            session_failNoMechanism(s->socket, label, true, kAccountSettings);
            goto done;
        }
        if (authenticate(s, mech, caps.saslIr, user, pass, &after) < 0) goto done;
    } else if (caps.sasl & kSaslPlain) {
        if (authenticate(s, kSaslPlain, false, user, pass, &after) < 0) goto done;
    } else if (caps.loginDisabled) {
        failLoginDisabled(s);
        goto done;
    } else if (loginCommand(s, user, pass, &after) < 0) {
        goto done;
    }
    s->uidPlus = caps.uidPlus || after.uidPlus ? 1 : 0;
    s->idle = caps.idle || after.idle ? 1 : 0;

    traceLabel = "Imap.imap_open.Select";
    s->exists = 0;
    if (sendCommand(s, "SELECT INBOX") < 0) goto done;
    if (readToTagged(s, [&](const char* line) {
            const char* w;
            int len;
            if (wordIs(line, 3, "EXISTS") && word(line, 2, &w, &len)) {
                int32_t v = 0;
                for (int i = 0; i < len && w[i] >= '0' && w[i] <= '9' && v < 100000000; ++i)
                    v = v * 10 + (w[i] - '0');
                s->exists = v;
            }
            // "* OK [UIDVALIDITY 3857529045] UIDs valid"
            if (wordIs(line, 2, "OK") && word(line, 3, &w, &len) && len == 12 &&
                str_ncmpi(w, "[UIDVALIDITY", 12) == 0 && word(line, 4, &w, &len)) {
                uint64_t v = 0;
                int i = 0;
                for (; i < len && w[i] >= '0' && w[i] <= '9' && v <= UINT32_MAX; ++i)
                    v = v * 10 + static_cast<uint64_t>(w[i] - '0');
                if (i > 0 && i == len - 1 && w[i] == ']' && v <= UINT32_MAX)
                    s->uidValidity = static_cast<uint32_t>(v);
            }
            return 0;
        }) < 0)
        goto done;
    rc = 0;
done:
    mem_free(user);
    return rc;
}

int32_t imap_uidList(ImapSession* s) {
    traceLabel = "Imap.imap_uidList";
    if (!session_clearData(s, kSessionListCap)) return failOutOfMemory(s);
    if (s->exists == 0) return 0;
    // FLAGS is asked for too: without it no answer would show \Deleted and
    // messages another client flagged for deletion would be forwarded.
    if (sendCommand(s, "FETCH 1:* (UID FLAGS)") < 0) return -1;
    return readToTagged(s, [&](const char* line) -> int32_t {
        if (!wordIs(line, 3, "FETCH")) return 0;
        if (str_stri(line, "\\Deleted")) return 0;
        const char* hit;
        int len;
        if (!findUid(line + 1, &hit, &len)) return 0;
        return session_appendListing(s, hit, len, true, labelOf(s));
    });
}

int32_t imap_fetchAhead(ImapSession* s, const char* uid) {
    traceLabel = "Imap.imap_fetchAhead";
    if (checkUid(s, uid) < 0) return -1;
    if (strlen(uid) >= sizeof ImapPending{}.uid) return 0;
    int32_t waiting = 0;
    for (int32_t i = 0; i < pendingCount(s); ++i)
        if (pendingAt(s, i)->kind == 'F' && pendingAt(s, i)->state == 'w') ++waiting;
    // Replies the server is slow to send count too, so the list stays short.
    if (waiting >= kImapWindow || pendingCount(s) >= 4 * kImapWindow) return 0;
    return queueFetch(s, uid) < 0 ? -1 : 1;
}

int32_t imap_fetch(ImapSession* s, const char* uid) {
    traceLabel = "Imap.imap_fetch";
    if (checkUid(s, uid) < 0) return -1;
    if (s->fetchUid) mem_free(s->fetchUid);
    s->fetchUid = str_concat(uid);
    if (!s->fetchUid) return failOutOfMemory(s);
    int32_t i = findWaiting(s, uid, static_cast<int>(strlen(uid)));
    if (i < 0) {
        if (queueFetch(s, uid) < 0) return -1;
        i = pendingCount(s) - 1;
    }
    s->fetchTag = pendingAt(s, i)->tagNo;
    if (flushQueued(s) < 0) return -1;
    Step step = Step::Other;
    int32_t tagNo = 0;
    int64_t size = -1;
    if (s->held) {
        s->held = 0;
        step = Step::Answer;
        tagNo = s->heldTag;
        size = s->heldSize;
    }
    for (;; step = Step::Other) {
        if (step == Step::Other && readStep(s, &step, &tagNo, &size) < 0) return -1;
        if (step == Step::Answer && tagNo != s->fetchTag) {
            if (dropAnswer(s, tagNo, size) < 0) return -1;
            continue;
        }
        if (step == Step::Answer) {
            trace("msgLen: %i", static_cast<int>(size < 0 ? 0 : size));
            if (size < 0) break;
            pendingAt(s, findPending(s, tagNo))->state = 't';
            s->msgLen = static_cast<int32_t>(size);
            s->msgRead = 0;
            s->msgDone = 0;
            return 0;
        }
        // OK without the message means it is gone (another client expunged
        // it); NO/BAD is the server's refusal.
        if (step == Step::Done && tagNo == s->fetchTag) {
            if (requireOk(s) < 0) return -1;
            break;
        }
        if (step == Step::Stray) break;
    }
    char* cause = str_concat("Message length not found in message header.\r\n", "");
    if (!cause) return failOutOfMemory(s);
    const char* line = s->socket->lastLine ? s->socket->lastLine : "";
    char* shown = str_left(line, session_bodyLen(line, static_cast<int>(strlen(line))));
    if (shown) str_append(&cause, shown);
    if (shown) mem_free(shown);
    int32_t rc = session_failServerData(s->socket, labelOf(s), cause);
    mem_free(cause);
    return rc;
}

int32_t imap_readData(ImapSession* s) {
    traceLabel = "Imap.imap_readData";
    if (!session_clearData(s, kSessionPieceCap)) return failOutOfMemory(s);
    if (s->msgDone) return 0;
    int32_t count = 0;
    int restAt = -1;
    int lineLen = 0;
    while (count < kSessionPieceSize) {
        if (s->msgRead >= s->msgLen) {
            s->msgDone = 1;
            break;
        }
        int n = bSocket_readSocket(s->socket);
        if (n < 0) return -1;
        const char* line = s->socket->lastLine;
        // The literal is exactly msgLen bytes: when it does not end in CR LF
        // its last bytes share a line with the rest of the FETCH answer.
        int32_t take = n;
        if (take > s->msgLen - s->msgRead) take = s->msgLen - s->msgRead;
        if (!buf_append(&s->data, line, size_t(take))) return failOutOfMemory(s);
        count += take;
        s->msgRead += take;
        if (take < n) {
            session_traceReceived(kImap, line + take, n - take);
            s->msgDone = 1;
            restAt = take;
            lineLen = n;
            break;
        }
    }
    trace("IMAP->%i bytes of message data", count);
    if (!s->msgDone) return count;
    // The literal ended at a line end: the answer goes on on the next line.
    if (restAt < 0) {
        lineLen = readLine(s);
        if (lineLen < 0) return -1;
        restAt = 0;
    }
    if (readFetchEnd(s, restAt, lineLen) < 0) return -1;
    return count;
}

int32_t imap_storeDeleted(ImapSession* s, const char* uid) {
    traceLabel = "Imap.imap_storeDeleted";
    if (checkUid(s, uid) < 0) return -1;
    if ((s->deletedCount > 0 && !buf_append(&s->deleted, ",", 1)) ||
        !buf_append(&s->deleted, uid, strlen(uid)))
        return failOutOfMemory(s);
    return ++s->deletedCount >= kImapDeleteBatch ? queueDeletions(s) : 0;
}

int32_t imap_close(ImapSession* s) {
    traceLabel = "Imap.imap_close";
    if (queueDeletions(s) < 0 || queueCommand(s, 'C', "CLOSE") < 0 || queueCommand(s, 'L', "LOGOUT") < 0 ||
        flushQueued(s) < 0)
        return -1;
    if (s->held) {
        s->held = 0;
        if (dropAnswer(s, s->heldTag, s->heldSize) < 0) return -1;
    }
    // Every reply owed must be OK; FETCH answers no one waits for any more
    // are dropped.
    while (pendingCount(s) > 0) {
        Step step;
        int32_t tagNo = 0;
        int64_t size = -1;
        if (readStep(s, &step, &tagNo, &size) < 0) return -1;
        if (step == Step::Answer && dropAnswer(s, tagNo, size) < 0) return -1;
    }
    bSocket_close(s->socket);
    return 0;
}

int32_t imap_idle(ImapSession* s) {
    traceLabel = "Imap.imap_idle";
    if (sendCommand(s, "IDLE") < 0) return -1;
    for (;;) {
        int n = readLine(s);
        if (n < 0) return -1;
        const char* line = s->socket->lastLine;
        if (line[0] == '+') return 0;
        if (isTagged(s, line)) {
            bSocket_serverError(s->socket);
            return -1;
        }
        if (idleNotice(s, n) < 0) return -1;
    }
}

int32_t imap_idleWait(ImapSession* s, int32_t ms) {
    traceLabel = "Imap.imap_idleWait";
    for (int w = s->news ? 0 : bSocket_waitInput(s->socket, ms); w != 0;
         w = bSocket_waitInput(s->socket, 0)) {
        // A closed socket: the read reports it.
        int n = readLine(s);
        if (n < 0) return -1;
        // Our tag: the server ended the IDLE itself.
        if (isTagged(s, s->socket->lastLine)) {
            bSocket_serverError(s->socket);
            return -1;
        }
        if (idleNotice(s, n) < 0) return -1;
    }
    int32_t news = s->news;
    s->news = 0;
    return news;
}

int32_t imap_idleDone(ImapSession* s) {
    traceLabel = "Imap.imap_idleDone";
    if (session_sendLine(s->socket, kImap, "", "DONE") < 0) return -1;
    return readToTagged(s, [&](const char* line) {
        if (wordIs(line, 3, "EXISTS")) s->news = 1;
        return 0;
    });
}

void imap_idleQuit(ImapSession* s) {
    traceLabel = "Imap.imap_idleQuit";
    if (s->socket->sock == -1) return;
    if (session_queueLine(s->socket, kImap, &s->out, "", "DONE") == 0) {
        nextTag(s);
        if (session_queueLine(s->socket, kImap, &s->out, s->tag, "LOGOUT") == 0) flushQueued(s);
    }
    buf_clear(&s->out);
    bSocket_close(s->socket);
}
