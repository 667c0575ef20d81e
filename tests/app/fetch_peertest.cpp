// SPDX-License-Identifier: GPL-3.0-or-later
// conveyo-fetch end to end: a real Dovecot (POP3, IMAP, plain and TLS) as the
// accounts' servers, a real Postfix as the SMTP server, every forwarded
// message compared with its source at the sink.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <vector>

#include "support/dovecot.h"
#include "support/fetchrun.h"
#include "support/scriptserver.h"
#include "support/smtpsink.h"

namespace {

using Strings = std::vector<std::string>;

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct FetchE2E : FetchRunTest<DovecotPeer> {
    DovecotPeer& dc = peer;

    // What the sink holds for a box, as the sources were sent (sorted).
    Strings delivered(const std::string& box) {
        Strings r;
        for (const auto& m : sink.messages(box)) r.push_back(SmtpSink::body(m));
        std::sort(r.begin(), r.end());
        return r;
    }
    static Strings stored(const Strings& sources) {
        Strings r;
        for (const auto& m : sources) r.push_back(SmtpSink::asStored(m));
        std::sort(r.begin(), r.end());
        return r;
    }
    FetchAccount account(const std::string& user, int port, const char* type, const char* leave,
                         const char* secure, const std::string& fwd) {
        FetchAccount a;
        a.addr = user + "@example.net";
        a.pass = "pw " + user + ":x";
        a.user = user;
        a.server = DovecotPeer::server(port);
        a.type = type;
        a.leave = leave;
        a.secure = secure;
        a.fwd = fwd;
        EXPECT_TRUE(dc.addUser(a.user, a.pass)) << dc.error;
        return a;
    }
    // A POP account on a scripted server: user "<name>", address "<name>@example.net", password "pw".
    static FetchAccount scripted(const std::string& name, const ScriptServer& pop) {
        FetchAccount a;
        a.addr = name + "@example.net";
        a.pass = "pw";
        a.user = name;
        a.server = "127.0.0.1:" + std::to_string(pop.port());
        return a;
    }
    Strings fill(const std::string& user, int n, const std::string& extraBody = "") {
        Strings sent;
        for (int i = 1; i <= n; ++i) {
            std::string m = sampleMessage(user + "-" + std::to_string(i), 400 + 300 * i);
            if (i == 2) m += extraBody;
            EXPECT_FALSE(dc.deliver(user, m).empty()) << dc.error;
            sent.push_back(m);
        }
        return sent;
    }
    std::string failText(const FetchHome::Result& r) {
        return "exit " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err +
               sink.logTail() + dc.logTail();
    }
};

// Lines that begin with a dot must survive POP3/IMAP and SMTP dot-stuffing.
const char* kDotLines = ".\r\n..\r\n.x leading dot\r\n...three\r\n. \r\n";

TEST_F(FetchE2E, ForwardsEachMessageOnceOverPopAndImapPlainAndTls) {
    set.accounts = {
        account("popplain", dc.pop3, "POP", "-1", "0", "alice@test.example"),
        account("popssl", dc.pop3s, "POP", "0", "-1", "bob@test.example"),
        account("imapplain", dc.imap, "IMAP", "0", "0", "carol@test.example"),
        account("imapssl", dc.imaps, "IMAP", "-1", "-1", "dave@test.example"),
    };
    home.write(set);
    Strings sent[4] = {fill("popplain", 3, kDotLines), fill("popssl", 2, kDotLines),
                       fill("imapplain", 3, kDotLines), fill("imapssl", 2, kDotLines)};
    const char* boxes[4] = {"alice", "bob", "carol", "other"};

    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_TRUE(has(r.out, "Account: popplain@example.net")) << r.out;
    // One line per message, no progress repeats.
    EXPECT_TRUE(has(r.out,
                    "  Forwarding message 3 of 3 ... forwarded (1K) from Sender <sender@example.org>: "
                    "sample popplain-3\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "  Forwarding message 1 of 3 ... forwarded (")) << r.out;
    EXPECT_EQ(occurrences(r.out, "  Forwarding message "), 10) << r.out;
    EXPECT_EQ(occurrences(r.out, " ... forwarded ("), 10) << r.out;
    EXPECT_FALSE(has(r.out, "K sent)")) << r.out;
    EXPECT_FALSE(has(r.out, "Clearing message")) << r.out;
    EXPECT_TRUE(endsWith(r.out, "  Done\nForwarded 10 messages from 4 accounts; 0 accounts failed\n"))
        << r.out;
    for (int a = 0; a < 4; ++a) {
        ASSERT_TRUE(sink.waitFor(boxes[a], sent[a].size())) << boxes[a] << sink.logTail();
        EXPECT_EQ(delivered(boxes[a]), stored(sent[a])) << "byte for byte, box " << boxes[a];
    }
    // Leave on server: all still there and remembered as forwarded. Delete:
    // the mailbox is empty and the confirmed deletions left the index.
    EXPECT_EQ(dc.messages("popplain").size(), 3u);
    EXPECT_EQ(dc.messages("imapssl").size(), 2u);
    EXPECT_TRUE(dc.messages("popssl").empty());
    EXPECT_TRUE(dc.messages("imapplain").empty());
    EXPECT_EQ(occurrences(home.indexEntries("popplain@example.net"), ":F"), 3);
    EXPECT_EQ(occurrences(home.indexEntries("imapssl@example.net"), ":F"), 2);
    EXPECT_EQ(home.indexEntries("popssl@example.net"), "");
    EXPECT_EQ(home.indexEntries("imapplain@example.net"), "");

    // A second run finds nothing new and never connects to the SMTP server.
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;
    EXPECT_FALSE(has(r.out, "Connecting to SMTP server")) << r.out;
    EXPECT_TRUE(endsWith(r.out, "\nForwarded 0 messages from 0 accounts; 0 accounts failed\n")) << r.out;

    // A message added between runs is forwarded alone.
    std::string late = sampleMessage("late-pop", 900);
    std::string lateImap = sampleMessage("late-imap", 700);
    dc.deliver("popplain", late);
    dc.deliver("imapssl", lateImap);
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(occurrences(r.out, "  Forwarding message 1 of 1 ... forwarded ("), 2) << r.out;
    sent[0].push_back(late);
    sent[3].push_back(lateImap);
    ASSERT_TRUE(sink.waitFor("alice", 4));
    ASSERT_TRUE(sink.waitFor("other", 3));
    EXPECT_EQ(delivered("alice"), stored(sent[0]));
    EXPECT_EQ(delivered("other"), stored(sent[3]));
    EXPECT_EQ(delivered("bob").size(), 2u);
    EXPECT_EQ(delivered("carol").size(), 3u);

    // Switched to delete after forwarding: the mail the user kept on the
    // server stays there (and is not forwarded again); new mail is forwarded
    // and deleted.
    set.accounts[0].leave = "0";
    set.accounts[3].leave = "0";
    home.write(set);
    dc.deliver("popplain", sampleMessage("after-switch-pop", 300));
    dc.deliver("imapssl", sampleMessage("after-switch-imap", 300));
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(occurrences(r.out, "  Forwarding message 1 of 1 ... forwarded ("), 2) << r.out;
    EXPECT_EQ(dc.messages("popplain").size(), 4u);
    EXPECT_EQ(dc.messages("imapssl").size(), 3u);
    EXPECT_EQ(occurrences(home.indexEntries("popplain@example.net"), ":F"), 4);
    EXPECT_EQ(occurrences(home.indexEntries("imapssl@example.net"), ":F"), 3);
    ASSERT_TRUE(sink.waitFor("alice", 5));
    ASSERT_TRUE(sink.waitFor("other", 4));
}

TEST_F(FetchE2E, FailingAccountsAreLoggedRetriedOnceAndSkipped) {
    FetchAccount wrongPass = account("wrongpass", dc.pop3, "POP", "-1", "0", "(default)");
    FetchAccount refused = account("refused", dc.imap, "IMAP", "-1", "0", "nobody@elsewhere.invalid");
    FetchAccount disabled = account("disabled", dc.pop3, "POP", "-1", "0", "carol@test.example");
    FetchAccount last = account("last", dc.pop3, "POP", "-1", "0", "bob@test.example");
    disabled.enable = "0";
    wrongPass.pass = "not the password";
    // The free slot between them is closed up when the settings load, so
    // the account after it is still served.
    set.accounts = {wrongPass, refused, disabled, FetchAccount{}, last};
    home.write(set);
    Strings sentWrong = fill("wrongpass", 1);
    Strings sentRefused = fill("refused", 2);
    fill("disabled", 1);
    Strings sentLast = fill("last", 2);

    auto r = home.run();
    EXPECT_EQ(r.status, 1) << failText(r);
    // Each failing account: logged twice, retried once, then skipped.
    const std::string authFail =
        "Account: wrongpass@example.net\nMessage: POP host server returned "
        "an error.\n-ERR [AUTH] Authentication failed.\nAction: ";
    EXPECT_TRUE(has(r.out, authFail + "Retry account\n-----\n")) << r.out;
    EXPECT_TRUE(has(r.out, authFail + "Skip to next account\n-----\n")) << r.out;
    const std::string rcptFail =
        "Account: refused@example.net\nMessage: SMTP host server returned "
        "an error.\n554 ";
    EXPECT_EQ(occurrences(r.out, rcptFail), 2) << r.out;
    EXPECT_EQ(occurrences(r.out, "Action: Skip to next account"), 2) << r.out;
    EXPECT_EQ(occurrences(r.out, "Date: "), 4) << "four log entries";
    EXPECT_FALSE(has(r.out, "Account: disabled@example.net")) << r.out;
    ASSERT_TRUE(sink.waitFor("bob", 2)) << r.out;
    EXPECT_EQ(delivered("bob"), stored(sentLast));
    EXPECT_EQ(home.indexEntries("refused@example.net"), "") << "refused messages stay new";
    EXPECT_EQ(home.indexEntries("disabled@example.net"), "");
    EXPECT_TRUE(endsWith(r.out, "\nForwarded 2 messages from 1 account; 2 accounts failed\n")) << r.out;

    // The history: each forwarded message, and each account that failed
    // once for good (not its retry), with the cause and no password.
    std::string history = readFile(home.data + "/Conveyo/Conveyo History");
    EXPECT_EQ(occurrences(history, "\n"), 4) << history;
    EXPECT_EQ(occurrences(history, "\tlast@example.net\tSender <sender@example.org>\tsample last-"), 2)
        << history;
    EXPECT_TRUE(has(history,
                    "\twrongpass@example.net\t\t\t\tFailed: POP host server returned an error. "
                    "-ERR [AUTH] Authentication failed.\n"))
        << history;
    EXPECT_TRUE(has(history, "\trefused@example.net\t\t\t\tFailed: SMTP host server returned an error. 554 "))
        << history;
    EXPECT_FALSE(has(history, "not the password")) << history;

    // Mended settings: the messages left behind go at the next run.
    set.accounts[0].pass = "pw wrongpass:x";
    set.accounts[1].fwd = "carol@test.example";
    home.write(set);
    r = home.run();
    EXPECT_EQ(r.status, 0) << failText(r);
    ASSERT_TRUE(sink.waitFor("alice", 1));
    ASSERT_TRUE(sink.waitFor("carol", 2));
    EXPECT_EQ(delivered("alice"), stored(sentWrong));
    EXPECT_EQ(delivered("carol"), stored(sentRefused));
    EXPECT_EQ(delivered("bob").size(), 2u) << "nothing sent twice";
}

// For cron: --quiet prints the problems and, when an account failed, the
// summary; a run without problems prints nothing.
TEST_F(FetchE2E, QuietPrintsOnlyProblemsAndTheSummary) {
    FetchAccount good = account("quietgood", dc.pop3, "POP", "-1", "0", "alice@test.example");
    FetchAccount bad = account("quietbad", dc.pop3, "POP", "-1", "0", "alice@test.example");
    bad.pass = "not the password";
    set.accounts = {good, bad};
    home.write(set);
    fill("quietgood", 1);
    auto r = home.run(300000, {"--quiet"});
    EXPECT_EQ(r.status, 1) << failText(r);
    std::string want =
        "Account: quietbad@example.net\nMessage: POP host server returned an error.\n"
        "-ERR [AUTH] Authentication failed.\nAction: ";
    EXPECT_TRUE(has(r.out, want + "Retry account\n-----\n")) << r.out;
    EXPECT_TRUE(has(r.out, want + "Skip to next account\n-----\n")) << r.out;
    EXPECT_TRUE(endsWith(r.out, "-----\nForwarded 1 message from 1 account; 1 account failed\n")) << r.out;
    for (const char* chatter : {"Account: quietgood", "Forwarding message", "Initializing", "Done"})
        EXPECT_FALSE(has(r.out, chatter)) << chatter << "\n" << r.out;
    ASSERT_TRUE(sink.waitFor("alice", 1));

    set.accounts = {good};
    home.write(set);
    fill("quietgood", 1);
    r = home.run(300000, {"--quiet"});
    EXPECT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(sink.waitFor("alice", 2));
}

// A POP3 server that drops the connection in the middle of a message.
TEST_F(FetchE2E, DroppedConnectionLosesNothingAndSendsTheMessageNextTime) {
    std::string msg = sampleMessage("dropped", 30000);
    std::string part = msg.substr(0, 12000);
    auto login = [](ScriptServer& s) -> ScriptServer& {
        return s.send("+OK ready\r\n")
            .expectLine("CAPA")
            .send("-ERR unknown command\r\n")
            .readLine()
            .send("+OK\r\n")
            .readLine()
            .send("+OK\r\n")
            .expectLine("RSET")
            .send("+OK\r\n")
            .expectLine("UIDL")
            .send("+OK\r\n1 uid-dropped\r\n.\r\n")
            .expectLine("RETR 1");
    };
    ScriptServer pop;
    login(pop).send("+OK\r\n" + part).close();            // first try
    login(pop.accept()).send("+OK\r\n" + part).close();   // the retry
    login(pop.accept())
        .send("+OK\r\n" + msg + ".\r\n")   // next run
        .expectLine("QUIT")
        .send("+OK bye\r\n")
        .close();
    pop.start();
    set.accounts = {scripted("drop", pop)};
    home.write(set);

    auto r = home.run();
    EXPECT_EQ(r.status, 1) << failText(r);
    EXPECT_EQ(occurrences(r.out,
                          "Message: An error occurred while communicating with the POP "
                          "server.\nHost closed connection.\n"),
              2)
        << r.out;
    EXPECT_EQ(home.indexEntries("drop@example.net"), "");

    r = home.run();
    EXPECT_EQ(r.status, 0) << failText(r);
    pop.finish();
    EXPECT_EQ(pop.errors(), "");
    ASSERT_TRUE(sink.waitFor("alice", 1));
    EXPECT_EQ(delivered("alice"), stored({msg})) << "only the whole message arrived";
    EXPECT_EQ(home.indexEntries("drop@example.net"), "uid-dropped:F");
}

// A server's reply and a message's From and Subject carry terminal escapes,
// C1 controls (raw and encoded), a right-to-left override and a bare CR:
// the console and the history show them as blanks, the text around them
// as it was.
TEST_F(FetchE2E, ServerTextReachesTheTerminalAndTheHistoryFiltered) {
    const std::string hostileReply =
        "-ERR \x1b]0;owned\x07\x1b[2J\rFAKE +OK \xc2\x9b"
        "31m";
    const std::string msg =
        "From: =?ISO-8859-1?Q?=9B2J=1B]0;x=07Eve?= <eve@example.org>\r\n"
        "Subject: =?UTF-8?Q?pay_=E2=80=AEfdp.exe?= \x1b[31mred\r\n\r\nbody\r\n";
    auto greet = [](ScriptServer& s) -> ScriptServer& {
        return s.send("+OK ready\r\n")
            .expectLine("CAPA")
            .send("-ERR unknown command\r\n")
            .readLine()
            .send("+OK\r\n")
            .readLine();
    };
    ScriptServer refusing, serving;
    greet(refusing).send(hostileReply + "\r\n").waitClose();
    greet(refusing.accept()).send(hostileReply + "\r\n").waitClose();   // the retry
    greet(serving)
        .send("+OK\r\n")
        .expectLine("RSET")
        .send("+OK\r\n")
        .expectLine("UIDL")
        .send("+OK\r\n1 uid-hostile\r\n.\r\n")
        .expectLine("RETR 1")
        .send("+OK\r\n" + msg + ".\r\n")
        .expectLine("QUIT")
        .send("+OK bye\r\n")
        .close();
    refusing.start();
    serving.start();
    set.accounts = {scripted("refusing", refusing), scripted("serving", serving)};
    home.write(set);

    auto r = home.run();
    EXPECT_EQ(r.status, 1) << failText(r);
    EXPECT_EQ(occurrences(r.out,
                          "Message: POP host server returned an error.\n"
                          "-ERR  ]0;owned  [2J FAKE +OK  31m\nAction: "),
              2)
        << r.out;
    EXPECT_TRUE(
        has(r.out, " forwarded (121 bytes) from 2J ]0;x Eve <eve@example.org>: pay fdp.exe [31mred\n"))
        << r.out;
    std::string history = readFile(home.data + "/Conveyo/Conveyo History");
    EXPECT_TRUE(has(history, "\tFailed: POP host server returned an error. -ERR ]0;owned [2J FAKE +OK 31m\n"))
        << history;
    EXPECT_TRUE(has(history, "\t2J ]0;x Eve <eve@example.org>\tpay fdp.exe [31mred\t")) << history;
    for (const char* raw : {"\x1b", "\x07", "\r", "\xc2\x9b", "\x9b", "\xe2\x80\xae"}) {
        EXPECT_FALSE(has(r.out, raw)) << r.out;
        EXPECT_FALSE(has(history, raw)) << history;
    }
    refusing.finish();
    serving.finish();
    EXPECT_EQ(serving.errors(), "");
    ASSERT_TRUE(sink.waitFor("alice", 1));
}

TEST_F(FetchE2E, StopRequestDuringALongMessageEndsTheRun) {
    std::string msg = sampleMessage("long", 60000);
    ScriptServer pop;
    pop.send("+OK ready\r\n")
        .expectLine("CAPA")
        .send("-ERR unknown command\r\n")
        .readLine()
        .send("+OK\r\n")
        .readLine()
        .send("+OK\r\n")
        .expectLine("RSET")
        .send("+OK\r\n")
        .expectLine("UIDL")
        .send("+OK\r\n1 uid-long\r\n.\r\n")
        .expectLine("RETR 1")
        .send("+OK\r\n" + msg.substr(0, 20000))
        .stall(60000);
    pop.start();
    set.accounts = {scripted("long", pop)};
    home.write(set);

    bool signalled = false;
    auto r = home.runWatching(
        [&](const std::string& out, pid_t pid) {
            if (has(out, "Forwarding message 1 of 1")) {
                kill(pid, SIGTERM);
                signalled = true;
                return false;
            }
            return true;
        },
        30000);   // the server stalls for 60 s: ending before that is the stop at work
    ASSERT_TRUE(signalled) << failText(r);
    EXPECT_EQ(r.status, 1) << failText(r);
    EXPECT_TRUE(endsWith(r.out, "  Stopped\nForwarded 0 messages from 0 accounts; 0 accounts failed\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Date: ")) << "a stop is not an error: " << r.out;
    EXPECT_EQ(home.indexEntries("long@example.net"), "");
    EXPECT_TRUE(sink.messages("alice").empty());
}

TEST_F(FetchE2E, VerifyMailFormatRepairsHeadersAndLongLines) {
    set.smtpVfy = true;
    set.accounts = {account("vfy", dc.imap, "IMAP", "-1", "0", "alice@test.example")};
    home.write(set);
    std::string longLine(2500, 'x');
    std::string bad =
        "From: Doe, John <john@example.org>\r\nTo: \"Doe, Jane\" <jane@example.org>\r\n"
        "Subject: repair me\r\n\r\n" +
        longLine + "\r\n.dot line\r\n";
    dc.deliver("vfy", bad);
    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    ASSERT_TRUE(sink.waitFor("alice", 1));
    std::string want =
        "X-Original-From: Doe, John <john@example.org>\r\n"
        "To: \"Doe, Jane\" <jane@example.org>\r\nSubject: repair me\r\n\r\n" +
        longLine.substr(0, 998) + "\r\n" + longLine.substr(998, 998) + "\r\n" + longLine.substr(1996) +
        "\r\n.dot line\r\n";
    EXPECT_EQ(delivered("alice"), stored({want}));
}

TEST_F(FetchE2E, TwentyMegabyteMessagesPassWhole) {
    set.accounts = {account("bigpop", dc.pop3, "POP", "0", "0", "alice@test.example"),
                    account("bigimap", dc.imaps, "IMAP", "0", "-1", "bob@test.example")};
    home.write(set);
    std::string big = sampleMessage("big", 20 * 1024 * 1024) + kDotLines;
    std::string bigImap = big;
    bigImap.replace(bigImap.find("big@"), 4, "bi2@");
    dc.deliver("bigpop", big);
    dc.deliver("bigimap", bigImap);
    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_TRUE(has(r.out,
                    "Forwarding message 1 of 1 ... forwarded (20480K) from Sender <sender@example.org>: "
                    "sample big\n"))
        << r.out;
    ASSERT_TRUE(sink.waitFor("alice", 1));
    ASSERT_TRUE(sink.waitFor("bob", 1));
    EXPECT_TRUE(delivered("alice") == stored({big})) << "20 MB message differs (POP)";
    EXPECT_TRUE(delivered("bob") == stored({bigImap})) << "20 MB message differs (IMAP TLS)";
    EXPECT_TRUE(dc.messages("bigpop").empty());
    EXPECT_TRUE(dc.messages("bigimap").empty());
}

// Ids are case-sensitive: a server may list "abcDEF" and "ABCdef" for two
// messages (Dovecot takes them from each message's X-UIDL header here).
TEST_F(FetchE2E, IdentifiersThatDifferInCaseAreTwoMessages) {
    set.accounts = {account("casepop", dc.pop3, "POP", "-1", "0", "alice@test.example")};
    home.write(set);
    Strings sent;
    for (const char* id : {"abcDEF", "ABCdef", "[odd"}) {
        sent.push_back("X-UIDL: " + std::string(id) + "\r\n" + sampleMessage(id));
        dc.deliver("casepop", sent.back());
    }
    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(home.indexEntries("casepop@example.net"), "abcDEF:F ABCdef:F [odd:F");
    ASSERT_TRUE(sink.waitFor("alice", 3));
    EXPECT_EQ(delivered("alice"), stored(sent));
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;
}

// A mailbox deleted and made again numbers its messages from 1 anew: the
// new message with a UID that was forwarded before is forwarded too.
TEST_F(FetchE2E, RecreatedMailboxIsForwardedAgain) {
    set.accounts = {account("remade", dc.imap, "IMAP", "-1", "0", "alice@test.example")};
    home.write(set);
    Strings sent = fill("remade", 2);
    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(home.indexEntries("remade@example.net"), "1:F 2:F");

    // UIDVALIDITY comes from the clock: let it move on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(system(("rm -rf '" + dc.dir + "/mail/remade/Maildir'").c_str()), 0);
    std::string again = sampleMessage("remade-again");
    dc.deliver("remade", again);
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_TRUE(has(r.out, "The mailbox was re-created on the server")) << r.out;
    EXPECT_TRUE(has(r.out, "Forwarding message 1 of 1")) << r.out;
    EXPECT_EQ(home.indexEntries("remade@example.net"), "1:F");
    sent.push_back(again);
    ASSERT_TRUE(sink.waitFor("alice", 3));
    EXPECT_EQ(delivered("alice"), stored(sent));
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;
}

// Two accounts with one address on two mailboxes whose UIDs are the same
// numbers: each keeps its own record, so both forward all, once.
TEST_F(FetchE2E, AccountsSharingAnAddressEachForwardOnce) {
    FetchAccount a = account("sharea", dc.imap, "IMAP", "-1", "0", "alice@test.example");
    FetchAccount b = account("shareb", dc.pop3, "POP", "-1", "0", "bob@test.example");
    a.addr = b.addr = "shared@example.net";
    set.accounts = {a, b};
    home.write(set);
    Strings sentA = fill("sharea", 2), sentB = fill("shareb", 2);
    for (int run = 0; run < 2; ++run) {
        auto r = home.run();
        ASSERT_EQ(r.status, 0) << failText(r);
        EXPECT_EQ(occurrences(r.out, "  Forwarding message 2 of 2 ... forwarded ("), run == 0 ? 2 : 0)
            << r.out;
    }
    ASSERT_TRUE(sink.waitFor("alice", 2));
    ASSERT_TRUE(sink.waitFor("bob", 2));
    EXPECT_EQ(delivered("alice"), stored(sentA));
    EXPECT_EQ(delivered("bob"), stored(sentB));
}

// conveyo-fetch from cron while another run is busy: one run at a time, so
// every message goes out once; a run that cannot get its turn says so.
TEST_F(FetchE2E, RunsStartedTogetherForwardEachMessageOnce) {
    set.accounts = {account("together", dc.pop3, "POP", "-1", "0", "alice@test.example")};
    home.write(set);
    for (int i = 1; i <= 150; ++i) dc.deliver("together", sampleMessage("t" + std::to_string(i), 300));
    FetchHome::Result r1, r2;
    std::thread first([&] { r1 = home.run(); });
    r2 = home.run();
    first.join();
    ASSERT_EQ(r1.status, 0) << failText(r1);
    ASSERT_EQ(r2.status, 0) << failText(r2);
    EXPECT_EQ(occurrences(r1.out + r2.out, "  Forwarding message 1 of 150 ... forwarded ("), 1)
        << r1.out << r2.out;
    EXPECT_TRUE(has(r1.out + r2.out, "Forwarded 150 messages from 1 account; 0 accounts failed\n"));
    EXPECT_TRUE(has(r1.out + r2.out, "Waiting for another forwarding run to finish"));
    ASSERT_TRUE(sink.waitFor("alice", 150));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(sink.messages("alice").size(), 150u);

    // The data folder held busy past the wait: exit status 3, nothing done.
    int fd = open((home.data + "/Conveyo/Conveyo Run Lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    dc.deliver("together", sampleMessage("late"));
    auto busy = home.run(60000, {"--lock-wait", "1"});
    close(fd);
    EXPECT_EQ(busy.status, 3) << failText(busy);
    EXPECT_TRUE(has(busy.out, "Another forwarding run is in progress.")) << busy.out;
    EXPECT_FALSE(has(busy.out, "Forwarding message")) << busy.out;
}

// A full disk: the index cannot take the marks, so nothing is forwarded (it
// would go out again at every run), the run says why and exits 1; once
// there is room again, each message goes out once.
TEST_F(FetchE2E, FullDiskForwardsNothingUntilTheIndexCanBeWritten) {
    set.accounts = {account("fulldisk", dc.pop3, "POP", "-1", "0", "alice@test.example")};
    home.write(set);
    Strings sent = fill("fulldisk", 2);
    std::string folder = home.data + "/Conveyo";
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    if (system(("mount -t tmpfs -o size=64k,mode=0700 tmpfs '" + folder + "'").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    struct Unmount {
        std::string f;
        ~Unmount() { (void)!system(("umount '" + f + "'").c_str()); }
    } unmount{folder};
    // Fill it up, then run.
    (void)!system(("dd if=/dev/zero of='" + folder + "/filler' bs=4k 2>/dev/null").c_str());
    auto r = home.run();
    EXPECT_EQ(r.status, 1) << failText(r);
    EXPECT_TRUE(has(r.out, "The index of forwarded messages could not be written.")) << r.out;
    EXPECT_TRUE(has(r.out, "No space left on device")) << r.out;
    EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;

    ASSERT_EQ(unlink((folder + "/filler").c_str()), 0);
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;
    ASSERT_TRUE(sink.waitFor("alice", 2));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(delivered("alice"), stored(sent));
}

// A settings file whose only account record cannot be decoded: the run
// does not claim success.
TEST(FetchSettingsProblems, UnreadableAccountRecordFailsTheRun) {
    FetchHome home;
    FetchSettings set;
    set.smtpHost = "127.0.0.1:1";
    home.write(set);
    writeFile(home.settingsFile(),
              readFile(home.settingsFile()) + "Account1=!!not base64!!\tpop.x\t\t\t\t-1\t0\t-1\tPOP\t\n");
    auto r = home.run(60000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "the account stored as \"Account1\"")) << r.err;
}

// Something in the way of the run lock: the run ends at once, forwards
// nothing and exits 1 with the reason.
TEST(FetchSettingsProblems, BlockedRunLockFailsTheRun) {
    FetchHome home;
    FetchSettings set;
    set.smtpHost = "127.0.0.1:1";
    set.accounts = {{.addr = "a@x", .pass = "pw", .server = "127.0.0.1:1", .user = "a"}};
    home.write(set);
    ASSERT_EQ(system(("mkdir -p '" + home.data + "/Conveyo/Conveyo Run Lock'").c_str()), 0);
    auto r = home.run(60000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "The lock of the data folder cannot be taken.")) << r.out;
    EXPECT_FALSE(has(r.out, "Connecting")) << r.out;
}

}   // namespace
