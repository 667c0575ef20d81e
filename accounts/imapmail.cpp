#include "accounts/imapmail.h"

#include <cstdio>
#include <cstring>

#include "accounts/popmail.h"
#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/relay.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/imap.h"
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

const char* acctLabel() {
    const char* t = globals.curAcctType;
    return (t && *t) ? t : "IMAP";
}

void freeSecret(char* s) {
    if (!s) return;
    volatile char* p = s;
    while (*p) *p++ = 0;
    mem_free(s);
}

// A uid line as a fresh string; null for an empty line.
char* takeUid(const char* line, size_t n) {
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
    while (n > 0 && (*line == ' ' || *line == '\t')) ++line, --n;
    if (n == 0) return nullptr;
    return freshBytes(line, n);
}

}  // namespace

void ImapMail_Init(AccountModule* m) {
    m->OpenAccount = ImapMail_OpenAccount;
    m->ProcessMsg = ImapMail_ProcessMsg;
    m->CloseAccount = ImapMail_CloseAccount;
}

int32_t ImapError(AccountModule* m) {
    traceLabel = "ImapMail.ImapError";
    bSocket* s = (m && m->imapSession) ? m->imapSession->socket : nullptr;
    return acctError(s ? s->errMsg : "", s ? s->errText : "");
}

int32_t ImapMail_OpenAccount(AccountModule* m) {
    traceLabel = "ImapMail.OpenAccount";
    trace("ImapMail OpenAccount");
    ImapSession* imap = m->imapSession;
    MailIndex* idx = threadState.mailIndex;

    char* status = str_concat("Connecting to ", acctLabel(), " Server");
    win_status(orEmpty(status));
    trace("%s", orEmpty(status));
    if (status) mem_free(status);

    traceLabel = "ImapMail.OpenAccount.Log in";
    char* login = acct_loginText(0);
    int32_t rc = imap_open(imap, orEmpty(globals.curAcctServer), orEmpty(login), acctLabel(),
                           str_toBool(orEmpty(globals.curAcctSecure)));
    freeSecret(login);
    if (rc < 0) return ImapError(m);

    traceLabel = "ImapMail.OpenAccount.Get mail list";
    win_status("Getting mail list");
    trace("Getting mail list");
    lines_clear(&m->msgList, &m->msgListLen, &m->msgListCap);
    m->msgCount = 0;
    char* cleanup = nullptr;
    int32_t cleanupLen = 0, cleanupCap = 0, cleanupCount = 0;

    if (imap_uidList(imap) < 0) return ImapError(m);
    const bool leave = str_toBool(orEmpty(globals.curAcctLeave)) != 0;
    // Entries loaded from the file (E, C) that the listing has not shown yet:
    // when it shows them all and brings nothing new, the file stays as it is.
    int unseen = 0;
    for (int k = 0; k < idx->count; ++k)
        if (idx->stats[k][0] == 'E' || idx->stats[k][0] == 'C') ++unseen;

    const char* end = imap->data + imap->dataLen;
    int lineCount = 0;
    for (const char* p = imap->data; p < end; ++p)
        if (*p == '\n') ++lineCount;
    trace("Number of messages is %i", lineCount);

    traceLabel = "ImapMail.OpenAccount.Compare with the index";
    const char* cursor = imap->data;
    const char* line;
    size_t n;
    while (lines_next(&cursor, end, &line, &n)) {
        char* uid = takeUid(line, n);
        if (!uid) continue;
        char stat = mailIndex_status(idx, uid);
        trace("msgID: %s  msgStat: %c", uid, stat);
        size_t len = strlen(uid);
        int bad = 0;
        if (stat == 'X') {
            bad = lines_append(&m->msgList, &m->msgListLen, &m->msgListCap, uid, len) < 0 ||
                  mailIndex_add(idx, uid) < 0;
            if (!bad) m->msgCount += 1;
        } else if (stat == 'E' && leave) {
            mailIndex_setStatus(idx, uid, 'F');
            --unseen;
        } else if (stat == 'C' || stat == 'E') {
            // 'E' without leave-on-server: forwarded, but the run that did it
            // ended before the delete (a crash, a failed delete). Delete it
            // now, or it would stay on the server for good.
            bad = lines_append(&cleanup, &cleanupLen, &cleanupCap, uid, len) < 0;
            if (!bad) cleanupCount += 1;
        }
        mem_free(uid);
        if (bad) trace("Out of memory listing the messages");
    }
    // Rewriting an unchanged section would only cost a file sync per visit.
    if (m->msgCount > 0 || cleanupCount > 0 || unseen > 0) threadState.indexChanged = 1;

    if (cleanupCount > 0) {
        traceLabel = "ImapMail.OpenAccount.Message cleanup";
        win_status("Performing message cleanup");
        win_progressRange(cleanupCount);
        const char* cend = cleanup + cleanupLen;
        const char* cc = cleanup;
        int i = 0;
        while (lines_next(&cc, cend, &line, &n)) {
            char* uid = takeUid(line, n);
            if (!uid) continue;
            mailIndex_setStatus(idx, uid, 'D');
            int32_t r = imap_storeDeleted(imap, uid);
            mem_free(uid);
            if (r < 0) {
                mem_free(cleanup);
                return ImapError(m);
            }
            win_progressPos(++i);
        }
    }
    if (cleanup) mem_free(cleanup);
    return 0;
}

