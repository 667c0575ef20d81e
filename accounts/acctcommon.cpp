#include "accounts/acctcommon.h"

#include <cstdio>
#include <cstring>

#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/relay.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "prefs/globals.h"
#include "protocols/smtp.h"

const char* acct_orEmpty(const char* s) { return s ? s : ""; }

// Copies without measuring the rest of the listing that p points into (once
// per line that would be quadratic).
char* acct_freshBytes(const char* p, size_t n) {
    char* r = static_cast<char*>(mem_alloc(n + 1));
    if (!r) return nullptr;
    memcpy(r, p, n);
    r[n] = 0;
    return r;
}

void acct_freeSecret(char* s) {
    if (!s) return;
    volatile char* p = s;
    while (*p) *p++ = 0;
    mem_free(s);
}

const char* acct_sender() {
    const char* from = globals.prefs_smtpFrom;
    return (from && *from) ? from : acct_orEmpty(globals.curAcctAddr);
}

const char* acct_recipient() {
    const char* fwd = globals.curAcctFwd;
    if (!fwd || !*fwd || str_cmpi(fwd, "(default)") == 0) return acct_orEmpty(globals.prefs_dftFwd);
    return fwd;
}

void acct_showConnecting(const char* label) {
    char* status = str_concat("Connecting to ", label, " Server");
    win_status(acct_orEmpty(status));
    trace("%s", acct_orEmpty(status));
    if (status) mem_free(status);
}

void acct_startListing(AccountModule* m, MailIndex* idx, AcctListing* l) {
    win_status("Getting mail list");
    trace("Getting mail list");
    lines_clear(&m->msgList, &m->msgListLen, &m->msgListCap);
    m->msgCount = 0;
    *l = AcctListing{};
    l->leave = str_toBool(acct_orEmpty(globals.curAcctLeave)) != 0;
    for (int k = 0; k < idx->count; ++k)
        if (idx->stats[k][0] == 'E' || idx->stats[k][0] == 'C') ++l->unseen;
}

const char* acct_takeListing(AccountModule* m, char** data, int32_t* len, int32_t* cap) {
    if (m->msgList) mem_free(m->msgList);
    m->msgList = *data;
    m->msgListCap = *cap;
    m->msgListLen = 0;
    const char* end = *data ? *data + *len : nullptr;
    *data = nullptr;
    *len = *cap = 0;
    return end;
}

void acct_traceListingSize(const char* data, int32_t len) {
    const char* end = data + len;
    int lineCount = 0;
    for (const char* p = data; p < end; ++p)
        if (*p == '\n') ++lineCount;
    trace("Number of messages is %i", lineCount);
}

void acct_compareEntry(AccountModule* m, MailIndex* idx, AcctListing* l, const char* uid,
                       const char* entry, size_t n) {
    char stat = mailIndex_status(idx, uid);
    trace("msgID: %s  msgStat: %c", uid, stat);
    int bad = 0;
    if (stat == 'X') {
        bad = mailIndex_add(idx, uid) < 0;
        if (!bad) {
            // In place: the queue never overtakes the line being compared.
            memmove(m->msgList + m->msgListLen, entry, n);
            m->msgListLen += static_cast<int32_t>(n);
            m->msgList[m->msgListLen++] = '\r';
            m->msgList[m->msgListLen++] = '\n';
            m->msgCount += 1;
        }
    } else if (stat == 'E') {
        mailIndex_setStatus(idx, uid, 'F');
        --l->unseen;
    } else if (stat == 'C' && l->cleanupIds.insert(uid).second) {
        bad = lines_append(&l->cleanup, &l->cleanupLen, &l->cleanupCap, entry, n) < 0;
        if (!bad) l->cleanupCount += 1;
    } else {
        // Listed before in this listing ('N', 'F', or a 'C' queued already):
        // the same identifier for another message, which must neither be
        // taken for the first one nor deleted in its place.
        acct_skipEntry(l, entry, n, "identifier listed twice");
    }
    if (bad) trace("Out of memory listing the messages");
}

void acct_skipEntry(AcctListing* l, const char* entry, size_t n, const char* why) {
    trace("Listing entry skipped (%s): %.*s", why, static_cast<int>(n), entry);
    if (l->skipped++ > 0) return;
    // Shown to the user: at most 80 bytes, control bytes made visible.
    std::string shown(entry, n < 80 ? n : 80);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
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
    if (m->msgList) {
        m->msgList[m->msgListLen] = 0;
        // The listing's block is returned but for the queue.
        if (char* p = static_cast<char*>(mem_realloc(m->msgList, static_cast<size_t>(m->msgListLen) + 1))) {
            m->msgList = p;
            m->msgListCap = m->msgListLen + 1;
        }
    }
    // Rewriting an unchanged section would only cost a file sync per visit.
    if (m->msgCount > 0 || l->cleanupCount > 0 || l->unseen > 0) threadState.indexChanged = 1;
    if (l->skipped > 0) {
        char count[64];
        snprintf(count, sizeof count, "%i message%s", l->skipped, l->skipped == 1 ? "" : "s");
        std::string text = std::string("The server listed ") + count + " that cannot be forwarded.";
        std::string expl = "The first: " + l->firstSkipped +
                           ". They stay on the server; the other messages are forwarded.";
        acctNotice(text.c_str(), expl.c_str());
    }
    if ((m->msgCount > 0 || l->cleanupCount > 0) && mailIndex_checkWritable(idx) < 0) return indexError(idx);
    return 0;
}


void acct_showCleanup(const AcctListing* l) {
    win_status("Performing message cleanup");
    win_progressRange(l->cleanupCount);
}

void acct_freeListing(AcctListing* l) {
    if (l->cleanup) mem_free(l->cleanup);
    l->cleanup = nullptr;
    l->cleanupLen = l->cleanupCap = l->cleanupCount = 0;
}

void acct_showForwarding(char* status, size_t size, int i, int count) {
    snprintf(status, size, "Forwarding message %i of %i", i, count);
    win_status(status);
    win_progressPos(i - 1);
}

int32_t acct_startMsg(AccountModule* m, const char* envelopeLabel) {
    SendMsgReset(&m->relay);
    const char* sender = acct_sender();
    const char* rcpt = acct_recipient();
    trace("Sender: %s  Recipient: %s", sender, rcpt);
    traceLabel = envelopeLabel;
    if (smtp_startMsg(m->smtpSession, sender, rcpt) < 0) return SmtpError(m->smtpSession);
    return 0;
}

int32_t acct_relayPiece(AccountModule* m, const char* data, int32_t got, const char* status) {
    m->relay.msgBytes += got;
    if (SendMsgText(&m->relay, data, 0) < 0) return SmtpError(m->smtpSession);
    sendProgress(status, m->relay.msgBytes);
    return 0;
}

int32_t acct_endMsg(AccountModule* m, MarkAhead* mark) {
    // The previous message's mark must be on disk before this one can be
    // accepted: a crash then re-sends at most one message. Without it this
    // message is not accepted at all (the SMTP session is dropped).
    if (acct_endMarks(mark) < 0) return -1;
    if (SendMsgFlush(&m->relay) < 0 || smtp_endMsg(m->smtpSession) < 0)
        return SmtpError(m->smtpSession);
    return 0;
}

int32_t acct_endMarks(MarkAhead* mark) {
    if (markAhead_wait(mark) < 0) return indexError(threadState.mailIndex);
    return 0;
}

void acct_markForwarded(MarkAhead* mark, const char* uid, int i, int count, bool leave) {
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
