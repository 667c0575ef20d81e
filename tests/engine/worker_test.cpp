// SPDX-License-Identifier: GPL-3.0-or-later
// The account loop driven by a scripted fake module: order of the module's
// operations, the slot walk, the replies of the error alerts, stop requests,
// the presets and what reaches the index file.
#include "engine/worker.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "accounts/hotmail.h"
#include "accounts/imapmail.h"
#include "accounts/modules.h"
#include "accounts/popmail.h"
#include "accounts/yahoo.h"
#include "engine/errors.h"
#include "engine/history.h"
#include "engine/mailindex.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/recordingbridge.h"
#include "support/scriptserver.h"
#include "support/tempdir.h"

namespace {

// What the fake does for one account (keyed by address).
struct Script {
    // Each field applies per visit, since the fake reads it again on every OpenAccount and
    // ProcessMsg call; openFails counts down, so with openFails = 2 the first two opens fail and
    // the third goes on to list ids.
    int openFails = 0;              // OpenAccount fails this many times, then succeeds
    std::vector<std::string> ids;   // listed by OpenAccount; unknown ones are queued
    int processFailAfter = -1;      // ProcessMsg fails after forwarding this many
    bool stopInProcess = false;     // ProcessMsg sees a stop request after the first message
};

// Shared by every fake function and cleared in SetUp; because each Script is looked up by address
// with operator[], an account with no entry gets a default Script that opens at once, lists
// nothing and never fails.
std::map<std::string, Script> scripts;
// The order the fake's three operations were called across the whole run, which the tests compare
// whole; a missing "close:" entry shows an account was left without CloseAccount.
std::vector<std::string> events;       // "open:a@x", "process:a@x", "close:a@x"
// One entry per OpenAccount call, in call order, so the preset tests can see which server, secure
// flag and leave flag the worker put in place for that visit.
std::vector<std::string> seenServer;   // curAcctServer|curAcctSecure|curAcctLeave at open

// Stands in for a module's OpenAccount: records the call, fails while the script says so, and
// otherwise queues the ids the index does not know yet into msgList for ProcessMsg to walk.
int32_t Fake_OpenAccount(AccountModule* m) {
    std::string addr = globals.curAcctAddr;
    events.push_back("open:" + addr);
    seenServer.push_back(std::string(globals.curAcctServer) + "|" + globals.curAcctSecure + "|" +
                         globals.curAcctLeave);
    Script& s = scripts[addr];
    if (s.openFails > 0) {
        --s.openFails;
        // The failure goes through acctModule_fail, so the worker raises its account error alert
        // or log entry with these two texts; the history test expects them joined as "Fake server
        // said no. Fake cause."
        return acctModule_fail(m, acctError("Fake server said no.", "Fake cause."));
    }
    for (const auto& id : s.ids) {
        // The fake takes 'X' as an id the index lacks and 'E' as one already in the file; an 'E'
        // id is marked 'F' without being queued, and in AccountWithoutNewMailNeedsNoSmtp such ids
        // read back as "E" while "gone", never listed, drops out.
        char st = mailIndex_status(threadState.mailIndex, id.c_str());
        if (st == 'X') {
            mailIndex_add(threadState.mailIndex, id.c_str());
            lines_append(&m->msgList, id.data(), id.size());
            ++m->msgCount;
        } else if (st == 'E') {
            mailIndex_setStatus(threadState.mailIndex, id.c_str(), 'F');
        }
    }
    // Set even when nothing was queued, so every successful open tells the worker the index has
    // something to write.
    threadState.indexChanged = 1;
    return 0;
}

// Walks msgList in the order OpenAccount queued it and marks each id 'F' as if forwarded; no SMTP
// traffic comes from the fake itself.
int32_t Fake_ProcessMsg(AccountModule* m) {
    std::string addr = globals.curAcctAddr;
    events.push_back("process:" + addr);
    Script& s = scripts[addr];
    const char* cur = m->msgList.text;
    const char* end = m->msgList.text + m->msgList.len;
    const char* line;
    size_t n;
    int done = 0;
    while (lines_next(&cur, end, &line, &n)) {
        // Checked before each message, so with stopInProcess the first id is marked, the flag is
        // raised, and the next turn of the loop returns -1: ids {"1","2","3"} leave only "1"
        // stored.
        if (globals.stopRequest.load()) return -1;
        // done starts at 0 and only grows, so the default -1 never matches; with processFailAfter
        // = 2, ids 1 and 2 are marked and the failure comes on the third.
        if (done == s.processFailAfter)
            return acctModule_fail(m, acctError("Fake relay failed.", "Fake cause."));
        std::string id(line, n);
        mailIndex_setStatus(threadState.mailIndex, id.c_str(), 'F');
        ++done;
        if (s.stopInProcess) globals.stopRequest = 1;
    }
    return 0;
}

int32_t Fake_CloseAccount(AccountModule*) {
    events.push_back(std::string("close:") + globals.curAcctAddr);
    return 0;
}

void Fake_Init(AccountModule* m) {
    m->OpenAccount = Fake_OpenAccount;
    m->ProcessMsg = Fake_ProcessMsg;
    m->CloseAccount = Fake_CloseAccount;
}

// Every entry of the table is Fake_Init, so whatever type name a slot carries, the worker drives
// the fake.
const ModuleInit fakeTable[kAcctModuleKinds] = {Fake_Init, Fake_Init, Fake_Init, Fake_Init};

struct WorkerTest : ::testing::Test {
    TempDir dir;
    RecordingBridge b;
    std::string indexFile;
    std::vector<char*> owned;

