// conveyo-fetch end to end: a real Dovecot (POP3, IMAP, plain and TLS) as the
// accounts' servers, a real Postfix as the SMTP server, every forwarded
// message compared with its source at the sink.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/dovecot.h"
#include "support/fetchhome.h"
#include "support/scriptserver.h"
#include "support/smtpsink.h"

namespace {

using Strings = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

struct FetchE2E : ::testing::Test {
    DovecotPeer dc;
    SmtpSink sink;
    FetchHome home;
    FetchSettings set;

    void SetUp() override {
        // Both servers take seconds to come up: start them side by side.
        bool dcUp = false;
        std::thread t([&] { dcUp = dc.start(); });
        bool sinkUp = sink.start();
        t.join();
        ASSERT_TRUE(dcUp) << dc.error;
        ASSERT_TRUE(sinkUp) << sink.error;
        set.smtpHost = SmtpSink::server(sink.port);
        set.dftFwd = "alice@test.example";
        set.caFile = dc.caFile;
    }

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
    FetchAccount account(const std::string& user, int port, const char* type,
                         const char* leave, const char* secure, const std::string& fwd) {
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
    EXPECT_TRUE(has(r.out, "  Forwarding message 3 of 3\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  Forwarding message 3 of 3  (")) << "one progress line per message";
    EXPECT_TRUE(r.out.size() > 5 && r.out.substr(r.out.size() - 5) == "Done\n") << r.out;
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

    // A message added between runs is forwarded alone.
    std::string late = sampleMessage("late-pop", 900);
    std::string lateImap = sampleMessage("late-imap", 700);
    dc.deliver("popplain", late);
    dc.deliver("imapssl", lateImap);
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(occurrences(r.out, "  Forwarding message 1 of 1\n"), 2) << r.out;
    sent[0].push_back(late);
    sent[3].push_back(lateImap);
    ASSERT_TRUE(sink.waitFor("alice", 4));
    ASSERT_TRUE(sink.waitFor("other", 3));
    EXPECT_EQ(delivered("alice"), stored(sent[0]));
    EXPECT_EQ(delivered("other"), stored(sent[3]));
    EXPECT_EQ(delivered("bob").size(), 2u);
    EXPECT_EQ(delivered("carol").size(), 3u);

    // Switched to delete after forwarding: the messages forwarded earlier
    // are deleted now, and not forwarded again.
    set.accounts[0].leave = "0";
    set.accounts[3].leave = "0";
    home.write(set);
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;
    EXPECT_TRUE(dc.messages("popplain").empty());
    EXPECT_TRUE(dc.messages("imapssl").empty());
    EXPECT_EQ(home.indexEntries("popplain@example.net"), "");
    EXPECT_EQ(home.indexEntries("imapssl@example.net"), "");
    EXPECT_EQ(sink.messages("alice").size(), 4u);
    EXPECT_EQ(sink.messages("other").size(), 3u);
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
    const std::string authFail = "Account: wrongpass@example.net\nMessage: POP host server returned "
                                 "an error.\n-ERR [AUTH] Authentication failed.\nAction: ";
    EXPECT_TRUE(has(r.out, authFail + "Retry account\n-----\n")) << r.out;
    EXPECT_TRUE(has(r.out, authFail + "Skip to next account\n-----\n")) << r.out;
    const std::string rcptFail = "Account: refused@example.net\nMessage: SMTP host server returned "
                                 "an error.\n554 ";
    EXPECT_EQ(occurrences(r.out, rcptFail), 2) << r.out;
    EXPECT_EQ(occurrences(r.out, "Action: Skip to next account"), 2) << r.out;
    EXPECT_EQ(occurrences(r.out, "Date: "), 4) << "four log entries";
    EXPECT_FALSE(has(r.out, "Account: disabled@example.net")) << r.out;
    ASSERT_TRUE(sink.waitFor("bob", 2)) << r.out;
    EXPECT_EQ(delivered("bob"), stored(sentLast));
    EXPECT_EQ(home.indexEntries("refused@example.net"), "") << "refused messages stay new";
    EXPECT_EQ(home.indexEntries("disabled@example.net"), "");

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

// A POP3 server that drops the connection in the middle of a message.
TEST_F(FetchE2E, DroppedConnectionLosesNothingAndSendsTheMessageNextTime) {
    std::string msg = sampleMessage("dropped", 30000);
    std::string part = msg.substr(0, 12000);
    auto login = [](ScriptServer& s) -> ScriptServer& {
        return s.send("+OK ready\r\n").readLine().send("+OK\r\n").readLine().send("+OK\r\n")
            .expectLine("RSET").send("+OK\r\n").expectLine("UIDL")
            .send("+OK\r\n1 uid-dropped\r\n.\r\n").expectLine("RETR 1");
    };
    ScriptServer pop;
    login(pop).send("+OK\r\n" + part).close();     // first try
    login(pop.accept()).send("+OK\r\n" + part).close();    // the retry
    login(pop.accept()).send("+OK\r\n" + msg + ".\r\n")    // next run
        .expectLine("QUIT").send("+OK bye\r\n").close();
    pop.start();
    FetchAccount a;
    a.addr = "drop@example.net";
    a.pass = "pw";
    a.user = "drop";
    a.server = "127.0.0.1:" + std::to_string(pop.port());
    set.accounts = {a};
    home.write(set);

    auto r = home.run();
    EXPECT_EQ(r.status, 1) << failText(r);
    EXPECT_EQ(occurrences(r.out, "Message: An error occurred while communicating with the POP "
                                 "server.\nHost closed connection.\n"), 2) << r.out;
    EXPECT_EQ(home.indexEntries("drop@example.net"), "");

    r = home.run();
    EXPECT_EQ(r.status, 0) << failText(r);
    pop.finish();
    EXPECT_EQ(pop.errors(), "");
    ASSERT_TRUE(sink.waitFor("alice", 1));
    EXPECT_EQ(delivered("alice"), stored({msg})) << "only the whole message arrived";
    EXPECT_EQ(home.indexEntries("drop@example.net"), "uid-dropped:F");
}

TEST_F(FetchE2E, StopRequestDuringALongMessageEndsTheRun) {
    std::string msg = sampleMessage("long", 60000);
    ScriptServer pop;
    pop.send("+OK ready\r\n").readLine().send("+OK\r\n").readLine().send("+OK\r\n")
        .expectLine("RSET").send("+OK\r\n").expectLine("UIDL")
        .send("+OK\r\n1 uid-long\r\n.\r\n").expectLine("RETR 1")
        .send("+OK\r\n" + msg.substr(0, 20000)).stall(60000);
    pop.start();
    FetchAccount a;
    a.addr = "long@example.net";
    a.pass = "pw";
    a.user = "long";
    a.server = "127.0.0.1:" + std::to_string(pop.port());
    set.accounts = {a};
    home.write(set);

    bool signalled = false;
    auto r = home.runWatching([&](const std::string& out, pid_t pid) {
        if (has(out, "Forwarding message 1 of 1")) {
            kill(pid, SIGTERM);
            signalled = true;
            return false;
        }
        return true;
    }, 30000);  // the server stalls for 60 s: ending before that is the stop at work
    ASSERT_TRUE(signalled) << failText(r);
    EXPECT_EQ(r.status, 1) << failText(r);
    EXPECT_TRUE(r.out.size() > 8 && r.out.substr(r.out.size() - 8) == "Stopped\n") << r.out;
    EXPECT_FALSE(has(r.out, "Date: ")) << "a stop is not an error: " << r.out;
    EXPECT_EQ(home.indexEntries("long@example.net"), "");
    EXPECT_TRUE(sink.messages("alice").empty());
}

TEST_F(FetchE2E, VerifyMailFormatRepairsHeadersAndLongLines) {
    set.smtpVfy = true;
    set.accounts = {account("vfy", dc.imap, "IMAP", "-1", "0", "alice@test.example")};
    home.write(set);
    std::string longLine(2500, 'x');
    std::string bad = "From: Doe, John <john@example.org>\r\nTo: \"Doe, Jane\" <jane@example.org>\r\n"
                      "Subject: repair me\r\n\r\n" + longLine + "\r\n.dot line\r\n";
    dc.deliver("vfy", bad);
    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    ASSERT_TRUE(sink.waitFor("alice", 1));
    std::string want = "X-Original-From: Doe, John <john@example.org>\r\n"
                       "To: \"Doe, Jane\" <jane@example.org>\r\nSubject: repair me\r\n\r\n" +
                       longLine.substr(0, 998) + "\r\n" + longLine.substr(998, 998) + "\r\n" +
                       longLine.substr(1996) + "\r\n.dot line\r\n";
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
    EXPECT_TRUE(has(r.out, "Forwarding message 1 of 1  (20480K sent)")) << r.out;
    ASSERT_TRUE(sink.waitFor("alice", 1));
    ASSERT_TRUE(sink.waitFor("bob", 1));
    EXPECT_TRUE(delivered("alice") == stored({big})) << "20 MB message differs (POP)";
    EXPECT_TRUE(delivered("bob") == stored({bigImap})) << "20 MB message differs (IMAP TLS)";
    EXPECT_TRUE(dc.messages("bigpop").empty());
    EXPECT_TRUE(dc.messages("bigimap").empty());
}

}  // namespace
