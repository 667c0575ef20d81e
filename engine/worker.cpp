#include "engine/worker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "accounts/imapmail.h"
#include "accounts/popmail.h"
#include "engine/alert.h"
#include "engine/bridge.h"
#include "engine/errors.h"
#include "engine/mailindex.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "net/http.h"
#include "platform/httptransport.h"
#include "platform/runlock.h"
#include "prefs/globals.h"
#include "protocols/imap.h"
#include "protocols/pop3.h"
#include "protocols/smtp.h"

ThreadState threadState{};
const ModuleEntry* moduleTableOverride = nullptr;

namespace {

// The run's sessions, shared by all accounts of the run.
HttpSocket* httpSession = nullptr;
PopSession* popSession = nullptr;
ImapSession* imapSession = nullptr;
SmtpSession* smtpSession = nullptr;

// ---- presets: a fixed server and security for a type, then the base module.

struct BaseOps {
    AccountOp open, process, close;
};

// The base module's operations, taken once when the preset's initialiser runs.
BaseOps takeOps(ModuleInit init) {
    AccountModule scratch{};
    init(&scratch);
    return {scratch.OpenAccount, scratch.ProcessMsg, scratch.CloseAccount};
}

BaseOps gmailBase, aolBase, aimBase;

int32_t Gmail_OpenAccount(AccountModule* m) {
    globals.curAcctServer = kGmailPopHost;
    globals.curAcctSecure = "-1";
    globals.curAcctLeave = "-1";
    return gmailBase.open(m);
}
int32_t Gmail_ProcessMsg(AccountModule* m) { return gmailBase.process(m); }
int32_t Gmail_CloseAccount(AccountModule* m) { return gmailBase.close(m); }

// AOL and AIM take IMAP logins over TLS; a plain connection would put the
// password on the wire in the clear.
int32_t Aol_OpenAccount(AccountModule* m) {
    globals.curAcctServer = kAolImapHost;
    globals.curAcctSecure = "-1";
    return aolBase.open(m);
}
int32_t Aol_ProcessMsg(AccountModule* m) { return aolBase.process(m); }
int32_t Aol_CloseAccount(AccountModule* m) { return aolBase.close(m); }

int32_t Aim_OpenAccount(AccountModule* m) {
    globals.curAcctServer = kAimImapHost;
    globals.curAcctSecure = "-1";
    return aimBase.open(m);
}
int32_t Aim_ProcessMsg(AccountModule* m) { return aimBase.process(m); }
int32_t Aim_CloseAccount(AccountModule* m) { return aimBase.close(m); }

}  // namespace

void Gmail_Init(AccountModule* m) {
    gmailBase = takeOps(FindModule("POP"));
    m->OpenAccount = Gmail_OpenAccount;
    m->ProcessMsg = Gmail_ProcessMsg;
    m->CloseAccount = Gmail_CloseAccount;
}

void Aol_Init(AccountModule* m) {
    aolBase = takeOps(FindModule("IMAP"));
    m->OpenAccount = Aol_OpenAccount;
    m->ProcessMsg = Aol_ProcessMsg;
    m->CloseAccount = Aol_CloseAccount;
}

void Aim_Init(AccountModule* m) {
    aimBase = takeOps(FindModule("IMAP"));
    m->OpenAccount = Aim_OpenAccount;
    m->ProcessMsg = Aim_ProcessMsg;
    m->CloseAccount = Aim_CloseAccount;
}

