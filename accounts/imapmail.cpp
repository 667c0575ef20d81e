#include "accounts/imapmail.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "accounts/acctcommon.h"
#include "engine/alert.h"
#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/imap.h"
#include "protocols/smtp.h"

namespace {

const char* acctLabel() {
    const char* t = globals.curAcctType;
    return (t && *t) ? t : "IMAP";
}

// A uid line as a fresh string; null for an empty line.
char* takeUid(const char* line, size_t n) {
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
    while (n > 0 && (*line == ' ' || *line == '\t')) ++line, --n;
    if (n == 0) return nullptr;
    return acct_freshBytes(line, n);
}

// A mailbox re-created on the server numbers its messages anew, and the
// remembered UIDs then name other messages: everything listed is new again
// (forwarded twice rather than lost). The emptied section is written at once,
// so a crash later in the visit does not bring the old UIDs back.
int32_t checkUidValidity(ImapSession* imap, MailIndex* idx) {
    if (imap->uidValidity == 0 || imap->uidValidity == idx->uidValidity) return 0;
    threadState.indexChanged = 1;
    uint32_t before = idx->uidValidity;
    idx->uidValidity = imap->uidValidity;
    if (before == 0) return 0;   // first seen: the UIDs are those remembered
    trace("UIDVALIDITY changed from %u to %u: all messages are new", before, imap->uidValidity);
    char text[160];
    snprintf(text, sizeof text, "The mailbox was re-created on the server (UIDVALIDITY %u, before %u).",
             imap->uidValidity, before);
    alert_logEntry(text, "Its messages are forwarded again, since their numbers changed.", "Continue");
    mailIndex_forgetAll(idx);
    if (PutAcctIndex(idx) < 0) return indexError(idx);
    return 0;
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

    acct_showConnecting(acctLabel());

    traceLabel = "ImapMail.OpenAccount.Log in";
    char* login = acct_loginText(0);
    int32_t rc = imap_open(imap, acct_orEmpty(globals.curAcctServer), acct_orEmpty(login), acctLabel(),
                           str_toBool(acct_orEmpty(globals.curAcctSecure)));
    acct_freeSecret(login);
    if (rc < 0) return ImapError(m);
    if (checkUidValidity(imap, idx) < 0) return -1;

    traceLabel = "ImapMail.OpenAccount.Get mail list";
    AcctListing l;
    acct_startListing(m, idx, &l);
    if (imap_uidList(imap) < 0) return ImapError(m);
    acct_traceListingSize(imap->data, imap->dataLen);
    const char* end = acct_takeListing(m, &imap->data, &imap->dataLen, &imap->dataCap);

    traceLabel = "ImapMail.OpenAccount.Compare with the index";
    const char* cursor = m->msgList;
    const char* line;
    size_t n;
    while (lines_next(&cursor, end, &line, &n)) {
        char* uid = takeUid(line, n);
        if (!uid) continue;
        // UID FETCH would refuse anything else, at every visit.
        if (!acct_isNumber(uid, UINT32_MAX))
            acct_skipEntry(&l, uid, strlen(uid), "not a UID");
        else
            acct_compareEntry(m, idx, &l, uid, uid, strlen(uid));
        mem_free(uid);
    }
    if (acct_endListing(m, idx, &l) < 0) {
        acct_freeListing(&l);
        return -1;
    }

    if (l.cleanupCount > 0) {
        traceLabel = "ImapMail.OpenAccount.Message cleanup";
        acct_showCleanup(&l);
        const char* cend = l.cleanup + l.cleanupLen;
        const char* cc = l.cleanup;
        int i = 0;
        while (lines_next(&cc, cend, &line, &n)) {
            char* uid = takeUid(line, n);
            if (!uid) continue;
            int32_t r = mailIndex_setStatus(idx, uid, 'D') < 0 ? indexError(idx) : 0;
            if (r == 0 && imap_storeDeleted(imap, uid) < 0) r = ImapError(m);
            mem_free(uid);
            if (r < 0) {
                acct_freeListing(&l);
                return -1;
            }
            win_progressPos(++i);
        }
    }
    acct_freeListing(&l);
    return 0;
}

int32_t ImapMail_ProcessMsg(AccountModule* m) {
    traceLabel = "ImapMail.ProcessMsg";
    ImapSession* imap = m->imapSession;
    const bool leave = str_toBool(acct_orEmpty(globals.curAcctLeave)) != 0;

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
        acct_showForwarding(status, sizeof status, i, m->msgCount);

        traceLabel = "ImapMail.ProcessMsg.Fetch the message";
        if (imap_fetch(imap, uid) < 0) {
            mem_free(uid);
            return ImapError(m);
        }
        if (acct_startMsg(m, "ImapMail.ProcessMsg.Send the envelope") < 0) {
            mem_free(uid);
            return -1;
        }

        traceLabel = "ImapMail.ProcessMsg.Relay the message";
        int32_t got;
        while ((got = imap_readData(imap)) != 0) {
            if (got < 0) {
                mem_free(uid);
                return ImapError(m);
            }
            if (acct_relayPiece(m, imap->data, got, status) < 0) {
                mem_free(uid);
                return -1;
            }
        }
        if (acct_endMsg(m, &mark) < 0) {
            mem_free(uid);
            return -1;
        }

        // The SMTP server has the message: from here on it is forwarded.
        traceLabel = "ImapMail.ProcessMsg.Mark forwarded";
        acct_markForwarded(&mark, uid, i, m->msgCount, leave);
        if (!leave && imap_storeDeleted(imap, uid) < 0) {
            mem_free(uid);
            return ImapError(m);
        }
        mem_free(uid);
        win_progressPos(i);
    }
    return acct_endMarks(&mark);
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
