// SPDX-License-Identifier: GPL-3.0-or-later
// SMTP client and relay filter against a real Postfix: plain, TLS from the
// first byte (trusted through the test CA), STARTTLS, AUTH PLAIN and LOGIN. Every message
// must arrive exactly as it was handed to SendMsgText.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "engine/relay.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/smtp.h"
#include "support/fixture.h"
#include "support/smtpsink.h"

namespace {

std::string bigMessage(const std::string& seq) {
    std::string m = "X-Seq: " + seq + "\r\nSubject: big\r\n\r\n";
    for (int i = 0; m.size() < 300000; ++i)
        m += (i % 5 == 0 ? "." : "") + std::string("line ") + std::to_string(i) + " text text text\r\n";
    return m;
}

// Messages that stress the data phase. Each begins with its own X-Seq header
// so it can be found in the Maildir whatever the delivery order.
// With the filter on, lines stay within its 998-byte limit so that it passes
// them unchanged.
std::vector<std::string> testMessages(const std::string& tag, bool verify) {
    auto seq = [&](int n) { return "X-Seq: " + tag + "-" + std::to_string(n) + "\r\n"; };
    return {
        seq(1) + "From: a@example.org\r\nSubject: plain\r\n\r\nHello.\r\n",
        // Dot lines: stuffed on the wire, unstuffed by the server.
        seq(2) + "Subject: dots\r\n\r\n.\r\n..\r\n.hidden\r\n...\r\nend\r\n",
        // No final line end.
        seq(3) + "Subject: no final line end\r\n\r\nlast line",
        // "LF . CR LF" must not end the data, or the rest would be read as commands.
        seq(4) + "Subject: bare LF\r\n\r\nbefore\n.\r\nMAIL FROM:<evil@example.org>\r\nafter\r\n",
        // A line far beyond the server's record size, and 8-bit bytes.
        seq(5) + "Subject: long\r\n\r\n" + std::string(verify ? 990 : 5000, 'w') + "\r\n\xe9t\xe9\r\n",
        bigMessage(tag + "-6"),
    };
}

std::string seqOf(const std::string& text) {
    size_t p = text.find("X-Seq: ");
    if (p == std::string::npos) return "";
    size_t e = text.find_first_of("\r\n", p);
    return text.substr(p + 7, e - p - 7);
}

class SmtpPeer : public ::testing::Test {
protected:
    static SmtpSink* sink;
    TracedHome home;
    SmtpSession* smtp = nullptr;
    RelayState rs{};
    std::string caFile;

    static void SetUpTestSuite() { sink = startPeer<SmtpSink>(); }
    static void TearDownTestSuite() {
        delete sink;
        sink = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(sink, nullptr) << "Postfix did not start";
        caFile = sink->caFile;
        smtp = smtp_new();
        smtp->socket->caFile = caFile.data();
        rs.smtpSession = smtp;
    }
    void TearDown() override {
        SendMsgFree(&rs);
        smtp_free(smtp);
        globals.prefs_smtpVfy = 0;
    }
    std::string errors() { return socketErrors(smtp->socket); }
    // The way an account module relays: pieces of about 4 KB.
    int relay(const std::string& msg, const char* rcpt) {
        SendMsgReset(&rs);
        if (smtp_startMsg(smtp, "forwarder@example.org", rcpt) < 0) return -1;
        for (size_t i = 0; i < msg.size(); i += 4096) {
            std::string piece = msg.substr(i, 4096);
            rs.msgBytes += static_cast<int32_t>(piece.size());
            if (SendMsgText(&rs, piece.c_str(), 0) < 0) return -1;
        }
        if (SendMsgFlush(&rs) < 0 || smtp_endMsg(smtp) < 0) return -1;
        return smtp_endReply(smtp);
    }
    // Waits for the box to hold `sent` and compares each, found by X-Seq.
    void expectDelivered(const std::string& box, const std::vector<std::string>& sent) {
        ASSERT_TRUE(sink->waitFor(box, sent.size())) << box << sink->logTail();
        std::map<std::string, std::string> stored;
        for (auto& m : sink->messages(box)) stored[seqOf(m)] = SmtpSink::body(m);
        for (auto& m : sent) {
            SCOPED_TRACE(seqOf(m));
            ASSERT_EQ(stored.count(seqOf(m)), 1u) << sink->logTail();
            // Byte for byte, in Postfix's LF storage form.
            EXPECT_TRUE(stored[seqOf(m)] == SmtpSink::asStored(m))
                << "stored:\n"
                << stored[seqOf(m)].substr(0, 400) << "\nsent:\n"
                << m.substr(0, 400);
        }
    }
};

SmtpSink* SmtpPeer::sink = nullptr;

TEST_F(SmtpPeer, EveryMessageArrivesAsRelayed) {
    struct Mode {
        const char* tag;
        std::string server;
        int secure;
        const char* auth;
        const char* box;
        int verify;
    };
    // TLS by host name, so the certificate's name is checked too.
    const Mode modes[] = {
        {"plain", SmtpSink::server(sink->port), 0, "0", "alice", 0},
        {"auth", SmtpSink::server(sink->authPort), 0, "1", "bob", 1},
        {"tls", "localhost:" + std::to_string(sink->tlsPort), 1, "1", "carol", 0},
    };
    std::string login = sink->user + ":" + sink->pass;
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.tag);
        globals.prefs_smtpVfy = m.verify;
        ASSERT_EQ(smtp_open(smtp, m.server.c_str(), m.auth, login.c_str(), m.secure), 0) << errors();
        auto msgs = testMessages(m.tag, m.verify);
        std::string rcpt = std::string(m.box) + "@test.example";
        for (auto& msg : msgs) ASSERT_EQ(relay(msg, rcpt.c_str()), 0) << seqOf(msg) << " " << errors();
        ASSERT_EQ(smtp_quit(smtp), 0) << errors();
        EXPECT_EQ(smtp->socket->connected, 0);
        expectDelivered(m.box, msgs);
    }
}