namespace {

// ---- web-mail types whose modules are not part of this build: the account
// fails with a clear reason instead of being read as POP.

int32_t WebMailMissing_OpenAccount(AccountModule*) {
    traceLabel = "WebMail.OpenAccount";
    char* text = str_concat("Accounts of type ", globals.curAcctType,
                            " are not supported by this version.");
    trace("%s", text);
    int32_t rc = acctError(text, "The account was skipped.");
    mem_free(text);
    return rc;
}
int32_t WebMailMissing_Other(AccountModule*) { return 0; }
void WebMailMissing_Init(AccountModule* m) {
    m->OpenAccount = WebMailMissing_OpenAccount;
    m->ProcessMsg = WebMailMissing_Other;
    m->CloseAccount = WebMailMissing_Other;
}

// Frees the module and everything it holds.
void AccountModule_delete(AccountModule* m) {
    if (!m) return;
    if (m->msgList) mem_free(m->msgList);
    SendMsgFree(&m->relay);
    for (char*& t : m->wkText)
        if (t) mem_free(t);
    if (m->wkList1) strList_free(&m->wkList1);
    if (m->wkList2) strList_free(&m->wkList2);
    mem_free(m);
}

bool emptyText(const char* s) { return !s || !*s; }

}  // namespace

const ModuleEntry moduleTable[] = {
    {"AOL", Aol_Init},
    {"Gmail", Gmail_Init},
    {"Hotmail", WebMailMissing_Init},
    {"MSN", WebMailMissing_Init},
    {"Netscape", Aim_Init},
    {"Yahoo", WebMailMissing_Init},
    {"IMAP", ImapMail_Init},
    {"\xff", PopMail_Init},
};

ModuleInit FindModule(const char* type) {
    const ModuleEntry* table = moduleTableOverride ? moduleTableOverride : moduleTable;
    for (const ModuleEntry* e = table;; ++e) {
        if (static_cast<unsigned char>(e->name[0]) == 0xFF) return e->init;
        if (str_cmpi(e->name, type ? type : "") == 0) return e->init;
    }
}

// ---- window updates

void win_account(const char* text) {
    if (WindowBridge* b = bridge()) b->accountLabel(text);
}
void win_status(const char* text) {
    if (WindowBridge* b = bridge()) b->statusLabel(text);
}
void win_progressRange(int max) {
    if (WindowBridge* b = bridge()) b->progressRange(max);
}
void win_progressPos(int pos) {
    if (WindowBridge* b = bridge()) b->progressPos(pos);
}
void win_trayTip(const char* text) {
    if (WindowBridge* b = bridge()) b->trayTip(text);
}

// ---- the run

int StartInetSvcs() {
    traceLabel = "MainThread.StartInetSvcs";
    globals.alertCount = -1;
    globals.curAcctAddr = "None";
    // POSIX sockets need no start-up; the HTTP transport does.
    int err = 0;
    threadState.inetSession = httptransport_open(productName, &err);
    if (!threadState.inetSession) {
        char* cause = http_errorText(err);
        ShowAlert("Stop", "-1", "WinINet initialization error.", cause ? cause : "");
        if (cause) mem_free(cause);
        return 0;
    }
    return 1;
}

int runLockWaitMs = 60000;

int TakeRunLock() {
    traceLabel = "MainThread.TakeRunLock";
    if (!globals.indexPath || !*globals.indexPath) return -2;
    std::string path = globals.indexPath;
    size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/Conveyo Run Lock";
    int fd = runLock_take(path.c_str(), 0, &globals.stopRequest);
    if (fd == -1) {
        win_status("Waiting for another forwarding run to finish");
        trace("Another run holds %s; waiting up to %i ms", path.c_str(), runLockWaitMs);
        fd = runLock_take(path.c_str(), runLockWaitMs, &globals.stopRequest);
    }
    if (fd == -2) {
        // Without the folder the index can't be written either; that is
        // reported where it matters, per account.
        trace("Run lock %s cannot be opened: %s", path.c_str(), strerror(errno));
        return -2;
    }
    if (fd == -1 && globals.stopRequest.load() != 1)
        ShowAlert("Stop", "-1", "Another forwarding run is in progress.",
                  "The desktop program or conveyo-fetch is forwarding from these accounts right now. "
                  "Get mail again when it has finished.");
    return fd;
}

