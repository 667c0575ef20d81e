// SPDX-License-Identifier: GPL-3.0-or-later
// SMTP client against scripted servers: exact dialogues, authentication,
// pipelining, dot-stuffing across pieces, refusals and broken servers.
#include "protocols/smtp.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/codec.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "support/b64.h"
#include "support/fixture.h"
#include "support/scriptserver.h"

namespace {

// Greeting and EHLO of a server without extensions.
ScriptServer& helloed(ScriptServer& srv) {
    // The greeting spans three lines with "220-" continuations, so the client must read up to the
    // "220 " line. The EHLO answer is one line and offers no extension. RSET follows EHLO in every
    // open scripted here. The server is returned so that calls can chain.
    return srv.send("220-smtp.test ESMTP\r\n220-second line\r\n220 ready\r\n")
        .expectLine("EHLO [127.0.0.1]")
        .send("250 smtp.test\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n");
}

// The envelope of a message from s@x to a@y, taken.
ScriptServer& takesEnvelope(ScriptServer& srv) {
    // The script stops at the 354, so each caller appends the data it expects and the answer to
    // the end of data.
    return srv.expectLine("MAIL FROM:<s@x>")
        .send("250 ok\r\n")
        .expectLine("RCPT TO:<a@y>")
        .send("250 ok\r\n")
        .expectLine("DATA")
        .send("354 go\r\n");
}

// A plain server that can start TLS with the test CA's certificate (cert:
// "server" for localhost, "other" for another name).
ScriptServer::Options startTlsServer(const std::string& ca, const std::string& cert = "server") {
    // Builds the key and certificate paths inside the CA directory from the chosen name. "other"
    // gives the name mismatch used in the STARTTLS refusal cases.
    ScriptServer::Options opt;
    opt.certFile = ca + "/" + cert + ".pem";
    opt.keyFile = ca + "/" + cert + ".key";
    return opt;
}

// Every test gets a fresh session from smtp_new, which TearDown frees with smtp_free.
class Smtp : public ::testing::Test {
protected:
    TracedHome home;   // tracing on, so the traces run too
    // The session is owned by the fixture. It is set in SetUp and released in TearDown.
    SmtpSession* smtp = nullptr;

    void SetUp() override {
        smtp = smtp_new();
        ASSERT_NE(smtp, nullptr);
    }
    void TearDown() override { smtp_free(smtp); }

