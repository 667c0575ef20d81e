// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts/acctcommon.h"

#include <cstdio>
#include <cstring>

#include "engine/bridge.h"
#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/markahead.h"
#include "engine/relay.h"
#include "engine/worker.h"
#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "prefs/globals.h"
#include "protocols/session.h"
#include "protocols/smtp.h"

void acct_freeSecret(char* s) {
    if (!s) return;
    volatile char* p = s;
    while (*p) *p++ = 0;
    mem_free(s);
}

const char* acct_type() { return orEmpty(globals.curAcctType); }
const char* acct_address() { return orEmpty(globals.curAcctAddr); }
char* acct_loginText(const AcctContext& a) { return str_concat(orEmpty(a.user), ":", orEmpty(a.secret)); }

const char* acct_sender() {
    const char* from = globals.prefs_smtpFrom;
    return (from && *from) ? from : orEmpty(globals.curAcctAddr);
}

const char* acct_recipient() {
    const char* fwd = globals.curAcctFwd;
    if (!fwd || !*fwd || str_cmpi(fwd, "(default)") == 0) return orEmpty(globals.prefs_dftFwd);
    return fwd;
}

void acct_showConnecting(const char* label) {
    char* status = str_concat("Connecting to ", label, " Server");
    win_status(orEmpty(status));
    trace("%s", orEmpty(status));
    if (status) mem_free(status);
}

void acct_startListing(AccountModule* m, MailIndex* idx, AcctListing* l) {
    win_status("Getting mail list");
    trace("Getting mail list");
    buf_clear(&m->msgList);
    m->msgCount = 0;
    *l = AcctListing{};
    l->leave = str_toBool(orEmpty(globals.curAcctLeave)) != 0;
    for (int k = 0; k < idx->count; ++k)
        if (idx->stats[k][0] == 'E' || idx->stats[k][0] == 'C') ++l->unseen;
}

namespace {

// The session's listing block becomes the queue (see acct_compareEntry); the
// end of the listing text.
const char* takeListing(AccountModule* m, Buffer* listing) {
    buf_free(&m->msgList);
    m->msgList = *listing;
    *listing = Buffer{};
    const char* end = m->msgList.text ? m->msgList.text + m->msgList.len : nullptr;
    m->msgList.len = 0;
    return end;
}

void traceListingSize(const char* data, int32_t len) {
    const char* end = data + len;
    int lineCount = 0;
    for (const char* p = data; p < end; ++p)
        if (*p == '\n') ++lineCount;
    trace("Number of messages is %i", lineCount);
}

}   // namespace

void acct_compareEntry(AccountModule* m, MailIndex* idx, AcctListing* l, const char* uid, const char* entry,
                       size_t n) {
    char stat = mailIndex_status(idx, uid);
    trace("msgID: %s  msgStat: %c", uid, stat);
    int bad = 0;
    if (stat == 'X') {
        bad = mailIndex_add(idx, uid) < 0;
        Buffer& q = m->msgList;
        if (!bad && q.text && entry >= q.text && entry < q.text + q.cap) {
            // In place: the queue never overtakes the line being compared.
            memmove(q.text + q.len, entry, n);
            q.len += static_cast<int32_t>(n);
            q.text[q.len++] = '\r';
            q.text[q.len++] = '\n';
        } else if (!bad) {
            bad = lines_append(&q, entry, n) < 0;
        }
        if (!bad) m->msgCount += 1;
    } else if (stat == 'E') {
        mailIndex_setStatus(idx, uid, 'F');
        --l->unseen;
    } else if (stat == 'C' && l->cleanupIds.insert(uid).second) {
        bad = lines_append(&l->cleanup, entry, n) < 0;
        if (!bad) l->cleanupCount += 1;
    } else {
        // Listed before in this listing ('N', 'F', or a 'C' queued already):
        // the same identifier for another message, which must neither be
        // taken for the first one nor deleted in its place.
        acct_skipEntry(l, entry, n, "identifier listed twice");
    }
    if (bad) trace("Out of memory listing the messages");
}