int MainThread_Run() {
    traceLabel = "MainThread.Run";
    threadState.inetSession = nullptr;
    threadState.loopDone = 0;
    threadState.userStopped = 0;
    threadState.retryAccount = 0;
    threadState.failedAccounts = 0;
    threadState.startFailed = 0;
    threadState.lockBusy = 0;
    threadState.mailIndex = nullptr;
    threadState.acctModule = nullptr;

    if (!StartInetSvcs()) {
        threadState.startFailed = 1;
        ResetStart();
        globals.threadRunning = 0;
        return 0;
    }

    int lock = TakeRunLock();
    if (lock == -1) {
        threadState.lockBusy = 1;
        threadState.loopDone = 1;
    }

    traceLabel = "MainThread.Run.Build sockets";
    httpSession = httpSocket_new();
    popSession = pop_new();
    imapSession = imap_new();
    smtpSession = smtp_new();
    threadState.acctIndex = -1;
    if (!httpSession || !popSession || !imapSession || !smtpSession) {
        trace("Out of memory building the sessions");
        threadState.startFailed = 1;
        threadState.loopDone = 1;
    } else if (httpSession) {
        httpSession->inetSession = threadState.inetSession;
    }

    while (!threadState.loopDone) DoNextAccount();

    ResetStart();
    traceLabel = "MainThread.Run.Clean up";
    if (httpSession) httpSocket_delete(httpSession);
    if (imapSession) imap_delete(imapSession);
    if (popSession) pop_delete(popSession);
    if (smtpSession) smtp_free(smtpSession);
    httpSession = nullptr;
    imapSession = nullptr;
    popSession = nullptr;
    smtpSession = nullptr;
    if (threadState.inetSession) httptransport_closeSession(threadState.inetSession);
    threadState.inetSession = nullptr;
    runLock_release(lock);
    trace("Thread ended\r\n--------------------");
    globals.threadRunning = 0;
    return 0;
}

