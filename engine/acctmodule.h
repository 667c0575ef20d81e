// SPDX-License-Identifier: GPL-3.0-or-later
// The account module: the worker's handle on one visit of one account, and
// what the run does after a failed step of it.
#pragma once

#include <cstdint>

#include "engine/acctcontext.h"
#include "engine/relay.h"
#include "foundation/buffer.h"

// What the run does after a failure, as the error handler decided (its
// alert's reply, a stop request, a sign-in). In order of weight: a later
// decision of the same visit never weakens an earlier one.
enum class RunNext : int32_t {
    NextAccount,   // go on with the next account
    Retry,         // the same account once more
    Stop,          // the run ends: a stop request, or nothing can be sent
    Cancel,        // the user chose to stop in an alert: the run ends "Stopped"
};

inline RunNext runNext_join(RunNext a, RunNext b) { return a > b ? a : b; }

struct HttpSocket;
struct SmtpSession;
struct MailIndex;
struct AccountModule;

using AccountOp = int32_t (*)(AccountModule*);
using ModuleInit = void (*)(AccountModule*);

// One object per processed account, created zero-filled, destroyed after it.
struct AccountModule {
    AccountOp OpenAccount;    // connect, log in, list, compare with the index; 0 = success
    AccountOp ProcessMsg;     // forward the queued messages; negative = abandon the account
    AccountOp CloseAccount;   // clean-up on the server, log out

    AcctContext acct;   // the account, set before the module's initialiser runs
    RunNext next;       // after a failed step: what its error handler decided (acctModule_fail)

    int32_t msgCount;   // messages queued by OpenAccount
    Buffer msgList;     // one line per queued message

    RelayState relay;   // per-message relay filter state (relay.smtpSession = smtpSession)

    // Working state private to the module (a struct of its own: its mail
    // session, web page addresses, form values, tokens), freed with the
    // module by freeState, which also closes what the module left open.
    void* state;
    void (*freeState)(void* state);

    // The run's sessions, filled in before the module's initialiser runs.
    HttpSocket* httpSession;
    SmtpSession* smtpSession;
};

// A failed step of module m: keeps its error handler's decision for the
// worker. -1, what the step returns.
inline int32_t acctModule_fail(AccountModule* m, RunNext next) {
    if (m) m->next = runNext_join(m->next, next);
    return -1;
}