int acct_reverseQueue(AccountModule* m) {
    Buffer& q = m->msgList;
    if (!q.text || q.len == 0) return 0;
    Buffer r;
    const char* end = q.text + q.len;
    const char* p = end;
    // Walks back over the CR LF-terminated lines.
    while (p > q.text) {
        const char* lineEnd = p - 2;
        const char* start = lineEnd;
        while (start > q.text && !(start[-1] == '\n' && start - 1 > q.text && start[-2] == '\r')) --start;
        if (lines_append(&r, start, static_cast<size_t>(lineEnd - start)) < 0) {
            buf_free(&r);
            return -1;
        }
        p = start;
    }
    buf_free(&q);
    q = r;
    return 0;
}

void acct_skipEntry(AcctListing* l, const char* entry, size_t n, const char* why) {
    trace("Listing entry skipped (%s): %.*s", why, static_cast<int>(n), entry);
    if (l->skipped++ > 0) return;
    // Shown to the user (through the alert's filter): at most 80 bytes.
    std::string shown(entry, n < 80 ? n : 80);
    l->firstSkipped = "\"" + shown + (n > 80 ? "...\"" : "\"") + " (" + why + ")";
}

bool acct_isNumber(const char* s, uint64_t max) {
    uint64_t v = 0;
    const char* p = s;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > max) return false;
    }
    return p != s && *p == 0 && v >= 1;
}

int32_t acct_endListing(AccountModule* m, MailIndex* idx, const AcctListing* l) {
    Buffer& q = m->msgList;
    if (q.text) {
        q.text[q.len] = 0;
        // The listing's block is returned but for the queue.
        if (char* p = static_cast<char*>(mem_realloc(q.text, static_cast<size_t>(q.len) + 1))) {
            q.text = p;
            q.cap = q.len + 1;
        }
    }
    // Rewriting an unchanged section would only cost a file sync per visit.
    if (m->msgCount > 0 || l->cleanupCount > 0 || l->unseen > 0) threadState.indexChanged = 1;
    if (l->skipped > 0) {
        char count[64];
        snprintf(count, sizeof count, "%i message%s", l->skipped, l->skipped == 1 ? "" : "s");
        std::string text = std::string("The server listed ") + count + " that cannot be forwarded.";
        std::string expl =
            "The first: " + l->firstSkipped + ". They stay on the server; the other messages are forwarded.";
        acctNotice(text.c_str(), expl.c_str());
    }
    if ((m->msgCount > 0 || l->cleanupCount > 0) && mailIndex_checkWritable(idx) < 0)
        return acctModule_fail(m, indexError(idx));
    return 0;
}

int32_t acct_cleanup(AccountModule* m, MailIndex* idx, const AcctListing* l, const AcctMsgOps* ops) {
    if (l->cleanupCount == 0) return 0;
    traceLabel = ops->cleanupLabel;
    win_status("Performing message cleanup");
    win_progressRange(l->cleanupCount);
    const char* cursor = l->cleanup.text;
    const char* end = cursor + l->cleanup.len;
    const char* line;
    size_t n;
    int i = 0;
    while (lines_next(&cursor, end, &line, &n)) {
        char* handle = nullptr;
        char* uid = nullptr;
        int32_t rc = 0;
        if (ops->split(line, n, &handle, &uid) == 0) {
            rc = mailIndex_setStatus(idx, uid, 'D') < 0 ? acctModule_fail(m, indexError(idx)) : 0;
            if (rc == 0) rc = ops->remove(m, handle, uid);
        }
        if (handle) mem_free(handle);
        if (uid) mem_free(uid);
        if (rc < 0) return -1;
        win_progressPos(++i);
    }
    return 0;
}

void acct_freeListing(AcctListing* l) {
    buf_free(&l->cleanup);
    l->cleanupCount = 0;
}

