// SPDX-License-Identifier: GPL-3.0-or-later
// The POP account module in a whole run against scripted POP3 and SMTP
// servers: the order of RETR, DELE and QUIT, what the index keeps, the
// envelope addresses.
#include <sys/stat.h>

#include "accounts/acctcommon.h"
#include "accounts/moduletest.h"

namespace {

const std::string kMsg1 = "Subject: one\r\n\r\nfirst\r\n";
const std::string kMsg2 = "Subject: two\r\n\r\n..dotted\r\nsecond\r\n";

// Greeting, CAPA (capa the reply), USER, PASS, RSET.
ScriptServer& popAuthorized(ScriptServer& s, const std::string& capa) {
    return s.send("+OK ready\r\n")
        .expectLine("CAPA")
        .send(capa)
        .expectLine("USER joe")
        .send("+OK\r\n")
        .expectLine("PASS pw")
        .send("+OK\r\n")
        .expectLine("RSET")
        .send("+OK\r\n");
}

ScriptServer& popLogin(ScriptServer& s, const std::string& uidl) {
    return popAuthorized(s, "+OK\r\nUIDL\r\n.\r\n").expectLine("UIDL").send("+OK\r\n" + uidl + ".\r\n");
}

using PopModule = ModuleRun;

const std::string kCapaPipelining = "+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n";

// Login of a server with PIPELINING, up to the UIDL and LIST it takes together.
ScriptServer& pipelinedLogin(ScriptServer& s, const std::string& uidl, const std::string& list) {
    return popAuthorized(s, kCapaPipelining)
        .expect("UIDL\r\nLIST\r\n")
        .send("+OK\r\n" + uidl + ".\r\n+OK\r\n" + list + ".\r\n");
}

// An SMTP server with PIPELINING: each next envelope arrives with the end
// of data before it (a client that waited for that answer would stall the
// script); after the last message the answer comes alone.
ScriptServer& pipelinedSmtp(ScriptServer& s, int messages) {
    s.send("220 ready\r\n")
        .expectLine("EHLO [127.0.0.1]")
        .send("250-smtp\r\n250 PIPELINING\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n")
        .readUntil("DATA\r\n")
        .send("250 ok\r\n250 ok\r\n354 go\r\n");
    for (int i = 1; i < messages; ++i)
        s.readUntil("\r\n.\r\n").readUntil("DATA\r\n").send("250 queued\r\n250 ok\r\n250 ok\r\n354 go\r\n");
    return s.readUntil("\r\n.\r\n").send("250 queued\r\n");
}

// Delete mode: a deletion left pending by an earlier visit is sent again
// first; a new message is deleted once it is forwarded and its mark is on
// disk (the next one is fetched meanwhile); a clean QUIT confirms the
// deletions, so nothing stays in the index. A server without PIPELINING
// gets one command at a time.
TEST_F(PopModule, DeleteModeForwardsThenDeletesInOneConnection) {
    ScriptServer pop(lockstep()), smtp(lockstep());
    popLogin(pop, "1 old\r\n2 new-a\r\n3 new-b\r\n")
        .expectLine("DELE 1")
        .send("+OK\r\n")
        .expectLine("RETR 2")
        .send("+OK\r\n" + kMsg1 + ".\r\n")
        .expectLine("RETR 3")
        .send("+OK\r\n" + kMsg2 + ".\r\n")
        .expectLine("DELE 2")
        .send("+OK\r\n")
        .expectLine("DELE 3")
        .send("+OK\r\n")
        .expectLine("QUIT")
        .send("+OK bye\r\n")
        .close();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpQuit(smtp);
    pop.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", pop, "POP", "0");
    preset("me@example.net", {{"old", 'D'}, {"gone", 'F'}});
    run();
    pop.finish();
    smtp.finish();
    EXPECT_EQ(pop.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_TRUE(b.alerts.empty());
    EXPECT_EQ(stored("me@example.net"), "");
    // The messages reached SMTP whole, dot-stuffed again.
    std::string sent = smtp.received();
    EXPECT_NE(sent.find("Subject: one\r\n\r\nfirst\r\n.\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Subject: two\r\n\r\n..dotted\r\nsecond\r\n.\r\n"), std::string::npos);
    auto st = b.statuses();
    EXPECT_NE(std::find(st.begin(), st.end(), "Performing message cleanup"), st.end());
    EXPECT_NE(std::find(st.begin(), st.end(), "Forwarding message 2 of 2"), st.end());
    EXPECT_NE(std::find(st.begin(), st.end(), "Clearing message 2 of 2"), st.end());
}

// A failed QUIT leaves the deletions pending: the next visit deletes the
// message again without forwarding it a second time.
TEST_F(PopModule, FailedQuitKeepsDeletionPendingUntilTheNextVisit) {
    ScriptServer pop(lockstep()), smtp(lockstep());
    popLogin(pop, "1 m1\r\n")
        .expectLine("RETR 1")
        .send("+OK\r\n" + kMsg1 + ".\r\n")
        .expectLine("DELE 1")
        .send("+OK\r\n")
        .expectLine("QUIT")
        .send("-ERR disk full\r\n")
        .close();
    popLogin(pop.accept(), "1 m1\r\n")
        .expectLine("DELE 1")
        .send("+OK\r\n")
        .expectLine("QUIT")
        .send("+OK\r\n")
        .close();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpQuit(smtp);
    pop.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", pop, "POP", "0");
    b.replies = {1};   // Next Account
    run();
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(b.alerts[0],
              "Caution|Next Account, -1, Retry Account|POP host server returned an "
              "error.|-ERR disk full");
    EXPECT_EQ(stored("me@example.net"), "m1:D");
    run();
    pop.finish();
    smtp.finish();
    EXPECT_EQ(pop.errors(), "");
    EXPECT_EQ(smtp.errors(), "") << "one message, one SMTP session";
    EXPECT_EQ(stored("me@example.net"), "");
}

// Leave on server: forwarded once, never deleted, remembered while listed.
TEST_F(PopModule, LeaveOnServerForwardsOnceAndRemembers) {
    ScriptServer pop(lockstep()), smtp(lockstep());
    popLogin(pop, "1 m1\r\n")
        .expectLine("RETR 1")
        .send("+OK\r\n" + kMsg1 + ".\r\n")
        .expectLine("QUIT")
        .send("+OK\r\n")
        .close();
    popLogin(pop.accept(), "1 m1\r\n2 m2\r\n")
        .expectLine("RETR 2")
        .send("+OK\r\n" + kMsg2 + ".\r\n")
        .expectLine("QUIT")
        .send("+OK\r\n")
        .close();
    popLogin(pop.accept(), "1 m2\r\n").expectLine("QUIT").send("+OK\r\n").close();
    popLogin(pop.accept(), "1 m2\r\n").expectLine("QUIT").send("+OK\r\n").close();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpQuit(smtp);
    smtpOpen(smtp.accept());
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpQuit(smtp);
    pop.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", pop, "POP", "-1");
    run();
    EXPECT_EQ(stored("me@example.net"), "m1:F");
    run();
    EXPECT_EQ(stored("me@example.net"), "m1:F m2:F");
    run();   // m1 is gone from the server: it leaves the index
    EXPECT_EQ(stored("me@example.net"), "m2:F");
    // Nothing changed on the server: the file is not rewritten.
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(indexFile.c_str(), &before), 0);
    run();
    ASSERT_EQ(stat(indexFile.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    pop.finish();
    smtp.finish();
    EXPECT_EQ(pop.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_EQ(stored("me@example.net"), "m2:F");
    EXPECT_TRUE(b.alerts.empty());
}

// The envelope: sender and recipients for the settings that choose them.
TEST_F(PopModule, EnvelopeAddresses) {
    struct Case {
        const char* from;
        const char* fwd;
        const char* sender;
        std::initializer_list<const char*> rcpt;
    } cases[] = {
        {"", "(default)", "me@example.net", {"dft@fwd.example"}},
        {"", "(DEFAULT)", "me@example.net", {"dft@fwd.example"}},
        {"", "", "me@example.net", {"dft@fwd.example"}},
        {"relay@example.org",
         "a@x.example, b@y.example",
         "relay@example.org",
         {"a@x.example", "b@y.example"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fwd);
        ScriptServer pop(lockstep()), smtp(lockstep());
        std::string uid = "u" + std::to_string(++n);
        popLogin(pop, "1 " + uid + "\r\n")
            .expectLine("RETR 1")
            .send("+OK\r\n" + kMsg1 + ".\r\n")
            .expectLine("QUIT")
            .send("+OK\r\n")
            .close();
        smtpOpen(smtp);
        smtpMessage(smtp, c.sender, c.rcpt);
        smtpQuit(smtp);
        pop.start();
        smtp.start();
        smtpAt(smtp);
        set(&globals.prefs_smtpFrom, c.from);
        account("me@example.net", pop, "POP", "-1", c.fwd);
        run();
        pop.finish();
        smtp.finish();
        EXPECT_EQ(pop.errors(), "");
        EXPECT_EQ(smtp.errors(), "");
    }
}

// A refused recipient: the message stays new (not in the index) and the
// POP session is left without DELE or QUIT.
TEST_F(PopModule, RefusedRecipientLeavesTheMessageNew) {
    ScriptServer pop(lockstep()), smtp(lockstep());
    popLogin(pop, "1 m1\r\n").expectLine("RETR 1").send("+OK\r\n" + kMsg1 + ".\r\n").waitClose();
    smtpOpen(smtp)
        .expectLine("MAIL FROM:<me@example.net>")
        .send("250 ok\r\n")
        .expectLine("RCPT TO:<dft@fwd.example>")
        .send("554 5.7.1 relay denied\r\n")
        .waitClose();
    visit(pop, smtp, "POP", "0");
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(b.alerts[0],
              "Caution|Next Account, -1, Retry Account|SMTP host server returned an "
              "error.|554 5.7.1 relay denied");
    EXPECT_EQ(stored("me@example.net"), "");
    EXPECT_EQ(pop.received().find("DELE"), std::string::npos);
}

// What a broken or hostile listing holds: ids that differ only in case are
// two messages; an id the index cannot write plainly is still remembered;
// entries RETR would refuse and a repeated id are left on the server with
// one notice per visit, and do not stop the account.
TEST_F(PopModule, OddListingEntriesNeitherStopNorRepeat) {
    const std::string listing =
        "1 abcDEF\r\n2 ABCdef\r\nabc x1\r\n-5 x2\r\n99999999999999999999 x3\r\n3 abcDEF\r\n"
        "4 [odd\r\n5 a\rb%20\r\n";
    const char* notice =
        "Caution|-1|The server listed 4 messages that cannot be forwarded.|The first: \"abc x1\" (not a "
        "message number). They stay on the server; the other messages are forwarded.";
    ScriptServer pop(lockstep()), smtp(lockstep());
    popLogin(pop, listing);
    for (const char* n : {"1", "2", "4", "5"})
        pop.expectLine(std::string("RETR ") + n).send("+OK\r\n" + kMsg1 + ".\r\n");
    pop.expectLine("QUIT").send("+OK\r\n").close();
    popLogin(pop.accept(), listing).expectLine("QUIT").send("+OK\r\n").close();
    smtpOpen(smtp);
    for (int i = 0; i < 4; ++i) smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpQuit(smtp);
    pop.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", pop, "POP", "-1");
    run();
    EXPECT_EQ(stored("me@example.net"), "abcDEF:F ABCdef:F [odd:F a\rb%20:F");
    run();   // nothing new, the same notice
    pop.finish();
    smtp.finish();
    EXPECT_EQ(pop.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_EQ(b.alerts, (std::vector<std::string>{notice, notice}));
    EXPECT_EQ(stored("me@example.net"), "abcDEF:F ABCdef:F [odd:F a\rb%20:F");
}

// A user who switches an account from leave to delete keeps the mail that
// was forwarded while it stayed on the server; only new mail is deleted.
TEST_F(PopModule, SwitchingToDeleteModeKeepsForwardedMail) {
    ScriptServer pop(lockstep()), smtp(lockstep());
    popLogin(pop, "1 kept\r\n2 new\r\n")
        .expectLine("RETR 2")
        .send("+OK\r\n" + kMsg1 + ".\r\n")
        .expectLine("DELE 2")
        .send("+OK\r\n")
        .expectLine("QUIT")
        .send("+OK\r\n")
        .close();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpQuit(smtp);
    pop.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", pop, "POP", "0");
    preset("me@example.net", {{"kept", 'F'}});
    run();
    pop.finish();
    smtp.finish();
    EXPECT_EQ(pop.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_TRUE(b.alerts.empty());
    EXPECT_EQ(stored("me@example.net"), "kept:F");
}

// An index that cannot take the marks stops the account before anything is
// forwarded (every message would go out again at every run), and says why.
TEST_F(PopModule, UnwritableIndexStopsBeforeForwarding) {
    ScriptServer pop(lockstep());
    popLogin(pop, "1 m1\r\n").waitClose();
    pop.start();
    set(&globals.prefs_SMTPHost, "127.0.0.1:1");   // never reached
    account("me@example.net", pop, "POP", "0");
    // A folder in the way of the index's journal; the data folder itself
    // (and its run lock) is fine.
    std::string blocker = indexFile + " Journal";
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    b.replies = {1};
    run();
    pop.finish();
    EXPECT_EQ(pop.errors(), "");
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(b.alerts[0],
              "Caution|Next Account, -1, Retry Account|The index of forwarded messages could not "
              "be written.|Is a directory: " +
                  blocker +
                  "\r\nForwarding from "
                  "this account stops, or its messages would be forwarded again. Free disk space or "
                  "make the folder writable, then get mail again.");
    EXPECT_EQ(threadState.failedAccounts, 1);
}

// With PIPELINING the RETRs go out as one window and the DELEs without a
// round trip each: each DELE goes once its message's mark is on disk, with
// the next command, and the last ones with QUIT.
TEST_F(PopModule, PipelinedWindowForwardsAndDeletes) {
    const std::string m3 = "Subject: three\r\n\r\nthird\r\n";
    ScriptServer pop, smtp;
    pipelinedLogin(pop, "1 a\r\n2 b\r\n3 c\r\n", "1 30\r\n2 40\r\n3 30\r\n")
        .expect("RETR 1\r\nRETR 2\r\nRETR 3\r\n")
        .sendSplit({"+OK\r\n" + kMsg1 + ".\r\n+OK\r\n" + kMsg2 + ".\r\n+OK\r\n" + m3 + ".\r\n"}, 3, 10)
        .expectLine("DELE 1")
        .expect("DELE 2\r\nDELE 3\r\nQUIT\r\n")
        .send("+OK\r\n+OK\r\n+OK\r\n+OK bye\r\n")
        .close();
    pipelinedSmtp(smtp, 3).expectLine("QUIT").send("221 bye\r\n").waitClose();
    visit(pop, smtp, "POP", "0");
    EXPECT_TRUE(b.alerts.empty());
    EXPECT_EQ(stored("me@example.net"), "");
    std::string sent = smtp.received();
    for (const std::string& m : {kMsg1, std::string("Subject: two\r\n\r\n..dotted\r\nsecond\r\n"), m3})
        EXPECT_NE(sent.find(m + ".\r\n"), std::string::npos) << m;
}

// A -ERR to one RETR of the window fails that message: the one before it
// counts (its answer from the SMTP server is still taken) and nothing after
// it; nothing is deleted that is not marked, and DELE is never sent on a
// failing session.
TEST_F(PopModule, RetrRefusedInTheWindowFailsThatMessage) {
    ScriptServer pop, smtp(lockstep());
    pipelinedLogin(pop, "1 a\r\n2 b\r\n3 c\r\n", "1 30\r\n2 40\r\n3 30\r\n")
        .expect("RETR 1\r\nRETR 2\r\nRETR 3\r\n")
        .send("+OK\r\n" + kMsg1 + ".\r\n-ERR message 2 is gone\r\n+OK\r\n" + kMsg2 + ".\r\n")
        .waitClose();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtp.waitClose();
    visit(pop, smtp, "POP", "0");
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(
        b.alerts[0],
        "Caution|Next Account, -1, Retry Account|POP host server returned an error.|-ERR message 2 is gone");
    EXPECT_EQ(stored("me@example.net"), "a:D");
    EXPECT_EQ(pop.received().find("DELE"), std::string::npos);
    EXPECT_EQ(threadState.msgsForwarded, 1);
}

// The server drops the connection with a window outstanding, in the middle
// of a message: what the SMTP server took is marked, the message cut off is
// not (its data never ended, so the SMTP server drops it), nothing more.
TEST_F(PopModule, DropWithAWindowOutstandingMarksOnlyWhatWasTaken) {
    ScriptServer pop, smtp(lockstep());
    pipelinedLogin(pop, "1 a\r\n2 b\r\n3 c\r\n", "1 30\r\n2 40\r\n3 30\r\n")
        .expect("RETR 1\r\nRETR 2\r\nRETR 3\r\n")
        .send("+OK\r\n" + kMsg1 + ".\r\n+OK\r\nSubject: two\r\n\r\nhalf of")
        .close();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"})
        .expectLine("MAIL FROM:<me@example.net>")
        .send("250 ok\r\n")
        .expectLine("RCPT TO:<dft@fwd.example>")
        .send("250 ok\r\n")
        .expectLine("DATA")
        .send("354 go\r\n")
        .waitClose();
    visit(pop, smtp, "POP", "0");
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(b.alerts[0],
              "Caution|Next Account, -1, Retry Account|An error occurred while communicating with the POP "
              "server.|Host closed connection.");
    EXPECT_EQ(stored("me@example.net"), "a:D");
    std::string sent = smtp.received();
    EXPECT_EQ(sent.find("\r\n.\r\n"), sent.rfind("\r\n.\r\n")) << "the cut message was not ended";
    EXPECT_EQ(pop.received().find("DELE"), std::string::npos);
}

// A server that refuses the login as too soon ([LOGIN-DELAY]) is not asked
// again at once by a timer run: the account is skipped, with the time the
// next check may log in.
TEST_F(PopModule, LoginDelayIsNotRetriedByATimerRun) {
    ScriptServer pop(lockstep());
    pop.send("+OK ready\r\n")
        .expectLine("CAPA")
        .send("+OK\r\nLOGIN-DELAY 900\r\n.\r\n")
        .expectLine("USER joe")
        .send("+OK\r\n")
        .expectLine("PASS pw")
        .send("-ERR [LOGIN-DELAY] wait a while\r\n")
        .waitClose();
    pop.start();
    set(&globals.prefs_SMTPHost, "127.0.0.1:1");   // never reached
    account("me@example.net", pop, "POP", "-1");
    globals.stopRequest = 0;
    globals.autoRun = 1;
    globals.threadRunning = 1;
    MainThread_Run();
    pop.finish();
    EXPECT_EQ(pop.errors(), "");
    EXPECT_EQ(pop.connections(), 1);
    ASSERT_EQ(b.logs.size(), 1u);
    EXPECT_NE(b.logs[0].find("Message: The POP server does not allow another login yet.\r\nIt allows one "
                             "login every 15 minutes"),
              std::string::npos)
        << b.logs[0];
    EXPECT_NE(b.logs[0].find("Action: Skip to next account"), std::string::npos) << b.logs[0];
    EXPECT_EQ(threadState.failedAccounts, 1);
}

// An SMTP server that offers 8BITMIME is told BODY=8BITMIME for a message
// with 8-bit bytes, and for one too long to look through first; a 7-bit
// message goes without. Every message arrives whole.
TEST_F(PopModule, EightBitTextIsDeclared) {
    std::string big = "Subject: big\r\n\r\n";
    while (big.size() <= size_t(kEightBitScan)) big += std::string(78, 'b') + "\r\n";
    const std::string latin = "Subject: caf\xe9\r\n\r\ncr\xe8me\r\n";
    struct Msg {
        std::string text;
        bool declared;
    };
    const Msg msgs[] = {{kMsg1, false}, {latin, true}, {big, true}};
    ScriptServer pop(lockstep()), smtp(lockstep());
    std::string uidl;
    for (int i = 1; i <= 3; ++i) uidl += std::to_string(i) + " u" + std::to_string(i) + "\r\n";
    popLogin(pop, uidl);
    smtp.send("220 ready\r\n")
        .expectLine("EHLO [127.0.0.1]")
        .send("250-smtp\r\n250 8BITMIME\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n");
    for (int i = 0; i < 3; ++i) {
        pop.expectLine("RETR " + std::to_string(i + 1)).send("+OK\r\n" + msgs[i].text + ".\r\n");
        smtp.expectLine(std::string("MAIL FROM:<me@example.net>") +
                        (msgs[i].declared ? " BODY=8BITMIME" : ""))
            .send("250 ok\r\n")
            .expectLine("RCPT TO:<dft@fwd.example>")
            .send("250 ok\r\n")
            .expectLine("DATA")
            .send("354 go\r\n")
            .expect(msgs[i].text + ".\r\n")
            .send("250 ok\r\n");
    }
    pop.expectLine("QUIT").send("+OK\r\n").close();
    smtpQuit(smtp);
    visit(pop, smtp, "POP", "-1");
    EXPECT_TRUE(b.alerts.empty());
    EXPECT_EQ(stored("me@example.net"), "u1:F u2:F u3:F");
}

}   // namespace

// A history that cannot be written is said once a run, and the forwarding
// goes on (the index is what keeps messages from going out twice).
TEST_F(PopModule, UnwritableHistoryIsSaidOnceAndForwardingGoesOn) {
    ScriptServer pop(lockstep()), smtp(lockstep());
    popLogin(pop, "1 m1\r\n2 m2\r\n")
        .expectLine("RETR 1")
        .send("+OK\r\n" + kMsg1 + ".\r\n")
        .expectLine("RETR 2")
        .send("+OK\r\n" + kMsg2 + ".\r\n")
        .expectLine("QUIT")
        .send("+OK\r\n")
        .close();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpQuit(smtp);
    pop.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", pop, "POP", "-1");
    ASSERT_EQ(mkdir(dir.file("Conveyo History").c_str(), 0700), 0);   // a folder where the file should be
    run();
    pop.finish();
    smtp.finish();
    EXPECT_EQ(pop.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_EQ(stored("me@example.net"), "m1:F m2:F");
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(b.alerts[0].rfind("Caution|-1|The history of forwarded messages could not be written.|" +
                                    dir.file("Conveyo History") + ": Is a directory\r\nForwarding goes on",
                                0),
              0u)
        << b.alerts[0];
    EXPECT_EQ(threadState.failedAccounts, 0);
}