    // Every test starts from fresh globals and empty fake records; the bridge member b is not
    // rebuilt here, so tests that call TearDown and SetUp themselves clear its fields by hand.
    void SetUp() override {
        InitGlobals();
        scripts.clear();
        events.clear();
        seenServer.clear();
        bridge_set(&b);
        // Swaps the fake in for the real module table; TearDown puts kModules back so later tests
        // in the same process see the real modules.
        worker_setModules(fakeTable);
        indexFile = dir.file("Conveyo Index");
        globals.indexPath = str_concat(indexFile.c_str());
        // Port 1 on the loopback refuses connections, so any account with new mail fails at the
        // SMTP step unless the test points this at a ScriptServer.
        setText(&globals.prefs_SMTPHost, "127.0.0.1:1");
        setText(&globals.prefs_autoFwd, "0");
        // An empty address marks a free slot, so by default no account is configured and the slot
        // walk ends at slot 0.
        for (int i = 0; i < kMaxAccounts; ++i) setAccount(i, "", "-1", "POP");
    }
    void TearDown() override {
        worker_setModules(kModules);
        bridge_set(nullptr);
        FreeGlobals();
    }

    // Frees the old value before storing a heap copy, so fields can be set again within one test
    // without leaking.
    void setText(char** field, const char* v) {
        if (*field) mem_free(*field);
        *field = str_concat(v);
    }
    void setAccount(int slot, const char* addr, const char* enable, const char* type,
                    const char* server = "mail.example", const char* leave = "0", const char* secure = "0") {
        setText(&globals.prefs_acctAddr[slot], addr);
        setText(&globals.prefs_acctPass[slot], "pw");
        setText(&globals.prefs_acctPop[slot], server);
        setText(&globals.prefs_acctFwd[slot], "(default)");
        setText(&globals.prefs_acctUser[slot], "user");
        setText(&globals.prefs_acctLeave[slot], leave);
        setText(&globals.prefs_acctSecure[slot], secure);
        setText(&globals.prefs_acctEnable[slot], enable);
        setText(&globals.prefs_acctType[slot], type);
    }

    // Clears the stop flag and raises threadRunning as a caller starting the worker would; after
    // MainThread_Run returns, both threadRunning and autoRun must read 0.
    void run(int autoRun = 0) {
        globals.stopRequest = 0;
        globals.autoRun = autoRun;
        globals.threadRunning = 1;
        MainThread_Run();
        EXPECT_EQ(globals.threadRunning.load(), 0);
        EXPECT_EQ(globals.autoRun.load(), 0) << "cleared at the end of every run";
    }