int32_t acct_compareListing(AccountModule* m, MailIndex* idx, AcctListing* l, const AcctMsgOps* ops,
                            Buffer* listing) {
    traceListingSize(listing->text, listing->len);
    const char* end = takeListing(m, listing);
    traceLabel = ops->compareLabel;
    const char* cursor = m->msgList.text;
    const char* line;
    size_t n;
    while (lines_next(&cursor, end, &line, &n)) {
        char* handle = nullptr;
        char* uid = nullptr;
        // A message without an identifier can't be remembered, and one the
        // server would refuse would stop the account at every visit: both
        // stay on the server untouched.
        const char* refused = nullptr;
        if (ops->split(line, n, &handle, &uid) < 0)
            acct_skipEntry(l, line, n, "no identifier");
        else if ((refused = ops->refuse(handle)) != nullptr)
            acct_skipEntry(l, line, n, refused);
        else
            acct_compareEntry(m, idx, l, uid, line, n);
        if (handle) mem_free(handle);
        if (uid) mem_free(uid);
    }
    int32_t rc = acct_endListing(m, idx, l);
    if (rc == 0) rc = acct_cleanup(m, idx, l, ops);
    acct_freeListing(l);
    return rc;
}

namespace {

void showForwarding(char* status, size_t size, int i, int count) {
    snprintf(status, size, "Forwarding message %i of %i", i, count);
    win_status(status);
}

int32_t relayPiece(AccountModule* m, const char* data, int32_t got, const char* status) {
    m->relay.msgBytes += got;
    headerPeek_add(&m->relay.peek, data, static_cast<size_t>(got));
    if (SendMsgText(&m->relay, data, 0) < 0) return acctModule_fail(m, SmtpError(m->smtpSession));
    sendProgress(status, m->relay.msgBytes);
    return 0;
}

int32_t endMarks(AccountModule* m, MarkAhead* mark) {
    if (markAhead_wait(mark) < 0) return acctModule_fail(m, indexError(threadState.mailIndex));
    return 0;
}

void markForwarded(MarkAhead* mark, const char* uid, int i, int count, bool leave) {
    MailIndex* idx = threadState.mailIndex;
    trace("MarkAcct F msgID: %s", uid);
    // Deleting: "D" says forwarded as well, so one journal sync does.
    if (leave) {
        markAhead_start(mark, idx, uid, 'F');
        return;
    }
    char status[96];
    snprintf(status, sizeof status, "Clearing message %i of %i", i, count);
    win_status(status);
    trace("MarkAcct D msgID: %s", uid);
    markAhead_start(mark, idx, uid, 'D');
}

// A message of the queue past one stage: its names (fresh), its place, and
// once its data went out what the history tells of it.
struct QueuedMsg {
    char* handle = nullptr;
    char* uid = nullptr;
    int msgNo = 0;
    HeaderPeek peek{};
    int32_t bytes = 0;
};

void clearMsg(QueuedMsg* q) {
    if (q->handle) mem_free(q->handle);
    if (q->uid) mem_free(q->uid);
    *q = QueuedMsg{};
}

// One ProcessMsg: the module's part and what is under way between messages.
struct Forwarding {
    AccountModule* m;
    const AcctMsgOps* ops;
    bool leave;
    MarkAhead mark;
    QueuedMsg sent;   // its end of data went out, the SMTP server's answer is owed
    QueuedMsg done;   // forwarded and marked, to be removed (or kept) once the mark is on disk
    // The queue lines not asked for ahead yet: from aheadAt (line aheadNo) on.
    const char* aheadAt;
    const char* end;
    int aheadNo;
    char status[96];
};

// The removal (or keeping) of the message forwarded last. 0 or -1 after
// the module's alert.
int32_t removeDone(Forwarding* f) {
    if (!f->done.uid) return 0;
    AccountModule* m = f->m;
    int32_t rc = !f->leave      ? f->ops->remove(m, f->done.handle, f->done.uid)
                 : f->ops->keep ? f->ops->keep(m, f->done.handle, f->done.uid)
                                : 0;
    clearMsg(&f->done);
    return rc;
}

// The SMTP server took the message sent last: from here on it is forwarded.
void confirmSent(Forwarding* f) {
    AccountModule* m = f->m;
    traceLabel = f->ops->markLabel;
    markForwarded(&f->mark, f->sent.uid, f->sent.msgNo, m->msgCount, f->leave);
    run_messageForwarded(m, f->sent.msgNo, f->sent.peek, f->sent.bytes);
    win_progressPos(f->sent.msgNo);
    clearMsg(&f->done);
    f->done = f->sent;
    f->sent = QueuedMsg{};
}

// Takes the answer owed to the message sent last: marks it when it was 250.
// clean: nothing failed before, so a failure here is shown; otherwise the
// first failure's alert stands. 0, or -1 (after the alert when clean).
int32_t settleSent(Forwarding* f, bool clean) {
    if (!f->sent.uid) return 0;
    SmtpSession* smtp = f->m->smtpSession;
    if (smtp_endReply(smtp) == 0) {
        confirmSent(f);
        return 0;
    }
    clearMsg(&f->sent);
    return clean ? acctModule_fail(f->m, SmtpError(smtp)) : -1;
}

// Asks the session for the messages from line i on, as far as it takes
// them, each once.
int32_t askAhead(Forwarding* f, const char* lineI, int i) {
    if (!f->ops->ahead) return 0;
    if (f->aheadNo < i) {
        f->aheadAt = lineI;
        f->aheadNo = i;
    }
    while (f->aheadNo <= f->m->msgCount) {
        const char* cursor = f->aheadAt;
        const char* line;
        size_t n;
        if (!lines_next(&cursor, f->end, &line, &n)) return 0;
        char* handle = nullptr;
        char* uid = nullptr;
        int32_t rc = f->ops->split(line, n, &handle, &uid) == 0 ? f->ops->ahead(f->m, handle, uid) : 1;
        if (handle) mem_free(handle);
        if (uid) mem_free(uid);
        if (rc <= 0) return rc;
        f->aheadAt = cursor;
        f->aheadNo += 1;
    }
    return 0;
}

// Reads the start of the message (up to kEightBitScan bytes) into head,
// for the envelope to say whether it is 8-bit text. *ended: its end came.
int32_t readHead(Forwarding* f, Buffer* head, bool* eightBit, bool* ended) {
    const char* data = nullptr;
    int32_t got;
    while (head->len < kEightBitScan && !*eightBit) {
        got = f->ops->read(f->m, &data);
        if (got < 0) return -1;
        if (got == 0) {
            *ended = true;
            return 0;
        }
        for (int32_t k = 0; k < got && !*eightBit; ++k)
            *eightBit = static_cast<unsigned char>(data[k]) >= 0x80;
        if (!buf_append(head, data, static_cast<size_t>(got))) {
            session_failOutOfMemory(f->m->smtpSession->socket, "SMTP");
            return acctModule_fail(f->m, SmtpError(f->m->smtpSession));
        }
    }
    // Not read to its end: it may hold 8-bit text further on.
    *eightBit = true;
    return 0;
}

// Message i: fetched (the next ones asked for ahead), its envelope sent
// (taking the previous message's answer), relayed, its end of data sent.
// Without ops->ahead the answer is taken at once and the message is marked
// and removed before the next one.
int32_t forwardOne(Forwarding* f, const char* handle, const char* uid, const char* line, int i) {
    AccountModule* m = f->m;
    const AcctMsgOps* ops = f->ops;
    SmtpSession* smtp = m->smtpSession;
    if (askAhead(f, line, i) < 0) return -1;
    // While an answer is owed the line of that message stays on show.
    bool shown = !f->sent.uid;
    if (shown) showForwarding(f->status, sizeof f->status, i, m->msgCount);
    traceLabel = ops->fetchLabel;
    if (ops->fetch(m, handle, uid) < 0) return -1;

    SendMsgReset(&m->relay);
    Buffer head;
    bool eightBit = false, ended = false;
    int32_t rc = smtp->eightBitMime ? readHead(f, &head, &eightBit, &ended) : 0;
    if (rc == 0) {
        const char* sender = acct_sender();
        const char* rcpt = acct_recipient();
        trace("Sender: %s  Recipient: %s", sender, rcpt);
        traceLabel = ops->envelopeLabel;
        int earlier = 0;
        rc = smtp_startMsg(smtp, sender, rcpt, eightBit, &earlier);
        if (earlier) confirmSent(f);
        clearMsg(&f->sent);
        if (rc < 0) rc = acctModule_fail(m, SmtpError(smtp));
    }
    if (rc == 0 && !shown) showForwarding(f->status, sizeof f->status, i, m->msgCount);

    traceLabel = ops->relayLabel;
    if (rc == 0 && head.len > 0) rc = relayPiece(m, head.text, head.len, f->status);
    buf_free(&head);
    const char* data = nullptr;
    int32_t got;
    while (rc == 0 && !ended && (got = ops->read(m, &data)) != 0) {
        if (got < 0 || relayPiece(m, data, got, f->status) < 0) rc = -1;
    }
    if (rc < 0) return -1;

    // The previous message's mark must be on disk before this one can be
    // accepted: a crash then re-sends at most one message. Without it this
    // message is not accepted at all (the SMTP session is dropped).
    if (endMarks(f->m, &f->mark) < 0 || removeDone(f) < 0) return -1;
    if (SendMsgFlush(&m->relay) < 0 || smtp_endMsg(smtp) < 0) return acctModule_fail(m, SmtpError(smtp));
    f->sent.handle = str_concat(handle);
    f->sent.uid = str_concat(uid);
    f->sent.msgNo = i;
    f->sent.peek = m->relay.peek;
    f->sent.bytes = m->relay.msgBytes;
    if (!f->sent.handle || !f->sent.uid) {
        session_failOutOfMemory(smtp->socket, "SMTP");
        return acctModule_fail(m, SmtpError(smtp));
    }
    if (ops->ahead) return 0;
    if (settleSent(f, true) < 0) return -1;
    if (ops->marksIndex && endMarks(f->m, &f->mark) < 0) return -1;
    return removeDone(f);
}

}   // namespace

