#include "accounts/popmail.h"

#include <cstdio>
#include <cstring>

#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/relay.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/pop3.h"
#include "protocols/smtp.h"

namespace {

const char* orEmpty(const char* s) { return s ? s : ""; }

// A fresh string of the n bytes at p, copied without measuring the rest of
// the listing that p points into (once per line that would be quadratic).
char* freshBytes(const char* p, size_t n) {
    char* r = static_cast<char*>(mem_alloc(n + 1));
    if (!r) return nullptr;
    memcpy(r, p, n);
    r[n] = 0;
    return r;
}

// The socket label and the server name in texts; an account saved without a
// type still reads "POP".
const char* acctLabel() {
    const char* t = globals.curAcctType;
    return (t && *t) ? t : "POP";
}

// Splits a "number uid" line: the number and the uid (second blank-separated
// field) as fresh strings. 0, or -1 when the line has no uid.
int splitUidl(const char* line, size_t n, char** num, char** uid) {
    size_t i = 0;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t numStart = i;
    while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
    size_t numEnd = i;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t uidStart = i;
    while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
    if (numEnd == numStart || i == uidStart) return -1;
    *num = freshBytes(line + numStart, numEnd - numStart);
    *uid = freshBytes(line + uidStart, i - uidStart);
    return (*num && *uid) ? 0 : -1;
}

// Wipes a text that held a password before it goes back to the heap.
void freeSecret(char* s) {
    if (!s) return;
    volatile char* p = s;
    while (*p) *p++ = 0;
    mem_free(s);
}

void freeBoth(char** a, char** b) {
    if (*a) mem_free(*a);
    if (*b) mem_free(*b);
    *a = *b = nullptr;
}

}  // namespace

const char* acct_sender() {
    const char* from = globals.prefs_smtpFrom;
    return (from && *from) ? from : orEmpty(globals.curAcctAddr);
}

const char* acct_recipient() {
    const char* fwd = globals.curAcctFwd;
    if (!fwd || !*fwd || str_cmpi(fwd, "(default)") == 0) return orEmpty(globals.prefs_dftFwd);
    return fwd;
}

void PopMail_Init(AccountModule* m) {
    m->OpenAccount = PopMail_OpenAccount;
    m->ProcessMsg = PopMail_ProcessMsg;
    m->CloseAccount = PopMail_CloseAccount;
}

int32_t PopError(AccountModule* m) {
    traceLabel = "PopMail.PopError";
    bSocket* s = (m && m->popSession) ? m->popSession->socket : nullptr;
    return acctError(s ? s->errMsg : "", s ? s->errText : "");
}

int32_t PopMail_OpenAccount(AccountModule* m) {
    traceLabel = "PopMail.OpenAccount";
    PopSession* pop = m->popSession;
    MailIndex* idx = threadState.mailIndex;

    char* status = str_concat("Connecting to ", acctLabel(), " Server");
    win_status(orEmpty(status));
    trace("%s", orEmpty(status));
    if (status) mem_free(status);

    traceLabel = "PopMail.OpenAccount.Log in";
    char* login = acct_loginText(0);
    int32_t rc = pop_open(pop, orEmpty(globals.curAcctServer), orEmpty(login), acctLabel(),
                          str_toBool(orEmpty(globals.curAcctSecure)));
    freeSecret(login);
    if (rc < 0) return PopError(m);

    traceLabel = "PopMail.OpenAccount.Get mail list";
    win_status("Getting mail list");
    trace("Getting mail list");
    lines_clear(&m->msgList, &m->msgListLen, &m->msgListCap);
    m->msgCount = 0;
    char* cleanup = nullptr;
    int32_t cleanupLen = 0, cleanupCap = 0, cleanupCount = 0;

    if (pop_uidl(pop) < 0) return PopError(m);
    const bool leave = str_toBool(orEmpty(globals.curAcctLeave)) != 0;
    // Entries loaded from the file (E, C) that the listing has not shown yet:
    // when it shows them all and brings nothing new, the file stays as it is.
    int unseen = 0;
    for (int k = 0; k < idx->count; ++k)
        if (idx->stats[k][0] == 'E' || idx->stats[k][0] == 'C') ++unseen;

    const char* end = pop->data + pop->dataLen;
    int lineCount = 0;
    for (const char* p = pop->data; p < end; ++p)
        if (*p == '\n') ++lineCount;
    trace("Number of messages is %i", lineCount);

    traceLabel = "PopMail.OpenAccount.Compare with the index";
    const char* cursor = pop->data;
    const char* line;
    size_t n;
    while (lines_next(&cursor, end, &line, &n)) {
        char* num = nullptr;
        char* uid = nullptr;
        if (splitUidl(line, n, &num, &uid) < 0) {
            // A message without an identifier can't be remembered; it stays
            // on the server untouched rather than being forwarded every visit.
            trace("UIDL line without identifier skipped");
            freeBoth(&num, &uid);
            continue;
        }
        char stat = mailIndex_status(idx, uid);
        trace("msgID: %s  msgStat: %c", uid, stat);
        int bad = 0;
        if (stat == 'X') {
            bad = lines_append(&m->msgList, &m->msgListLen, &m->msgListCap, line, n) < 0 ||
                  mailIndex_add(idx, uid) < 0;
            if (!bad) m->msgCount += 1;
        } else if (stat == 'E' && leave) {
            mailIndex_setStatus(idx, uid, 'F');
            --unseen;
        } else if (stat == 'C' || stat == 'E') {
            // 'E' without leave-on-server: forwarded, but the run that did it
            // ended before the delete (a crash, a failed delete). Delete it
            // now, or it would stay on the server for good.
            bad = lines_append(&cleanup, &cleanupLen, &cleanupCap, line, n) < 0;
            if (!bad) cleanupCount += 1;
        }
        freeBoth(&num, &uid);
        if (bad) trace("Out of memory listing the messages");
    }
    // Rewriting an unchanged section would only cost a file sync per visit.
    if (m->msgCount > 0 || cleanupCount > 0 || unseen > 0) threadState.indexChanged = 1;

    if (cleanupCount > 0) {
        traceLabel = "PopMail.OpenAccount.Message cleanup";
        win_status("Performing message cleanup");
        win_progressRange(cleanupCount);
        const char* cend = cleanup + cleanupLen;
        const char* cc = cleanup;
        int i = 0;
        while (lines_next(&cc, cend, &line, &n)) {
            char* num = nullptr;
            char* uid = nullptr;
            if (splitUidl(line, n, &num, &uid) < 0) {
                freeBoth(&num, &uid);
                continue;
            }
            mailIndex_setStatus(idx, uid, 'D');
            int32_t r = pop_dele(pop, num);
            freeBoth(&num, &uid);
            if (r < 0) {
                mem_free(cleanup);
                return PopError(m);
            }
            win_progressPos(++i);
        }
    }
    if (cleanup) mem_free(cleanup);
    return 0;
}