    // Status letters stored for an account, "id:L" joined by blanks.
    std::string stored(const char* addr) {
        // Reads the account back from the index file into a fresh MailIndex, so only what the run
        // actually wrote is seen, e.g. "1:E 2:E".
        MailIndex* idx = MailIndex_new();
        GetAcctIndex(idx, indexFile.c_str(), addr);
        std::string r;
        for (int i = 0; i < idx->count; ++i)
            r += std::string(r.empty() ? "" : " ") + idx->ids[i] + ":" + idx->stats[i];
        MailIndex_delete(idx);
        return r;
    }
    std::string lastStatus() {
        auto s = b.statuses();
        return s.empty() ? "" : s.back();
    }
};

TEST_F(WorkerTest, NoAccountsEndsAtOnceAndRearmsOnlyWithAutoForward) {
    // "0" leaves auto-forward off and "-1" turns it on; even with no accounts, only the second
    // re-arms the timer.
    for (const char* autoFwd : {"0", "-1"}) {
        setText(&globals.prefs_autoFwd, autoFwd);
        // b lives across the loop's two runs, so the re-arm count is zeroed before each one.
        b.rearmed = 0;
        run();
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(lastStatus(), "Done");
        EXPECT_TRUE(b.saw("account:None"));
        EXPECT_TRUE(b.saw("tray:Conveyo - Done"));
        EXPECT_EQ(b.rearmed, str_toBool(autoFwd) ? 1 : 0) << autoFwd;
        EXPECT_EQ(threadState.failedAccounts, 0);
    }
}

// A watch's pass visits only the accounts that got mail; the next full run
// visits them all again.
TEST_F(WorkerTest, PassOverGivenSlotsOnly) {
    setAccount(0, "a@x", "-1", "IMAP");
    setAccount(1, "b@x", "-1", "IMAP");
    setAccount(2, "c@x", "-1", "POP");
    globals.stopRequest = 0;
    globals.threadRunning = 1;
    // The mask selects slot 1 alone (value 2), so b@x is visited and a@x and c@x are passed over
    // without being opened.
    MainThread_RunSlots(1u << 1);
    EXPECT_EQ(events, (std::vector<std::string>{"open:b@x", "close:b@x"}));
    events.clear();
    run();
    EXPECT_EQ(events, (std::vector<std::string>{"open:a@x", "close:a@x", "open:b@x", "close:b@x", "open:c@x",
                                                "close:c@x"}));
}

TEST_F(WorkerTest, WalksSlotsSkipsDisabledStopsAtFreeSlot) {
    setAccount(0, "a@x", "-1", "POP");
    // Enable "0" keeps b@x from being opened at all, even though its script lists a message.
    setAccount(1, "b@x", "0", "POP");
    // An empty type still counts as a configured account, since only the address marks a slot
    // free; c@x is opened and closed.
    setAccount(2, "c@x", "-1", "");
    // slot 3 free: slot 4 is never reached
    setAccount(4, "e@x", "-1", "POP");
    scripts["a@x"].ids = {"1"};
    scripts["b@x"].ids = {"1"};
    run();
    // a has a message, but the SMTP server (port 1) is unreachable: the alert
    // (answered "Next Account") ends the account before ProcessMsg.
    std::vector<std::string> want = {"open:a@x", "open:c@x", "close:c@x"};
    EXPECT_EQ(events, want);
    EXPECT_TRUE(b.saw("account:a@x"));
    EXPECT_TRUE(b.saw("tray:Forwarding mail for a@x"));
    EXPECT_FALSE(b.saw("account:b@x"));
    EXPECT_FALSE(b.saw("account:e@x"));
    ASSERT_EQ(b.alerts.size(), 1u);
    // rfind with position 0 only matches at the start, so this checks the alert begins with the
    // kind and the button list.
    EXPECT_EQ(b.alerts[0].rfind("Caution|Next Account, -1, Retry Account|", 0), 0u) << b.alerts[0];
    EXPECT_NE(b.alerts[0].find("Connection refused."), std::string::npos) << b.alerts[0];
    // Nothing was forwarded: a's new message is not in the file; b is untouched.
    EXPECT_EQ(stored("a@x"), "");
    EXPECT_EQ(threadState.failedAccounts, 1);
    EXPECT_EQ(lastStatus(), "Done");
}

TEST_F(WorkerTest, AccountWithoutNewMailNeedsNoSmtp) {
    setAccount(0, "a@x", "-1", "POP");
    scripts["a@x"].ids = {"m1", "m2"};
    writeFile(indexFile, "");
    // Both were forwarded on an earlier visit.
    MailIndex* idx = MailIndex_new();
    GetAcctIndex(idx, indexFile.c_str(), "a@x");
    mailIndex_add(idx, "m1");
    mailIndex_add(idx, "m2");
    mailIndex_add(idx, "gone");
    for (const char* id : {"m1", "m2", "gone"}) mailIndex_setStatus(idx, id, 'F');
    // PutAcctIndex returns 0 when the record was written to the file that the run then reads.
    ASSERT_EQ(PutAcctIndex(idx), 0);
    MailIndex_delete(idx);

    run();
    std::vector<std::string> want = {"open:a@x", "close:a@x"};
    EXPECT_EQ(events, want);
    EXPECT_TRUE(b.alerts.empty()) << "no SMTP connection was tried";
    // The message no longer on the server drops out of the file.
    EXPECT_EQ(stored("a@x"), "m1:E m2:E");
}

// The replies of the account error alert in an interactive run.
TEST_F(WorkerTest, AlertRepliesRetryNextAndCancel) {
    // replies are the buttons the bridge answers the alerts with: 3 is Retry Account, 1 Next
    // Account and 2 Cancel; in the second case the first open fails, 3 retries, the retry fails, 1
    // moves on to b@x, and a@x counts as failed.
    struct Case {
        int openFails;
        std::vector<int> replies;
        std::vector<std::string> events;
        const char* status;
        int failed;
    } cases[] = {
        // Retry, then the account opens.
        {1, {3}, {"open:a@x", "open:a@x", "close:a@x", "open:b@x", "close:b@x"}, "Done", 0},
        // Retry, fails again, Next Account.
        {2, {3, 1}, {"open:a@x", "open:a@x", "open:b@x", "close:b@x"}, "Done", 1},
        // Cancel stops the run.
        {1, {2}, {"open:a@x"}, "Stopped", 0},
    };
    bool first = true;
    for (const auto& c : cases) {
        // Each case needs fresh globals, scripts and events, so the fixture is torn down and set
        // up again between cases.
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        b.calls.clear();
        b.alerts.clear();
        b.nextReply = 0;
        b.rearmed = 0;
        setText(&globals.prefs_autoFwd, "-1");
        setAccount(0, "a@x", "-1", "POP");
        setAccount(1, "b@x", "-1", "IMAP");
        scripts["a@x"].openFails = c.openFails;
        b.replies = c.replies;
        // The history file is removed so each case counts only its own entries.
        unlink(dir.file("Conveyo History").c_str());
        run();
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(b.alerts.size(), c.replies.size());
        EXPECT_EQ(lastStatus(), c.status);
        // The timer is re-armed only when the run ends "Done" with auto-forward on; a Cancel ends
        // it "Stopped" without re-arming.
        EXPECT_EQ(b.rearmed, std::string(c.status) == "Done" ? 1 : 0) << "no re-arm after Cancel";
        EXPECT_EQ(threadState.failedAccounts, c.failed);
        // The history has the failure once it is final, not the retry.
        HistoryRead h = history_read(dir.file("Conveyo History"));
        ASSERT_EQ(h.entries.size(), size_t(c.failed));
        if (c.failed) {
            EXPECT_EQ(h.entries[0].account, "a@x");
            EXPECT_EQ(h.entries[0].result, "Failed: Fake server said no. Fake cause.");
        }
    }
}

TEST_F(WorkerTest, TimerRunRetriesOnceThenSkipsAndLogs) {
    setAccount(0, "a@x", "-1", "POP");
    setAccount(1, "b@x", "-1", "POP");
    // a@x fails every open: the timer run tries it, retries once, fails again and skips it; b@x
    // fails once and opens on the retry, giving the five events below.
    scripts["a@x"].openFails = 5;
    scripts["b@x"].openFails = 1;
    run(/*autoRun=*/1);
    std::vector<std::string> want = {"open:a@x", "open:a@x", "open:b@x", "open:b@x", "close:b@x"};
    EXPECT_EQ(events, want);
    EXPECT_TRUE(b.alerts.empty());
    std::vector<std::string> logs = {
        "Account: a@x\r\nMessage: Fake server said no.\r\nFake cause.\r\nAction: Retry account",
        "Account: a@x\r\nMessage: Fake server said no.\r\nFake cause.\r\n"
        "Action: Skip to next account",
        "Account: b@x\r\nMessage: Fake server said no.\r\nFake cause.\r\nAction: Retry account",
    };
    EXPECT_EQ(b.logs, logs);
    EXPECT_EQ(threadState.failedAccounts, 1) << "a failed, b finished on its retry";
    HistoryRead h = history_read(dir.file("Conveyo History"));
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].account, "a@x");
    EXPECT_EQ(lastStatus(), "Done");
}

