// SPDX-License-Identifier: GPL-3.0-or-later
// The IMAP account module in a whole run against scripted IMAP and SMTP
// servers: the fetches asked for ahead, one STORE over the forwarded
// messages, CLOSE and LOGOUT, pending deletions.
#include "accounts/moduletest.h"

namespace {

// The message every scripted FETCH returns. Its size gives the length of the IMAP literal.
const std::string kMsg = "Subject: imap\r\n\r\nbody\r\n";

// Tags are "A" plus four digits: tag(7) is "A0007", the tag that appears in the refused-CLOSE
// alert.
std::string tag(int n) {
    char t[16];
    snprintf(t, sizeof t, "A%04d", n);
    return t;
}

// Greeting, CAPABILITY, LOGIN, SELECT (with extra untagged lines), the
// listing of count messages (raw FETCH lines); tags 1 to 4.
ScriptServer& imapLogin(ScriptServer& s, const std::string& listing, size_t count,
                        const std::string& select = "") {
    // Each readLine takes the client's next command without checking it: CAPABILITY, LOGIN, then
    // SELECT. The select text arrives before the EXISTS line, so extra untagged lines such as
    // UIDVALIDITY can be inserted there.
    s.send("* OK ready\r\n")
        .readLine()
        .send("* CAPABILITY IMAP4rev1\r\n" + tag(1) + " OK\r\n")
        .readLine()
        .send(tag(2) + " OK logged in\r\n")
        .readLine()
        .send(select + "* " + std::to_string(count) + " EXISTS\r\n" + tag(3) + " OK\r\n");
    // With no messages the client sends no listing command, so tag 4 goes to the next command
    // instead.
    if (count > 0) s.readLine().send(listing + tag(4) + " OK\r\n");
    return s;
}
// Builds one FETCH line per UID, with sequence numbers counting from 1.
ScriptServer& imapLogin(ScriptServer& s, const std::vector<int>& uids, const std::string& select = "") {
    std::string listing;
    for (size_t i = 0; i < uids.size(); ++i)
        listing += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(uids[i]) + " FLAGS ())\r\n";
    return imapLogin(s, listing, uids.size(), select);
}
// The RFC822 body is sent as a literal whose {n} is the byte count of kMsg, followed by the
// closing parenthesis and the tagged OK.
ScriptServer& imapFetch(ScriptServer& s, int t, int uid) {
    return s.expectLine(tag(t) + " UID FETCH " + std::to_string(uid) + " RFC822")
        .send("* 1 FETCH (UID " + std::to_string(uid) + " RFC822 {" + std::to_string(kMsg.size()) + "}\r\n" +
              kMsg + ")\r\n" + tag(t) + " OK\r\n");
}
ScriptServer& imapStore(ScriptServer& s, int t, const std::string& uids) {
    return s.expectLine(tag(t) + " UID STORE " + uids + " +FLAGS.SILENT (\\Deleted)")
        .send(tag(t) + " OK\r\n");
}

using ImapModule = ModuleRun;

// Tags 5 and 6 fetch UIDs 7 and 9. Tag 7 flags both in a single STORE after they were forwarded,
// and CLOSE and LOGOUT follow.
TEST_F(ImapModule, DeleteModeFlagsTheForwardedMessagesAndClosesCleanly) {
    ScriptServer imap, smtp(lockstep());
    imapLogin(imap, {7, 9});
    imapFetch(imap, 5, 7);
    imapFetch(imap, 6, 9);
    imapStore(imap, 7, "7,9");
    imap.expectLine(tag(8) + " CLOSE")
        .send(tag(8) + " OK\r\n")
        .expectLine(tag(9) + " LOGOUT")
        .send("* BYE\r\n" + tag(9) + " OK\r\n")
        .close();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"to@fwd.example"});
    smtpMessage(smtp, "me@example.net", {"to@fwd.example"});
    smtpQuit(smtp);
    imap.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", imap, "IMAP", "0", "to@fwd.example");
    run();
    imap.finish();
    smtp.finish();
    EXPECT_EQ(imap.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_TRUE(b.alerts.empty());
    // Once CLOSE succeeded, nothing about the account stays stored.
    EXPECT_EQ(stored("me@example.net"), "");
}

