// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts/popmail.h"

#include <cstdint>

#include "accounts/protosession.h"
#include "engine/errors.h"
#include "foundation/str.h"
#include "protocols/pop3.h"

namespace {

// Splits a "number uid" line: the number and the uid (second blank-separated
// field) as fresh strings. 0, or -1 when the line has no uid.
int splitUidl(const char* line, size_t n, char** num, char** uid) {
    // Walks four runs in turn: blanks, the number, blanks, the uid. Anything after the uid is
    // ignored. For example, "  3 abc12 x" gives num "3" and uid "abc12".
    size_t i = 0;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t numStart = i;
    while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
    size_t numEnd = i;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t uidStart = i;
    while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
    // A bare "3" leaves the uid run empty, as does a blank line for both runs, so the line is
    // rejected.
    if (numEnd == numStart || i == uidStart) return -1;
    *num = str_copyN(line + numStart, numEnd - numStart);
    *uid = str_copyN(line + uidStart, i - uidStart);
    return (*num && *uid) ? 0 : -1;
}

// RETR would refuse anything else, at every visit.
const char* refuseNumber(const char* num) {
    // The number must fit in an int32; the result is null when it is accepted and the reason text
    // when it is refused.
    return acct_isNumber(num, INT32_MAX) ? nullptr : "not a message number";
}

// Filled into the kOps slot the IMAP module leaves null, so each queued POP message traces its
// number next to its uid.
void traceQueued(const char* num, const char* uid) { trace("msgNum: %s   msgID: %s", num, uid); }

using Pop = PopSession;

// Positional, in AcctProto's field order. pop_delete fills destroy and frees the session; pop_quit
// is finish, and only a clean finish makes the server carry the deletions out.
constexpr AcctProto<Pop> kProto = {
    "POP",
    pop_open,
    pop_uidl,
    pop_quit,
    pop_delete,
    PopError,
    "PopMail.OpenAccount.Log in",
    "PopMail.OpenAccount.Get mail list",
    // Without a QUIT the server rolled the deletions back.
    "Connection gone before QUIT; deletions stay pending",
};

// Positional, in the same layout as the IMAP module's. Messages are fetched with RETR and removed
// with DELE by their number, and the uid is what the index remembers.
const AcctMsgOps kOps = {
    splitUidl,
    refuseNumber,
    traceQueued,
    proto_call<Pop, pop_retr, PopError>,
    proto_read<Pop, pop_readData, PopError>,
    proto_call<Pop, pop_dele, PopError>,
    nullptr,
    "PopMail.OpenAccount.Compare with the index",
    "PopMail.OpenAccount.Message cleanup",
    "PopMail.ProcessMsg",
    "PopMail.ProcessMsg.Retrieve the message",
    "PopMail.ProcessMsg.Send the envelope",
    "PopMail.ProcessMsg.Relay the message",
    "PopMail.ProcessMsg.Mark forwarded",
    false,
    proto_ahead<Pop, pop_retrAhead, PopError>,
};

}   // namespace

// The session made here is the state every later call reaches through proto_session. freeState
// closes a socket still open and then calls kProto.destroy.
void PopMail_Init(AccountModule* m) {
    m->OpenAccount = PopMail_OpenAccount;
    m->ProcessMsg = PopMail_ProcessMsg;
    m->CloseAccount = PopMail_CloseAccount;
    m->state = pop_new();
    m->freeState = proto_free<Pop, kProto>;
}

// With no session, connError gets a null socket; the handler still reports and returns the failure
// result.
int32_t PopError(AccountModule* m) {
    traceLabel = "PopMail.PopError";
    PopSession* pop = proto_session<Pop>(m);
    return acctModule_fail(m, connError(pop ? pop->socket : nullptr, m->acct.slot));
}

// The login must succeed first; proto_list then reads the UIDL listing from the session's data.
int32_t PopMail_OpenAccount(AccountModule* m) {
    traceLabel = "PopMail.OpenAccount";
    if (proto_logIn(m, kProto) < 0) return -1;
    return proto_list(m, kProto, &kOps);
}

int32_t PopMail_ProcessMsg(AccountModule* m) {
    traceLabel = "PopMail.ProcessMsg";
    return acct_forwardQueue(m, &kOps);
}

// QUIT is sent only while the socket is connected; otherwise the deletions stay pending for the
// next visit.
int32_t PopMail_CloseAccount(AccountModule* m) {
    traceLabel = "PopMail.CloseAccount";
    return proto_close(m, kProto);
}
