// SPDX-License-Identifier: GPL-3.0-or-later
// The worker: one forwarding run on its own thread.
//
// MainThread_Run walks the account slots of `globals` in order, stopping at
// the first free slot. For each enabled account it loads the account's part
// of the index, picks the module for the account's type (its row's module
// kind) and drives it:
//   OpenAccount -> (OpenSMTP -> ProcessMsg -> CloseSMTP, when msgCount > 0)
//   -> CloseAccount
// then writes the index back (FlushIndex), closes whatever connection of
// the run is still open (FlushSockets) and destroys the module, which closes
// its own. A failing step has shown its alert through an error handler
// (SmtpError, PopError, ImapError, webError), whose decision (RunNext, kept
// in the module) the worker acts on: the next account, the same one again,
// or the end of the run.
//
// The shell sets globals.threadRunning to 1 and clears stopRequest before it
// starts the thread; the worker clears threadRunning as its last act.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/acctmodule.h"
#include "engine/bridge.h"
#include "engine/relay.h"

struct HttpSession;
struct SmtpSession;

// The worker's run state: one record per process, reset at the start of a run.
struct ThreadState {
    HttpSession* inetSession;   // the run's internet session
    // The worker's own record of what it decided (only it writes them).
    int32_t loopDone;            // 1 ends the account loop after the current step
    int32_t userStopped;         // the user chose to stop in an alert: "Stopped"
    int32_t retryAccount;        // the next pass processes the same slot again
    int32_t acctIndex;           // slot (0-19) in progress; -1 before the first
    uint32_t runSlots;           // the slots this run visits: bit n for slot n
    int32_t indexChanged;        // mailIndex must be written back
    MailIndex* mailIndex;        // entries of the account in progress
    AccountModule* acctModule;   // module of the account in progress

    // Outcome of the run, for the headless runner's exit status: accounts
    // that ended in a failure that was not retried, and whether the run
    // could not start at all.
    int32_t failedAccounts;
    int32_t startFailed;
    int32_t lockBusy;   // another run held the run lock past the wait

    // What the run forwarded: messages the SMTP server took, and accounts
    // (slots) that forwarded at least one; acctForwarded is the current
    // slot's part, kept over a retry.
    int32_t msgsForwarded;
    int32_t acctsForwarded;
    int32_t acctForwarded;
    int32_t historyErrorShown;
    int historyFd = -1;   // the history, open for the run's lines; -1 when not open
};

extern ThreadState threadState;

// The modules the worker picks from, one initialiser per AcctModuleKind
// (the programs hand it accounts/modules.h's kModules; tests scripted ones).
void worker_setModules(const ModuleInit* byKind);

// The initialiser for an account type: the module of its row's kind
// (prefs/accttypes.h), the POP module for a type no row names.
ModuleInit FindModule(const char* type);

// Thread entry: the whole run. Returns 0.
int MainThread_Run();
// The same run over the enabled accounts of the given slots only (bit n
// for slot n): a watch forwards from the accounts that got mail.
inline constexpr uint32_t kAllSlots = (1u << kMaxAccounts) - 1;
int MainThread_RunSlots(uint32_t slots);

// Slot n holds an account and it is enabled.
bool worker_slotEnabled(int n);
// Points globals.curAcct* at slot n's fields (a fixed preset's own server
// and security in place of the record's).
void worker_borrowAccount(int n);

// 1 when the network services started, 0 after a "Stop" alert.
int StartInetSvcs();
// One pass of the account loop.
void DoNextAccount();
// One run at a time per data folder: takes the run lock beside the index,
// waiting up to runLockWaitMs (status "Waiting for another forwarding run to
// finish"). The descriptor holding it; -1 after the alert "Another
// forwarding run is in progress."; -3 after the alert "The lock of the data
// folder cannot be taken." (the file cannot be opened: the run must not
// forward); -2 when there is no data folder (no index path), and the run
// goes on.
int TakeRunLock();
extern int runLockWaitMs;
// The run lock when it is free now (no wait, no alert): the descriptor;
// -2 when there is no data folder (go on, as a run does); -1 when another
// run holds it or it cannot be opened (the run that tries reports that).
int worker_tryRunLock();

// A file in the data folder, beside the index ("" when there is none).
std::string worker_dataFile(const char* name);

// The outcome of one message: the SMTP server took message msgNo of the
// queue (bytes long, its sender and subject in hp). Counted, written to the
// history and passed to the bridge.
void run_messageForwarded(const AccountModule* m, int msgNo, const HeaderPeek& hp, int32_t bytes);
// The current account failed and will not be tried again in this run.
void run_accountFailed();
// The run's figures, as the bridge gets them at its end.
RunTally run_tally();
// "1 message", "3 accounts": a count and its noun, in the plural unless 1.
std::string run_count(int n, const char* noun);
// "3 messages forwarded from 2 accounts"
std::string run_forwardedText(int messages, int accounts);
// "Forwarded 3 messages from 2 accounts; 0 accounts failed"
std::string run_summaryText(const RunTally& t);

// End-of-account clean-up. FlushIndex: 0, or -1 when the index could not be
// written (shown with indexError, whose decision joins *next).
int FlushIndex(RunNext* next);
void FlushSockets();
// Restores the main window after a run ("Done" or "Stopped").
void ResetStart();

// 0, or -1 with *next set by the error handler.
int32_t OpenSMTP(SmtpSession* smtp, RunNext* next);
// QUIT; a failure is logged in a timer-started run only. Always 0.
int32_t CloseSMTP(SmtpSession* smtp);
// The error handler for SMTP failures: alert with the SMTP socket's texts.
RunNext SmtpError(SmtpSession* smtp);