int32_t acct_forwardQueue(AccountModule* m, const AcctMsgOps* ops) {
    Forwarding f{m, ops, str_toBool(orEmpty(globals.curAcctLeave)) != 0, {}, {}, {}, nullptr, nullptr, 0, ""};
    const char* cursor = m->msgList.text;
    f.end = cursor ? cursor + m->msgList.len : nullptr;
    int32_t rc = 0;
    for (int i = 1; i <= m->msgCount && rc == 0; ++i) {
        traceLabel = ops->processLabel;
        if (m->acct.stop->load() == 1) {
            rc = -1;
            break;
        }
        const char* lineI = cursor;
        const char* line;
        size_t n;
        if (!lines_next(&cursor, f.end, &line, &n)) break;
        char* handle = nullptr;
        char* uid = nullptr;
        if (ops->split(line, n, &handle, &uid) == 0) {
            if (ops->traceQueued) ops->traceQueued(handle, uid);
            rc = forwardOne(&f, handle, uid, lineI, i);
        }
        if (handle) mem_free(handle);
        if (uid) mem_free(uid);
    }
    // The message sent last counts once its answer came, whatever ended the
    // loop: nothing is left half-marked.
    int32_t last = settleSent(&f, rc == 0);
    if (rc < 0) {
        clearMsg(&f.done);
        return rc;
    }
    if (last == 0) last = endMarks(f.m, &f.mark);
    if (last == 0) last = removeDone(&f);
    clearMsg(&f.done);
    return last;
}
