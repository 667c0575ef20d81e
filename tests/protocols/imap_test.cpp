// SPDX-License-Identifier: GPL-3.0-or-later
// IMAP client against scripted servers: exact dialogues, literals split
// across reads or without a final CR LF, NO/BAD replies, quoting.
#include "protocols/imap.h"

#include <cstdio>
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

// Builds the tag the client is expected to use: "A" and four zero-padded digits, so t(4) is
// "A0004". Tests that start a new dialogue on the same session reset tagNo to 0 so that the first
// command carries t(1).
std::string t(int n) {
    char buf[16];
    snprintf(buf, sizeof buf, "A%04d", n);
    return buf;
}

// User jo"e, password p a\s"s:x (the password runs past the second ":").
const char* kLogin = "jo\"e:p a\\s\"s:x";
const std::string kLoginLine = "LOGIN \"jo\\\"e\" \"p a\\\\s\\\"s:x\"";
const std::string kPlainCreds = "AGpvImUAcCBhXHMiczp4";   // Base64 of NUL jo"e NUL p a\s"s:x

// Server side of imap_open with LOGIN; tags from first on, ends with the
// inbox selected holding `exists` messages. loggedIn: the answer to LOGIN
// after its tag.
ScriptServer& opened(ScriptServer& srv, int first, int exists = 3,
                     const std::string& loggedIn = " OK Logged in\r\n") {
    // Greeting, then CAPABILITY without AUTH=PLAIN, so the client must use LOGIN. SELECT's reply
    // gives the EXISTS count and UIDVALIDITY 1700. The server is returned for chaining, so a test
    // appends its own steps with tags from first + 3.
    return srv.send("* OK IMAP4rev1 ready\r\n")
        .expectLine(t(first) + " CAPABILITY")
        .send("* CAPABILITY IMAP4rev1 LITERAL+ AUTH=LOGIN\r\n" + t(first) + " OK done\r\n")
        .expectLine(t(first + 1) + " " + kLoginLine)
        .send(t(first + 1) + loggedIn)
        .expectLine(t(first + 2) + " SELECT INBOX")
        .send("* FLAGS (\\Answered \\Seen \\Deleted)\r\n* " + std::to_string(exists) +
              " EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1700] ok\r\n" + t(first + 2) +
              " OK [READ-WRITE] Select completed\r\n");
}

// These are exactly the bytes the client sends during opened's dialogue, for comparison with
// srv.received().
std::string openedSent(int first) {
    return t(first) + " CAPABILITY\r\n" + t(first + 1) + " " + kLoginLine + "\r\n" + t(first + 2) +
           " SELECT INBOX\r\n";
}

// A plain server that can start TLS with the test CA's certificate (cert:
// "server" for localhost, "other" for another name).
ScriptServer::Options startTlsServer(const std::string& ca, const std::string& cert = "server") {
    // cert picks the file pair in the CA directory; for example, "other" gives other.pem and
    // other.key.
    ScriptServer::Options opt;
    opt.certFile = ca + "/" + cert + ".pem";
    opt.keyFile = ca + "/" + cert + ".key";
    return opt;
}

// Each test gets a new session. Tests that run several scripted servers on one session reset tagNo
// between them.
class Imap : public ::testing::Test {
protected:
    TracedHome home;
    ImapSession* imap = nullptr;

    void SetUp() override {
        imap = imap_new();
        ASSERT_NE(imap, nullptr);
    }
    void TearDown() override { imap_delete(imap); }

    // Always plain (mode 0), with the loopback address and the script's port.
    int32_t open(const ScriptServer& srv, const char* login = kLogin) {
        return imap_open(imap, loopbackServer(srv.port()).c_str(), login, "IMAP", 0);
    }
    std::string errors() { return socketErrors(imap->socket); }
};