// Something in the way of the run lock: a run beside this one could not be
// kept out, so this one forwards nothing and says why.
TEST_F(WorkerTest, RunLockThatCannotBeOpenedFailsTheRun) {
    setAccount(0, "a@x", "-1", "POP");
    scripts["a@x"].ids = {"1"};
    // A directory at the lock's path makes the lock impossible to open, with the system's "Is a
    // directory" message in the report.
    ASSERT_EQ(mkdir(dir.file("Conveyo Run Lock").c_str(), 0700), 0);
    for (int autoRun : {0, 1}) {
        b.alerts.clear();
        b.logs.clear();
        run(autoRun);
        EXPECT_TRUE(events.empty()) << "no account opened";
        // An interactive run reports through an alert and a timer run through a log entry; the
        // same text is expected in both.
        std::string told =
            autoRun ? (b.logs.empty() ? "" : b.logs[0]) : (b.alerts.empty() ? "" : b.alerts[0]);
        EXPECT_NE(told.find("The lock of the data folder cannot be taken."), std::string::npos) << told;
        EXPECT_NE(told.find(dir.file("Conveyo Run Lock") + ": Is a directory"), std::string::npos) << told;
        EXPECT_EQ(threadState.startFailed, 1);
        EXPECT_TRUE(run_tally().notRun);
        EXPECT_EQ(lastStatus(), "Done");
    }
    EXPECT_EQ(stored("a@x"), "");
}

