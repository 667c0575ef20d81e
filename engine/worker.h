// The worker: one forwarding run on its own thread.
//
// MainThread_Run walks the account slots of `globals` in order, stopping at
// the first free slot. For each enabled account it loads the account's part
// of the index, picks the module for the account's type from moduleTable and
// drives it:
//   OpenAccount -> (OpenSMTP -> ProcessMsg -> CloseSMTP, when msgCount > 0)
//   -> CloseAccount
// then destroys the module, writes the index back (FlushIndex) and closes
// whatever connection is still open (FlushSockets). A failing step has shown
// its alert through an error handler (SmtpError, PopError, ImapError,
// webError), whose reply set loopDone, userStopped or retryAccount.
//
// The shell sets globals.threadRunning to 1 and clears stopRequest before it
// starts the thread; the worker clears threadRunning as its last act.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "engine/relay.h"

struct HttpSocket;
struct HttpSession;
struct PopSession;
struct ImapSession;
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

    int32_t msgCount;         // messages queued by OpenAccount
    char* msgList;            // owned: one CR LF-terminated line per queued message
    int32_t msgListLen;       // bytes used in msgList
    int32_t msgListCap;       // bytes allocated for msgList

    RelayState relay;         // per-message relay filter state (relay.smtpSession = smtpSession)

    // Working state private to each module (web page addresses, form values,
    // page counters). Every text and list held here is freed with the module.
    char* wkText[24];
    int32_t wkNum[12];
    char** wkList1;
    char** wkList2;

    // The run's sessions, filled in before the module's initialiser runs.
    HttpSocket* httpSession;
    ImapSession* imapSession;
    PopSession* popSession;
    SmtpSession* smtpSession;
};

// The worker's run state: one record per process, reset at the start of a run.
struct ThreadState {
    HttpSession* inetSession;  // the run's internet session
    int32_t loopDone;          // 1 ends the account loop after the current step
    int32_t userStopped;       // the user chose to stop in an alert: "Stopped"
    int32_t retryAccount;      // the next pass processes the same slot again
    int32_t acctIndex;         // slot (0-19) in progress; -1 before the first
    int32_t indexChanged;      // mailIndex must be written back
    MailIndex* mailIndex;      // entries of the account in progress
    AccountModule* acctModule; // module of the account in progress

    // Outcome of the run, for the headless runner's exit status: accounts
    // that ended in a failure that was not retried, and whether the run
    // could not start at all.
    int32_t failedAccounts;
    int32_t startFailed;
    int32_t lockBusy;          // another run held the run lock past the wait
};

extern ThreadState threadState;

// moduleTable: type name (up to 11 characters) -> initialiser. The last
// entry's name starts with 0xFF and matches every type (the POP module).
struct ModuleEntry {
    char name[12];
    ModuleInit init;
};
extern const ModuleEntry moduleTable[];

// The initialiser for an account type: the first entry whose name equals
// type without regard to case, else the catch-all.
ModuleInit FindModule(const char* type);

// The preset modules: Gmail (POP), AOL and Netscape (IMAP). Each points the
// current account's server and security (Gmail also leave-on-server) at
// fixed values for the visit, then runs the module that FindModule gives for
// "POP" or "IMAP". The stored slot is not changed.
void Gmail_Init(AccountModule* m);
void Aol_Init(AccountModule* m);
void Aim_Init(AccountModule* m);

// Server hosts the presets put in place of the stored server.
inline constexpr const char* kGmailPopHost = "pop.gmail.com";   // TLS, port 995
inline constexpr const char* kAolImapHost = "imap.aol.com";     // TLS, port 993
inline constexpr const char* kAimImapHost = "imap.aim.com";     // TLS, port 993

// Thread entry: the whole run. Returns 0.
int MainThread_Run();

// 1 when the network services started, 0 after a "Stop" alert.
int StartInetSvcs();
// One pass of the account loop.
void DoNextAccount();
// One run at a time per data folder: takes the run lock beside the index,
// waiting up to runLockWaitMs (status "Waiting for another forwarding run to
// finish"). The descriptor holding it; -1 after the alert "Another
// forwarding run is in progress."; -2 when there is no lock to take (no data
// folder), and the run goes on.
int TakeRunLock();
extern int runLockWaitMs;

// End-of-account clean-up. FlushIndex: 0, or -1 when the index could not be
// written (shown with indexError).
int FlushIndex();
void FlushSockets();
// Restores the main window after a run ("Done" or "Stopped").
void ResetStart();

// 0, or the result of SmtpError.
int32_t OpenSMTP(SmtpSession* smtp);
// QUIT; a failure is logged in a timer-started run only. Always 0.
int32_t CloseSMTP(SmtpSession* smtp);
// The error handler for SMTP failures: alert with the SMTP socket's texts.
// Always -1.
int32_t SmtpError(SmtpSession* smtp);

// Window updates through the bridge (nothing when no bridge is set).
void win_account(const char* text);
void win_status(const char* text);
void win_progressRange(int max);
void win_progressPos(int pos);
void win_trayTip(const char* text);

// Line lists (msgList and the modules' cleanup lists): a heap text of
// CR LF-terminated lines with its length and capacity. Append copies n bytes
// and CR LF; 0, or -1 when out of memory (the list is unchanged).
int lines_append(char** text, int32_t* len, int32_t* cap, const char* s, size_t n);
void lines_clear(char** text, int32_t* len, int32_t* cap);   // empty, storage kept
// Walks a line list: returns the next line (without its CR LF) through
// *line/*n and advances *cursor; 0 at the end.
int lines_next(const char** cursor, const char* end, const char** line, size_t* n);

// An index mark made durable off the worker thread, so that the journal sync
// for one forwarded message overlaps the network work of the next. The
// module waits for it before the next message's end of data (so at most one
// message the SMTP server accepted is ever without its mark on disk) and
// before it returns (the destructor waits too).
struct MarkAhead {
    pthread_t thread{};
    bool running = false;
    MailIndex* idx = nullptr;
    char* uid = nullptr;
    char status = 0;
    int rc = 0;   // mailIndex_setStatus's result, -1 when the journal failed
    MarkAhead() = default;
    MarkAhead(const MarkAhead&) = delete;
    MarkAhead& operator=(const MarkAhead&) = delete;
    ~MarkAhead();
};
// Waits for the previous mark, then sets uid's status in a thread of its own
// (synchronously when no thread can be made).
void markAhead_start(MarkAhead* a, MailIndex* idx, const char* uid, char status);
// Waits for the mark under way. 0, or -1 when it could not be made durable
// (the index's error says why); -1 is reported once.
int markAhead_wait(MarkAhead* a);

// For tests: when set, FindModule consults this table (same form, ending in
// the 0xFF catch-all) instead of moduleTable.
extern const ModuleEntry* moduleTableOverride;
