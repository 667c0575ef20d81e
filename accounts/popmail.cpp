#include "accounts/popmail.h"

#include <cstdint>

#include "accounts/acctcommon.h"
#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/pop3.h"
#include "protocols/smtp.h"

namespace {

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
    *num = acct_freshBytes(line + numStart, numEnd - numStart);
    *uid = acct_freshBytes(line + uidStart, i - uidStart);
    return (*num && *uid) ? 0 : -1;
}

void freeBoth(char** a, char** b) {
    if (*a) mem_free(*a);
    if (*b) mem_free(*b);
    *a = *b = nullptr;
}

}  // namespace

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

    acct_showConnecting(acctLabel());

    traceLabel = "PopMail.OpenAccount.Log in";
    char* login = acct_loginText(0);
    int32_t rc = pop_open(pop, acct_orEmpty(globals.curAcctServer), acct_orEmpty(login), acctLabel(),
                          str_toBool(acct_orEmpty(globals.curAcctSecure)));
    acct_freeSecret(login);
    if (rc < 0) return PopError(m);

    traceLabel = "PopMail.OpenAccount.Get mail list";
    AcctListing l;
    acct_startListing(m, idx, &l);
    if (pop_uidl(pop) < 0) return PopError(m);
    acct_traceListingSize(pop->data, pop->dataLen);
    const char* end = acct_takeListing(m, &pop->data, &pop->dataLen, &pop->dataCap);

    traceLabel = "PopMail.OpenAccount.Compare with the index";
    const char* cursor = m->msgList;
    const char* line;
    size_t n;
    while (lines_next(&cursor, end, &line, &n)) {
        char* num = nullptr;
        char* uid = nullptr;
        // A message without an identifier can't be remembered, and one whose
        // number RETR would refuse would stop the account at every visit:
        // both stay on the server untouched.
        if (splitUidl(line, n, &num, &uid) < 0)
            acct_skipEntry(&l, line, n, "no identifier");
        else if (!acct_isNumber(num, INT32_MAX))
            acct_skipEntry(&l, line, n, "not a message number");
        else
            acct_compareEntry(m, idx, &l, uid, line, n);
        freeBoth(&num, &uid);
    }
    if (acct_endListing(m, idx, &l) < 0) {
        acct_freeListing(&l);
        return -1;
    }

    if (l.cleanupCount > 0) {
        traceLabel = "PopMail.OpenAccount.Message cleanup";
        acct_showCleanup(&l);
        const char* cend = l.cleanup + l.cleanupLen;
        const char* cc = l.cleanup;
        int i = 0;
        while (lines_next(&cc, cend, &line, &n)) {
            char* num = nullptr;
            char* uid = nullptr;
            if (splitUidl(line, n, &num, &uid) < 0) {
                freeBoth(&num, &uid);
                continue;
            }
            int32_t r = mailIndex_setStatus(idx, uid, 'D') < 0 ? indexError(idx) : 0;
            if (r == 0 && pop_dele(pop, num) < 0) r = PopError(m);
            freeBoth(&num, &uid);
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

int32_t PopMail_ProcessMsg(AccountModule* m) {
    traceLabel = "PopMail.ProcessMsg";
    PopSession* pop = m->popSession;
    const bool leave = str_toBool(acct_orEmpty(globals.curAcctLeave)) != 0;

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
        acct_showForwarding(status, sizeof status, i, m->msgCount);

        traceLabel = "PopMail.ProcessMsg.Retrieve the message";
        if (pop_retr(pop, num) < 0) {
            freeBoth(&num, &uid);
            return PopError(m);
        }
        if (acct_startMsg(m, "PopMail.ProcessMsg.Send the envelope") < 0) {
            freeBoth(&num, &uid);
            return -1;
        }

        traceLabel = "PopMail.ProcessMsg.Relay the message";
        int32_t got;
        while ((got = pop_readData(pop)) != 0) {
            if (got < 0) {
                freeBoth(&num, &uid);
                return PopError(m);
            }
            if (acct_relayPiece(m, pop->data, got, status) < 0) {
                freeBoth(&num, &uid);
                return -1;
            }
        }
        if (acct_endMsg(m, &mark) < 0) {
            freeBoth(&num, &uid);
            return -1;
        }

        // The SMTP server has the message: from here on it is forwarded.
        traceLabel = "PopMail.ProcessMsg.Mark forwarded";
        acct_markForwarded(&mark, uid, i, m->msgCount, leave);
        if (!leave && pop_dele(pop, num) < 0) {
            freeBoth(&num, &uid);
            return PopError(m);
        }
        freeBoth(&num, &uid);
        win_progressPos(i);
    }
    return acct_endMarks(&mark);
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