TEST_F(WorkerTest, StopRequestEndsTheRunWithoutAlert) {
    setAccount(0, "a@x", "-1", "POP");
    setAccount(1, "b@x", "-1", "POP");
    scripts["a@x"].ids = {"1", "2", "3"};
    // a@x lists three new messages, so the worker opens an SMTP connection before ProcessMsg; the
    // fake sends nothing, so the server sees only the worker's opening line and a RSET.
    scripts["a@x"].stopInProcess = true;
    // An SMTP server that takes the connection; the fake sends nothing.
    ScriptServer smtp;
    smtp.send("220 hi\r\n").readLine().send("250 ok\r\n").expectLine("RSET").send("250 ok\r\n").waitClose();
    smtp.start();
    setText(&globals.prefs_SMTPHost, ("127.0.0.1:" + std::to_string(smtp.port())).c_str());
    run();
    smtp.finish();
    EXPECT_EQ(smtp.errors(), "");
    std::vector<std::string> want = {"open:a@x", "process:a@x"};
    EXPECT_EQ(events, want) << "no CloseAccount, no next account";
    EXPECT_TRUE(b.alerts.empty());
    EXPECT_EQ(lastStatus(), "Stopped");
    // The message forwarded before the stop is remembered, the others are not.
    EXPECT_EQ(stored("a@x"), "1:E");
}

TEST_F(WorkerTest, FailedProcessingKeepsTheMarksMadeSoFar) {
    setAccount(0, "a@x", "-1", "POP");
    scripts["a@x"].ids = {"1", "2", "3"};
    scripts["a@x"].processFailAfter = 2;
    ScriptServer smtp;
    smtp.send("220 hi\r\n").readLine().send("250 ok\r\n").expectLine("RSET").send("250 ok\r\n").waitClose();
    smtp.start();
    setText(&globals.prefs_SMTPHost, ("127.0.0.1:" + std::to_string(smtp.port())).c_str());
    // Answers the relay failure's alert with Next Account, so the run goes on rather than
    // stopping.
    b.replies = {1};
    run();
    smtp.finish();
    std::vector<std::string> want = {"open:a@x", "process:a@x"};
    EXPECT_EQ(events, want);
    EXPECT_EQ(stored("a@x"), "1:E 2:E");
}