// With only AUTH=LOGIN offered, the client sends the quoted LOGIN. With "auth=plain" in lower case
// it uses AUTHENTICATE PLAIN. Even though SASL-IR is offered, the credentials go on their own line
// after the "+", as clientLines shows.
TEST_F(Imap, LoginQuotesOrAuthenticatesPlain) {
    struct Case {
        const char* caps;
        std::string clientLines;
        std::string serverReplies;
    };
    const Case cases[] = {
        {"* CAPABILITY IMAP4rev1 AUTH=LOGIN", t(2) + " " + kLoginLine + "\r\n", t(2) + " OK Logged in\r\n"},
        {"* CAPABILITY IMAP4rev1 SASL-IR auth=plain", t(2) + " AUTHENTICATE PLAIN\r\n" + kPlainCreds + "\r\n",
         "+ \r\n" + t(2) + " OK Logged in\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps);
        // Each case talks to a new server, so the tags restart at A0001.
        imap->tagNo = 0;
        ScriptServer srv;
        srv.send("* OK ready\r\n")
            .expectLine(t(1) + " CAPABILITY")
            .send(std::string(c.caps) + "\r\n" + t(1) + " OK\r\n");
        // The credentials line follows the "+" challenge.
        if (c.serverReplies[0] == '+') {
            srv.expectLine(t(2) + " AUTHENTICATE PLAIN")
                .send("+ \r\n")
                .expectLine(kPlainCreds)
                .send(t(2) + " OK Logged in\r\n");
        } else {
            srv.expectLine(t(2) + " " + kLoginLine).send(c.serverReplies);
        }
        srv.expectLine(t(3) + " SELECT INBOX").send("* 2 EXISTS\r\n" + t(3) + " OK\r\n").waitClose();
        srv.start();

        ASSERT_EQ(open(srv), 0) << errors();
        EXPECT_EQ(imap->exists, 2);
        // The session records the port taken from the server setting.
        EXPECT_EQ(imap->port, srv.port());
        // The socket is closed directly because the script expects no CLOSE or LOGOUT. waitClose
        // then sees the connection end.
        bSocket_close(imap->socket);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        EXPECT_EQ(srv.received(), t(1) + " CAPABILITY\r\n" + c.clientLines + t(3) + " SELECT INBOX\r\n");
    }
    // Neither the password nor the PLAIN credentials reach the trace log.
    std::string log = readFile(trace_path());
    EXPECT_NE(log.find("IMAP<-" + t(2) + " LOGIN ****"), std::string::npos);
    EXPECT_NE(log.find("IMAP<-****"), std::string::npos);
    EXPECT_EQ(log.find("s:x"), std::string::npos);
    EXPECT_EQ(log.find(kPlainCreds), std::string::npos);
}

TEST_F(Imap, RefusalsStopTheDialogue) {
    // Each case: the server's replies before the refusal (the first is the
    // greeting; each later one answers the client's next line), then the
    // refusing line, and how far the client goes.
    enum Stage { Open, List, Fetch, Store, Close };
    struct Case {
        const char* name;
        Stage stage;
        std::vector<std::string> replies;
        std::string bad;
    };
    const std::string caps = "* CAPABILITY IMAP4rev1\r\n" + t(1) + " OK\r\n";
    const std::string plainCaps = "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + t(1) + " OK\r\n";
    // These are the replies for a full open over LOGIN, since the capabilities lack AUTH=PLAIN.
    // The client's next line carries tag 4, and that is the line each later case refuses.
    const std::vector<std::string> opening = {"* OK\r\n", caps, t(2) + " OK\r\n",
                                              "* 2 EXISTS\r\n" + t(3) + " OK\r\n"};
    // v is taken by value, so opening stays unchanged for the cases that use it directly.
    auto plus = [](std::vector<std::string> v, const std::string& r) {
        v.push_back(r);
        return v;
    };
    const Case cases[] = {
        {"greeting", Open, {}, "* BYE too busy"},
        {"greeting not OK", Open, {}, "* PREAUTH hello"},
        {"capability", Open, {"* OK\r\n"}, t(1) + " BAD unknown"},
        {"login", Open, {"* OK\r\n", caps}, t(2) + " NO [AUTHENTICATIONFAILED] Authentication failed."},
        {"challenge", Open, {"* OK\r\n", plainCaps}, t(2) + " NO no PLAIN today"},
        {"plain", Open, {"* OK\r\n", plainCaps, "+ \r\n"}, t(2) + " NO [AUTHENTICATIONFAILED] bad"},
        {"select", Open, {"* OK\r\n", caps, t(2) + " OK\r\n"}, t(3) + " NO Mailbox doesn't exist: INBOX"},
        {"list", List, opening, t(4) + " BAD Error in IMAP command"},
        {"fetch", Fetch, opening, t(4) + " NO Message is gone"},
        {"store", Store, opening, t(4) + " NO [CANNOT] read-only"},
        {"close", Close, opening, t(4) + " NO close failed"},
        {"logout", Close, plus(opening, t(4) + " OK\r\n"), t(5) + " BAD logout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imap->tagNo = 0;
        ScriptServer srv;
        // Every reply after the first waits for one client line. For "login" the script sends the
        // greeting, reads CAPABILITY, sends the capabilities, reads LOGIN and then sends the
        // refusal.
        for (size_t i = 0; i < c.replies.size(); ++i) {
            if (i > 0) srv.readLine();
            srv.send(c.replies[i]);
        }
        // With no earlier replies, the refusing line is the greeting itself, so nothing is read
        // before it.
        if (!c.replies.empty()) srv.readLine();
        srv.send(c.bad + "\r\n").waitClose();
        srv.start();

        int32_t rc = open(srv);
        if (rc == 0 && c.stage == List) rc = imap_uidList(imap);
        if (rc == 0 && c.stage == Fetch) rc = imap_fetch(imap, "12");
        // A deletion goes with the CLOSE that ends the session.
        if (rc == 0 && c.stage == Store) rc = imap_storeDeleted(imap, "12");
        // Whether the STORE refusal comes back from imap_storeDeleted or from imap_close, rc ends
        // at -1. The Close stage reaches the refusal either at CLOSE or, in the "logout" case, at
        // LOGOUT.
        if (rc == 0 && (c.stage == Store || c.stage == Close)) rc = imap_close(imap);
        EXPECT_EQ(rc, -1);
        // The text is errMsg and errText joined by "|". errText is the refusing line without its
        // CR LF.
        EXPECT_EQ(errors(), "IMAP host server returned an error.|" + c.bad);
        // Every refusal must leave the session disconnected.
        EXPECT_EQ(imap->socket->connected, 0);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
    }
}

// The listing accepts UID before or after FLAGS and matches \DELETED in any case. It skips
// interleaved EXISTS and OK notices and does not read XUID as UID. So message 2 (UID 6) is left
// out, and message 4 gives 11, not 3.
TEST_F(Imap, ListingSkipsDeletedAndNotices) {
    ScriptServer srv;
    opened(srv, 1, 4)
        .expectLine(t(4) + " FETCH 1:* (UID FLAGS)")
        .send(
            "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n"
            "* 2 FETCH (FLAGS (\\Seen \\DELETED) UID 6)\r\n"
            "* 3 FETCH (FLAGS () UID 9)\r\n"
            "* 5 EXISTS\r\n"
            "* OK [UIDNEXT 12] notice\r\n"
            "* 4 FETCH (XUID 3 UID 11)\r\n" +
            t(4) + " OK Fetch completed.\r\n")
        .expectLine(t(5) + " CLOSE")
        .send(t(5) + " OK\r\n")
        .expectLine(t(6) + " LOGOUT")
        .send("* BYE Logging out\r\n" + t(6) + " OK Logout completed.\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    EXPECT_EQ(imap->exists, 4);
    ASSERT_EQ(imap_uidList(imap), 0) << errors();
    // One UID per CR LF line, in the order the server sent them.
    EXPECT_EQ(std::string(imap->data.text, imap->data.len), "5\r\n9\r\n11\r\n");
    ASSERT_EQ(imap_close(imap), 0) << errors();
    EXPECT_EQ(imap->socket->connected, 0);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_EQ(srv.received(), openedSent(1) + t(4) + " FETCH 1:* (UID FLAGS)\r\n" + t(5) + " CLOSE\r\n" +
                                  t(6) + " LOGOUT\r\n");
}

// With 0 EXISTS the script's next expected line is CLOSE, so a FETCH from imap_uidList would break
// the dialogue. The listing stays empty, but data.text is still a valid empty string.
TEST_F(Imap, EmptyInboxSendsNoFetch) {
    ScriptServer srv;
    opened(srv, 1, 0)
        .expectLine(t(4) + " CLOSE")
        .send(t(4) + " OK\r\n")
        .expectLine(t(5) + " LOGOUT")
        .send(t(5) + " OK\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    EXPECT_EQ(imap->exists, 0);
    ASSERT_EQ(imap_uidList(imap), 0) << errors();
    EXPECT_EQ(imap->data.len, 0);
    EXPECT_STREQ(imap->data.text, "");
    ASSERT_EQ(imap_close(imap), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

TEST_F(Imap, FetchReturnsExactlyTheLiteral) {
    std::string tenK;
    // 100 lines of 98 x's plus CR LF, 10000 bytes in total.
    for (int i = 0; i < 100; ++i) tenK += std::string(98, 'x') + "\r\n";
    std::string exact;
    // 64 lines of 62 y's plus CR LF, 4096 bytes in total.
    for (int i = 0; i < 64; ++i) exact += std::string(62, 'y') + "\r\n";
    const std::string noFinalCrLf = "Subject: a\r\n\r\nno line end at the end";
    const std::string endsInCr = "Subject: b\r\n\r\nends in a CR\r";

    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> pieces;   // how the server sends literal + rest
        // These are the chunk lengths imap_readData should return, in order; their sum is the body
        // size. For example, the "split across reads" body is 28 bytes: its pieces of 11, 7 and 10
        // bytes make up the literal, and the FLAGS text after it is split once more.
        std::vector<int32_t> sizes;
    };
    // The literal and the rest of the response go out in one send.
    auto whole = [](const std::string& b, const std::string& rest) {
        return std::vector<std::string>{b + rest};
    };
    const Case cases[] = {
        {"split across reads",
         "Subject: s\r\n\r\n..body\r\nmore\r\n",
         {"Subject: s\r", "\n\r\n..bo", "dy\r\nmore\r\n", " FLAGS (\\Seen))\r", "\n"},
         {28}},
        {"no final CR LF", noFinalCrLf, whole(noFinalCrLf, ")\r\n"), {int32_t(noFinalCrLf.size())}},
        {"no final CR LF, split",
         noFinalCrLf,
         {noFinalCrLf.substr(0, 20), noFinalCrLf.substr(20) + ")", "\r\n"},
         {int32_t(noFinalCrLf.size())}},
        {"ends in CR", endsInCr, whole(endsInCr, " FLAGS (\\Seen))\r\n"), {int32_t(endsInCr.size())}},
        {"10000 bytes", tenK, whole(tenK, ")\r\n"), {4100, 4100, 1800}},
        {"4096 bytes", exact, whole(exact, ")\r\n"), {4096}},
        {"empty", "", whole("", ")\r\n"), {}},
    };
    ScriptServer srv;
    opened(srv, 1);
    int tag = 4;
    for (const Case& c : cases) {
        // One shared session runs through every case, each under its own tag from 4 upward. The
        // FETCH for another message without a literal and the EXISTS notices around the answer
        // must not disturb the body read.
        srv.expectLine(t(tag) + " UID FETCH 77 RFC822")
            .send("* 3 EXISTS\r\n* 2 FETCH (FLAGS (\\Seen))\r\n")   // notices come first
            .send("* 1 FETCH (UID 77 RFC822 {" + std::to_string(c.body.size()) + "}\r\n")
            .sendPieces(c.pieces)
            .send("* 4 EXISTS\r\n" + t(tag) + " OK Fetch completed.\r\n");
        ++tag;
    }
    srv.expectLine(t(tag) + " CLOSE")
        .send(t(tag) + " OK\r\n")
        .expectLine(t(tag + 1) + " LOGOUT")
        .send(t(tag + 1) + " OK\r\n")
        .waitClose();
    srv.start();

    ASSERT_EQ(open(srv), 0) << errors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(imap_fetch(imap, "77"), 0) << errors();
        // msgLen is the size announced between the braces, before any body byte is read.
        EXPECT_EQ(imap->msgLen, static_cast<int32_t>(c.body.size()));
        std::vector<int32_t> sizes;
        std::string text;
        ASSERT_EQ(readAll(imap, imap_readData, &sizes, &text), 0) << errors();
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_TRUE(text == c.body) << text;
        // Once the literal is used up, further reads return 0.
        EXPECT_EQ(imap_readData(imap), 0);
    }
    // The session still follows the dialogue: each command gets its own reply.
    ASSERT_EQ(imap_close(imap), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// None of these lines gives a size in braces: NIL, a malformed "{12x}", and a tagged OK with no
// FETCH line at all. imap_fetch fails on each and quotes the line it stopped at.
TEST_F(Imap, FetchWithoutLiteralSize) {
    const std::string lines[] = {"* 1 FETCH (UID 77 RFC822 NIL)", "* 1 FETCH (UID 77 RFC822 {12x}",
                                 t(4) + " OK Fetch completed."};
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        imap->tagNo = 0;
        ScriptServer srv;
        opened(srv, 1)
            .expectLine(t(4) + " UID FETCH 77 RFC822")
            .send("* 3 EXISTS\r\n" + line + "\r\n" + t(4) + " OK\r\n")
            .waitClose();
        srv.start();
        ASSERT_EQ(open(srv), 0) << errors();
        EXPECT_EQ(imap_fetch(imap, "77"), -1);
        EXPECT_EQ(errors(),
                  "Error found in IMAP server data:|Message length not found in message header.\r\n" + line);
        EXPECT_EQ(imap->socket->connected, 0);
        srv.finish();
    }
}

TEST_F(Imap, FetchTakesOnlyTheMessageAskedFor) {
    // Each case: the server's whole answer to UID FETCH 77 RFC822. The client
    // must hand out exactly the body (and stay in step for the next
    // command), or fail with error so that nothing counts as forwarded.
    const std::string body = "Subject: t\r\n\r\nreal\r\n";
    const std::string midLine = "Subject: t\r\n\r\nno line end";
    // Wraps b as an IMAP literal. For example, lit("abc") is "{3}\r\nabc".
    auto lit = [](const std::string& b) { return "{" + std::to_string(b.size()) + "}\r\n" + b; };
    const std::string real = "* 1 FETCH (UID 77 RFC822 " + lit(body) + ")\r\n";
    const std::string ok = t(4) + " OK Fetch completed.\r\n";
    const std::string dataError = "Error found in IMAP server data:|";
    // The byte count in this message is the 20-byte body, the size lit announces.
    const std::string notTheEnd = dataError +
                                  "The message does not end where the server said it "
                                  "would (after " +
                                  std::to_string(body.size()) +
                                  " bytes). It was "
                                  "not forwarded and stays on the server.";
    struct Case {
        const char* name;
        std::string answer;
        std::string want;
        std::string error;
    };
    const Case cases[] = {
        {"another uid first, with a literal",
         "* 2 FETCH (UID 12 RFC822 " + lit("Subject: other\r\n\r\nwrong\r\n") + ")\r\n" + real + ok, body,
         ""},
        {"another uid first, without a literal", "* 2 FETCH (UID 12 RFC822 NIL)\r\n" + real + ok, body, ""},
        {"another uid first, literal mid-line then a second literal holding a tagged OK",
         "* 2 FETCH (FLAGS () UID 12 RFC822 {5}\r\nwrong BODY[HEADER] " + lit(t(4) + " OK fake\r\n") +
             ")\r\n" + real + ok,
         body, ""},
        {"a notice's literal before the answer holds a tagged OK",
         "* 3 FETCH (UID 13 BODY[] " + lit(t(4) + " OK fake\r\n") + ")\r\n" + real + ok, body, ""},
        {"a notice's literal after the answer holds a tagged OK; the real reply is NO",
         real + "* 3 FETCH (UID 13 BODY[] " + lit(t(4) + " OK fake\r\n") + ")\r\n" + t(4) +
             " NO Message vanished\r\n",
         "", "IMAP host server returned an error.|" + t(4) + " NO Message vanished"},
        {"uid after the literal, the one asked for", "* 1 FETCH (RFC822 " + lit(body) + " UID 77)\r\n" + ok,
         body, ""},
        {"uid after the literal, another one", "* 1 FETCH (RFC822 " + lit(body) + " UID 12)\r\n" + ok, "",
         dataError + "The server sent message UID 12 in place of message UID 77. It was not "
                     "forwarded and stays on the server."},
        {"no uid at all", "* 1 FETCH (RFC822 " + lit(body) + ")\r\n" + ok, body, ""},
        {"more items after the literal, one with a literal holding a tagged NO",
         "* 1 FETCH (UID 77 RFC822 " + lit(body) + " BODY[HEADER] " + lit(t(4) + " NO fake\r\n") + ")\r\n" +
             ok,
         body, ""},
        {"literal one byte short, the message goes on",
         "* 1 FETCH (UID 77 RFC822 {" + std::to_string(body.size() - 1) + "}\r\n" + body + ")\r\n" + ok, "",
         dataError + "The message does not end where the server said it would (after " +
             std::to_string(body.size() - 1) + " bytes). It was not forwarded and stays on the server."},
        {"literal ends at a line end, the message goes on",
         "* 1 FETCH (UID 77 RFC822 " + lit(body) + "more text\r\n)\r\n" + ok, "", notTheEnd},
        {"literal ends mid-line, followed by )", "* 1 FETCH (UID 77 RFC822 " + lit(midLine) + ")\r\n" + ok,
         midLine, ""},
        {"literal ends mid-line, followed by more text",
         "* 1 FETCH (UID 77 RFC822 {" + std::to_string(midLine.size() - 3) + "}\r\n" + midLine + ")\r\n" + ok,
         "",
         dataError + "The message does not end where the server said it would (after " +
             std::to_string(midLine.size() - 3) + " bytes). It was not forwarded and stays on the server."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imap->tagNo = 0;
        ScriptServer srv;
        opened(srv, 1).expectLine(t(4) + " UID FETCH 77 RFC822").send(c.answer);
        // In step: the next commands get their own replies.
        if (c.error.empty())
            srv.expect(t(5) + " UID STORE 77 +FLAGS.SILENT (\\Deleted)\r\n" + t(6) + " CLOSE\r\n" + t(7) +
                       " LOGOUT\r\n")
                .send(t(5) + " OK\r\n" + t(6) + " OK\r\n" + t(7) + " OK\r\n");
        srv.waitClose();
        srv.start();

        ASSERT_EQ(open(srv), 0) << errors();
        std::vector<int32_t> sizes;
        std::string text;
        // imap_fetch must succeed in every case; a wrong answer may surface only while reading the
        // data.
        if (imap_fetch(imap, "77") < 0) {
            ADD_FAILURE() << errors();
        } else if (c.error.empty()) {
            EXPECT_EQ(readAll(imap, imap_readData, &sizes, &text), 0) << errors();
            EXPECT_EQ(text, c.want);
            EXPECT_EQ(imap_storeDeleted(imap, "77"), 0) << errors();
            EXPECT_EQ(imap_close(imap), 0) << errors();
        } else {
            // On error readAll fails and the connection is closed, so the message is not counted
            // as forwarded.
            EXPECT_EQ(readAll(imap, imap_readData, &sizes, &text), -1);
            EXPECT_EQ(errors(), c.error);
            EXPECT_EQ(imap->socket->connected, 0);
        }
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
    }
}

TEST_F(Imap, ListingReadsLiteralsAsData) {
    // A literal holding our tagged OK must not end the listing early.
    ScriptServer srv;
    // The 12 counted bytes of the X-NOTE literal cover the fake tagged line "A0004 OK" and the "*
    // " after it. The client must count bytes, not lines, so UID 6 stays in the listing and the
    // real tagged OK ends it.
    opened(srv, 1, 3)
        .expectLine(t(4) + " FETCH 1:* (UID FLAGS)")
        .send(
            "* 1 FETCH (UID 5 FLAGS ())\r\n"
            "* 2 FETCH (UID 6 FLAGS () X-NOTE {12}\r\n" +
            t(4) +
            " OK\r\n* 9)\r\n"
            "* 3 FETCH (UID 9 FLAGS ())\r\n" +
            t(4) + " OK Fetch completed.\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(imap_uidList(imap), 0) << errors();
    EXPECT_EQ(std::string(imap->data.text, imap->data.len), "5\r\n6\r\n9\r\n");
    bSocket_close(imap->socket);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// Each SELECT sets uidValidity afresh. A missing code leaves 0 even after an earlier 1700, and the
// name is matched in any case. 4294967295 fits 32 bits, while 4294967296 and "12x" give 0.
TEST_F(Imap, UidValidityOfEachSelect) {
    // One session over several accounts: each SELECT sets the value afresh.
    struct Case {
        const char* line;
        uint32_t want;
    };
    const Case cases[] = {
        {"* OK [UIDVALIDITY 1700] ok", 1700},
        {"* OK [UIDNEXT 4392] Predicted next UID", 0},   // none sent
        {"* ok [uidvalidity 4294967295] UIDs valid", 4294967295u},
        {"* OK [UIDVALIDITY 4294967296] too big", 0},
        {"* OK [UIDVALIDITY 12x] not a number", 0},
        {"* OK [UIDVALIDITY 3857529045] UIDs valid", 3857529045u},
    };
    ScriptServer srv;
    int first = 1;
    for (const Case& c : cases) {
        // Each later case runs on a new connection to the same server. tagNo is not reset, so the
        // tags continue at first.
        if (first > 1) srv.accept();
        srv.send("* OK ready\r\n")
            .expectLine(t(first) + " CAPABILITY")
            .send("* CAPABILITY IMAP4rev1\r\n" + t(first) + " OK\r\n")
            .expectLine(t(first + 1) + " " + kLoginLine)
            .send(t(first + 1) + " OK\r\n")
            .expectLine(t(first + 2) + " SELECT INBOX")
            .send("* 2 EXISTS\r\n" + std::string(c.line) + "\r\n" + t(first + 2) + " OK\r\n");
        first += 3;
    }
    srv.waitClose();
    srv.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(open(srv), 0) << errors();
        EXPECT_EQ(imap->uidValidity, c.want);
        bSocket_close(imap->socket);
    }
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

TEST_F(Imap, BadPortIsRefusedBeforeConnecting) {
    // 70000 is above 65535, "abc" has no digits, and "143x" has trailing text. All three are
    // refused before any connect.
    for (const char* server : {"127.0.0.1:70000", "127.0.0.1:abc", "127.0.0.1:143x"}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(imap_open(imap, server, "joe:pw", "IMAP", 0), -1);
        EXPECT_EQ(errors(), std::string("The IMAP server setting \"") + server +
                                "\" has an invalid port.|A port is a number from 1 to 65535. "
                                "Correct the Mail Server in the account's settings, or leave the "
                                "port out to use the usual one.");
        EXPECT_EQ(imap->socket->connected, 0);
    }
}

// The literal announces 100 bytes, but fewer are sent before the close. imap_fetch succeeds after
// the size line, and only the data read reports the closed host; msgDone stays 0.
TEST_F(Imap, ServerClosingMidLiteralIsAnError) {
    ScriptServer srv;
    opened(srv, 1)
        .expectLine(t(4) + " UID FETCH 77 RFC822")
        .send("* 1 FETCH (UID 77 RFC822 {100}\r\nSubject: a\r\n\r\nonly part of it\r\n")
        .close();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(imap_fetch(imap, "77"), 0) << errors();
    std::vector<int32_t> sizes;
    std::string text;
    EXPECT_EQ(readAll(imap, imap_readData, &sizes, &text), -1);
    EXPECT_EQ(errors(),
              "An error occurred while communicating with the IMAP server.|Host closed connection.");
    EXPECT_EQ(imap->msgDone, 0);
    srv.finish();
}

// The second open on the same session goes on from tag 7. Its empty inbox skips any fetch, so the
// last tag used is 11.
TEST_F(Imap, StoreDeletedAndTagsContinueAcrossAccounts) {
    ScriptServer srv;
    opened(srv, 1)
        .expectLine(t(4) + " UID STORE 42 +FLAGS.SILENT (\\Deleted)")
        .send("* 1 FETCH (FLAGS (\\Seen \\Deleted))\r\n" + t(4) + " OK Store completed.\r\n")
        .expectLine(t(5) + " CLOSE")
        .send(t(5) + " OK\r\n")
        .expectLine(t(6) + " LOGOUT")
        .send(t(6) + " OK\r\n")
        .accept();   // the second account of the run
    opened(srv, 7, 0)
        .expectLine(t(10) + " CLOSE")
        .send(t(10) + " OK\r\n")
        .expectLine(t(11) + " LOGOUT")
        .send(t(11) + " OK\r\n")
        .waitClose();
    srv.start();

    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(imap_storeDeleted(imap, "42"), 0) << errors();
    ASSERT_EQ(imap_close(imap), 0) << errors();
    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(imap_close(imap), 0) << errors();
    EXPECT_EQ(imap->tagNo, 11);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    // received(1) is what the second connection got, and it must start with tags from 7.
    EXPECT_EQ(srv.received(1), openedSent(7) + t(10) + " CLOSE\r\n" + t(11) + " LOGOUT\r\n");
}

TEST_F(Imap, LineBreaksInCommandArgumentsAreRefused) {
    // Refused before connecting: the port is closed, so a connect would fail
    // with a different text.
    for (const char* login : {"jo\re:pw", "joe:p\nw", "joe:pw\r\nA0009 DELETE INBOX"}) {
        SCOPED_TRACE(login);
        // The third argument "AOL" is the name that appears in the error text.
        EXPECT_EQ(imap_open(imap, "127.0.0.1:1", login, "AOL", 0), -1);
        EXPECT_EQ(errors(),
                  "The AOL user name or password cannot be sent.|It contains a line break (CR or LF).");
    }
    // The refused opens never connected. The reset makes the script's tags start at A0001 whatever
    // they did to the counter.
    imap->tagNo = 0;
    ScriptServer srv;
    opened(srv, 1).waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    // The embedded CR LF would start a second command. Since received() ends with the opening
    // lines, nothing of the fetch went out.
    EXPECT_EQ(imap_fetch(imap, "1 RFC822\r\nA0010 EXPUNGE"), -1);
    EXPECT_EQ(errors(), "Error found in IMAP server data:|Message identifier contains a line break.");
    srv.finish();
    EXPECT_EQ(srv.received(), openedSent(1));
}

TEST_F(Imap, PortFromServerSetting) {
    // Nothing listens on the standard ports of this loopback, so each open
    // fails at once; short waits keep a stray listener from stalling the test.
    int slice = bSocket_sliceMs;
    // This is a global setting, so it is restored at the end. Only EXPECT checks run in between,
    // which keeps the restore from being skipped.
    bSocket_sliceMs = 20;
    struct Case {
        const char* server;
        int secure;
        int port;
    };
    // Plain and STARTTLS default to 143 and TLS to 993. An empty port or 0 also takes the default,
    // and an explicit 1143 is kept even with TLS. Both ports are set before the connect fails.
    const Case cases[] = {{"127.0.0.1", 0, 143},
                          {"127.0.0.1", 1, 993},
                          {"127.0.0.1:", 1, 993},
                          {"127.0.0.1:0", 0, 143},
                          {"127.0.0.1", kSecureStartTls, 143},
                          {"127.0.0.1:1143", 1, 1143}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(imap_open(imap, c.server, "joe:pw", "IMAP", c.secure), -1);
        EXPECT_EQ(imap->port, c.port);
        EXPECT_EQ(imap->socket->port, c.port);
    }
    bSocket_sliceMs = slice;
}

TEST_F(Imap, BigListing) {
    traceOn = 0;   // one trace line per listing line would dominate the run
    std::string answer, want;
    // 20000 messages with UIDs 3, 6, up to 60000; want holds the expected listing.
    for (int i = 1; i <= 20000; ++i) {
        std::string uid = std::to_string(i * 3);
        answer += "* " + std::to_string(i) + " FETCH (UID " + uid + " FLAGS (\\Seen))\r\n";
        want += uid + "\r\n";
    }
    ScriptServer srv;
    opened(srv, 1, 20000)
        .expectLine(t(4) + " FETCH 1:* (UID FLAGS)")
        .send(answer + t(4) + " OK\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    ASSERT_EQ(imap_uidList(imap), 0) << errors();
    ASSERT_EQ(imap->data.len, static_cast<int32_t>(want.size()));
    EXPECT_TRUE(std::string(imap->data.text, imap->data.len) == want);
    bSocket_close(imap->socket);
    srv.finish();
}

TEST_F(Imap, TlsDialogue) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    // The socket keeps a pointer into caPath, which lives until the end of the test.
    imap->socket->caFile = caPath.data();
    // testCaTls makes the script speak TLS from the first byte, matching mode 1 in the open.
    ScriptServer srv(testCaTls(ca));
    opened(srv, 1)
        .expectLine(t(4) + " UID FETCH 5 RFC822")
        .send("* 1 FETCH (UID 5 RFC822 {7}\r\nhello\r\n)\r\n" + t(4) + " OK\r\n")
        .expectLine(t(5) + " CLOSE")
        .send(t(5) + " OK\r\n")
        .expectLine(t(6) + " LOGOUT")
        .send(t(6) + " OK\r\n")
        .waitClose();
    srv.start();

    std::string server = "localhost:" + std::to_string(srv.port());
    ASSERT_EQ(imap_open(imap, server.c_str(), kLogin, "IMAP", 1), 0) << errors();
    EXPECT_EQ(imap->socket->sslActive, 1);
    ASSERT_EQ(imap_fetch(imap, "5"), 0) << errors();
    // The first read returns the whole 7-byte literal "hello\r\n", and data.text is NUL-terminated
    // after it.
    EXPECT_EQ(imap_readData(imap), 7);
    EXPECT_STREQ(imap->data.text, "hello\r\n");
    EXPECT_EQ(imap_readData(imap), 0);
    ASSERT_EQ(imap_close(imap), 0) << errors();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// After the upgrade the client must drop what it learned in plain text and send CAPABILITY again
// as A0003. In "greeting code" only the greeting names STARTTLS. In "injected" the bytes sent in
// plain after the go-ahead must be ignored, or tag 3 would already be used.
TEST_F(Imap, StartTlsUpgradesAndReadsTheCapabilitiesAgain) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    imap->socket->caFile = caPath.data();
    struct Case {
        const char* name;
        std::string greeting;
        std::string caps;      // untagged answer to the first CAPABILITY
        std::string goAhead;   // the tagged OK, maybe with bytes added in plain text
    };
    // Before TLS the server refuses passwords; after it, it offers PLAIN. The
    // injected lines would make a client that read them use LOGIN.
    const Case cases[] = {
        {"untagged CAPABILITY", "* OK ready\r\n", "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n",
         t(2) + " OK Begin TLS\r\n"},
        {"greeting code", "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n",
         "* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n", t(2) + " OK Begin TLS\r\n"},
        {"injected", "* OK ready\r\n", "* CAPABILITY IMAP4rev1 STARTTLS\r\n",
         t(2) + " OK Begin TLS\r\n* CAPABILITY IMAP4rev1\r\n" + t(3) + " OK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imap->tagNo = 0;
        ScriptServer srv(startTlsServer(ca));
        srv.send(c.greeting)
            .expectLine(t(1) + " CAPABILITY")
            .send(c.caps + t(1) + " OK\r\n")
            .expectLine(t(2) + " STARTTLS")
            .send(c.goAhead)
            .startTls()
            .expectLine(t(3) + " CAPABILITY")
            .send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + t(3) + " OK\r\n")
            .expectLine(t(4) + " AUTHENTICATE PLAIN")
            .send("+ \r\n")
            .expectLine(kPlainCreds)
            .send(t(4) + " OK\r\n")
            .expectLine(t(5) + " SELECT INBOX")
            .send("* 1 EXISTS\r\n" + t(5) + " OK\r\n")
            .waitClose();
        srv.start();

        std::string server = "localhost:" + std::to_string(srv.port());
        ASSERT_EQ(imap_open(imap, server.c_str(), kLogin, "IMAP", kSecureStartTls), 0) << errors();
        EXPECT_EQ(imap->socket->sslActive, 1);
        EXPECT_EQ(imap->exists, 1);
        bSocket_close(imap->socket);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        // This is the server name the client asked for in the handshake: the host part of its
        // setting.
        EXPECT_EQ(srv.serverName(), "localhost");
    }
}

// Servers (or men in the middle) that keep the connection plain: the open
// fails with our texts and nothing of the login goes out.
TEST_F(Imap, StartTlsNeverFallsBackToPlainText) {
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    imap->socket->caFile = caPath.data();
    // Only the start of each text is fixed; errors() is compared by prefix.
    const std::string notOffered = "The IMAP server does not offer STARTTLS.|The connection was not secured";
    const std::string sslError = "An SSL error occurred while communicating with the IMAP server.|";
    const std::string caps = "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN\r\n" + t(1) + " OK\r\n";
    struct Case {
        const char* name;
        std::string cert;
        std::string caps;
        std::string goAhead;   // reply to STARTTLS ("" when it is not sent)
        bool handshake;        // the server tries the TLS handshake
        std::string errors;    // start of "errMsg|errText"
    };
    const Case cases[] = {
        {"not offered", "server", "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + t(1) + " OK\r\n", "", false,
         notOffered},
        {"refused", "server", caps, t(2) + " NO TLS is off today\r\n", false,
         "The IMAP server refused STARTTLS.|It answered \"" + t(2) +
             " NO TLS is off today\". The connection"},
        {"BAD", "server", caps, "* BYE\r\n" + t(2) + " BAD what\r\n", false,
         "The IMAP server refused STARTTLS.|It answered \"" + t(2) + " BAD what\"."},
        {"plain text after the go-ahead", "server", caps, t(2) + " OK\r\n", false, sslError},
        {"certificate of another host", "other", caps, t(2) + " OK\r\n", true, sslError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imap->tagNo = 0;
        ScriptServer srv(startTlsServer(ca, c.cert));
        srv.send("* OK ready\r\n").expectLine(t(1) + " CAPABILITY").send(c.caps);
        if (!c.goAhead.empty()) {
            srv.expectLine(t(2) + " STARTTLS").send(c.goAhead);
            // With no handshake the server stalls 100 ms and then writes a plain line where the
            // client expects TLS. With a handshake it presents the certificate for another name.
            if (c.handshake)
                srv.startTls();
            else
                srv.stall(100).sendRaw(t(3) + " OK go on\r\n");
        }
        srv.waitClose();
        srv.start();

        std::string server = "localhost:" + std::to_string(srv.port());
        EXPECT_EQ(imap_open(imap, server.c_str(), kLogin, "IMAP", kSecureStartTls), -1);
        EXPECT_EQ(errors().substr(0, c.errors.size()), c.errors) << errors();
        EXPECT_EQ(imap->socket->connected, 0);
        srv.finish();
        // Only the cases without a handshake must leave the script free of errors.
        if (!c.handshake) {
            EXPECT_EQ(srv.errors(), "");
        }
        // In every case, neither LOGIN nor AUTHENTICATE may reach the server.
        EXPECT_EQ(srv.received().find("LOGIN"), std::string::npos);
        EXPECT_EQ(srv.received().find("AUTHENTICATE"), std::string::npos);
    }
}

// LOGINDISABLED comes only in the greeting code, and the later CAPABILITY reply drops it and
// offers no AUTH=PLAIN. The client must keep the greeting's word and send nothing after
// CAPABILITY.
TEST_F(Imap, LoginDisabledIsNotSentInVain) {
    ScriptServer srv;
    srv.send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n")
        .expectLine(t(1) + " CAPABILITY")
        .send("* CAPABILITY IMAP4rev1 AUTH=LOGIN\r\n" + t(1) + " OK\r\n")
        .waitClose();
    srv.start();
    EXPECT_EQ(open(srv), -1);
    EXPECT_EQ(errors(),
              "The IMAP server does not accept a password on this connection.|It announces LOGINDISABLED and "
              "offers no AUTH=PLAIN, so the password was not sent. Choose TLS or STARTTLS as the security "
              "setting in the account's settings, or ask the provider.");
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_EQ(srv.received(), t(1) + " CAPABILITY\r\n");
}

// An access token goes in AUTHENTICATE (OAUTHBEARER before XOAUTH2, with
// SASL-IR when offered), never in LOGIN.
TEST_F(Imap, AccessTokenSignsInWithSasl) {
    // Over TLS, the only way a token goes out.
    std::string ca = testCaDir();
    ASSERT_FALSE(ca.empty());
    std::string caPath = ca + "/ca.pem";
    imap->socket->caFile = caPath.data();
    const std::string token = "ya29.SECRET-token";
    const char* login = "jo,e=x:ya29.SECRET-token";
    // For OAUTHBEARER the comma and equals sign in the user name are escaped as =2C and =3D, and
    // the response also depends on the port. XOAUTH2 takes the name as it is.
    auto oauthBearer = [&](int port) { return oauthBearerResponse("jo=2Ce=3Dx", port, token); };
    const std::string xoauth2 = xoauth2Response("jo,e=x", token);
    // On refusal the server sends this base64 error text as its challenge. The trace must then
    // show it decoded.
    const std::string json = b64("{\"status\":\"400\",\"schemes\":\"Bearer\"}");
    struct Case {
        const char* name;
        std::string caps;
        const char* mech;   // what the client must choose; null: none
        bool ir;            // the response goes with the command
        bool refused;
        const char* errorAnswer;
    };
    // OAUTHBEARER wins when both are offered, and lower-case "auth=xoauth2" is still recognized.
    // After a refusal the client answers the challenge with the line errorAnswer gives. Without an
    // OAuth mechanism nothing follows CAPABILITY.
    const Case cases[] = {
        {"both, SASL-IR", "IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER", "OAUTHBEARER", true, false,
         nullptr},
        {"XOAUTH2 without SASL-IR", "IMAP4rev1 AUTH=PLAIN auth=xoauth2", "XOAUTH2", false, false, nullptr},
        {"XOAUTH2 refused", "IMAP4rev1 SASL-IR AUTH=XOAUTH2", "XOAUTH2", true, true, ""},
        {"OAUTHBEARER refused", "IMAP4rev1 AUTH=OAUTHBEARER", "OAUTHBEARER", false, true, "AQ=="},
        {"no OAuth mechanism", "IMAP4rev1 SASL-IR AUTH=PLAIN", nullptr, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imap->tagNo = 0;
        ScriptServer srv(testCaTls(ca));
        srv.send("* OK ready\r\n")
            .expectLine(t(1) + " CAPABILITY")
            .send("* CAPABILITY " + c.caps + "\r\n" + t(1) + " OK\r\n");
        if (c.mech) {
            // The AUTHENTICATE line is read unchecked here; its exact bytes are compared with want
            // after finish.
            srv.readLine();
            // Without SASL-IR the server first sends an empty challenge, and the response comes on
            // its own line.
            if (!c.ir) srv.send("+ \r\n").readLine();
            if (c.refused)
                srv.send("+ " + json + "\r\n")
                    .expectLine(c.errorAnswer)
                    .send(t(2) + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
            else
                srv.send(t(2) + " OK\r\n").expectLine(t(3) + " SELECT INBOX").send(t(3) + " OK\r\n");
        }
        srv.waitClose();
        srv.start();

        int32_t rc = imap_open(imap, loopbackServer(srv.port()).c_str(), login, "IMAP", kSecureTls, true);
        // Read before bSocket_close, which ends the connection.
        bool open = imap->socket->connected != 0;
        bSocket_close(imap->socket);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        std::string got = srv.received();
        EXPECT_EQ(got.find("LOGIN"), std::string::npos);
        if (c.mech) {
            std::string resp = std::string(c.mech) == "XOAUTH2" ? xoauth2 : oauthBearer(srv.port());
            std::string cmd = t(2) + " AUTHENTICATE " + c.mech;
            // With SASL-IR the response follows the command after a space; otherwise it follows on
            // the next line.
            std::string want = t(1) + " CAPABILITY\r\n" + cmd + (c.ir ? " " : "\r\n") + resp + "\r\n";
            EXPECT_EQ(got.substr(0, want.size()), want);
        }
        EXPECT_EQ(rc, c.mech && !c.refused ? 0 : -1) << errors();
        EXPECT_EQ(open, rc == 0);
        // Set only when the server refused the token itself.
        EXPECT_EQ(imap->socket->tokenRefused, c.refused ? 1 : 0);
        if (c.refused) {
            EXPECT_EQ(errors(), "The IMAP server refused the access token.|It answered \"" + t(2) +
                                    " NO [AUTHENTICATIONFAILED] Invalid credentials\". The sign-in may have "
                                    "expired or been withdrawn: sign in again.");
        } else if (!c.mech) {
            const std::string want = "The IMAP server does not offer sign-in with OAuth 2.0.|";
            EXPECT_EQ(errors().substr(0, want.size()), want);
            EXPECT_EQ(got, t(1) + " CAPABILITY\r\n");
        }
    }
    // The token and the XOAUTH2 response must appear nowhere. The AUTHENTICATE argument is masked,
    // and the refusal's challenge is logged decoded.
    std::string log = traceLog();
    EXPECT_EQ(log.find("SECRET"), std::string::npos);
    EXPECT_EQ(log.find(xoauth2), std::string::npos);
    EXPECT_NE(log.find("IMAP<-" + t(2) + " AUTHENTICATE OAUTHBEARER ****"), std::string::npos);
    EXPECT_NE(log.find("IMAP OAuth error: {\"status\":\"400\""), std::string::npos);
}

// Several UID FETCH commands go out at once, and the answers are taken as a
// stream, also the way Dovecot sends them: a message's answer before the
// tagged OK of the one before, replies cut anywhere. The deletions then go
// over one UID set, expunged with UID EXPUNGE where UIDPLUS is announced.
TEST_F(Imap, PipelinedFetchesAreReadAsAStream) {
    auto answer = [](int seq, const std::string& uid, const std::string& body) {
        return "* " + std::to_string(seq) + " FETCH (UID " + uid + " RFC822 {" + std::to_string(body.size()) +
               "}\r\n" + body + ")\r\n";
    };
    // b5 holds the text of tag 4's tagged OK inside its literal, which must not end that command.
    // b6 has no final line end, and b7 is over 5000 bytes.
    const std::string b5 = "Subject: five\r\n\r\nA0004 OK fake\r\n", b6 = "Subject: six\r\n\r\nx",
                      b7 = "Subject: seven\r\n\r\n" + std::string(5000, 's') + "\r\n";
    for (bool uidPlus : {false, true}) {
        SCOPED_TRACE(uidPlus ? "UIDPLUS" : "no UIDPLUS");
        imap->tagNo = 0;
        ScriptServer srv;
        // Dovecot names UIDPLUS only once logged in.
        opened(srv, 1, 3, uidPlus ? " OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in\r\n" : " OK Logged in\r\n")
            .expect(t(4) + " UID FETCH 5 RFC822\r\n" + t(5) + " UID FETCH 6 RFC822\r\n" + t(6) +
                    " UID FETCH 7 RFC822\r\n")
            .sendSplit({answer(1, "5", b5) + answer(2, "6", b6) + t(4) + " OK\r\n* 3 RECENT\r\n" +
                        answer(3, "7", b7) + t(5) + " OK\r\n" + t(6) + " OK\r\n"},
                       7, 10);
        // After the three fetches, CLOSE sends a single STORE over the UID set 5,6,7. It adds UID
        // EXPUNGE for that set only when UIDPLUS was announced at login, and the later tags shift
        // by one in that case.
        std::string tail = t(7) + " UID STORE 5,6,7 +FLAGS.SILENT (\\Deleted)\r\n";
        std::string replies = t(7) + " OK\r\n";
        int tag = 8;
        if (uidPlus) {
            tail += t(tag) + " UID EXPUNGE 5,6,7\r\n";
            replies += "* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n" + t(tag) + " OK\r\n";
            ++tag;
        }
        tail += t(tag) + " CLOSE\r\n" + t(tag + 1) + " LOGOUT\r\n";
        replies += t(tag) + " OK\r\n* BYE\r\n" + t(tag + 1) + " OK\r\n";
        srv.expect(tail).send(replies).waitClose();
        srv.start();

        ASSERT_EQ(open(srv), 0) << errors();
        EXPECT_EQ(imap->uidPlus, uidPlus ? 1 : 0);
        // A 1 means the UID FETCH was sent ahead. The later imap_fetch reads the queued answer and
        // sends no new command, since expect() allows exactly three FETCH lines.
        for (const char* uid : {"5", "6", "7"}) EXPECT_EQ(imap_fetchAhead(imap, uid), 1);
        for (auto [uid, body] : {std::pair{"5", &b5}, {"6", &b6}, {"7", &b7}}) {
            SCOPED_TRACE(uid);
            ASSERT_EQ(imap_fetch(imap, uid), 0) << errors();
            std::vector<int32_t> sizes;
            std::string text;
            ASSERT_EQ(readAll(imap, imap_readData, &sizes, &text), 0) << errors();
            EXPECT_TRUE(text == *body) << text;
            EXPECT_EQ(imap_storeDeleted(imap, uid), 0);
        }
        ASSERT_EQ(imap_close(imap), 0) << errors();
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
    }
}

// An answer out of turn is not taken for another message: it is dropped
// and that message asked for again in its turn, as is one whose command
// ended out of turn without its answer; a command that ends without its
// answer in its turn (the message is gone) fails that message.
TEST_F(Imap, AnswersOutOfTurnAndMessagesGone) {
    const std::string b5 = "Subject: five\r\n\r\n", b6 = "Subject: six\r\n\r\n";
    auto answer = [](const std::string& uid, const std::string& body) {
        return "* 1 FETCH (UID " + uid + " RFC822 {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
    };
    ScriptServer srv;
    opened(srv, 1)
        .expect(t(4) + " UID FETCH 6 RFC822\r\n" + t(5) + " UID FETCH 5 RFC822\r\n" + t(6) +
                " UID FETCH 7 RFC822\r\n")
        // 5 is answered before 6, though asked for after it.
        .send(answer("5", b5) + answer("6", b6) + t(4) + " OK\r\n" + t(5) + " OK\r\n" + t(6) +
              " OK no such message\r\n")
        .expectLine(t(7) + " UID FETCH 5 RFC822")
        .send(answer("5", b5) + t(7) + " OK\r\n")
        .expectLine(t(8) + " UID FETCH 7 RFC822")
        .send(t(8) + " OK no such message\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    // The answer for 5 comes while 6 is awaited and is dropped, so 5 is asked again as A0007.
    // A0006 ends while 5 is awaited, so 7 is asked again as A0008. Its OK with no answer then
    // fails 7.
    for (const char* uid : {"6", "5", "7"}) EXPECT_EQ(imap_fetchAhead(imap, uid), 1);
    for (auto [uid, body] : {std::pair{"6", &b6}, {"5", &b5}}) {
        SCOPED_TRACE(uid);
        ASSERT_EQ(imap_fetch(imap, uid), 0) << errors();
        std::vector<int32_t> sizes;
        std::string text;
        ASSERT_EQ(readAll(imap, imap_readData, &sizes, &text), 0) << errors();
        EXPECT_EQ(text, *body);
    }
    EXPECT_EQ(imap_fetch(imap, "7"), -1);
    EXPECT_EQ(errors(), "Error found in IMAP server data:|Message length not found in message header.\r\n" +
                            t(8) + " OK no such message");
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// At most kImapWindow fetches wait for their answers; each one taken makes
// room for the next.
TEST_F(Imap, FetchWindowIsBounded) {
    ScriptServer srv;
    opened(srv, 1)
        .readUntil(t(3 + kImapWindow) + " UID FETCH " + std::to_string(kImapWindow) + " RFC822\r\n")
        .send("* 1 FETCH (UID 1 RFC822 {3}\r\nx\r\n)\r\n" + t(4) + " OK\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    int uid = 1;
    while (imap_fetchAhead(imap, std::to_string(uid).c_str()) == 1) ++uid;
    EXPECT_EQ(uid, kImapWindow + 1);
    ASSERT_EQ(imap_fetch(imap, "1"), 0) << errors();
    std::vector<int32_t> sizes;
    std::string text;
    ASSERT_EQ(readAll(imap, imap_readData, &sizes, &text), 0) << errors();
    // Taking one answer frees exactly one slot: the next fetch goes out and the one after it is
    // refused again.
    EXPECT_EQ(imap_fetchAhead(imap, std::to_string(uid).c_str()), 1);
    EXPECT_EQ(imap_fetchAhead(imap, std::to_string(uid + 1).c_str()), 0);
    bSocket_close(imap->socket);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// IDLE: notices in pieces, EXISTS handed out once, DONE and IDLE again, and
// at the end DONE and LOGOUT in one write. Lockstep: a client that sends
// anything but DONE while idling fails the script.
TEST_F(Imap, IdleHandsOutNewMailAndLeavesWithDone) {
    ScriptServer srv(lockstep());
    opened(srv, 1, 3, " OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n")
        .expectLine(t(4) + " IDLE")
        .send("* 3 EXPUNGE\r\n+ idling\r\n")
        .stall(300)
        .sendPieces({"* 4 EXI", "STS\r\n* 1 RE", "CENT\r\n"})
        .expectLine("DONE")
        .send("* 5 EXISTS\r\n" + t(4) + " OK IDLE terminated\r\n")
        .expectLine(t(5) + " IDLE")
        .send("+ idling\r\n* 2 FETCH (FLAGS (\\Seen) BODY[] {3}\r\nx\r\n)\r\n")
        .expect("DONE\r\n" + t(6) + " LOGOUT\r\n")
        .waitClose();
    srv.start();
    ASSERT_EQ(open(srv), 0) << errors();
    // The IDLE capability comes from the code in the login's OK, not from the first CAPABILITY
    // reply.
    EXPECT_EQ(imap->idle, 1) << "announced at the login";
    ASSERT_EQ(imap_idle(imap), 0) << errors();
    EXPECT_EQ(imap_idleWait(imap, 50), 0) << "EXPUNGE is no news";
    EXPECT_EQ(imap_idleWait(imap, 5000), 1) << errors();
    EXPECT_EQ(imap_idleWait(imap, 50), 0) << "handed out once";
    ASSERT_EQ(imap_idleDone(imap), 0) << errors();
    ASSERT_EQ(imap_idle(imap), 0) << errors();
    // The EXISTS that arrived with the DONE reply is reported at once, even with a 0 ms wait.
    EXPECT_EQ(imap_idleWait(imap, 0), 1) << "the EXISTS that came with DONE";
    EXPECT_EQ(imap_idleWait(imap, 300), 0) << "a FETCH with its literal is no news";
    // DONE and LOGOUT must go out together, as the lockstep script expects, and the socket is then
    // closed.
    imap_idleQuit(imap);
    EXPECT_EQ(imap->socket->sock, -1);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// How an IDLE ends against the client's will: each is a failure with a
// cause the user can read, and the connection is closed.
TEST_F(Imap, IdleEndsWhenTheServerEndsIt) {
    struct Case {
        const char* name;
        std::string afterIdle;   // what the server does once IDLE was sent
        bool close;              // then closes the connection
        int idleRc;              // imap_idle's result
        std::string errors;
    };
    // A refusal fails imap_idle itself. A dropped connection, a BYE, or any tagged reply during
    // the idle each fail the next imap_idleWait with their own text; a tagged OK counts as an
    // error too.
    const Case cases[] = {
        {"refused", t(4) + " BAD unknown command\r\n", false, -1,
         "IMAP host server returned an error.|" + t(4) + " BAD unknown command"},
        {"dropped", "+ idling\r\n", true, 0,
         "An error occurred while communicating with the IMAP server.|Host closed connection."},
        {"bye", "+ idling\r\n* BYE server shutting down\r\n", false, 0,
         "The IMAP server ended the connection.|* BYE server shutting down"},
        {"tagged", "+ idling\r\n" + t(4) + " OK idled too long\r\n", false, 0,
         "IMAP host server returned an error.|" + t(4) + " OK idled too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imap->tagNo = 0;
        ScriptServer srv(lockstep());
        opened(srv, 1, 3, " OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n")
            .expectLine(t(4) + " IDLE")
            .send(c.afterIdle);
        if (c.close)
            srv.close();
        else
            srv.waitClose();
        srv.start();
        ASSERT_EQ(open(srv), 0) << errors();
        ASSERT_EQ(imap_idle(imap), c.idleRc) << errors();
        if (c.idleRc == 0) {
            EXPECT_EQ(imap_idleWait(imap, 5000), -1);
        }
        EXPECT_EQ(errors(), c.errors);
        // Every ending leaves the socket closed, whichever call reported it.
        EXPECT_EQ(imap->socket->sock, -1);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
    }
}

}   // namespace
