// SPDX-License-Identifier: GPL-3.0-or-later
// POP3 client against scripted servers: exact dialogues, split reads,
// negative replies, disconnects.
#include "protocols/pop3.h"

#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "foundation/codec.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "support/b64.h"
#include "support/fixture.h"
#include "support/readall.h"
#include "support/scriptserver.h"

namespace {

const std::string kUserPass = "USER joe\r\nPASS se:cr et\r\nRSET\r\n";
const std::string kLogin = "CAPA\r\n" + kUserPass;

// The login replies of a willing server.
ScriptServer& login(ScriptServer& srv) {
    return srv.expectLine("USER joe")
        .send("+OK\r\n")
        .expectLine("PASS se:cr et")
        .send("+OK logged in\r\n")
        .expectLine("RSET")
        .send("+OK\r\n");
}

// The greeting and login replies of a willing server; capabilities: capa
// (the reply to CAPA, by default that of a server that has no CAPA).
ScriptServer& loggedIn(ScriptServer& srv, const std::string& capa = "-ERR unknown command\r\n") {
    return login(srv.send("+OK POP3 ready\r\n").expectLine("CAPA").send(capa));
}

const std::string kPipelining = "+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n";

// A plain server that can start TLS with the test CA's certificate (cert:
// "server" for localhost, "other" for another name).
ScriptServer::Options startTlsServer(const std::string& ca, const std::string& cert = "server") {
    ScriptServer::Options opt;
    opt.certFile = ca + "/" + cert + ".pem";
    opt.keyFile = ca + "/" + cert + ".key";
    return opt;
}

class Pop3 : public ::testing::Test {
protected:
    TracedHome home;   // tracing on, so the traces run too
    PopSession* pop = nullptr;

    void SetUp() override {
        pop = pop_new();
        ASSERT_NE(pop, nullptr);
    }
    void TearDown() override { pop_delete(pop); }

    int32_t open(const ScriptServer& srv, const char* login = "joe:se:cr et") {
        return pop_open(pop, loopbackServer(srv.port()).c_str(), login, "POP", 0);
    }
    std::string errors() { return socketErrors(pop->socket); }
};

TEST_F(Pop3, LoginListAndQuit) {
    ScriptServer srv(lockstep());
    loggedIn(srv)
        .expectLine("UIDL")
        .send("+OK\r\n1 aaa\r\n  2 bbb\r\n\t3 c c\r\n.\r\n")
        .expectLine("QUIT")
        .send("+OK bye\r\n")
        .waitClose();
    srv.start();

    ASSERT_EQ(open(srv), 0) << errors();
    EXPECT_EQ(pop->port, srv.port());
    ASSERT_EQ(pop_uidl(pop), 0) << errors();
    EXPECT_EQ(std::string(pop->data.text), "1 aaa\r\n2 bbb\r\n3 c c\r\n");
    EXPECT_EQ(pop->data.len, 21);
    ASSERT_EQ(pop_quit(pop), 0) << errors();
    EXPECT_EQ(pop->socket->connected, 0);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_EQ(srv.received(), kLogin + "UIDL\r\nQUIT\r\n");

    // The password never reaches the trace log.
    std::string log = traceLog();
    EXPECT_NE(log.find("POP<-PASS ****"), std::string::npos);
    EXPECT_NE(log.find("POP<-USER joe"), std::string::npos);
    EXPECT_EQ(log.find("cr et"), std::string::npos);
}

TEST_F(Pop3, NegativeRepliesStopTheDialogue) {
    struct Case {
        int failAt;
        const char* reply;
    };
    // 0 greeting, 1 USER, 2 PASS, 3 RSET, 4 UIDL, 5 RETR, 6 DELE, 7 QUIT
    const Case cases[] = {{0, "-ERR go away"}, {1, "-ERR no such user"}, {2, "-ERR [AUTH] bad password"},
                          {3, "-ERR busy"},    {4, "-ERR no UIDL"},      {5, "-ERR no such message"},
                          {6, "-ERR locked"},  {7, "-ERR not now"},      {2, "OK but no plus"}};
    const char* cmds[] = {nullptr, "USER joe", "PASS se:cr et", "RSET", "UIDL", "RETR 1", "DELE 1", "QUIT"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " at step " + std::to_string(c.failAt));
        ScriptServer srv(lockstep());
        for (int i = 0; i <= c.failAt; ++i) {
            if (i == 1) srv.expectLine("CAPA").send("-ERR unknown command\r\n");
            if (cmds[i]) srv.expectLine(cmds[i]);
            if (i < c.failAt) srv.send(i == 4 || i == 5 ? "+OK\r\n.\r\n" : "+OK\r\n");
        }
        srv.send(std::string(c.reply) + "\r\n").waitClose();
        srv.start();

        int32_t rc = open(srv);
        if (c.failAt >= 4 && rc == 0) rc = pop_uidl(pop);
        if (c.failAt >= 5 && rc == 0) {
            rc = pop_retr(pop, "1");
            while (rc == 0 && c.failAt > 5 && pop_readData(pop) > 0) {
            }
        }
        if (c.failAt >= 6 && rc == 0) rc = pop_dele(pop, "1");
        if (c.failAt >= 7 && rc == 0) rc = pop_quit(pop);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errors(), std::string("POP host server returned an error.|") + c.reply);
        EXPECT_EQ(pop->socket->connected, 0);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
    }
}