// CLOSE refused: the deletion stays pending; the next visit flags the still
// listed message again and does not fetch it.
TEST_F(ImapModule, FailedCloseKeepsDeletionPending) {
    ScriptServer imap, smtp;
    imapLogin(imap, {7});
    imapFetch(imap, 5, 7);
    imapStore(imap, 6, "7");
    // The refused CLOSE ends this visit. The deletion is not yet carried out on the server.
    imap.expectLine(tag(7) + " CLOSE").send(tag(7) + " NO busy\r\n").close();
    // The second visit on a fresh connection logs in again with tags 1 to 4, then goes straight to
    // STORE at tag 5. It has no FETCH, because the message was already forwarded.
    imapLogin(imap.accept(), {7});
    imapStore(imap, 5, "7");
    imap.expectLine(tag(6) + " CLOSE")
        .send(tag(6) + " OK\r\n")
        .expectLine(tag(7) + " LOGOUT")
        .send(tag(7) + " OK\r\n")
        .close();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpQuit(smtp);
    imap.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", imap, "IMAP", "0");
    b.replies = {1};
    run();
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_NE(b.alerts[0].find("IMAP host server returned an error.|A0007 NO busy"), std::string::npos)
        << b.alerts[0];
    // "7:D" is UID 7 remembered as still waiting for deletion.
    EXPECT_EQ(stored("me@example.net"), "7:D");
    run();
    imap.finish();
    smtp.finish();
    EXPECT_EQ(imap.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_EQ(stored("me@example.net"), "");
}

// An empty inbox: no listing command, no SMTP, CLOSE and LOGOUT.
TEST_F(ImapModule, EmptyInboxNeedsNoSmtp) {
    ScriptServer imap;
    // An empty list leaves the login script at tag 3, so CLOSE takes tag 4.
    imapLogin(imap, {});
    imap.expectLine(tag(4) + " CLOSE")
        .send(tag(4) + " OK\r\n")
        .expectLine(tag(5) + " LOGOUT")
        .send(tag(5) + " OK\r\n")
        .close();
    imap.start();
    set(&globals.prefs_SMTPHost, "127.0.0.1:1");   // never used
    account("me@example.net", imap, "IMAP", "0");
    run();
    imap.finish();
    EXPECT_EQ(imap.errors(), "");
    EXPECT_TRUE(b.alerts.empty());
}

// Entries UID FETCH would refuse, and a UID listed twice, are left alone
// with one notice; the rest of the inbox is forwarded.
TEST_F(ImapModule, OddListingEntriesAreSkippedWithOneNotice) {
    ScriptServer imap, smtp;
    // The six entries are "abc" (not a number), 0, 4294967296 (above the 32-bit range), a repeated
    // 7, and the valid 7 and 8. That gives the four skipped entries the notice counts, with "abc"
    // named as the first.
    imapLogin(
        imap,
        "* 1 FETCH (UID abc FLAGS ())\r\n* 2 FETCH (UID 7 FLAGS ())\r\n* 3 FETCH (UID 0 FLAGS ())\r\n"
        "* 4 FETCH (UID 4294967296 FLAGS ())\r\n* 5 FETCH (UID 7 FLAGS ())\r\n* 6 FETCH (UID 8 FLAGS ())\r\n",
        6);
    // Only UIDs 7 and 8 are fetched, at tags 5 and 6.
    imapFetch(imap, 5, 7);
    imapFetch(imap, 6, 8);
    imap.expectLine(tag(7) + " CLOSE")
        .send(tag(7) + " OK\r\n")
        .expectLine(tag(8) + " LOGOUT")
        .send(tag(8) + " OK\r\n")
        .close();
    smtpOpen(smtp);
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
    smtpQuit(smtp);
    imap.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", imap, "IMAP", "-1");
    run();
    imap.finish();
    smtp.finish();
    EXPECT_EQ(imap.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_EQ(b.alerts,
              (std::vector<std::string>{
                  "Caution|-1|The server listed 4 messages that cannot be forwarded.|The first: "
                  "\"abc\" (not a UID). They stay on the server; the other messages are forwarded."}));
    // Both forwarded UIDs are remembered with F.
    EXPECT_EQ(stored("me@example.net"), "7:F 8:F");
}

// The mailbox re-created on the server: its UIDs start again, so a
// remembered UID now names another message, which is forwarded too, and the
// log says why.
TEST_F(ImapModule, NewUidValidityMakesEveryMessageNew) {
    ScriptServer imap, smtp;
    // The first visit fetches UID 7 under UIDVALIDITY 100.
    imapLogin(imap, {7}, "* OK [UIDVALIDITY 100] ok\r\n");
    imapFetch(imap, 5, 7);
    imap.expectLine(tag(6) + " CLOSE")
        .send(tag(6) + " OK\r\n")
        .expectLine(tag(7) + " LOGOUT")
        .send(tag(7) + " OK\r\n")
        .close();
    // The second visit sees the same UIDVALIDITY and the known UID 7, so there is no FETCH and
    // CLOSE takes tag 5.
    imapLogin(imap.accept(), {7}, "* OK [UIDVALIDITY 100] ok\r\n");
    imap.expectLine(tag(5) + " CLOSE")
        .send(tag(5) + " OK\r\n")
        .expectLine(tag(6) + " LOGOUT")
        .send(tag(6) + " OK\r\n")
        .close();
    // UIDVALIDITY 200 makes UID 7 new again, so the third visit fetches and forwards it.
    imapLogin(imap.accept(), {7}, "* OK [UIDVALIDITY 200] ok\r\n");
    imapFetch(imap, 5, 7);
    imap.expectLine(tag(6) + " CLOSE")
        .send(tag(6) + " OK\r\n")
        .expectLine(tag(7) + " LOGOUT")
        .send(tag(7) + " OK\r\n")
        .close();
    // SMTP is opened only on the first and third visits: one message on each.
    for (int i = 0; i < 2; ++i) {
        smtpOpen(i == 0 ? smtp : smtp.accept());
        smtpMessage(smtp, "me@example.net", {"dft@fwd.example"});
        smtpQuit(smtp);
    }
    imap.start();
    smtp.start();
    smtpAt(smtp);
    account("me@example.net", imap, "IMAP", "-1");
    run();
    run();
    // The second visit logs nothing. The only log entry comes from the change of UIDVALIDITY on
    // the third visit.
    EXPECT_TRUE(b.logs.empty());
    run();
    imap.finish();
    smtp.finish();
    EXPECT_EQ(imap.errors(), "");
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_TRUE(b.alerts.empty());
    EXPECT_EQ(b.logs, (std::vector<std::string>{
                          "Account: me@example.net\r\nMessage: The mailbox was re-created on the server "
                          "(UIDVALIDITY 200, before 100).\r\nIts messages are forwarded again, since their "
                          "numbers changed.\r\nAction: Continue"}));
    EXPECT_EQ(stored("me@example.net"), "7:F");
    // The index file now keeps the new UIDVALIDITY, so the next visit compares against 200.
    EXPECT_NE(readFile(indexFile).find("\tUIDVALIDITY\t200\r\n"), std::string::npos);
}

}   // namespace