    // Connects to the loopback address at the script server's port. By default auth is "0" with an
    // empty login, so no sign-in. The trailing 0 is the security setting; DefaultPorts shows that
    // 0 selects plain port 25.
    int open(const ScriptServer& srv, const char* auth = "0", const char* login = "") {
        return smtp_open(smtp, loopbackServer(srv.port()).c_str(), auth, login, 0);
    }
    // Returns the error text recorded on the session's socket. The tests compare it in the form
    // "message|detail".
    std::string errors() { return socketErrors(smtp->socket); }
    // One message: envelope, the pieces, end of data and its answer.
    int sendMessage(const std::vector<std::string>& pieces, const char* rcpt = "a@y") {
        // Stops at the first negative result and returns -1. Otherwise the result is that of
        // reading the answer to the end of data. The default recipient a@y matches what
        // takesEnvelope expects.
        if (smtp_startMsg(smtp, "s@x", rcpt) < 0) return -1;
        for (auto& p : pieces)
            if (smtp_sendData(smtp, p.c_str()) < 0) return -1;
        if (smtp_endMsg(smtp) < 0) return -1;
        return smtp_endReply(smtp);
    }
};

// The recipient list "a@y , \tb@z," must become exactly two RCPT lines. The two data pieces must
// arrive joined, followed by ".\r\n".
TEST_F(Smtp, SessionSendsEnvelopeDataAndQuits) {
    ScriptServer srv(lockstep());
    helloed(srv)
        .expectLine("MAIL FROM:<s@x>")
        .send("250 ok\r\n")
        .expectLine("RCPT TO:<a@y>")
        .send("250 ok\r\n")
        .expectLine("RCPT TO:<b@z>")
        .send("250 ok\r\n")
        .expectLine("DATA")
        .send("354 go\r\n")
        .expect("Subject: t\r\n\r\nbody\r\n.\r\n")
        .send("250 queued\r\n")
        .expectLine("QUIT")
        .send("221 bye\r\n")
        .waitClose();
    srv.start();

    ASSERT_EQ(open(srv), 0) << errors();
    // The session records the port taken from "address:port", which must be the server's port.
    EXPECT_EQ(smtp->port, srv.port());
    // Fields are trimmed; an empty one asks for no recipient.
    ASSERT_EQ(sendMessage({"Subject: t\r\n\r\n", "body\r\n"}, "a@y , \tb@z,"), 0) << errors();
    ASSERT_EQ(smtp_quit(smtp), 0) << errors();
    // A successful QUIT also closes the socket.
    EXPECT_EQ(smtp->socket->connected, 0);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");

    // In the trace, "<-" prefixes what the client sends and "->" what it reads. The end of data
    // appears as "EOM".
    std::string log = traceLog();
    EXPECT_NE(log.find("SMTP<-MAIL FROM:<s@x>\r\n"), std::string::npos);
    EXPECT_NE(log.find("SMTP->354 go\r\n"), std::string::npos);
    EXPECT_NE(log.find("SMTP<-EOM"), std::string::npos);
}

// The server lists the extension as lowercase "auth". The login "joe:pa:ss word" must split only
// at the first colon. That gives the user "joe" and the password "pa:ss word", colon and space
// included, each sent base64 after a 334.
TEST_F(Smtp, AuthLoginSplitsAtTheFirstColonAndMasksTheTrace) {
    ScriptServer srv;
    srv.send("220 ready\r\n")
        .expectLine("EHLO [127.0.0.1]")
        .send("250-smtp.test\r\n250-SIZE 1000\r\n250-auth LOGIN\r\n250 HELP\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n")
        .expectLine("AUTH LOGIN")
        .send("334 VXNlcm5hbWU6\r\n")
        .expectLine(b64("joe"))
        .send("334 UGFzc3dvcmQ6\r\n")
        .expectLine(b64("pa:ss word"))
        .send("235 2.7.0 ok\r\n")
        .expectLine("QUIT")
        .send("221 bye\r\n")
        .waitClose();
    srv.start();

    ASSERT_EQ(open(srv, "1", "joe:pa:ss word"), 0) << errors();
    ASSERT_EQ(smtp_quit(smtp), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");

    std::string log = traceLog();
    // The AUTH command is masked. Neither base64 value nor any plain part of the password may
    // appear in the log.
    EXPECT_NE(log.find("SMTP<-AUTH ****\r\n"), std::string::npos);
    EXPECT_EQ(log.find(b64("joe")), std::string::npos);
    EXPECT_EQ(log.find(b64("pa:ss word")), std::string::npos);
    EXPECT_EQ(log.find("ss word"), std::string::npos);
}

// Auth is "1" and a login is given, but the EHLO answer has no AUTH line. The open must then go
// straight to the envelope without any AUTH command. The socket is closed directly rather than
// with QUIT.
TEST_F(Smtp, NoAuthLineMeansNoAuthentication) {
    ScriptServer srv;
    srv.send("220 ready\r\n")
        .expectLine("EHLO [127.0.0.1]")
        .send("250-smtp.test\r\n250 8BITMIME\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n");
    takesEnvelope(srv).expect("x\r\n.\r\n").send("250 ok\r\n").waitClose();
    srv.start();
    ASSERT_EQ(open(srv, "1", "joe:secret"), 0) << errors();
    ASSERT_EQ(sendMessage({"x\r\n"}), 0) << errors();
    bSocket_close(smtp->socket);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

TEST_F(Smtp, PipeliningSendsTheEnvelopeInOneGo) {
    // The server reads the whole envelope before answering anything, so a
    // client that waited for each reply would stall the script.
    ScriptServer srv;
    // The first group answers MAIL with two lines ("250-sender", "250 ok"). Only the final line
    // may count as its reply, or the RCPT and DATA replies would be read one step late. In the
    // second group b@y gets 550 and DATA gets 554. The reported error must be the first refusal,
    // not the DATA one.
    srv.send("220 ready\r\n")
        .expectLine("EHLO [127.0.0.1]")
        .send("250-smtp.test\r\n250-PIPELINING\r\n250 DSN\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n")
        .expect("MAIL FROM:<s@x>\r\nRCPT TO:<a@y>\r\nRCPT TO:<b@y>\r\nDATA\r\n")
        // A reply of several lines must not put the later ones out of step.
        .send("250-sender\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n")
        .expect("one\r\n.\r\n")
        .send("250 ok\r\n")
        .expect("MAIL FROM:<s@x>\r\nRCPT TO:<a@y>\r\nRCPT TO:<b@y>\r\nDATA\r\n")
        .send("250 ok\r\n250 ok\r\n550 5.1.1 no such user b@y\r\n554 no valid recipients\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv, "1", "u:p"), 0) << errors();
    // PIPELINING comes from the EHLO answer. The open still succeeds with auth "1" and a login,
    // because no AUTH is offered.
    EXPECT_EQ(smtp->pipelining, 1);
    ASSERT_EQ(sendMessage({"one\r\n"}, "a@y,b@y"), 0) << errors();
    EXPECT_EQ(smtp_startMsg(smtp, "s@x", "a@y,b@y"), -1);
    EXPECT_EQ(errors(), "SMTP host server returned an error.|550 5.1.1 no such user b@y");
    EXPECT_EQ(smtp->socket->connected, 0);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// The cases include replies with no valid code ("2", "hello there"). These must be reported like
// any refusal, with the raw line as the detail.
TEST_F(Smtp, UnexpectedRepliesAreReported) {
    // Each case: the step that gets the bad reply, and the reply.
    // 0 greeting, 1 HELO, 2 RSET, 3 MAIL, 4 RCPT, 5 DATA, 6 end of data, 7 QUIT
    struct Case {
        int failAt;
        const char* reply;
    };
    const Case cases[] = {
        {0, "554 go away"},   {0, "220-first"},   // a multi-line greeting cut short by a bad line
        {1, "421 busy"},      {2, "421 closing"}, {3, "553 bad sender"}, {4, "550 5.1.1 unknown"},
        {5, "451 try later"}, {6, "552 too big"}, {7, "250 not quite"},  {3, "2"},
        {4, "hello there"},
    };
    const char* cmds[] = {
        nullptr, "EHLO [127.0.0.1]", "RSET", "MAIL FROM:<s@x>", "RCPT TO:<a@y>", "DATA", nullptr, "QUIT"};
    const char* good[] = {"220 hi", "250 hi", "250 ok", "250 ok", "250 ok", "354 go", "250 ok", "221 bye"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " at step " + std::to_string(c.failAt));
        ScriptServer srv(lockstep());
        // Builds the script up to the failing step. Each step expects its command (the greeting
        // and end of data have none) and answers every earlier step with its good reply. For
        // example, failAt 4 scripts the greeting, EHLO, RSET and MAIL with good answers, then the
        // bad reply to RCPT.
        for (int i = 0; i <= c.failAt; ++i) {
            if (cmds[i]) srv.expectLine(cmds[i]);
            if (i == 6) srv.expect("m\r\n.\r\n");
            if (i < c.failAt) srv.send(std::string(good[i]) + "\r\n");
        }
        // A continuation line followed by a 500 final line: the error must name the final line,
        // not the first.
        if (std::string(c.reply) == "220-first")
            srv.send("220-first\r\n500 not a greeting\r\n");
        else
            srv.send(std::string(c.reply) + "\r\n");
        srv.waitClose();
        srv.start();

        // Steps 0–2 fail inside open, steps 3–6 inside sendMessage and step 7 inside quit. Each
        // later call runs only if the earlier one succeeded.
        int rc = open(srv);
        if (c.failAt >= 3 && rc == 0) rc = sendMessage({"m\r\n"});
        if (c.failAt >= 7 && rc == 0) rc = smtp_quit(smtp);
        EXPECT_EQ(rc, -1);
        std::string want = std::string(c.reply) == "220-first" ? "500 not a greeting" : c.reply;
        EXPECT_EQ(errors(), "SMTP host server returned an error.|" + want);
        EXPECT_EQ(smtp->socket->connected, 0);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        // The session ends with QUIT, not a dropped connection; a refused
        // QUIT is not said twice.
        std::string got = srv.received();
        // The received bytes must end with QUIT even after a failure. At step 7 the refused QUIT
        // is the only one, which the next check confirms by finding QUIT just once.
        EXPECT_EQ(got.size() >= 6 ? got.substr(got.size() - 6) : got, "QUIT\r\n");
        EXPECT_EQ(got.find("QUIT"), got.rfind("QUIT"));
    }
}

// A server that does not know EHLO gets HELO, unless the login needs EHLO's
// AUTH; HELO shows no extension, so nothing is declared or pipelined.
TEST_F(Smtp, HeloWhenEhloIsRefused) {
    // With a login the open must fail with the 502 itself and send no HELO, since the script after
    // the refusal only waits for the close. Without a login the client falls back to HELO.
    for (bool login : {false, true}) {
        SCOPED_TRACE(login ? "with a login" : "without a login");
        ScriptServer srv(lockstep());
        srv.send("220 ready\r\n")
            .expectLine("EHLO [127.0.0.1]")
            .send("502 5.5.2 Error: command not recognized\r\n");
        if (!login) {
            srv.expectLine("HELO [127.0.0.1]")
                .send("250 smtp.test\r\n")
                .expectLine("RSET")
                .send("250 ok\r\n");
            takesEnvelope(srv)
                .expect("\xe4\r\n.\r\n")
                .send("250 ok\r\n")
                .expectLine("QUIT")
                .send("221 bye\r\n");
        }
        srv.waitClose();
        srv.start();
        if (login) {
            EXPECT_EQ(open(srv, "1", "joe:pw"), -1);
            EXPECT_EQ(errors(),
                      "SMTP host server returned an error.|502 5.5.2 Error: command not recognized");
        } else {
            ASSERT_EQ(open(srv), 0) << errors();
            EXPECT_EQ(smtp->pipelining, 0);
            // eightBit is asked for, but HELO offers no 8BITMIME. So the MAIL line scripted by
            // takesEnvelope carries no BODY parameter, and the byte 0xe4 goes out unchanged.
            ASSERT_EQ(smtp_startMsg(smtp, "s@x", "a@y", /*eightBit=*/true), 0) << errors();
            ASSERT_EQ(smtp_sendData(smtp, "\xe4\r\n"), 0);
            ASSERT_EQ(smtp_endMsg(smtp), 0) << errors();
            ASSERT_EQ(smtp_endReply(smtp), 0) << errors();
            ASSERT_EQ(smtp_quit(smtp), 0) << errors();
        }
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
    }
}

// With PIPELINING the next envelope leaves right after the end of data,
// before its answer, and the answer is read first of the group. 8-bit text
// is declared where the server offers 8BITMIME.
TEST_F(Smtp, NextEnvelopeGoesBeforeTheAnswerToTheEndOfData) {
    // Each envelope is answered only after the whole group is read. The second group starts with
    // the answer owed to the first end of data.
    ScriptServer srv;
    srv.send("220 ready\r\n")
        .expectLine("EHLO [127.0.0.1]")
        .send("250-smtp.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n")
        .expect("MAIL FROM:<s@x>\r\nRCPT TO:<a@y>\r\nDATA\r\n")
        .send("250 ok\r\n250 ok\r\n354 go\r\n")
        // Nothing is answered until the next envelope is in.
        .expect("one\r\n.\r\nMAIL FROM:<s@x> BODY=8BITMIME\r\nRCPT TO:<a@y>\r\nDATA\r\n")
        .send("250 queued one\r\n250 ok\r\n250 ok\r\n354 go\r\n")
        .expect("tw\xc3\xb6\r\n.\r\n")
        .send("250 queued two\r\n")
        .expectLine("QUIT")
        .send("221 bye\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    EXPECT_EQ(smtp->eightBitMime, 1);
    // earlier reports the outcome of the previously owed end of data. The first startMsg owes
    // nothing and sets it to 0.
    int earlier = -1;
    ASSERT_EQ(smtp_startMsg(smtp, "s@x", "a@y", false, &earlier), 0) << errors();
    EXPECT_EQ(earlier, 0);
    ASSERT_EQ(smtp_sendData(smtp, "one\r\n"), 0);
    ASSERT_EQ(smtp_endMsg(smtp), 0) << errors();
    // This envelope is written before "250 queued one" is read. With eightBit true and 8BITMIME
    // offered, MAIL carries BODY=8BITMIME; the first call passed false and got no parameter. The
    // 250 then sets earlier to 1.
    ASSERT_EQ(smtp_startMsg(smtp, "s@x", "a@y", true, &earlier), 0) << errors();
    EXPECT_EQ(earlier, 1) << "the first message was taken";
    ASSERT_EQ(smtp_sendData(smtp, "tw\xc3\xb6\r\n"), 0);
    ASSERT_EQ(smtp_endMsg(smtp), 0) << errors();
    EXPECT_EQ(smtp_endReply(smtp), 0) << errors();
    // After the last answer is read nothing is owed, and a further call must still return 0.
    EXPECT_EQ(smtp_endReply(smtp), 0) << "nothing owed any more";
    ASSERT_EQ(smtp_quit(smtp), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// Refusals within the group of an owed answer and the next envelope: the
// first refusal is the error; whether the earlier message went through is
// told apart; a server that now takes data (354) is left without QUIT,
// which it would take for the message.
TEST_F(Smtp, RefusalInAPipelinedGroup) {
    // earlier is 0 only when the owed end of data was refused. quit is false where DATA got 354,
    // because a QUIT would then be read as message content.
    struct Case {
        const char* name;
        const char* replies;   // to end of data, MAIL, RCPT a, RCPT b, DATA
        int earlier;
        const char* error;
        bool quit;
    };
    const Case cases[] = {
        {"end of data refused", "552 too big\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n", 0, "552 too big",
         false},
        {"a recipient refused, DATA refused", "250 queued\r\n250 ok\r\n550 no b\r\n550 no c\r\n554 none\r\n",
         1, "550 no b", true},
        {"a recipient refused, DATA taken", "250 queued\r\n250 ok\r\n250 ok\r\n550 no c\r\n354 go\r\n", 1,
         "550 no c", false},
        {"sender refused", "250 queued\r\n553 bad sender\r\n503 no\r\n503 no\r\n503 no\r\n", 1,
         "553 bad sender", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv;
        // readUntil takes each envelope group up to DATA without checking its bytes, since only
        // the replies vary between cases.
        srv.send("220 ready\r\n")
            .expectLine("EHLO [127.0.0.1]")
            .send("250-smtp.test\r\n250 PIPELINING\r\n")
            .expectLine("RSET")
            .send("250 ok\r\n")
            .readUntil("DATA\r\n")
            .send("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n")
            .readUntil("DATA\r\n")
            .send(c.replies)
            .waitClose();
        srv.start();
        ASSERT_EQ(open(srv), 0) << errors();
        ASSERT_EQ(smtp_startMsg(smtp, "s@x", "b@y,c@y"), 0) << errors();
        ASSERT_EQ(smtp_sendData(smtp, "one\r\n"), 0);
        ASSERT_EQ(smtp_endMsg(smtp), 0) << errors();
        int earlier = -1;
        // The refusal arrives in the group read by the second startMsg, so this call fails even
        // though the first message's end was already sent.
        EXPECT_EQ(smtp_startMsg(smtp, "s@x", "b@y,c@y", false, &earlier), -1);
        EXPECT_EQ(earlier, c.earlier);
        EXPECT_EQ(errors(), std::string("SMTP host server returned an error.|") + c.error);
        EXPECT_EQ(smtp->socket->connected, 0);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        EXPECT_EQ(srv.received().find("QUIT") != std::string::npos, c.quit);
    }
}

// A stop while the answer to an end of data is owed still waits for it a
// little (2 s): the message went out, and the answer says whether it counts.
TEST_F(Smtp, StopStillTakesTheOwedAnswer) {
    // The server stalls 300 ms or 3000 ms after the data, on either side of the wait the comment
    // above names.
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "never answered");
        ScriptServer srv;
        takesEnvelope(helloed(srv)).expect("m\r\n.\r\n").stall(answered ? 300 : 3000);
        if (answered) srv.send("250 queued\r\n");
        srv.waitClose();
        srv.start();
        ASSERT_EQ(open(srv), 0) << errors();
        ASSERT_EQ(smtp_startMsg(smtp, "s@x", "a@y"), 0) << errors();
        ASSERT_EQ(smtp_sendData(smtp, "m\r\n"), 0);
        ASSERT_EQ(smtp_endMsg(smtp), 0) << errors();
        // The stop request is set only around endReply and cleared right after, so later tests and
        // loop rounds run without it.
        globals.stopRequest = 1;
        int rc = smtp_endReply(smtp);
        globals.stopRequest = 0;
        // Without an answer, endReply fails with a timeout, not a stop. The socket is then closed
        // explicitly either way.
        EXPECT_EQ(rc, answered ? 0 : -1) << errors();
        if (!answered) {
            EXPECT_EQ(errors(),
                      "An error occurred while communicating with the SMTP server.|Connection timed out.");
        }
        bSocket_close(smtp->socket);
        srv.finish();
    }
}

// A 535 after the password makes open return -1, with the server's line as the detail.
TEST_F(Smtp, AuthenticationRefused) {
    ScriptServer srv;
    srv.send("220 ready\r\n")
        .expectLine("EHLO [127.0.0.1]")
        .send("250-smtp.test\r\n250 AUTH LOGIN\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n")
        .expectLine("AUTH LOGIN")
        .send("334 VXNlcm5hbWU6\r\n")
        .expectLine(b64("joe"))
        .send("334 UGFzc3dvcmQ6\r\n")
        .expectLine(b64("wrong"))
        .send("535 5.7.8 authentication failed\r\n")
        .waitClose();
    srv.start();
    EXPECT_EQ(open(srv, "1", "joe:wrong"), -1);
    EXPECT_EQ(errors(), "SMTP host server returned an error.|535 5.7.8 authentication failed");
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// The server reads up to the terminator and then closes without answering. The failure must be
// reported as a closed host, not as a refusal.
TEST_F(Smtp, ConnectionDroppedAfterData) {
    ScriptServer srv;
    takesEnvelope(helloed(srv)).readUntil("\r\n.\r\n").close();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    EXPECT_EQ(sendMessage({"Subject: x\r\n\r\nbody\r\n"}), -1);
    EXPECT_EQ(errors(),
              "An error occurred while communicating with the SMTP server.|Host closed connection.");
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// Line-start state must carry across pieces: a dot after a CR LF that is split between pieces is
// still doubled. A trailing bare CR is not a line end, so CR LF is still added. A bare LF starts a
// line but is not changed to CR LF. Empty pieces add nothing, and an empty message is just
// ".\r\n".
TEST_F(Smtp, DotStuffingAcrossPieces) {
    struct Case {
        std::vector<std::string> pieces;
        std::string wire;
    };
    const Case cases[] = {
        {{".first\r\n"}, "..first\r\n.\r\n"},                 // a dot at the very start
        {{"a\r\n", ".b\r\n"}, "a\r\n..b\r\n.\r\n"},           // piece ends with CR LF
        {{"a\r", "\n.b\r\n"}, "a\r\n..b\r\n.\r\n"},           // CR LF split over pieces
        {{"a\r", "\n", ".", "b\r\n"}, "a\r\n..b\r\n.\r\n"},   // one-byte pieces
        {{"x\r\n.\r\n", "y\r\n"}, "x\r\n..\r\ny\r\n.\r\n"},   // a "." line in the message
        {{"a.b\r\n..c\r\n"}, "a.b\r\n...c\r\n.\r\n"},
        {{"no final line end"}, "no final line end\r\n.\r\n"},
        {{"ends in CR\r"}, "ends in CR\r\r\n.\r\n"},
        {{"bare\n.\r\n"}, "bare\n..\r\n.\r\n"},   // a bare LF also starts a line
        {{}, ".\r\n"},                            // empty message
        {{"", "z\r\n", ""}, "z\r\n.\r\n"},
    };
    // One session sends every case in turn. Each case scripts its own envelope, so a wrong
    // stuffing in one case also breaks the ones after it.
    ScriptServer srv;
    helloed(srv);
    for (const Case& c : cases) {
        takesEnvelope(srv).expect(c.wire).send("250 ok\r\n");
    }
    srv.expectLine("QUIT").send("221 bye\r\n").waitClose();
    srv.start();

    ASSERT_EQ(open(srv), 0) << errors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        ASSERT_EQ(sendMessage(c.pieces), 0) << errors();
    }
    ASSERT_EQ(smtp_quit(smtp), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

TEST_F(Smtp, LargeMessageStreamsWhole) {
    // Far more than one write buffer, with dots at the start of many lines
    // and a line that spans buffer boundaries.
    std::string msg = "Subject: big\r\n\r\n", wire = msg;
    // Every third line (i % 3 == 0) starts with a dot that must be doubled on the wire. For
    // example, i = 0 gives ".0xx…x\r\n" in the message and "..0xx…x\r\n" on the wire.
    for (int i = 0; i < 20000; ++i) {
        std::string line = (i % 3 == 0 ? "." : "") + std::to_string(i) + std::string(40, 'x') + "\r\n";
        msg += line;
        wire += (i % 3 == 0 ? "." : "") + line;
    }
    // The final 200000-byte line has no line end. The wire must add CR LF before the terminating
    // dot.
    std::string longLine(200000, 'L');
    msg += longLine;
    wire += longLine + "\r\n.\r\n";
    // Pieces of an odd size so CR LF and dots fall on piece boundaries.
    std::vector<std::string> pieces;
    // Cuts the message into 4093-byte pieces; the last piece holds the remainder.
    for (size_t i = 0; i < msg.size(); i += 4093) pieces.push_back(msg.substr(i, 4093));

    ScriptServer srv;
    takesEnvelope(helloed(srv))
        .expect(wire)
        .send("250 ok\r\n")
        .expectLine("QUIT")
        .send("221 bye\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(sendMessage(pieces), 0) << errors();
    ASSERT_EQ(smtp_quit(smtp), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

TEST_F(Smtp, LineBreaksInAddressesAndLoginAreRefused) {
    // The login is checked before connecting: nothing listens on this port,
    // so a connection attempt would report "Connection refused." instead.
    int freePort;
    {
        // The probe only yields a port number. It is destroyed at the end of the block, so the
        // attempts below go to a port it no longer serves.
        ScriptServer probe;
        freePort = probe.start();
    }
    std::string nowhere = "127.0.0.1:" + std::to_string(freePort);
    // CR LF in the user name, LF in the password, and a lone trailing CR: each must be refused.
    for (const char* login : {"jo\r\ne:pw", "joe:pw\nRSET", "joe:pw\r"}) {
        SCOPED_TRACE(login);
        EXPECT_EQ(smtp_open(smtp, nowhere.c_str(), "1", login, 0), -1);
        EXPECT_EQ(errors(),
                  "The SMTP login cannot be sent.|"
                  "The SMTP user name or password contains a line break (CR or LF).");
    }

    ScriptServer srv;
    helloed(srv).waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    // A sender address with CR LF must be refused before MAIL FROM is written. The session then
    // ends with QUIT, so the server sees only EHLO, RSET and QUIT.
    EXPECT_EQ(smtp_startMsg(smtp, "s@x>\r\nRCPT TO:<evil@z", "a@y"), -1);
    EXPECT_EQ(errors(),
              "The message cannot be sent to the SMTP server.|"
              "The sender address contains a line break (CR or LF).");
    EXPECT_EQ(smtp->socket->connected, 0);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_EQ(srv.received(), "EHLO [127.0.0.1]\r\nRSET\r\nQUIT\r\n");

    ScriptServer srv2;
    helloed(srv2).waitClose();
    srv2.start();
    ASSERT_EQ(open(srv2), 0) << errors();
    // A bare LF inside one recipient field refuses the whole list, again before any envelope line.
    EXPECT_EQ(smtp_startMsg(smtp, "s@x", "a@y, b@y\nDATA"), -1);
    EXPECT_EQ(errors(),
              "The message cannot be sent to the SMTP server.|"
              "A recipient address contains a line break (CR or LF).");
    srv2.finish();
    EXPECT_EQ(srv2.received(), "EHLO [127.0.0.1]\r\nRSET\r\nQUIT\r\n");
}

TEST_F(Smtp, ForwardToListSkipsEmptyFieldsAndRefusesBadAddresses) {
    // rcpts: the RCPT TO lines expected; none means the list is refused
    // before MAIL FROM with that error.
    const std::string fix =
        "An address may not contain spaces, \"<\", \">\" or control characters. "
        "Correct the Forward To address in the Preferences or in the account's settings.";
    const std::string none =
        "The message has no forward-to address.|Enter a Default Forward To "
        "address in the Preferences, or a Forward To address in the account's settings.";
    // Builds the expected error for a field, quoting it exactly as it stands after trimming.
    auto bad = [&](const std::string& a) {
        return "The forward-to address \"" + a + "\" cannot be used.|" + fix;
    };
    struct Case {
        std::string list;
        std::vector<std::string> rcpts;
        std::string error;
    };
    // The whole list is checked before MAIL FROM. In "a@y,b@z>" the valid a@y is never sent, and
    // the error names the first bad field. Inner spaces, tabs, angle brackets and control bytes
    // are refused. A list with only empty fields gives the no-address error.
    const Case cases[] = {
        {"a@y,", {"a@y"}, ""},
        {"a@y,,b@z", {"a@y", "b@z"}, ""},
        {" ,\t, a@y , ,", {"a@y"}, ""},
        {"a@y> NOTIFY=NEVER", {}, bad("a@y> NOTIFY=NEVER")},
        {"a@y,b@z>", {}, bad("b@z>")},
        {"<a@y>", {}, bad("<a@y>")},
        {"x y@z, a@y", {}, bad("x y@z")},
        {"a@y, b\t@z", {}, bad("b\t@z")},
        {"a@y,b\x01@z", {}, bad("b\x01@z")},
        {"", {}, none},
        {" , ,,", {}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        ScriptServer srv;
        helloed(srv);
        // Collects the exact bytes the server must have received, so any extra or early command
        // shows up in the comparison below.
        std::string sent = "EHLO [127.0.0.1]\r\nRSET\r\n";
        if (!c.rcpts.empty()) {
            srv.expectLine("MAIL FROM:<s@x>").send("250 ok\r\n");
            sent += "MAIL FROM:<s@x>\r\n";
            for (const std::string& r : c.rcpts) {
                srv.expectLine("RCPT TO:<" + r + ">").send("250 ok\r\n");
                sent += "RCPT TO:<" + r + ">\r\n";
            }
            srv.expectLine("DATA").send("354 go\r\n").expect("x\r\n.\r\n").send("250 ok\r\n");
            sent += "DATA\r\nx\r\n.\r\n";
        }
        srv.waitClose();
        srv.start();
        ASSERT_EQ(open(srv), 0) << errors();
        int rc = sendMessage({"x\r\n"}, c.list.c_str());
        if (c.error.empty()) {
            EXPECT_EQ(rc, 0) << errors();
            bSocket_close(smtp->socket);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errors(), c.error);
            EXPECT_EQ(smtp->socket->connected, 0);
            sent += "QUIT\r\n";   // refused before the envelope: the session still ends properly
        }
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        EXPECT_EQ(srv.received(), sent);
    }
}

// The server listens on ::1 and the address is given in brackets with a port. The greeting must
// name the local address as the literal "[IPv6:::1]".
TEST_F(Smtp, HelloNamesTheLocalAddressAsALiteral) {
    ScriptServer::Options o;
    o.ipv6 = true;
    ScriptServer srv(o);
    srv.send("220 ready\r\n")
        .expectLine("EHLO [IPv6:::1]")
        .send("250 smtp.test\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n")
        .waitClose();
    srv.start();
    std::string where = "[::1]:" + std::to_string(srv.port());
    ASSERT_EQ(smtp_open(smtp, where.c_str(), "0", "", 0), 0) << errors();
    bSocket_close(smtp->socket);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// Secure 0 gives port 25, 1 gives 465 and kSecureStartTls gives 587. An explicit ":0" counts as no
// port and also gives 25.
TEST_F(Smtp, DefaultPorts) {
    // Nothing listens on the low ports here: the attempt is refused, and
    // the port tried is the default.
    struct Case {
        const char* server;
        int secure;
        int port;
    };
    const Case cases[] = {{"127.0.0.1", 0, 25},
                          {"127.0.0.1", 1, 465},
                          {"127.0.0.1", kSecureStartTls, 587},
                          {"127.0.0.1:0", 0, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(smtp_open(smtp, c.server, "0", "", c.secure), -1);
        EXPECT_EQ(smtp->port, c.port);
        EXPECT_EQ(errors(),
                  "An error occurred while communicating with the SMTP server.|Connection refused.");
    }
}

// A port above 65535, a non-numeric port and one with trailing letters are all refused with the
// setting quoted, and no connection is made.
TEST_F(Smtp, BadPortIsRefusedBeforeConnecting) {
    for (const char* server : {"127.0.0.1:70000", "127.0.0.1:abc", "127.0.0.1:25x"}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(smtp_open(smtp, server, "0", "", 0), -1);
        EXPECT_EQ(errors(), std::string("The SMTP server setting \"") + server +
                                "\" has an invalid port.|A port is a number from 1 to 65535. "
                                "Correct the Outgoing Mail Server (SMTP) in the Preferences, or "
                                "leave the port out to use the usual one.");
        EXPECT_EQ(smtp->socket->connected, 0);
    }
}

// Secure 1 means TLS from the first byte, checked against the test CA. The host is "localhost" to
// match the server certificate. Dot-stuffing still applies inside TLS.
TEST_F(Smtp, TlsFromTheFirstByte) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    smtp->socket->caFile = caPath.data();
    ScriptServer srv(testCaTls(ca));
    takesEnvelope(helloed(srv))
        .expect("..secret\r\n.\r\n")
        .send("250 ok\r\n")
        .expectLine("QUIT")
        .send("221 bye\r\n")
        .waitClose();
    srv.start();
    std::string where = "localhost:" + std::to_string(srv.port());
    ASSERT_EQ(smtp_open(smtp, where.c_str(), "0", "", 1), 0) << errors();
    ASSERT_EQ(sendMessage({".secret\r\n"}), 0) << errors();
    ASSERT_EQ(smtp_quit(smtp), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// The second go-ahead carries plain-text bytes after the 220 that look like an EHLO answer with
// AUTH. The client must discard them and read the real answer over TLS.
TEST_F(Smtp, StartTlsUpgradesAndSaysEhloAgain) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    smtp->socket->caFile = caPath.data();
    // PIPELINING and AUTH are announced only before TLS, and bytes added to
    // the go-ahead in plain text would answer the second EHLO: neither may
    // count. Without a login the client still says EHLO to see STARTTLS.
    for (std::string goAhead : {"220 go ahead\r\n", "220 go ahead\r\n250-x\r\n250 AUTH LOGIN\r\n"}) {
        SCOPED_TRACE(goAhead);
        ScriptServer srv(startTlsServer(ca));
        srv.send("220 ready\r\n")
            .expectLine("EHLO [127.0.0.1]")
            .send("250-smtp.test\r\n250-PIPELINING\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n")
            .expectLine("STARTTLS")
            .send(goAhead)
            .startTls()
            .expectLine("EHLO [127.0.0.1]")
            .send("250-smtp.test\r\n250 8BITMIME\r\n")
            .expectLine("RSET")
            .send("250 ok\r\n");
        takesEnvelope(srv)
            .expect("x\r\n.\r\n")
            .send("250 ok\r\n")
            .expectLine("QUIT")
            .send("221 bye\r\n")
            .waitClose();
        srv.start();
        std::string where = "localhost:" + std::to_string(srv.port());
        ASSERT_EQ(smtp_open(smtp, where.c_str(), "0", "", kSecureStartTls), 0) << errors();
        EXPECT_EQ(smtp->socket->sslActive, 1);
        // Only the first EHLO answer offered PIPELINING, so pipelining must be off after the
        // upgrade.
        EXPECT_EQ(smtp->pipelining, 0);
        ASSERT_EQ(sendMessage({"x\r\n"}), 0) << errors();
        ASSERT_EQ(smtp_quit(smtp), 0) << errors();
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        // The name the server saw during the handshake must be the host part of the address,
        // "localhost".
        EXPECT_EQ(srv.serverName(), "localhost");
    }
}

// Servers (or men in the middle) that keep the connection plain: the open
// fails with our texts, and neither the login nor any mail goes out.
TEST_F(Smtp, StartTlsNeverFallsBackToPlainText) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    smtp->socket->caFile = caPath.data();
    const std::string notOffered =
        "The SMTP server does not offer STARTTLS.|The connection was not secured, so neither the login nor "
        "any mail was sent. Choose another security setting in the SMTP options of the Preferences, or ask "
        "the provider which one the server supports.";
    const std::string sslError = "An SSL error occurred while communicating with the SMTP server.|";
    const std::string ehlo = "250-smtp.test\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n";
    struct Case {
        const char* name;
        std::string cert;
        std::string ehlo;
        std::string goAhead;   // reply to STARTTLS ("" when it is not sent)
        bool handshake;        // the server tries the TLS handshake
        std::string errors;    // start of "errMsg|errText"
    };
    // Neither "plain text after the go-ahead" case really negotiates TLS: the server sends "250
    // ok" in clear instead of a handshake. The "other" certificate case does negotiate, but the
    // name does not match. Both must end as SSL errors.
    const Case cases[] = {
        {"not offered", "server", "250-smtp.test\r\n250 AUTH PLAIN LOGIN\r\n", "", false, notOffered},
        {"refused", "server", ehlo, "454 4.7.0 TLS not available\r\n", false,
         "The SMTP server refused STARTTLS.|It answered \"454 4.7.0 TLS not available\". The connection"},
        {"plain text after the go-ahead", "server", ehlo, "220 go ahead\r\n", false, sslError},
        {"certificate of another host", "other", ehlo, "220 go ahead\r\n", true, sslError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv(startTlsServer(ca, c.cert));
        srv.send("220 ready\r\n").expectLine("EHLO [127.0.0.1]").send(c.ehlo);
        if (!c.goAhead.empty()) {
            srv.expectLine("STARTTLS").send(c.goAhead);
            if (c.handshake)
                srv.startTls();
            else
                srv.stall(100).sendRaw("250 ok\r\n");
        }
        srv.waitClose();
        srv.start();

        std::string where = "localhost:" + std::to_string(srv.port());
        EXPECT_EQ(smtp_open(smtp, where.c_str(), "1", "joe:secret", kSecureStartTls), -1);
        // Only the start of the error is compared, so long texts such as the refusal case can be
        // checked by their prefix.
        EXPECT_EQ(errors().substr(0, c.errors.size()), c.errors) << errors();
        EXPECT_EQ(smtp->socket->connected, 0);
        srv.finish();
        // The server's own result is checked only where it never attempted a handshake.
        if (!c.handshake) {
            EXPECT_EQ(srv.errors(), "");
        }
        EXPECT_EQ(srv.received().find("AUTH"), std::string::npos);
        EXPECT_EQ(srv.received().find("MAIL"), std::string::npos);
    }
}

TEST_F(Smtp, StrongestMechanismTheLoginCanUse) {
    // The length 10 is given explicitly because the PLAIN response holds NUL bytes, which would
    // end a C string early.
    const std::string plain = b64(std::string("\0joe\0pa:ss", 10));
    struct Case {
        const char* authLine;            // "" for none
        std::vector<std::string> sent;   // lines after RSET, each answered in turn
        const char* refusal;             // start of the errors, null when the open works
    };
    // PLAIN wins over LOGIN when both are offered, and "AUTH=" lines count too. With only unusable
    // mechanisms the open fails after QUIT without sending the password. "AUTHORITY" is not taken
    // as an AUTH line.
    const Case cases[] = {
        {"250-AUTH LOGIN PLAIN CRAM-MD5", {"AUTH PLAIN " + plain}, nullptr},
        {"250-AUTH=LOGIN PLAIN", {"AUTH PLAIN " + plain}, nullptr},
        {"250-AUTH=LOGIN", {"AUTH LOGIN", b64("joe"), b64("pa:ss")}, nullptr},
        {"250-AUTH CRAM-MD5 XOAUTH2",
         {},
         "The SMTP server offers no sign-in with a password that can be used.|It offers neither PLAIN nor "
         "LOGIN, so the password was not sent. Turn authentication off in the SMTP options of the "
         "Preferences, or ask the provider."},
        {"250-AUTHORITY yes", {}, nullptr},   // no AUTH: no authentication
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authLine);
        ScriptServer srv;
        srv.send("220 ready\r\n")
            .expectLine("EHLO [127.0.0.1]")
            .send(std::string("250-smtp.test\r\n") + c.authLine + "\r\n250 HELP\r\n")
            .expectLine("RSET")
            .send("250 ok\r\n");
        // Each expected line except the last is answered "334 "; the last gets "235 ok".
        for (size_t i = 0; i < c.sent.size(); ++i)
            srv.expectLine(c.sent[i]).send(i + 1 < c.sent.size() ? "334 \r\n" : "235 ok\r\n");
        srv.waitClose();
        srv.start();
        int rc = open(srv, "1", "joe:pa:ss");
        bSocket_close(smtp->socket);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        EXPECT_EQ(rc, c.refusal ? -1 : 0) << errors();
        if (c.refusal) {
            EXPECT_EQ(errors(), c.refusal);
        }
        // Where nothing is signed in, the received bytes must match exactly, with QUIT only after
        // a refusal.
        if (c.sent.empty()) {
            EXPECT_EQ(srv.received(),
                      std::string("EHLO [127.0.0.1]\r\nRSET\r\n") + (c.refusal ? "QUIT\r\n" : ""));
        }
    }
    std::string log = traceLog();
    // Across all cases the PLAIN response never reaches the log, while the masked AUTH line does.
    EXPECT_EQ(log.find(plain), std::string::npos);
    EXPECT_NE(log.find("SMTP<-AUTH ****"), std::string::npos);
}

// An access token goes in AUTH OAUTHBEARER (else XOAUTH2): on the command
// line when it fits SMTP's 512 bytes, else after the 334.
TEST_F(Smtp, AccessTokenSignsInWithSasl) {
    // Over TLS, the only way a token goes out.
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    smtp->socket->caFile = caPath.data();
    const std::string shortToken = "ya29.SECRET-token";
    // The long token alone is over 600 bytes, too long for the command line, so its response must
    // follow a 334.
    const std::string longToken = "ya29.SECRET-" + std::string(600, 'x');
    const std::string json = b64("{\"status\":\"401\",\"schemes\":\"bearer\"}");
    auto xoauth2 = [](const std::string& token) { return xoauth2Response("joe", token); };
    auto oauthBearer = [](int port, const std::string& token) {
        return oauthBearerResponse("joe", port, token);
    };
    struct Case {
        const char* name;
        const char* authLine;
        const char* mech;   // null: none to choose
        bool longToken;     // the response goes after a 334
        bool refused;
        const char* errorAnswer;
    };
    // OAUTHBEARER is preferred when both mechanisms are offered. A refusal comes as a 334 with a
    // base64 error; the client answers with errorAnswer (an empty line for XOAUTH2), and only then
    // does the 535 arrive.
    const Case cases[] = {
        {"both", "250-AUTH PLAIN XOAUTH2 OAUTHBEARER", "OAUTHBEARER", false, false, nullptr},
        {"XOAUTH2, long token", "250-AUTH LOGIN XOAUTH2", "XOAUTH2", true, false, nullptr},
        {"OAUTHBEARER refused", "250-AUTH OAUTHBEARER", "OAUTHBEARER", false, true, "AQ=="},
        {"XOAUTH2 refused after a 334", "250-AUTH XOAUTH2", "XOAUTH2", true, true, ""},
        {"no OAuth mechanism", "250-AUTH PLAIN LOGIN", nullptr, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& token = c.longToken ? longToken : shortToken;
        std::string login = "joe:" + token;
        ScriptServer srv(testCaTls(ca));
        srv.send("220 ready\r\n")
            .expectLine("EHLO [127.0.0.1]")
            .send(std::string("250-smtp.test\r\n") + c.authLine + "\r\n250 HELP\r\n")
            .expectLine("RSET")
            .send("250 ok\r\n");
        if (c.mech) {
            // The AUTH lines are read unchecked here. The exact bytes are compared afterwards
            // against the received data.
            srv.readLine();
            if (c.longToken) srv.send("334 \r\n").readLine();
            if (c.refused)
                srv.send("334 " + json + "\r\n")
                    .expectLine(c.errorAnswer)
                    .send("535 5.7.8 token rejected\r\n");
            else
                srv.send("235 2.7.0 ok\r\n");
        }
        srv.waitClose();
        srv.start();
        // The "0" of auth does not matter: a token always signs in.
        int rc = smtp_open(smtp, loopbackServer(srv.port()).c_str(), "0", login.c_str(), kSecureTls, true);
        bSocket_close(smtp->socket);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        std::string got = srv.received();
        if (c.mech) {
            std::string resp =
                std::string(c.mech) == "XOAUTH2" ? xoauth2(token) : oauthBearer(srv.port(), token);
            // A short token follows the mechanism on the AUTH line. A long one goes on its own
            // line after the 334.
            std::string want = "EHLO [127.0.0.1]\r\nRSET\r\nAUTH " + std::string(c.mech) +
                               (c.longToken ? "\r\n" : " ") + resp + "\r\n";
            EXPECT_EQ(got.substr(0, want.size()), want);
        } else {
            EXPECT_EQ(got, "EHLO [127.0.0.1]\r\nRSET\r\nQUIT\r\n");
            const std::string want = "The SMTP server does not offer sign-in with OAuth 2.0.|";
            EXPECT_EQ(errors().substr(0, want.size()), want);
        }
        EXPECT_EQ(rc, c.mech && !c.refused ? 0 : -1) << errors();
        // Only a refused token sets tokenRefused; a missing mechanism does not.
        EXPECT_EQ(smtp->socket->tokenRefused, c.refused ? 1 : 0);
        if (c.refused) {
            EXPECT_EQ(errors(),
                      "The SMTP server refused the access token.|It answered \"535 5.7.8 token "
                      "rejected\". The sign-in may have expired or been withdrawn: sign in again.");
        }
    }
    // Both tokens contain "SECRET", so its absence shows no token was logged. The server's base64
    // error must appear in the log as its JSON text.
    std::string log = traceLog();
    EXPECT_EQ(log.find("SECRET"), std::string::npos);
    EXPECT_NE(log.find("SMTP OAuth error: {\"status\":\"401\""), std::string::npos);
}

}   // namespace
