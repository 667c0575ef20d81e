// SPDX-License-Identifier: GPL-3.0-or-later
// The steps the mail-protocol modules (POP3, IMAP) share around their
// clients. Each module's state is its client's session (PopSession,
// ImapSession: an owned socket and a data buffer); the module describes
// its client in an AcctProto and its message operations in an AcctMsgOps
// whose entries proto_call and proto_read make from the client's calls.
#pragma once

#include <cstdint>

#include "accounts/acctcommon.h"
#include "engine/mailindex.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "protocols/smtp.h"

template <typename Session>
struct AcctProto {
    const char* label;   // the server's label for an account saved without a type ("POP")
    int32_t (*open)(Session* s, const char* server, const char* login, const char* label, int32_t secure,
                    bool bearer);
    int32_t (*list)(Session* s);     // the listing into s->data (UIDL, UID SEARCH)
    int32_t (*finish)(Session* s);   // QUIT; CLOSE and LOGOUT: carries the deletions out
    void (*destroy)(Session* s);
    int32_t (*error)(AccountModule* m);   // the module's error handler
    const char* logInLabel;               // trace labels of the steps
    const char* listLabel;
    const char* goneText;   // traced when the connection is gone before finish
};

template <typename Session>
Session* proto_session(const AccountModule* m) {
    return static_cast<Session*>(m ? m->state : nullptr);
}

// The account's type, or p.label for an account saved without one: the
// socket label and the server's name in texts.
template <typename Session>
const char* proto_label(const AcctProto<Session>& p) {
    const char* t = acct_type();
    return *t ? t : p.label;
}

// Closes what the session left open and frees it (the module's freeState).
template <typename Session, const AcctProto<Session>& P>
void proto_free(void* state) {
    auto* s = static_cast<Session*>(state);
    if (s->socket && s->socket->sock != -1) bSocket_close(s->socket);
    P.destroy(s);
}

// "Connecting to <label> Server" and the login with the account's server,
// security and sign-in kind. 0, or the error handler's result.
template <typename Session>
int32_t proto_logIn(AccountModule* m, const AcctProto<Session>& p) {
    Session* s = proto_session<Session>(m);
    if (!s) {
        trace("Out of memory for the account");
        return -1;
    }
    acct_showConnecting(proto_label(p));
    traceLabel = p.logInLabel;
    const AcctContext& a = m->acct;
    s->socket->caFile = a.caFile;
    char* login = acct_loginText(a);
    int32_t rc = p.open(s, orEmpty(a.server), orEmpty(login), proto_label(p), prefs_secureMode(a.secure),
                        *orEmpty(a.oauth) != 0);
    acct_freeSecret(login);
    return rc < 0 ? p.error(m) : 0;
}

// The server's listing compared with the index and the cleanup run (the
// rest of OpenAccount once logged in). 0 or -1.
template <typename Session>
int32_t proto_list(AccountModule* m, const AcctProto<Session>& p, const AcctMsgOps* ops) {
    Session* s = proto_session<Session>(m);
    traceLabel = p.listLabel;
    MailIndex* idx = threadState.mailIndex;
    AcctListing l;
    acct_startListing(m, idx, &l);
    if (p.list(s) < 0) return p.error(m);
    return acct_compareListing(m, idx, &l, ops, &s->data);
}

// CloseAccount: finish while the connection is up, and only when it went
// through are the deletions confirmed; otherwise the server rolled them
// back and they stay pending ("D") for the next visit.
template <typename Session>
int32_t proto_close(AccountModule* m, const AcctProto<Session>& p) {
    trace("Closing account");
    Session* s = proto_session<Session>(m);
    if (s->socket && s->socket->connected) {
        if (p.finish(s) < 0) return p.error(m);
        mailIndex_confirmDeletes(threadState.mailIndex);
        return 0;
    }
    trace("%s", p.goneText);
    return 0;
}

// A message operation (AcctMsgOps fetch, remove) from a client call on the
// message's handle: 0, or the error handler's result.
template <typename Session, int32_t (*Call)(Session*, const char*), int32_t (*Error)(AccountModule*)>
int32_t proto_call(AccountModule* m, const char* handle, const char*) {
    return Call(proto_session<Session>(m), handle) < 0 ? Error(m) : 0;
}

// AcctMsgOps ahead from the client's call that asks ahead: 1 when asked, 0
// when not now, or the error handler's result.
template <typename Session, int32_t (*Ahead)(Session*, const char*), int32_t (*Error)(AccountModule*)>
int32_t proto_ahead(AccountModule* m, const char* handle, const char*) {
    int32_t rc = Ahead(proto_session<Session>(m), handle);
    return rc < 0 ? Error(m) : rc;
}

// AcctMsgOps read from the client's read call: the piece in the session's data.
template <typename Session, int32_t (*Read)(Session*), int32_t (*Error)(AccountModule*)>
int32_t proto_read(AccountModule* m, const char** data) {
    Session* s = proto_session<Session>(m);
    int32_t got = Read(s);
    if (got < 0) return Error(m);
    *data = s->data.text;
    return got;
}
