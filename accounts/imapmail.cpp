// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts/imapmail.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "accounts/protosession.h"
#include "engine/alert.h"
#include "engine/errors.h"
#include "foundation/str.h"
#include "protocols/imap.h"

namespace {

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

using Imap = ImapSession;

constexpr AcctProto<Imap> kProto = {
    "IMAP",
    imap_open,
    imap_uidList,
    imap_close,
    imap_delete,
    ImapError,
    "ImapMail.OpenAccount.Log in",
    "ImapMail.OpenAccount.Get mail list",
    // Without CLOSE nothing was expunged.
    "Connection gone before CLOSE; deletions stay pending",
};

// UID FETCH would refuse anything else, at every visit.
const char* refuseUid(const char* uid) { return acct_isNumber(uid, UINT32_MAX) ? nullptr : "not a UID"; }

const AcctMsgOps kOps = {
    splitUid,
    refuseUid,
    nullptr,
    proto_call<Imap, imap_fetch, ImapError>,
    proto_read<Imap, imap_readData, ImapError>,
    proto_call<Imap, imap_storeDeleted, ImapError>,
    nullptr,
    "ImapMail.OpenAccount.Compare with the index",
    "ImapMail.OpenAccount.Message cleanup",
    "ImapMail.ProcessMsg",
    "ImapMail.ProcessMsg.Fetch the message",
    "ImapMail.ProcessMsg.Send the envelope",
    "ImapMail.ProcessMsg.Relay the message",
    "ImapMail.ProcessMsg.Mark forwarded",
    false,
    proto_ahead<Imap, imap_fetchAhead, ImapError>,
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
    m->freeState = proto_free<Imap, kProto>;
}

int32_t ImapError(AccountModule* m) {
    traceLabel = "ImapMail.ImapError";
    ImapSession* imap = proto_session<Imap>(m);
    return acctModule_fail(m, connError(imap ? imap->socket : nullptr, m->acct.slot));
}

int32_t ImapMail_OpenAccount(AccountModule* m) {
    traceLabel = "ImapMail.OpenAccount";
    trace("ImapMail OpenAccount");
    if (proto_logIn(m, kProto) < 0) return -1;
    if (checkUidValidity(m, proto_session<Imap>(m), threadState.mailIndex) < 0) return -1;
    return proto_list(m, kProto, &kOps);
}

int32_t ImapMail_ProcessMsg(AccountModule* m) {
    traceLabel = "ImapMail.ProcessMsg";
    return acct_forwardQueue(m, &kOps);
}

int32_t ImapMail_CloseAccount(AccountModule* m) {
    traceLabel = "ImapMail.CloseAccount";
    return proto_close(m, kProto);
}
