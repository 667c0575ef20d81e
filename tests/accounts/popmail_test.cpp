// The POP account module in a whole run against scripted POP3 and SMTP
// servers: the order of RETR, DELE and QUIT, what the index keeps, the
// envelope addresses.
#include <sys/stat.h>

#include "accounts/moduletest.h"

namespace {

const std::string kMsg1 = "Subject: one\r\n\r\nfirst\r\n";
const std::string kMsg2 = "Subject: two\r\n\r\n..dotted\r\nsecond\r\n";

ScriptServer& popLogin(ScriptServer& s, const std::string& uidl) {
    return s.send("+OK ready\r\n")
        .expectLine("USER joe")
        .send("+OK\r\n")
        .expectLine("PASS pw")
        .send("+OK\r\n")
        .expectLine("RSET")
        .send("+OK\r\n")
        .expectLine("UIDL")
        .send("+OK\r\n" + uidl + ".\r\n");
}

using PopModule = ModuleRun;

// Delete mode: a deletion left pending by an earlier visit is sent again
// first; each new message is deleted right after it was forwarded; a clean
// QUIT confirms the deletions, so nothing stays in the index.
TEST_F(PopModule, DeleteModeForwardsThenDeletesInOneConnection) {
    ScriptServer pop, smtp;
    popLogin(pop, "1 old\r\n2 new-a\r\n3 new-b\r\n")
        .expectLine("DELE 1")
        .send("+OK\r\n")
        .expectLine("RETR 2")
        .send("+OK\r\n" + kMsg1 + ".\r\n")
        .expectLine("DELE 2")
        .send("+OK\r\n")
        .expectLine("RETR 3")
        .send("+OK\r\n" + kMsg2 + ".\r\n")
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
    ScriptServer pop, smtp;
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
    ScriptServer pop, smtp;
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
        ScriptServer pop, smtp;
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
    ScriptServer pop, smtp;
    popLogin(pop, "1 m1\r\n").expectLine("RETR 1").send("+OK\r\n" + kMsg1 + ".\r\n").waitClose();
    smtpOpen(smtp)
        .expectLine("MAIL FROM:<me@example.net>")
        .send("250 ok\r\n")
        .expectLine("RCPT TO:<dft@fwd.example>")
        .send("554 5.7.1 relay denied\r\n")
        .waitClose();
    pop.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", pop, "POP", "0");
    b.replies = {1};
    run();
    pop.finish();
    smtp.finish();
    EXPECT_EQ(pop.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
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
    ScriptServer pop, smtp;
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
    ScriptServer pop, smtp;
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
    ScriptServer pop;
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

}   // namespace

// A history that cannot be written is said once a run, and the forwarding
// goes on (the index is what keeps messages from going out twice).
TEST_F(PopModule, UnwritableHistoryIsSaidOnceAndForwardingGoesOn) {
    ScriptServer pop, smtp;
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