TEST_F(SmtpPeer, TwoRecipientsEachGetTheMessage) {
    ASSERT_EQ(smtp_open(smtp, SmtpSink::server(sink->port).c_str(), "0", "", 0), 0) << errors();
    std::string msg = "X-Seq: both\r\nSubject: two\r\n\r\n.one\r\n";
    ASSERT_EQ(relay(msg, "alice@test.example, somebody@test.example"), 0) << errors();
    ASSERT_EQ(smtp_quit(smtp), 0) << errors();
    ASSERT_TRUE(sink->waitFor("other", 1)) << sink->logTail();
    bool found = false;
    for (auto& m : sink->messages("other")) found |= SmtpSink::body(m) == SmtpSink::asStored(msg);
    EXPECT_TRUE(found);
    expectDelivered("alice", {msg});
}

TEST_F(SmtpPeer, RefusalsReachTheCaller) {
    std::string login = sink->user + ":" + sink->pass;
    std::string wrong = sink->user + ":not" + sink->pass;
    struct Case {
        const char* what;
        int port;
        const char* auth;
        std::string login;
        const char* rcpt;
        std::string reply;   // start of the server's reply line
    };
    const Case cases[] = {
        {"outside domain", sink->port, "0", "", "x@example.org",
         "554 5.7.1 <x@example.org>: Relay access denied"},
        {"AUTH required", sink->authPort, "0", "", "bob@test.example",
         "554 5.7.1 <bob@test.example>: Recipient address rejected"},
        {"wrong password", sink->authPort, "1", wrong, nullptr, "535 5.7.8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = smtp_open(smtp, SmtpSink::server(c.port).c_str(), c.auth, c.login.c_str(), 0);
        if (c.rcpt) {
            ASSERT_EQ(rc, 0) << errors();
            rc = smtp_startMsg(smtp, "forwarder@example.org", c.rcpt);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(std::string(smtp->socket->errMsg), "SMTP host server returned an error.");
        EXPECT_EQ(std::string(smtp->socket->errText).substr(0, c.reply.size()), c.reply)
            << smtp->socket->errText;
        EXPECT_EQ(smtp->socket->connected, 0);
    }
    // The right password on the same port works.
    ASSERT_EQ(smtp_open(smtp, SmtpSink::server(sink->authPort).c_str(), "1", login.c_str(), 0), 0)
        << errors();
    EXPECT_EQ(smtp_quit(smtp), 0) << errors();
}

// Submission: STARTTLS before anything else, AUTH only after it. PLAIN is
// chosen where offered; the port offering LOGIN alone still takes it.
TEST_F(SmtpPeer, StartTlsAndTheMechanismOffered) {
    struct Mode {
        const char* tag;
        std::string server;
        int secure;
        const char* mech;
        const char* box;
    };
    const Mode modes[] = {
        {"submission", "localhost:" + std::to_string(sink->submissionPort), kSecureStartTls, "PLAIN",
         "alice"},
        {"LOGIN alone", SmtpSink::server(sink->authPort), kSecureNone, "LOGIN", "bob"},
    };
    std::string login = sink->user + ":" + sink->pass;
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.tag);
        ASSERT_EQ(smtp_open(smtp, m.server.c_str(), "1", login.c_str(), m.secure), 0) << errors();
        EXPECT_EQ(smtp->socket->sslActive, m.secure == kSecureStartTls ? 1 : 0);
        std::string msg = std::string("X-Seq: ") + m.tag + "\r\nSubject: starttls\r\n\r\n.dot\r\n";
        std::string rcpt = std::string(m.box) + "@test.example";
        ASSERT_EQ(relay(msg, rcpt.c_str()), 0) << errors();
        ASSERT_EQ(smtp_quit(smtp), 0) << errors();
        expectDelivered(m.box, {msg});
        EXPECT_NE(traceLog().find(std::string("SMTP SASL mechanism: ") + m.mech), std::string::npos);
    }
    // Without STARTTLS the submission port answers nothing but 530.
    EXPECT_EQ(
        smtp_open(smtp, SmtpSink::server(sink->submissionPort).c_str(), "1", login.c_str(), kSecureNone), -1);
    EXPECT_EQ(std::string(smtp->socket->errText), "530 5.7.0 Must issue a STARTTLS command first")
        << errors();
}

}   // namespace
