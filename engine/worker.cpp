// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/worker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/alert.h"
#include "engine/bridge.h"
#include "engine/errors.h"
#include "engine/history.h"
#include "engine/mailindex.h"
#include "engine/tokens.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "net/http.h"
#include "platform/httptransport.h"
#include "platform/runlock.h"
#include "prefs/accttypes.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "protocols/smtp.h"

// Shared state of the current run: MainThread_RunSlots resets it at the start, DoNextAccount moves
// acctIndex along and sets loopDone, and run_tally reads its counters for the bridge.
ThreadState threadState{};

namespace {

// The run's sessions, shared by all accounts of the run.
HttpSocket* httpSession = nullptr;
// One SMTP session for every account of the run: OpenSMTP opens it for each account that has
// messages, and CloseSMTP or FlushSockets closes it again before the next account.
SmtpSession* smtpSession = nullptr;

// Table of module initialisers indexed by AcctModuleKind; worker_setModules must have set it
// before FindModule is called.
const ModuleInit* modules = nullptr;

// Frees the module and everything it holds.
void AccountModule_delete(AccountModule* m) {
    // Null is accepted, so DoNextAccount can free whatever it got, even when the allocation
    // failed.
    if (!m) return;
    buf_free(&m->msgList);
    SendMsgFree(&m->relay);
    // The module's own state is freed only when both the state and its free function are set.
    if (m->state && m->freeState) m->freeState(m->state);
    mem_free(m);
}

// Null and "" count alike as no text.
bool emptyText(const char* s) { return !s || !*s; }

// tell: show a failure (once a run; the forwarding goes on). An account's
// failure has had its alert already, often for the same full disk. The file
// stays open for the run; after a failure it is opened afresh next time.
void writeHistory(const HistoryEntry& e, bool tell) {
    // An empty path means there is no index path, so there is nowhere to write the history and
    // nothing is reported.
    std::string path = worker_dataFile("Conveyo History");
    if (path.empty()) return;
    // The file is opened only when first needed; after a failure historyFd is -1, so the next
    // entry tries to open it again.
    if (threadState.historyFd < 0) threadState.historyFd = history_open(path);
    if (threadState.historyFd >= 0 && history_write(threadState.historyFd, e) == 0) return;
    // errno is read here, before close() can change it, so the cause names the failing open or
    // write.
    std::string cause = path + ": " + strerror(errno);
    if (threadState.historyFd >= 0) close(threadState.historyFd);
    threadState.historyFd = -1;
    trace("History not written: %s", cause.c_str());
    // Account failures pass tell false, and historyErrorShown keeps a run to one notice.
    if (!tell || threadState.historyErrorShown) return;
    threadState.historyErrorShown = 1;
    cause +=
        "\r\nForwarding goes on, but the History window will not list these messages. "
        "Free disk space or make the folder writable.";
    acctNotice("The history of forwarded messages could not be written.", cause.c_str());
}

}   // namespace

// Example: indexPath "/home/u/.conveyo/Index" with name "Conveyo History" gives
// "/home/u/.conveyo/Conveyo History"; "Index" with no slash gives "./Conveyo History"; an empty
// indexPath gives "", which every caller takes as no file.
std::string worker_dataFile(const char* name) {
    if (emptyText(globals.indexPath)) return "";
    std::string path = globals.indexPath;
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + name;
}

