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
#include "prefs/prefs.h"
#include "protocols/pop3.h"
#include "protocols/smtp.h"

namespace {

// The socket label and the server name in texts; an account saved without a
// type still reads "POP".
const char* acctLabel(const AccountModule* m) {
    const char* t = m->acct.type;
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
    *num = str_copyN(line + numStart, numEnd - numStart);
    *uid = str_copyN(line + uidStart, i - uidStart);
    return (*num && *uid) ? 0 : -1;
}

// RETR would refuse anything else, at every visit.
const char* refuseNumber(const char* num) {
    return acct_isNumber(num, INT32_MAX) ? nullptr : "not a message number";
}

void traceQueued(const char* num, const char* uid) { trace("msgNum: %s   msgID: %s", num, uid); }

// The module's own session, held in its state for the visit.
PopSession* sessionOf(const AccountModule* m) { return static_cast<PopSession*>(m ? m->state : nullptr); }

void freeSession(void* p) {
    auto* pop = static_cast<PopSession*>(p);
    if (pop->socket && pop->socket->sock != -1) bSocket_close(pop->socket);
    pop_delete(pop);
}

int32_t retrieve(AccountModule* m, const char* num, const char*) {
    return pop_retr(sessionOf(m), num) < 0 ? PopError(m) : 0;
}

int32_t readPiece(AccountModule* m, const char** data) {
    int32_t got = pop_readData(sessionOf(m));
    if (got < 0) return PopError(m);
    *data = sessionOf(m)->data.text;
    return got;
}

int32_t dele(AccountModule* m, const char* num, const char*) {
    return pop_dele(sessionOf(m), num) < 0 ? PopError(m) : 0;
}

int32_t retrieveAhead(AccountModule* m, const char* num, const char*) {
    int32_t rc = pop_retrAhead(sessionOf(m), num);
    return rc < 0 ? PopError(m) : rc;
}

const AcctMsgOps kOps = {
    splitUidl,
    refuseNumber,
    traceQueued,
    retrieve,
    readPiece,
    dele,
    nullptr,
    "PopMail.OpenAccount.Compare with the index",
    "PopMail.OpenAccount.Message cleanup",
    "PopMail.ProcessMsg",
    "PopMail.ProcessMsg.Retrieve the message",
    "PopMail.ProcessMsg.Send the envelope",
    "PopMail.ProcessMsg.Relay the message",
    "PopMail.ProcessMsg.Mark forwarded",
    false,
    retrieveAhead,
};

}   // namespace

void PopMail_Init(AccountModule* m) {
    m->OpenAccount = PopMail_OpenAccount;
    m->ProcessMsg = PopMail_ProcessMsg;
    m->CloseAccount = PopMail_CloseAccount;
    m->state = pop_new();
    m->freeState = freeSession;
}

int32_t PopError(AccountModule* m) {
    traceLabel = "PopMail.PopError";
    PopSession* pop = sessionOf(m);
    return acctModule_fail(m, connError(pop ? pop->socket : nullptr, m->acct.slot));
}

int32_t PopMail_OpenAccount(AccountModule* m) {
    traceLabel = "PopMail.OpenAccount";
    PopSession* pop = sessionOf(m);
    if (!pop) {
        trace("Out of memory for the account");
        return -1;
    }
    const AcctContext& a = m->acct;
    acct_showConnecting(acctLabel(m));

    traceLabel = "PopMail.OpenAccount.Log in";
    pop->socket->caFile = a.caFile;
    char* login = acct_loginText(a);
    int32_t rc = pop_open(pop, orEmpty(a.server), orEmpty(login), acctLabel(m), prefs_secureMode(a.secure),
                          *orEmpty(a.oauth) != 0);
    acct_freeSecret(login);
    if (rc < 0) return PopError(m);

    traceLabel = "PopMail.OpenAccount.Get mail list";
    MailIndex* idx = threadState.mailIndex;
    AcctListing l;
    acct_startListing(m, idx, &l);
    if (pop_uidl(pop) < 0) return PopError(m);
    return acct_compareListing(m, idx, &l, &kOps, &pop->data);
}

int32_t PopMail_ProcessMsg(AccountModule* m) {
    traceLabel = "PopMail.ProcessMsg";
    return acct_forwardQueue(m, &kOps);
}

int32_t PopMail_CloseAccount(AccountModule* m) {
    traceLabel = "PopMail.CloseAccount";
    trace("Closing account");
    PopSession* pop = sessionOf(m);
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