TEST_F(Pop3, RetrieveUnstuffsAndStopsAtTheDotLine) {
    ScriptServer srv(lockstep());
    loggedIn(srv)
        .expectLine("RETR 7")
        .send("+OK 30 octets\r\n")
        // "..x" is a stuffed ".x"; the "." line arrives split over two reads.
        .sendPieces({"Subject: a\r\n\r\n..x\r\n...\r\nlast", " line\r\n.", "\r", "\n"})
        .expectLine("QUIT")
        .send("+OK\r\n")
        .waitClose();
    srv.start();

    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(pop_retr(pop, "7"), 0) << errors();
    EXPECT_EQ(pop->eom, 0);
    std::vector<int32_t> sizes;
    std::string text;
    ASSERT_EQ(readAll(pop, pop_readData, &sizes, &text), 0) << errors();
    EXPECT_EQ(text, "Subject: a\r\n\r\n.x\r\n..\r\nlast line\r\n");
    EXPECT_EQ(pop->eom, 1);
    EXPECT_EQ(pop_readData(pop), 0);   // stays at the end
    ASSERT_EQ(pop_quit(pop), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

TEST_F(Pop3, LongMessagesComeInPiecesOfAtLeast4K) {
    // 10 000 bytes in 100-byte lines, then a message whose text ends exactly
    // at a piece boundary, then an empty message.
    std::string line(98, 'x');
    line += "\r\n";
    std::string big;
    for (int i = 0; i < 100; ++i) big += line;
    std::string exact;
    for (int i = 0; i < 4096 / 64; ++i) exact += std::string(62, 'y') + "\r\n";

    ScriptServer srv(lockstep());
    loggedIn(srv)
        .expectLine("RETR 1")
        .send("+OK\r\n" + big + ".\r\n")
        .expectLine("RETR 2")
        .send("+OK\r\n" + exact + ".\r\n")
        .expectLine("RETR 3")
        .send("+OK\r\n.\r\n")
        .expectLine("QUIT")
        .send("+OK\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();

    struct Want {
        const char* num;
        const std::string* text;
        std::vector<int32_t> sizes;
    };
    const std::string empty;
    const Want wants[] = {{"1", &big, {4100, 4100, 1800}}, {"2", &exact, {4096}}, {"3", &empty, {}}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.num);
        ASSERT_EQ(pop_retr(pop, w.num), 0) << errors();
        std::vector<int32_t> sizes;
        std::string text;
        ASSERT_EQ(readAll(pop, pop_readData, &sizes, &text), 0) << errors();
        EXPECT_EQ(sizes, w.sizes);
        EXPECT_TRUE(text == *w.text);
    }
    ASSERT_EQ(pop_quit(pop), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

TEST_F(Pop3, ServerClosingMidMessageIsAnError) {
    ScriptServer srv;
    loggedIn(srv).expectLine("RETR 1").send("+OK\r\nSubject: a\r\n\r\nhalf a mess").close();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(pop_retr(pop, "1"), 0) << errors();
    std::vector<int32_t> sizes;
    std::string text;
    EXPECT_EQ(readAll(pop, pop_readData, &sizes, &text), -1);
    EXPECT_EQ(errors(), "An error occurred while communicating with the POP server.|Host closed connection.");
    EXPECT_EQ(pop->eom, 0);
    srv.finish();
}

TEST_F(Pop3, LineBreaksInCommandArgumentsAreRefused) {
    // Refused before connecting: the port is closed, so a connect would fail
    // with a different text.
    for (const char* login : {"jo\re:pw", "joe:p\nw", "joe:pw\r\nDELE 1"}) {
        SCOPED_TRACE(login);
        EXPECT_EQ(pop_open(pop, "127.0.0.1:1", login, "Gmail", 0), -1);
        EXPECT_EQ(errors(),
                  "The Gmail user name or password cannot be sent.|It contains a line break (CR or LF).");
    }

    ScriptServer srv;
    loggedIn(srv).waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    EXPECT_EQ(pop_retr(pop, "1\r\nDELE 2"), -1);
    EXPECT_EQ(errors(), "Error found in POP server data:|Message number contains a line break.");
    EXPECT_EQ(pop->socket->connected, 0);
    srv.finish();
    EXPECT_EQ(srv.received(), kLogin);   // nothing after the login went out
}

TEST_F(Pop3, PortFromServerSetting) {
    // Nothing listens on the standard ports of this loopback (the test
    // machine runs no system mail server), so each open fails at once; short
    // waits keep a stray listener from stalling the test.
    int slice = bSocket_sliceMs;
    bSocket_sliceMs = 20;
    struct Case {
        const char* server;
        int secure;
        int port;
    };
    const Case cases[] = {{"127.0.0.1", 0, 110},
                          {"127.0.0.1", 1, 995},
                          {"127.0.0.1:", 1, 995},
                          {"127.0.0.1:0", 0, 110},
                          {"127.0.0.1", kSecureStartTls, 110},
                          {"127.0.0.1:1100", 0, 1100},
                          {"127.0.0.1:1100", 1, 1100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(pop_open(pop, c.server, "joe:pw", "POP", c.secure), -1);
        EXPECT_EQ(pop->port, c.port);
        EXPECT_EQ(pop->socket->port, c.port);
        EXPECT_STREQ(pop->socket->host, "127.0.0.1");
    }
    bSocket_sliceMs = slice;
}

TEST_F(Pop3, BadPortIsRefusedBeforeConnecting) {
    for (const char* server : {"127.0.0.1:70000", "127.0.0.1:abc", "127.0.0.1:110x"}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(pop_open(pop, server, "joe:pw", "POP", 0), -1);
        EXPECT_EQ(errors(), std::string("The POP server setting \"") + server +
                                "\" has an invalid port.|A port is a number from 1 to 65535. "
                                "Correct the Mail Server in the account's settings, or leave the "
                                "port out to use the usual one.");
        EXPECT_EQ(pop->socket->connected, 0);
    }
}

TEST_F(Pop3, BigListing) {
    traceOn = 0;   // one trace line per listing line would dominate the run
    // 20 000 messages: every line arrives, in order.
    std::string listing, want;
    for (int i = 1; i <= 20000; ++i) {
        std::string l = std::to_string(i) + " 0000" + std::to_string(i) + "4f3a9b2c\r\n";
        listing += l;
        want += l;
    }
    ScriptServer srv;
    loggedIn(srv).expectLine("UIDL").send("+OK\r\n" + listing + ".\r\n").waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(pop_uidl(pop), 0) << errors();
    ASSERT_EQ(pop->data.len, static_cast<int32_t>(want.size()));
    EXPECT_TRUE(std::string(pop->data.text, pop->data.len) == want);
    bSocket_close(pop->socket);
    srv.finish();
}

TEST_F(Pop3, TlsDialogue) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    pop->socket->caFile = caPath.data();
    ScriptServer srv(lockstep(testCaTls(ca)));
    loggedIn(srv)
        .expectLine("RETR 1")
        .send("+OK\r\nhello\r\n.\r\n")
        .expectLine("QUIT")
        .send("+OK\r\n")
        .waitClose();
    srv.start();

    std::string server = "localhost:" + std::to_string(srv.port());
    ASSERT_EQ(pop_open(pop, server.c_str(), "joe:se:cr et", "POP", 1), 0) << errors();
    EXPECT_EQ(pop->socket->sslActive, 1);
    ASSERT_EQ(pop_retr(pop, "1"), 0) << errors();
    EXPECT_EQ(pop_readData(pop), 7);
    EXPECT_STREQ(pop->data.text, "hello\r\n");
    EXPECT_EQ(pop_readData(pop), 0);
    ASSERT_EQ(pop_quit(pop), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_EQ(srv.received(), kLogin + "RETR 1\r\nQUIT\r\n");
}

TEST_F(Pop3, StartTlsUpgradesBeforeTheLogin) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    pop->socket->caFile = caPath.data();
    // The go-ahead may come with bytes a man in the middle added: they must
    // be dropped, not read as the answer to the CAPA after the handshake.
    for (std::string goAhead : {"+OK begin TLS\r\n", "+OK begin TLS\r\n-ERR injected\r\n+OK\r\n"}) {
        SCOPED_TRACE(goAhead);
        ScriptServer srv(startTlsServer(ca));
        srv.send("+OK POP3 ready\r\n")
            .expectLine("CAPA")
            .send("+OK\r\nTOP\r\nSTLS\r\n.\r\n")
            .expectLine("STLS")
            .send(goAhead)
            .startTls()
            .expectLine("CAPA")
            .send("+OK\r\nUSER\r\n.\r\n");
        login(srv).expectLine("QUIT").send("+OK\r\n").waitClose();
        srv.start();

        std::string server = "localhost:" + std::to_string(srv.port());
        ASSERT_EQ(pop_open(pop, server.c_str(), "joe:se:cr et", "POP", kSecureStartTls), 0) << errors();
        EXPECT_EQ(pop->socket->sslActive, 1);
        ASSERT_EQ(pop_quit(pop), 0) << errors();
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        EXPECT_EQ(srv.serverName(), "localhost");
        EXPECT_EQ(srv.received(), "CAPA\r\nSTLS\r\nCAPA\r\n" + kUserPass + "QUIT\r\n");
    }
}

// Servers (or men in the middle) that keep the connection plain: the open
// fails with our texts and nothing of the login goes out.
TEST_F(Pop3, StartTlsNeverFallsBackToPlainText) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    pop->socket->caFile = caPath.data();
    const std::string notOffered =
        "The POP server does not offer STARTTLS.|The connection was not secured, so the login was not sent. "
        "Choose another security setting in the account's settings, or ask the provider which one the "
        "server supports.";
    const std::string sslError = "An SSL error occurred while communicating with the POP server.|";
    struct Case {
        const char* name;
        std::string cert;
        std::string capa;      // reply to CAPA
        std::string goAhead;   // reply to STLS ("" when it is not sent)
        bool handshake;        // the server tries the TLS handshake
        std::string errors;    // start of "errMsg|errText"
    };
    const Case cases[] = {
        {"no STLS", "server", "+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n", "", false, notOffered},
        {"no CAPA", "server", "-ERR unknown command\r\n", "", false, notOffered},
        {"STLS refused", "server", "+OK\r\nSTLS\r\n.\r\n", "-ERR not now\r\n", false,
         "The POP server refused STARTTLS.|It answered \"-ERR not now\". The connection was not secured, so "
         "the login was not sent."},
        {"plain text after the go-ahead", "server", "+OK\r\nSTLS\r\n.\r\n", "+OK\r\n", false, sslError},
        {"certificate of another host", "other", "+OK\r\nSTLS\r\n.\r\n", "+OK\r\n", true, sslError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv(startTlsServer(ca, c.cert));
        srv.send("+OK POP3 ready\r\n").expectLine("CAPA").send(c.capa);
        if (!c.goAhead.empty()) {
            srv.expectLine("STLS").send(c.goAhead);
            if (c.handshake)
                srv.startTls();
            else   // a stripper goes on in plain text
                srv.stall(100).sendRaw("+OK ready for USER\r\n");
        }
        srv.waitClose();
        srv.start();

        std::string server = "localhost:" + std::to_string(srv.port());
        EXPECT_EQ(pop_open(pop, server.c_str(), "joe:se:cr et", "POP", kSecureStartTls), -1);
        EXPECT_EQ(errors().substr(0, c.errors.size()), c.errors) << errors();
        EXPECT_EQ(pop->socket->connected, 0);
        srv.finish();
        if (!c.handshake) {
            EXPECT_EQ(srv.errors(), "");
        }
        EXPECT_EQ(srv.received().find("USER"), std::string::npos);
        EXPECT_EQ(srv.received().find("PASS"), std::string::npos);
    }
}

// An access token goes in AUTH (OAUTHBEARER before XOAUTH2), never in PASS.
TEST_F(Pop3, AccessTokenSignsInWithSasl) {
    // Over TLS, the only way a token goes out.
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    pop->socket->caFile = caPath.data();
    const std::string token = "ya29.SECRET-token";
    const char* login = "jo,e=x:ya29.SECRET-token";
    auto oauthBearer = [&](int port) { return oauthBearerResponse("jo=2Ce=3Dx", port, token); };
    const std::string xoauth2 = xoauth2Response("jo,e=x", token);
    const std::string json = b64("{\"status\":\"401\",\"schemes\":\"bearer\"}");
    struct Case {
        const char* name;
        std::string sasl;   // CAPA's SASL line
        const char* mech;   // what the client must choose; null: none
        bool refused;       // the server reports an error and refuses
        const char* errorAnswer;
    };
    const Case cases[] = {
        {"both offered", "SASL PLAIN XOAUTH2 OAUTHBEARER", "OAUTHBEARER", false, nullptr},
        {"XOAUTH2 only", "SASL xoauth2", "XOAUTH2", false, nullptr},
        {"OAUTHBEARER refused", "SASL OAUTHBEARER", "OAUTHBEARER", true, "AQ=="},
        {"XOAUTH2 refused", "SASL XOAUTH2", "XOAUTH2", true, ""},
        {"no OAuth mechanism", "SASL PLAIN LOGIN", nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv(testCaTls(ca));
        srv.send("+OK POP3 ready\r\n").expectLine("CAPA").send("+OK\r\n" + c.sasl + "\r\n.\r\n");
        std::string response;
        if (c.mech) {
            srv.expectLine(std::string("AUTH ") + c.mech).send("+ \r\n").readLine();
            if (c.refused) {
                srv.send("+ " + json + "\r\n")
                    .expectLine(c.errorAnswer)
                    .send("-ERR [AUTH] Invalid token\r\n");
            } else {
                srv.send("+OK signed in\r\n").expectLine("RSET").send("+OK\r\n");
            }
        }
        srv.waitClose();
        srv.start();

        int32_t rc =
            pop_open(pop, loopbackServer(srv.port()).c_str(), login, "POP", kSecureTls, /*bearer=*/true);
        bool open = pop->socket->connected != 0;
        bSocket_close(pop->socket);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        std::string got = srv.received();
        EXPECT_EQ(got.find("USER"), std::string::npos);
        EXPECT_EQ(got.find("PASS"), std::string::npos);
        if (c.mech) {
            std::string want = std::string(c.mech) == "XOAUTH2" ? xoauth2 : oauthBearer(srv.port());
            want = "CAPA\r\nAUTH " + std::string(c.mech) + "\r\n" + want + "\r\n";
            EXPECT_EQ(got.substr(0, want.size()), want);
        }
        if (c.mech && !c.refused) {
            EXPECT_EQ(rc, 0) << errors();
            EXPECT_TRUE(open);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(open);
        EXPECT_EQ(pop->socket->tokenRefused, c.refused ? 1 : 0);
        if (c.refused) {
            EXPECT_EQ(errors(),
                      "The POP server refused the access token.|It answered \"-ERR [AUTH] Invalid "
                      "token\". The sign-in may have expired or been withdrawn: sign in again.");
        } else {
            EXPECT_EQ(errors(),
                      "The POP server does not offer sign-in with OAuth 2.0.|It offers neither "
                      "OAUTHBEARER nor XOAUTH2, so the access token was not sent. Sign in with a "
                      "password in the account's settings, or ask the provider.");
            EXPECT_EQ(got, "CAPA\r\n");
        }
    }
    // Neither the token nor the responses reach the trace log; the server's
    // error report does.
    std::string log = traceLog();
    EXPECT_EQ(log.find("SECRET"), std::string::npos);
    EXPECT_EQ(log.find(xoauth2), std::string::npos);
    EXPECT_NE(log.find("POP<-****"), std::string::npos);
    EXPECT_NE(log.find("POP OAuth error: {\"status\":\"401\""), std::string::npos);
}

// ^A separates the fields of the bearer mechanisms: a user name or token
// holding one is refused before AUTH.
TEST_F(Pop3, AccessTokenFieldSeparatorIsRefused) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    pop->socket->caFile = caPath.data();
    for (const char* login : {"joe\x01"
                              "auth=Bearer x:tok",
                              "joe:tok\x01"
                              "host=evil"}) {
        ScriptServer srv(testCaTls(ca));
        srv.send("+OK POP3 ready\r\n").expectLine("CAPA").send("+OK\r\nSASL XOAUTH2\r\n.\r\n").waitClose();
        srv.start();
        EXPECT_EQ(pop_open(pop, loopbackServer(srv.port()).c_str(), login, "POP", kSecureTls, true), -1);
        EXPECT_EQ(errors(),
                  "The POP user name or access token cannot be sent.|It contains a control character (^A).");
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        EXPECT_EQ(srv.received(), "CAPA\r\n");
    }
}

// With PIPELINING the RETRs of a window leave in one write and each reply is
// read against its command, however the replies are cut into reads: a -ERR
// answers the RETR it belongs to, and a DELE queued meanwhile leaves with the
// next command.
TEST_F(Pop3, PipelinedRetrsAreReadEachAgainstItsCommand) {
    const std::string m1 = "Subject: one\r\n\r\n..dot\r\n", m3 = "Subject: three\r\n\r\nbody\r\n";
    ScriptServer srv;
    loggedIn(srv, kPipelining)
        .expect("UIDL\r\nLIST\r\n")
        .sendSplit({"+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n+OK 3 messages\r\n1 25\r\n2 40\r\n3 30\r\n.\r\n"}, 4,
                   10)
        .expect("RETR 1\r\nRETR 2\r\nRETR 3\r\n")
        .sendSplit({"+OK\r\n" + m1 + ".\r\n-ERR no such message\r\n+OK\r\n" + m3 + ".\r\n"}, 5, 10)
        .expectLine("DELE 1")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    EXPECT_EQ(pop->pipelining, 1);
    ASSERT_EQ(pop_uidl(pop), 0) << errors();
    EXPECT_STREQ(pop->data.text, "1 a\r\n2 b\r\n3 c\r\n");
    for (const char* num : {"1", "2", "3"}) EXPECT_EQ(pop_retrAhead(pop, num), 1) << num;
    ASSERT_EQ(pop_retr(pop, "1"), 0) << errors();
    std::vector<int32_t> sizes;
    std::string text;
    ASSERT_EQ(readAll(pop, pop_readData, &sizes, &text), 0) << errors();
    EXPECT_EQ(text, "Subject: one\r\n\r\n.dot\r\n");
    EXPECT_EQ(pop_dele(pop, "1"), 0) << "queued, not waited for";
    EXPECT_EQ(pop_retr(pop, "2"), -1);
    EXPECT_EQ(errors(), "POP host server returned an error.|-ERR no such message");
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// The RETR window: at most kPopWindowMsgs messages and kPopWindowBytes of
// their LIST sizes ahead (the first whatever its size); a server without
// PIPELINING gets none ahead, nor a LIST.
TEST_F(Pop3, RetrWindowIsBoundByCountAndBytes) {
    auto listOf = [](const std::vector<int64_t>& sizes) {
        std::string uidl = "+OK\r\n", list = "+OK\r\n";
        for (size_t i = 0; i < sizes.size(); ++i) {
            uidl += std::to_string(i + 1) + " u" + std::to_string(i + 1) + "\r\n";
            list += std::to_string(i + 1) + " " + std::to_string(sizes[i]) + "\r\n";
        }
        return std::make_pair(uidl + ".\r\n", list + ".\r\n");
    };
    const int64_t mb = 1024 * 1024;
    struct Case {
        const char* name;
        bool pipelining;
        std::vector<int64_t> sizes;
        bool listRefused;
        int taken;   // how many of the messages go ahead
    };
    const Case cases[] = {
        {"40 small messages", true, std::vector<int64_t>(40, 2000), false, kPopWindowMsgs},
        {"3 MB each", true, {3 * mb, 3 * mb, 3 * mb, 3 * mb}, false, 2},
        {"a first message over the bound", true, {20 * mb, 100, 100}, false, 1},
        {"LIST refused: count only", true, std::vector<int64_t>(40, 20 * mb), true, kPopWindowMsgs},
        {"no PIPELINING", false, {100, 100}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [uidl, list] = listOf(c.sizes);
        ScriptServer srv(c.pipelining ? ScriptServer::Options{} : lockstep());
        if (c.pipelining) {
            loggedIn(srv, kPipelining)
                .expect("UIDL\r\nLIST\r\n")
                .send(uidl + (c.listRefused ? "-ERR no LIST\r\n" : list));
        } else {
            loggedIn(srv).expectLine("UIDL").send(uidl);
        }
        srv.waitClose();
        srv.start();
        ASSERT_EQ(open(srv), 0) << errors();
        ASSERT_EQ(pop_uidl(pop), 0) << errors();
        int taken = 0;
        for (size_t i = 1; i <= c.sizes.size(); ++i) {
            int32_t rc = pop_retrAhead(pop, std::to_string(i).c_str());
            ASSERT_GE(rc, 0) << errors();
            if (rc == 0) break;
            ++taken;
        }
        EXPECT_EQ(taken, c.taken);
        bSocket_close(pop->socket);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        EXPECT_EQ(srv.received().find("RETR"), std::string::npos) << "queued, not yet sent";
    }
}

// A LIST longer than the listing (a hostile server) is not kept beyond the
// listed messages: memory follows the mailbox, not the server's output.
TEST_F(Pop3, ListBeyondTheListingIsNotKept) {
    std::string list = "+OK\r\n";
    for (int i = 1; i <= 5000; ++i) list += std::to_string(i) + " 100\r\n";
    ScriptServer srv;
    loggedIn(srv, kPipelining)
        .expect("UIDL\r\nLIST\r\n")
        .send("+OK\r\n1 a\r\n2 b\r\n.\r\n" + list + ".\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(pop_uidl(pop), 0) << errors();
    EXPECT_EQ(pop->sizes.len, int32_t(2 * sizeof(PopSize)));
    bSocket_close(pop->socket);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// With PIPELINING the queued DELEs go with QUIT, and a -ERR to any of them
// fails the QUIT: the deletions then stay pending.
TEST_F(Pop3, QueuedDeletionsLeaveWithQuit) {
    for (const char* deleReply : {"+OK\r\n", "-ERR locked\r\n"}) {
        SCOPED_TRACE(deleReply);
        ScriptServer srv;
        loggedIn(srv, kPipelining)
            .expect("DELE 1\r\nDELE 2\r\nQUIT\r\n")
            .send(std::string("+OK\r\n") + deleReply + "+OK bye\r\n")
            .waitClose();
        srv.start();
        ASSERT_EQ(open(srv), 0) << errors();
        EXPECT_EQ(pop_dele(pop, "1"), 0);
        EXPECT_EQ(pop_dele(pop, "2"), 0);
        bool clean = deleReply[0] == '+';
        EXPECT_EQ(pop_quit(pop), clean ? 0 : -1);
        if (!clean) {
            EXPECT_EQ(errors(), "POP host server returned an error.|-ERR locked");
        }
        EXPECT_EQ(pop->socket->connected, 0);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
    }
}

// A login refused with [LOGIN-DELAY] says when the next check may log in
// (the period from CAPA, counted from now: the last login was at most that
// long ago) and marks the failure as one a retry cannot mend.
TEST_F(Pop3, LoginDelaySaysWhenTheNextCheckMayLogIn) {
    auto clock = [](int secs) {
        time_t t = time(nullptr) + secs;
        struct tm lt;
        localtime_r(&t, &lt);
        char text[32];
        strftime(text, sizeof text, "%H:%M", &lt);
        return std::string(text);
    };
    struct Case {
        const char* capa;
        bool onPass;   // refused at PASS, else at USER
        const char* period;
        int secs;
    };
    const Case cases[] = {{"+OK\r\nLOGIN-DELAY 900\r\n.\r\n", true, "15 minutes", 900},
                          {"+OK\r\nLOGIN-DELAY 3600 USER\r\n.\r\n", false, "1 hour", 3600},
                          {"+OK\r\nUSER\r\n.\r\n", true, nullptr, 0}};
    const std::string reply = "-ERR [LOGIN-DELAY] once every so often";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capa);
        ScriptServer srv(lockstep());
        srv.send("+OK ready\r\n").expectLine("CAPA").send(c.capa).expectLine("USER joe");
        if (c.onPass) srv.send("+OK\r\n").expectLine("PASS se:cr et");
        srv.send(reply + "\r\n").waitClose();
        srv.start();
        std::string before = clock(c.secs);
        EXPECT_EQ(open(srv), -1);
        std::string after = clock(c.secs);
        EXPECT_EQ(pop->socket->loginDelayed, 1);
        std::string head = "The POP server does not allow another login yet.|";
        if (!c.period) {
            EXPECT_EQ(errors(), head + "It answered \"" + reply +
                                    "\" without saying how long to wait. Get mail again later.");
        } else {
            std::string want = head + "It allows one login every " + c.period + " and answered \"" + reply +
                               "\". The next check may log in by ";
            EXPECT_TRUE(errors() == want + before + " at the latest." ||
                        errors() == want + after + " at the latest.")
                << errors();
        }
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
    }
    // Any other refusal of the login stays the server's error.
    ScriptServer srv;
    srv.send("+OK ready\r\n").expectLine("CAPA").send("+OK\r\nLOGIN-DELAY 900\r\n.\r\n");
    srv.expectLine("USER joe")
        .send("+OK\r\n")
        .expectLine("PASS se:cr et")
        .send("-ERR [AUTH] bad\r\n")
        .waitClose();
    srv.start();
    EXPECT_EQ(open(srv), -1);
    EXPECT_EQ(errors(), "POP host server returned an error.|-ERR [AUTH] bad");
    EXPECT_EQ(pop->socket->loginDelayed, 0);
    srv.finish();
}

}   // namespace