// Example: (1, "message") gives "1 message", and (0, "message") gives "0 messages".
std::string run_count(int n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string run_forwardedText(int messages, int accounts) {
    return run_count(messages, "message") + " forwarded from " + run_count(accounts, "account");
}

// Example: 3 messages, 1 account and 0 failed give "Forwarded 3 messages from 1 account; 0
// accounts failed".
std::string run_summaryText(const RunTally& t) {
    return "Forwarded " + run_count(t.messages, "message") + " from " + run_count(t.accounts, "account") +
           "; " + run_count(t.failed, "account") + " failed";
}

// The last field is true when the run never got to its accounts: the start failed, or another run
// held the lock.
RunTally run_tally() {
    return RunTally{threadState.msgsForwarded, threadState.acctsForwarded, threadState.failedAccounts,
                    globals.autoRun.load() == 1, threadState.startFailed || threadState.lockBusy};
}

void run_messageForwarded(const AccountModule* m, int msgNo, const HeaderPeek& hp, int32_t bytes) {
    threadState.msgsForwarded += 1;
    // acctForwarded is cleared only when DoNextAccount moves to a new account, so 3 messages from
    // one account give msgsForwarded 3 and acctsForwarded 1, and a retried account is not counted
    // twice.
    if (!threadState.acctForwarded) threadState.acctsForwarded += 1;
    threadState.acctForwarded = 1;
    // Cleaned here, so the bridge shows what the history holds.
    HistoryEntry e{history_now(),
                   history_clean(orEmpty(globals.curAcctAddr)),
                   history_clean(history_decodeWords(std::string_view(hp.from, size_t(hp.fromLen)))),
                   history_clean(history_decodeWords(std::string_view(hp.subject, size_t(hp.subjectLen)))),
                   std::to_string(bytes),
                   "Forwarded"};
    writeHistory(e, true);
    // The bridge gets the message's place, msgNo of m->msgCount, for its progress.
    if (WindowBridge* b = bridge()) b->forwarded(e, msgNo, m->msgCount);
}

void run_accountFailed() {
    threadState.failedAccounts += 1;
    // acctFailure holds the text an error handler such as an expired sign-in left; without one the
    // entry reads just "Failed".
    std::string why = acctFailure.empty() ? "Failed" : "Failed: " + acctFailure;
    writeHistory(HistoryEntry{history_now(), orEmpty(globals.curAcctAddr), "", "", "", why}, false);
}

void worker_setModules(const ModuleInit* byKind) { modules = byKind; }

// acctType_module maps the type text to the kind whose value indexes the table.
ModuleInit FindModule(const char* type) { return modules[static_cast<int>(acctType_module(type))]; }

// ---- the run

int StartInetSvcs() {
    traceLabel = "MainThread.StartInetSvcs";
    globals.alertCount = -1;
    // The account shown while no account is being processed.
    globals.curAcctAddr = "None";
    // The status line tells of a server that keeps the run waiting.
    bSocket_waitReport = win_waiting;
    // POSIX sockets need no start-up; the HTTP transport does.
    int err = 0;
    // Returns null on failure, with err filled in; StartInetSvcs then shows the alert and returns
    // 0.
    threadState.inetSession = http_openSession(globals.prefs_caFile, globals.prefs_connectTo, &err);
    if (!threadState.inetSession) {
        char* cause = http_errorText(err);
        ShowAlert("Stop", "-1", "WinINet initialization error.", cause ? cause : "");
        if (cause) mem_free(cause);
        return 0;
    }
    return 1;
}

// Milliseconds the second attempt to take the run lock waits for another run to finish.
int runLockWaitMs = 60000;

// Returns the lock's descriptor, -1 when another run still holds it (or a stop came during the
// wait), -2 when there is no data folder path, or -3 when the lock file cannot be opened. The
// first attempt does not wait, so the waiting status appears only when another run holds the lock.
int TakeRunLock() {
    traceLabel = "MainThread.TakeRunLock";
    std::string path = worker_dataFile("Conveyo Run Lock");
    if (path.empty()) return -2;
    int fd = runLock_take(path.c_str(), 0, &globals.stopRequest);
    if (fd == -1) {
        win_status("Waiting for another forwarding run to finish");
        trace("Another run holds %s; waiting up to %i ms", path.c_str(), runLockWaitMs);
        fd = runLock_take(path.c_str(), runLockWaitMs, &globals.stopRequest);
    }
    if (fd == -2) {
        // Without the lock a run beside this one would forward every message
        // again: nothing is forwarded.
        std::string cause = path + ": " + strerror(errno) +
                            "\r\nOnly one run at a time may forward from this folder, so nothing was "
                            "forwarded. Remove what is in the way of that file or make the folder writable.";
        trace("Run lock cannot be opened: %s", cause.c_str());
        ShowAlert("Stop", "-1", "The lock of the data folder cannot be taken.", cause.c_str());
        return -3;
    }
    // A stop during the wait shows no alert: the run just ends as stopped.
    if (fd == -1 && globals.stopRequest.load() != 1)
        ShowAlert("Stop", "-1", "Another forwarding run is in progress.",
                  "The desktop program or conveyo-fetch is forwarding from these accounts right now. "
                  "Get mail again when it has finished.");
    return fd;
}

// Never waits and never shows an alert: every failure of runLock_take comes back as -1, which the
// watch treats as busy and asks again later; -2 only when there is no data folder path.
int worker_tryRunLock() {
    std::string path = worker_dataFile("Conveyo Run Lock");
    if (path.empty()) return -2;
    int fd = runLock_take(path.c_str(), 0, &globals.stopRequest);
    return fd >= 0 ? fd : -1;
}

// Example: a slot with an address and an enable text that str_toBool takes as true is enabled; a
// null enable text counts as "".
bool worker_slotEnabled(int n) {
    return n >= 0 && n < kMaxAccounts && !emptyText(globals.prefs_acctAddr[n]) &&
           str_toBool(globals.prefs_acctEnable[n] ? globals.prefs_acctEnable[n] : "");
}

int MainThread_Run() { return MainThread_RunSlots(kAllSlots); }

// Every counter and flag is reset before anything can fail, so run_tally and ResetStart never see
// figures from the previous run. tokens_runStart lets a sign-in that an earlier run found expired
// be tried again.
int MainThread_RunSlots(uint32_t slots) {
    traceLabel = "MainThread.Run";
    threadState.runSlots = slots;
    threadState.inetSession = nullptr;
    threadState.loopDone = 0;
    threadState.userStopped = 0;
    threadState.retryAccount = 0;
    threadState.failedAccounts = 0;
    threadState.startFailed = 0;
    threadState.lockBusy = 0;
    threadState.msgsForwarded = 0;
    threadState.acctsForwarded = 0;
    threadState.acctForwarded = 0;
    threadState.historyErrorShown = 0;
    threadState.historyFd = -1;
    threadState.mailIndex = nullptr;
    threadState.acctModule = nullptr;
    tokens_runStart();

    if (!StartInetSvcs()) {
        threadState.startFailed = 1;
        ResetStart();
        globals.threadRunning = 0;
        return 0;
    }

    // -1 and -3 set loopDone, so no account is visited, but the sessions are still built and the
    // clean-up below still runs; -2 goes on without a lock.
    int lock = TakeRunLock();
    if (lock == -1) {
        // A stop during the wait is a stop, not a busy folder.
        threadState.lockBusy = globals.stopRequest.load() != 1;
        threadState.loopDone = 1;
    } else if (lock == -3) {
        threadState.startFailed = 1;
        threadState.loopDone = 1;
    }

    traceLabel = "MainThread.Run.Build sockets";
    httpSession = httpSocket_new();
    smtpSession = smtp_new();
    threadState.acctIndex = -1;
    // Both sessions are needed; when either is missing, no account is visited.
    if (!httpSession || !smtpSession) {
        trace("Out of memory building the sessions");
        threadState.startFailed = 1;
        threadState.loopDone = 1;
    } else if (httpSession) {
        httpSession->inetSession = threadState.inetSession;
    }

    while (!threadState.loopDone) DoNextAccount();

    // Under the run lock still: no other run appends meanwhile.
    if (threadState.historyFd >= 0) close(threadState.historyFd);
    threadState.historyFd = -1;
    std::string history = worker_dataFile("Conveyo History");
    // Trimmed only when this run holds the lock, so no other run is appending to the file while it
    // is rewritten.
    if (lock >= 0 && history_trim(history) < 0)
        trace("History %s not trimmed: %s", history.c_str(), strerror(errno));
    ResetStart();
    traceLabel = "MainThread.Run.Clean up";
    if (httpSession) httpSocket_delete(httpSession);
    if (smtpSession) smtp_free(smtpSession);
    httpSession = nullptr;
    smtpSession = nullptr;
    if (threadState.inetSession) httptransport_closeSession(threadState.inetSession);
    threadState.inetSession = nullptr;
    runLock_release(lock);
    trace("Thread ended\r\n--------------------");
    // Cleared last, after the clean-up and the bridge's runEnded call in ResetStart.
    globals.threadRunning = 0;
    return 0;
}

// Points the curAcct* globals at slot n's texts, null ones as ""; tokens, watch and the modules
// read the account from these.
void worker_borrowAccount(int n) {
    auto slotText = [](char* s) -> const char* { return s ? s : ""; };
    globals.curAcctAddr = slotText(globals.prefs_acctAddr[n]);
    globals.curAcctUser = slotText(globals.prefs_acctUser[n]);
    globals.curAcctPass = slotText(globals.prefs_acctPass[n]);
    globals.curAcctServer = slotText(globals.prefs_acctPop[n]);
    globals.curAcctFwd = slotText(globals.prefs_acctFwd[n]);
    globals.curAcctLeave = slotText(globals.prefs_acctLeave[n]);
    globals.curAcctSecure = slotText(globals.prefs_acctSecure[n]);
    globals.curAcctType = slotText(globals.prefs_acctType[n]);
    globals.curAcctOAuth = slotText(globals.prefs_acctOAuth[n]);
    globals.curAcctToken = slotText(globals.prefs_acctToken[n]);
    // A fixed preset connects to its own server, whatever the record holds;
    // the slot is not changed.
    const AcctTypeRow* type = acctType_find(globals.curAcctType);
    // A fixed preset replaces the server and security mode taken from the record with its own.
    if (type && type->fixed) {
        globals.curAcctServer = type->server;
        globals.curAcctSecure = prefs_secureText(type->secure);
    }
    // A type whose service keeps the mail always gets leave "-1", whatever the record says.
    if (type && type->serviceLeaves) globals.curAcctLeave = "-1";
}

void DoNextAccount() {
    traceLabel = "MainThread.DoNextAccount.Check for stop request";
    // Checked before each account, so a stop ends the run between accounts.
    if (globals.stopRequest.load() == 1) {
        threadState.loopDone = 1;
        return;
    }

    for (;;) {
        traceLabel = "MainThread.DoNextAccount.Get account index";
        // On a retry the same index is visited again, and alertCount and acctForwarded stay as
        // they were; otherwise the next slot starts with both cleared.
        if (!threadState.retryAccount) {
            threadState.acctIndex += 1;
            globals.alertCount = 0;
            threadState.acctForwarded = 0;
        }
        threadState.retryAccount = 0;

        traceLabel = "MainThread.DoNextAccount.Check for all accounts done";
        int n = threadState.acctIndex;
        // The list ends at the first slot without an address. Slots that are disabled or not in
        // runSlots are skipped; for example runSlots 0b101 visits only slots 0 and 2.
        if (n >= kMaxAccounts || emptyText(globals.prefs_acctAddr[n])) {
            threadState.loopDone = 1;
            return;
        }
        if (worker_slotEnabled(n) && (threadState.runSlots >> n & 1u)) break;
    }

    const int n = threadState.acctIndex;
    // Before the fields are borrowed: a fresh look-up replaces the slot's text.
    traceLabel = "MainThread.DoNextAccount.Read the account's secret";
    const int secret = prefs_readSecrets(n);
    traceLabel = "MainThread.DoNextAccount.Save the account info";
    worker_borrowAccount(n);
    trace("--------------------\r\nProcessing account %i: %s\r\n--------------------", n,
          globals.curAcctAddr);

    traceLabel = "MainThread.DoNextAccount.Show info in window";
    win_progressRange(kProgressUnknown);
    win_account(globals.curAcctAddr);
    win_status("Initializing");
    char* tip = str_concat("Forwarding mail for ", globals.curAcctAddr);
    win_trayTip(tip ? tip : "");
    if (tip) mem_free(tip);

    traceLabel = "MainThread.DoNextAccount.Get the account mail index";
    threadState.indexChanged = 0;
    threadState.mailIndex = MailIndex_new();
    // A missing index makes the account fail below, before any server is contacted.
    if (threadState.mailIndex)
        GetAcctIndex(threadState.mailIndex, globals.indexPath ? globals.indexPath : "",
                     MailIndex_acctKey(n).c_str(), MailIndex_formerKey(n).c_str());

    traceLabel = "MainThread.DoNextAccount.Get the account module";
    acctFailure.clear();
    AccountModule* m = static_cast<AccountModule*>(mem_alloc(sizeof(AccountModule)));
    // Zero-filled, so AccountModule_delete finds null fields whichever branch runs.
    if (m) *m = AccountModule{};   // freed below whichever way the visit goes
    int32_t failed = 0;
    RunNext next = RunNext::NextAccount;   // after a failure: what the error handlers decided
    if (!m || !threadState.mailIndex) {
        trace("Out of memory for the account");
        failed = 1;
    } else if (secret != kSecretAtHand) {
        // Never tried with an empty password: the server would count a
        // failed login, and the user would see the wrong cause.
        next = secretError(secret, false);
        failed = 1;
    } else {
        m->acct = AcctContext{n,
                              globals.curAcctAddr,
                              globals.curAcctUser,
                              globals.curAcctPass,
                              globals.curAcctServer,
                              globals.curAcctSecure,
                              globals.curAcctType,
                              globals.curAcctOAuth,
                              orEmpty(globals.prefs_caFile),
                              &globals.stopRequest};
        m->httpSession = httpSession;
        m->smtpSession = smtpSession;
        m->relay.smtpSession = smtpSession;
        // The initialiser fills in the module's methods (OpenAccount, ProcessMsg, CloseAccount)
        // for this account's type.
        FindModule(globals.curAcctType)(m);
        threadState.acctModule = m;

        traceLabel = "MainThread.DoNextAccount.Open the account";
        trace("Calling OpenAccount");
        // An OAuth account logs in with an access token where the password goes.
        if (!emptyText(globals.curAcctOAuth) && !(m->acct.secret = tokens_forAccount(n, &next))) {
            failed = 1;
        } else if (m->OpenAccount(m) != 0) {
            failed = 1;
        } else {
            bool closeAccount = true;
            // SMTP is opened only when there are messages. After an SMTP or ProcessMsg failure
            // CloseAccount is skipped, and FlushSockets and the module's deletion close what is
            // left open.
            if (m->msgCount > 0) {
                traceLabel = "MainThread.DoNextAccount.Open the SMTP socket";
                trace("Calling OpenSMTP");
                if (OpenSMTP(smtpSession, &next) < 0) {
                    failed = 1;
                    closeAccount = false;
                } else {
                    traceLabel = "MainThread.DoNextAccount.Init the progress bar";
                    // The progress range is kept below 65536: for example 70000 messages give
                    // 4464.
                    win_progressRange(m->msgCount % 65536);

                    traceLabel = "MainThread.DoNextAccount.Process the messages";
                    trace("Calling ProcessMsg");
                    if (m->ProcessMsg(m) < 0) {
                        failed = 1;
                        closeAccount = false;
                    } else {
                        traceLabel = "MainThread.DoNextAccount.Close the SMTP socket";
                        trace("Calling CloseSMTP");
                        CloseSMTP(smtpSession);
                    }
                }
            }
            if (closeAccount) {
                traceLabel = "MainThread.DoNextAccount.Close the account";
                trace("Calling CloseAccount");
                if (m->CloseAccount(m) != 0) failed = 1;
            }
        }
    }

    traceLabel = "MainThread.DoNextAccount.Clean up";
    threadState.acctModule = nullptr;
    // The error handlers' decision is joined with what the module itself decided.
    if (m) next = runNext_join(next, m->next);
    // The index is written even after a failure, so the marks of messages forwarded before it are
    // kept.
    if (FlushIndex(&next) < 0) failed = 1;
    FlushSockets();
    // The module's own session closes with it.
    AccountModule_delete(m);
    // Retry visits the same slot again; Cancel marks the run as stopped by the user; Stop and the
    // values ordered after it end the loop.
    threadState.retryAccount = next == RunNext::Retry;
    if (next == RunNext::Cancel) threadState.userStopped = 1;
    if (next >= RunNext::Stop) threadState.loopDone = 1;
    // The account is finished unless it failed and will not be tried again.
    if (failed && next != RunNext::Retry && next != RunNext::Cancel && globals.stopRequest.load() != 1)
        run_accountFailed();
}

// Returns 0 when the session is open, or -1 with next joined with what the error handler decided.
int32_t OpenSMTP(SmtpSession* smtp, RunNext* next) {
    traceLabel = "MainThread.OpenSMTP";
    // The password, or the refresh token an access token is made from.
    int secret = prefs_readSecrets(-1);
    if (secret != kSecretAtHand) {
        *next = runNext_join(*next, secretError(secret, true));
        return -1;
    }
    const char* login = orEmpty(globals.prefs_smtpLogin);
    std::string user;
    if (!emptyText(globals.prefs_smtpOAuth)) {
        user = login;
        user = user.substr(0, user.find(':'));
        RunNext decided;
        // login becomes "user:access token", which stays valid until the next tokens_smtpLogin
        // call.
        login = tokens_smtpLogin(user.c_str(), &decided);
        if (!login) {
            *next = runNext_join(*next, decided);
            return -1;
        }
    }
    win_status("Connecting to SMTP server");
    smtp->socket->caFile = globals.prefs_caFile;
    // The last argument asks for a bearer token login when the SMTP server signs in with OAuth.
    if (smtp_open(smtp, globals.prefs_SMTPHost ? globals.prefs_SMTPHost : "",
                  globals.prefs_smtpAuth ? globals.prefs_smtpAuth : "0", login, globals.prefs_smtpSecure,
                  !emptyText(globals.prefs_smtpOAuth)) < 0) {
        *next = runNext_join(*next, SmtpError(smtp));
        return -1;
    }
    return 0;
}

int32_t CloseSMTP(SmtpSession* smtp) {
    traceLabel = "MainThread.CloseSMTP";
    // A failed QUIT leaves a log entry only in timer runs, and the account still counts as done,
    // since 0 is always returned.
    if (smtp_quit(smtp) < 0 && globals.autoRun.load() == 1)
        alert_logEntry(smtp->socket->errMsg ? smtp->socket->errMsg : "",
                       smtp->socket->errText ? smtp->socket->errText : "", "Continue");
    return 0;
}

RunNext SmtpError(SmtpSession* smtp) {
    traceLabel = "MainThread.SmtpError";
    // Passes the SMTP token slot, so a refused access token can be handled by tokens_refused for
    // the SMTP server.
    return connError(smtp ? smtp->socket : nullptr, kSmtpTokenSlot);
}

int FlushIndex(RunNext* next) {
    traceLabel = "MainThread.FlushIndex";
    int rc = 0;
    if (MailIndex* idx = threadState.mailIndex) {
        // The file is rewritten only when the visit changed the index, but the index is deleted
        // either way.
        if (threadState.indexChanged == 1 && PutAcctIndex(idx) < 0) {
            trace("Index file could not be rewritten");
            // Once per visit: a failure to take the marks was shown already.
            if (!idx->errorShown) *next = runNext_join(*next, indexError(idx));
            rc = -1;
        }
        MailIndex_delete(idx);
    }
    threadState.mailIndex = nullptr;
    return rc;
}

void FlushSockets() {
    traceLabel = "MainThread.FlushSockets";
    // Closes whatever HTTP handles or SMTP connection a failed visit left open, so the next
    // account starts with closed sessions.
    if (httpSession && (httpSession->hConnect || httpSession->hRequest)) http_closeHandles(httpSession);
    if (smtpSession && smtpSession->socket && smtpSession->socket->sock != -1)
        bSocket_close(smtpSession->socket);
}

void ResetStart() {
    traceLabel = "MainThread.ResetStart";
    // A run counts as stopped both after the stop flag and after the user chose Cancel in an
    // alert.
    bool stopped = globals.stopRequest.load() == 1 || threadState.userStopped;
    const char* status = stopped ? "Stopped" : "Done";
    win_account("None");
    win_status(status);
    win_progressRange(1);
    char* tip = str_concat(productName, " - ", status);
    win_trayTip(tip ? tip : "");
    if (tip) mem_free(tip);
    if (WindowBridge* b = bridge()) {
        b->runEnded(run_tally());
        b->resetButtons();
        // Re-arming adds the next-check time to the status label and the tip.
        if (str_toBool(globals.prefs_autoFwd ? globals.prefs_autoFwd : "") && !stopped) b->rearmTimer();
    }
    // Cleared so the next run counts as one the user started, unless it is set again.
    globals.autoRun = 0;
}