int32_t PopMail_ProcessMsg(AccountModule* m) {
    traceLabel = "PopMail.ProcessMsg";
    PopSession* pop = m->popSession;
    SmtpSession* smtp = m->smtpSession;
    MailIndex* idx = threadState.mailIndex;
    const bool leave = str_toBool(orEmpty(globals.curAcctLeave)) != 0;

    const char* cursor = m->msgList;
    const char* end = m->msgList ? m->msgList + m->msgListLen : nullptr;
    char status[96];
    MarkAhead mark;
    for (int i = 1; i <= m->msgCount; ++i) {
        traceLabel = "PopMail.ProcessMsg";
        if (globals.stopRequest.load() == 1) return -1;
        const char* line;
        size_t n;
        if (!lines_next(&cursor, end, &line, &n)) break;
        char* num = nullptr;
        char* uid = nullptr;
        if (splitUidl(line, n, &num, &uid) < 0) {
            freeBoth(&num, &uid);
            continue;
        }
        trace("msgNum: %s   msgID: %s", num, uid);
        snprintf(status, sizeof status, "Forwarding message %i of %i", i, m->msgCount);
        win_status(status);
        win_progressPos(i - 1);

        traceLabel = "PopMail.ProcessMsg.Retrieve the message";
        if (pop_retr(pop, num) < 0) {
            freeBoth(&num, &uid);
            return PopError(m);
        }
        SendMsgReset(&m->relay);
        const char* sender = acct_sender();
        const char* rcpt = acct_recipient();
        trace("Sender: %s  Recipient: %s", sender, rcpt);
        traceLabel = "PopMail.ProcessMsg.Send the envelope";
        if (smtp_startMsg(smtp, sender, rcpt) < 0) {
            freeBoth(&num, &uid);
            return SmtpError(smtp);
        }

        traceLabel = "PopMail.ProcessMsg.Relay the message";
        int32_t got;
        while ((got = pop_readData(pop)) != 0) {
            if (got < 0) {
                freeBoth(&num, &uid);
                return PopError(m);
            }
            m->relay.msgBytes += got;
            if (SendMsgText(&m->relay, pop->data, 0) < 0) {
                freeBoth(&num, &uid);
                return SmtpError(smtp);
            }
            sendProgress(status, m->relay.msgBytes);
        }
        // The previous message's mark must be on disk before this one can be
        // accepted: a crash then re-sends at most one message.
        markAhead_wait(&mark);
        if (SendMsgFlush(&m->relay) < 0 || smtp_endMsg(smtp) < 0) {
            freeBoth(&num, &uid);
            return SmtpError(smtp);
        }

        // The SMTP server has the message: from here on it is forwarded.
        traceLabel = "PopMail.ProcessMsg.Mark forwarded";
        trace("MarkAcct F msgID: %s", uid);
        // Deleting: "D" says forwarded as well, so one journal sync does.
        if (leave) markAhead_start(&mark, idx, uid, 'F');
        if (!leave) {
            snprintf(status, sizeof status, "Clearing message %i of %i", i, m->msgCount);
            win_status(status);
            trace("MarkAcct D msgID: %s", uid);
            markAhead_start(&mark, idx, uid, 'D');
            if (pop_dele(pop, num) < 0) {
                freeBoth(&num, &uid);
                return PopError(m);
            }
        }
        freeBoth(&num, &uid);
        win_progressPos(i);
    }
    return 0;
}

int32_t PopMail_CloseAccount(AccountModule* m) {
    traceLabel = "PopMail.CloseAccount";
    trace("Closing account");
    PopSession* pop = m->popSession;
    if (pop->socket && pop->socket->connected) {
        if (pop_quit(pop) < 0) return PopError(m);
        mailIndex_confirmDeletes(threadState.mailIndex);
        return 0;
    }
    // Without a QUIT the server rolled the deletions back: they stay "D" and
    // are sent again at the next visit.
    trace("Connection gone before QUIT; deletions stay pending");
    return 0;
}
