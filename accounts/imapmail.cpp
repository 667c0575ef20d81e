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
#include "prefs/prefs.h"
#include "protocols/imap.h"
#include "protocols/smtp.h"

namespace {

const char* acctLabel(const AccountModule* m) {
    const char* t = m->acct.type;
    return (t && *t) ? t : "IMAP";
}

// A uid line: the uid is both the handle and the identifier (fresh
// strings). -1 for an empty line.
int splitUid(const char* line, size_t n, char** handle, char** uid) {
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
    while (n > 0 && (*line == ' ' || *line == '\t')) ++line, --n;
    if (n == 0) return -1;
    *handle = str_copyN(line, n);
    *uid = str_copyN(line, n);
    return (*handle && *uid) ? 0 : -1;
}

// The module's own session, held in its state for the visit.
ImapSession* sessionOf(const AccountModule* m) { return static_cast<ImapSession*>(m ? m->state : nullptr); }

void freeSession(void* p) {
    auto* imap = static_cast<ImapSession*>(p);
    if (imap->socket && imap->socket->sock != -1) bSocket_close(imap->socket);
    imap_delete(imap);
}

// UID FETCH would refuse anything else, at every visit.
const char* refuseUid(const char* uid) { return acct_isNumber(uid, UINT32_MAX) ? nullptr : "not a UID"; }

int32_t fetch(AccountModule* m, const char* uid, const char*) {
    return imap_fetch(sessionOf(m), uid) < 0 ? ImapError(m) : 0;
}

int32_t readPiece(AccountModule* m, const char** data) {
    int32_t got = imap_readData(sessionOf(m));
    if (got < 0) return ImapError(m);
    *data = sessionOf(m)->data.text;
    return got;
}

int32_t flagDeleted(AccountModule* m, const char* uid, const char*) {
    return imap_storeDeleted(sessionOf(m), uid) < 0 ? ImapError(m) : 0;
}

int32_t fetchAhead(AccountModule* m, const char* uid, const char*) {
    int32_t rc = imap_fetchAhead(sessionOf(m), uid);
    return rc < 0 ? ImapError(m) : rc;
}

const AcctMsgOps kOps = {
    splitUid,
    refuseUid,
    nullptr,
    fetch,
    readPiece,
    flagDeleted,
    nullptr,
    "ImapMail.OpenAccount.Compare with the index",
    "ImapMail.OpenAccount.Message cleanup",
    "ImapMail.ProcessMsg",
    "ImapMail.ProcessMsg.Fetch the message",
    "ImapMail.ProcessMsg.Send the envelope",
    "ImapMail.ProcessMsg.Relay the message",
    "ImapMail.ProcessMsg.Mark forwarded",
    false,
    fetchAhead,
};

// A mailbox re-created on the server numbers its messages anew, and the
// remembered UIDs then name other messages: everything listed is new again
// (forwarded twice rather than lost). The emptied section is written at once,
// so a crash later in the visit does not bring the old UIDs back.
int32_t checkUidValidity(AccountModule* m, ImapSession* imap, MailIndex* idx) {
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
    if (PutAcctIndex(idx) < 0) return acctModule_fail(m, indexError(idx));
    return 0;
}

}   // namespace

void ImapMail_Init(AccountModule* m) {
    m->OpenAccount = ImapMail_OpenAccount;
    m->ProcessMsg = ImapMail_ProcessMsg;
    m->CloseAccount = ImapMail_CloseAccount;
    m->state = imap_new();
    m->freeState = freeSession;
}

int32_t ImapError(AccountModule* m) {
    traceLabel = "ImapMail.ImapError";
    ImapSession* imap = sessionOf(m);
    return acctModule_fail(m, connError(imap ? imap->socket : nullptr, m->acct.slot));
}

int32_t ImapMail_OpenAccount(AccountModule* m) {
    traceLabel = "ImapMail.OpenAccount";
    trace("ImapMail OpenAccount");
    ImapSession* imap = sessionOf(m);
    MailIndex* idx = threadState.mailIndex;
    if (!imap) {
        trace("Out of memory for the account");
        return -1;
    }

    const AcctContext& a = m->acct;
    acct_showConnecting(acctLabel(m));

    traceLabel = "ImapMail.OpenAccount.Log in";
    imap->socket->caFile = a.caFile;
    char* login = acct_loginText(a);
    int32_t rc = imap_open(imap, orEmpty(a.server), orEmpty(login), acctLabel(m), prefs_secureMode(a.secure),
                           *orEmpty(a.oauth) != 0);
    acct_freeSecret(login);
    if (rc < 0) return ImapError(m);
    if (checkUidValidity(m, imap, idx) < 0) return -1;

    traceLabel = "ImapMail.OpenAccount.Get mail list";
    AcctListing l;
    acct_startListing(m, idx, &l);
    if (imap_uidList(imap) < 0) return ImapError(m);
    return acct_compareListing(m, idx, &l, &kOps, &imap->data);
}

int32_t ImapMail_ProcessMsg(AccountModule* m) {
    traceLabel = "ImapMail.ProcessMsg";
    return acct_forwardQueue(m, &kOps);
}

int32_t ImapMail_CloseAccount(AccountModule* m) {
    traceLabel = "ImapMail.CloseAccount";
    trace("Closing account");
    ImapSession* imap = sessionOf(m);
    if (imap->socket && imap->socket->connected) {
        if (imap_close(imap) < 0) return ImapError(m);
        mailIndex_confirmDeletes(threadState.mailIndex);
        return 0;
    }
    // Without CLOSE nothing was expunged: the deletions stay pending.
    trace("Connection gone before CLOSE; deletions stay pending");
    return 0;
}