TEST_F(WorkerTest, FailedQuitIsLoggedOnlyInTimerRunsAndTheAccountGoesOn) {
    for (int autoRun : {0, 1}) {
        events.clear();
        b.logs.clear();
        setAccount(0, "a@x", "-1", "POP");
        // A different id on each pass keeps the message new; the index file outlives the first
        // pass, and an id already stored would need no SMTP connection at all.
        scripts["a@x"].ids = {std::to_string(autoRun)};
        ScriptServer smtp;
        // The server answers QUIT with 451 and closes; the account still ends with CloseAccount
        // and is not counted as failed.
        smtp.send("220 hi\r\n")
            .readLine()
            .send("250 ok\r\n")
            .expectLine("RSET")
            .send("250 ok\r\n")
            .expectLine("QUIT")
            .send("451 busy\r\n")
            .close();
        smtp.start();
        setText(&globals.prefs_SMTPHost, ("127.0.0.1:" + std::to_string(smtp.port())).c_str());
        run(autoRun);
        smtp.finish();
        EXPECT_EQ(smtp.errors(), "");
        std::vector<std::string> want = {"open:a@x", "process:a@x", "close:a@x"};
        EXPECT_EQ(events, want);
        EXPECT_TRUE(b.alerts.empty());
        if (autoRun) {
            ASSERT_EQ(b.logs.size(), 1u);
            EXPECT_EQ(b.logs[0],
                      "Account: a@x\r\nMessage: SMTP host server returned an error."
                      "\r\n451 busy\r\nAction: Continue");
        } else {
            EXPECT_TRUE(b.logs.empty());
        }
        EXPECT_EQ(threadState.failedAccounts, 0);
    }
}

TEST_F(WorkerTest, PresetsOverrideServerForTheVisitOnly) {
    struct Case {
        const char* type;
        const char* seen;
    } cases[] = {
        {"Gmail", "pop.gmail.com|-1|-1"},  {"gmail", "pop.gmail.com|-1|-1"}, {"AOL", "imap.aol.com|-1|0"},
        {"Netscape", "imap.aim.com|-1|0"}, {"POP", "mail.example|0|0"},
    };
    // Slots are filled in case order, so seenServer[i] belongs to slot i; each address is the type
    // name with "@x".
    int slot = 0;
    for (const auto& c : cases) setAccount(slot++, (std::string(c.type) + "@x").c_str(), "-1", c.type);
    run();
    ASSERT_EQ(seenServer.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(seenServer[i], cases[i].seen) << cases[i].type;
        EXPECT_STREQ(globals.prefs_acctPop[i], "mail.example") << "slot unchanged";
        EXPECT_STREQ(globals.prefs_acctLeave[i], "0");
    }
}

// Not a WorkerTest, so it installs the real module table itself rather than relying on an earlier
// TearDown.
TEST(ModuleTable, TypeNamesPickModules) {
    worker_setModules(kModules);
    struct Case {
        const char* type;
        ModuleInit init;
    } cases[] = {
        {"POP", PopMail_Init},     {"", PopMail_Init},         {"Unknown", PopMail_Init},
        {"IMAP", ImapMail_Init},   {"imap", ImapMail_Init},    {"Gmail", PopMail_Init},
        {"AOL", ImapMail_Init},    {"aol", ImapMail_Init},     {"Netscape", ImapMail_Init},
        {"Hotmail", Hotmail_Init}, {"msn", Hotmail_Init},      {"Yahoo", Yahoo_Init},
        {"yahoo", Yahoo_Init},     {"Outlook", ImapMail_Init},
    };
    // Type matching ignores case, and names not in the table, including the empty one, fall back
    // to PopMail_Init.
    for (const auto& c : cases) EXPECT_EQ(FindModule(c.type), c.init) << c.type;
    // Upper-case "MSN" is checked too, beside the lower-case "msn" in the table above.
    for (const char* web : {"Hotmail", "MSN", "Yahoo"}) {
        EXPECT_NE(FindModule(web), PopMail_Init) << web << " must not be read as POP";
        EXPECT_NE(FindModule(web), ImapMail_Init) << web;
    }
}

}   // namespace