void DoNextAccount() {
    traceLabel = "MainThread.DoNextAccount.Check for stop request";
    if (globals.stopRequest.load() == 1) {
        threadState.loopDone = 1;
        return;
    }

    for (;;) {
        traceLabel = "MainThread.DoNextAccount.Get account index";
        if (!threadState.retryAccount) {
            threadState.acctIndex += 1;
            globals.alertCount = 0;
        }
        threadState.retryAccount = 0;

        traceLabel = "MainThread.DoNextAccount.Check for all accounts done";
        int n = threadState.acctIndex;
        if (n >= kMaxAccounts || emptyText(globals.prefs_acctAddr[n])) {
            threadState.loopDone = 1;
            return;
        }
        if (str_toBool(globals.prefs_acctEnable[n] ? globals.prefs_acctEnable[n] : "")) break;
    }

    const int n = threadState.acctIndex;
    traceLabel = "MainThread.DoNextAccount.Save the account info";
    auto slotText = [](char* s) -> const char* { return s ? s : ""; };
    globals.curAcctAddr = slotText(globals.prefs_acctAddr[n]);
    globals.curAcctUser = slotText(globals.prefs_acctUser[n]);
    globals.curAcctPass = slotText(globals.prefs_acctPass[n]);
    globals.curAcctServer = slotText(globals.prefs_acctPop[n]);
    globals.curAcctFwd = slotText(globals.prefs_acctFwd[n]);
    globals.curAcctLeave = slotText(globals.prefs_acctLeave[n]);
    globals.curAcctSecure = slotText(globals.prefs_acctSecure[n]);
    globals.curAcctType = slotText(globals.prefs_acctType[n]);
    trace("--------------------\r\nProcessing account %i: %s\r\n--------------------", n,
          globals.curAcctAddr);

    traceLabel = "MainThread.DoNextAccount.Show info in window";
    win_progressRange(1);
    win_account(globals.curAcctAddr);
    win_status("Initializing");
    char* tip = str_concat("Forwarding mail for ", globals.curAcctAddr);
    win_trayTip(tip ? tip : "");
    if (tip) mem_free(tip);

    traceLabel = "MainThread.DoNextAccount.Get the account mail index";
    threadState.indexChanged = 0;
    threadState.mailIndex = MailIndex_new();
    if (threadState.mailIndex)
        GetAcctIndex(threadState.mailIndex, globals.indexPath ? globals.indexPath : "",
                     MailIndex_acctKey(n).c_str(), MailIndex_formerKey(n).c_str());

    traceLabel = "MainThread.DoNextAccount.Get the account module";
    AccountModule* m = static_cast<AccountModule*>(mem_alloc(sizeof(AccountModule)));
    int32_t failed = 0;
    if (!m || !threadState.mailIndex) {
        trace("Out of memory for the account");
        failed = 1;
    } else {
        memset(m, 0, sizeof(*m));
        m->httpSession = httpSession;
        m->imapSession = imapSession;
        m->popSession = popSession;
        m->smtpSession = smtpSession;
        m->relay.smtpSession = smtpSession;
        FindModule(globals.curAcctType)(m);
        threadState.acctModule = m;

        traceLabel = "MainThread.DoNextAccount.Open the account";
        trace("Calling OpenAccount");
        if (m->OpenAccount(m) != 0) {
            failed = 1;
        } else {
            bool closeAccount = true;
            if (m->msgCount > 0) {
                traceLabel = "MainThread.DoNextAccount.Open the SMTP socket";
                trace("Calling OpenSMTP");
                if (OpenSMTP(smtpSession) < 0) {
                    failed = 1;
                    closeAccount = false;
                } else {
                    traceLabel = "MainThread.DoNextAccount.Init the progress bar";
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
    AccountModule_delete(m);
    if (FlushIndex() < 0) failed = 1;
    FlushSockets();
    // The account is finished unless it failed and will not be tried again.
    if (failed && !threadState.retryAccount && !threadState.userStopped &&
        globals.stopRequest.load() != 1)
        threadState.failedAccounts += 1;
}

int32_t OpenSMTP(SmtpSession* smtp) {
    traceLabel = "MainThread.OpenSMTP";
    win_status("Connecting to SMTP server");
    if (smtp_open(smtp, globals.prefs_SMTPHost ? globals.prefs_SMTPHost : "",
                  globals.prefs_smtpAuth ? globals.prefs_smtpAuth : "0",
                  globals.prefs_smtpLogin ? globals.prefs_smtpLogin : "",
                  globals.prefs_smtpSecure ? 1 : 0) < 0)
        return SmtpError(smtp);
    return 0;
}

int32_t CloseSMTP(SmtpSession* smtp) {
    traceLabel = "MainThread.CloseSMTP";
    if (smtp_quit(smtp) < 0 && globals.autoRun.load() == 1)
        alert_logEntry(smtp->sock->errMsg ? smtp->sock->errMsg : "",
                       smtp->sock->errText ? smtp->sock->errText : "", "Continue");
    return 0;
}

int32_t SmtpError(SmtpSession* smtp) {
    traceLabel = "MainThread.SmtpError";
    bSocket* s = smtp ? smtp->sock : nullptr;
    return acctError(s ? s->errMsg : "", s ? s->errText : "");
}

int FlushIndex() {
    traceLabel = "MainThread.FlushIndex";
    int rc = 0;
    if (MailIndex* idx = threadState.mailIndex) {
        if (threadState.indexChanged == 1 && PutAcctIndex(idx) < 0) {
            trace("Index file could not be rewritten");
            // Once per visit: a failure to take the marks was shown already.
            if (!idx->errorShown) indexError(idx);
            rc = -1;
        }
        MailIndex_delete(idx);
    }
    threadState.mailIndex = nullptr;
    return rc;
}

void FlushSockets() {
    traceLabel = "MainThread.FlushSockets";
    if (httpSession && (httpSession->hConnect || httpSession->hRequest))
        http_closeHandles(httpSession);
    if (popSession && popSession->socket && popSession->socket->sock != -1)
        bSocket_close(popSession->socket);
    if (imapSession && imapSession->socket && imapSession->socket->sock != -1)
        bSocket_close(imapSession->socket);
    if (smtpSession && smtpSession->sock && smtpSession->sock->sock != -1)
        bSocket_close(smtpSession->sock);
}

void ResetStart() {
    traceLabel = "MainThread.ResetStart";
    bool stopped = globals.stopRequest.load() == 1 || threadState.userStopped;
    const char* status = stopped ? "Stopped" : "Done";
    win_account("None");
    win_status(status);
    win_progressRange(1);
    char* tip = str_concat(productName, " - ", status);
    win_trayTip(tip ? tip : "");
    if (tip) mem_free(tip);
    if (WindowBridge* b = bridge()) {
        b->resetButtons();
        // Re-arming adds the next-check time to the status label and the tip.
        if (str_toBool(globals.prefs_autoFwd ? globals.prefs_autoFwd : "") && !stopped)
            b->rearmTimer();
    }
    globals.autoRun = 0;
}

// ---- line lists

int lines_append(char** text, int32_t* len, int32_t* cap, const char* s, size_t n) {
    size_t need = static_cast<size_t>(*len) + n + 3;
    if (!*text || need > static_cast<size_t>(*cap)) {
        // Doubling keeps a listing of many thousand messages linear.
        size_t newCap = *cap > 0 ? static_cast<size_t>(*cap) : 1024;
        while (newCap < need) newCap *= 2;
        if (newCap > 0x7fffffff) return -1;
        char* p = static_cast<char*>(mem_realloc(*text, newCap));
        if (!p) return -1;
        if (!*text) p[0] = 0;
        *text = p;
        *cap = static_cast<int32_t>(newCap);
    }
    memcpy(*text + *len, s, n);
    *len += static_cast<int32_t>(n);
    (*text)[(*len)++] = '\r';
    (*text)[(*len)++] = '\n';
    (*text)[*len] = 0;
    return 0;
}

void lines_clear(char** text, int32_t* len, int32_t* cap) {
    (void)cap;
    *len = 0;
    if (*text) (*text)[0] = 0;
}

int lines_next(const char** cursor, const char* end, const char** line, size_t* n) {
    const char* p = *cursor;
    if (!p || p >= end) return 0;
    const char* e = p;
    while (e < end && !(e[0] == '\r' && e + 1 < end && e[1] == '\n')) ++e;
    *line = p;
    *n = static_cast<size_t>(e - p);
    *cursor = e < end ? e + 2 : end;
    return 1;
}

// ---- index marks off the worker thread

namespace {
void* markAheadRun(void* arg) {
    auto* a = static_cast<MarkAhead*>(arg);
    a->rc = mailIndex_setStatus(a->idx, a->uid, a->status);
    return nullptr;
}
}  // namespace

int markAhead_wait(MarkAhead* a) {
    if (a->running) {
        pthread_join(a->thread, nullptr);
        a->running = false;
    }
    if (a->uid) mem_free(a->uid);
    a->uid = nullptr;
    int rc = a->rc < 0 ? -1 : 0;
    a->rc = 0;
    return rc;
}

MarkAhead::~MarkAhead() { markAhead_wait(this); }

void markAhead_start(MarkAhead* a, MailIndex* idx, const char* uid, char status) {
    // Callers wait (acct_endMsg) and report before the next mark.
    markAhead_wait(a);
    a->idx = idx;
    a->status = status;
    a->uid = str_concat(uid);
    if (a->uid && pthread_create(&a->thread, nullptr, markAheadRun, a) == 0) {
        a->running = true;
        return;
    }
    markAhead_wait(a);
    a->rc = mailIndex_setStatus(idx, uid, status);
}