int32_t ImapMail_ProcessMsg(AccountModule* m) {
    traceLabel = "ImapMail.ProcessMsg";
    ImapSession* imap = m->imapSession;
    SmtpSession* smtp = m->smtpSession;
    MailIndex* idx = threadState.mailIndex;
    const bool leave = str_toBool(orEmpty(globals.curAcctLeave)) != 0;

    const char* cursor = m->msgList;
    const char* end = m->msgList ? m->msgList + m->msgListLen : nullptr;
    char status[96];
    MarkAhead mark;
    for (int i = 1; i <= m->msgCount; ++i) {
        traceLabel = "ImapMail.ProcessMsg";
        if (globals.stopRequest.load() == 1) return -1;
        const char* line;
        size_t n;
        if (!lines_next(&cursor, end, &line, &n)) break;
        char* uid = takeUid(line, n);
        if (!uid) continue;
        snprintf(status, sizeof status, "Forwarding message %i of %i", i, m->msgCount);
        win_status(status);
        win_progressPos(i - 1);

        traceLabel = "ImapMail.ProcessMsg.Fetch the message";
        if (imap_fetch(imap, uid) < 0) {
            mem_free(uid);
            return ImapError(m);
        }
        SendMsgReset(&m->relay);
        const char* sender = acct_sender();
        const char* rcpt = acct_recipient();
        trace("Sender: %s  Recipient: %s", sender, rcpt);
        traceLabel = "ImapMail.ProcessMsg.Send the envelope";
        if (smtp_startMsg(smtp, sender, rcpt) < 0) {
            mem_free(uid);
            return SmtpError(smtp);
        }

        traceLabel = "ImapMail.ProcessMsg.Relay the message";
        int32_t got;
        while ((got = imap_readData(imap)) != 0) {
            if (got < 0) {
                mem_free(uid);
                return ImapError(m);
            }
            m->relay.msgBytes += got;
            if (SendMsgText(&m->relay, imap->data, 0) < 0) {
                mem_free(uid);
                return SmtpError(smtp);
            }
            sendProgress(status, m->relay.msgBytes);
        }
        // The previous message's mark must be on disk before this one can be
        // accepted: a crash then re-sends at most one message.
        markAhead_wait(&mark);
        if (SendMsgFlush(&m->relay) < 0 || smtp_endMsg(smtp) < 0) {
            mem_free(uid);
            return SmtpError(smtp);
        }

        // The SMTP server has the message: from here on it is forwarded.
        traceLabel = "ImapMail.ProcessMsg.Mark forwarded";
        trace("MarkAcct F msgID: %s", uid);
        // Deleting: "D" says forwarded as well, so one journal sync does.
        if (leave) markAhead_start(&mark, idx, uid, 'F');
        if (!leave) {
            snprintf(status, sizeof status, "Clearing message %i of %i", i, m->msgCount);
            win_status(status);
            trace("MarkAcct D msgID: %s", uid);
            markAhead_start(&mark, idx, uid, 'D');
            if (imap_storeDeleted(imap, uid) < 0) {
                mem_free(uid);
                return ImapError(m);
            }
        }
        mem_free(uid);
        win_progressPos(i);
    }
    return 0;
}

int32_t ImapMail_CloseAccount(AccountModule* m) {
    traceLabel = "ImapMail.CloseAccount";
    trace("Closing account");
    ImapSession* imap = m->imapSession;
    if (imap->socket && imap->socket->connected) {
        if (imap_close(imap) < 0) return ImapError(m);
        mailIndex_confirmDeletes(threadState.mailIndex);
        return 0;
    }
    // Without CLOSE nothing was expunged: the deletions stay pending.
    trace("Connection gone before CLOSE; deletions stay pending");
    return 0;
}
