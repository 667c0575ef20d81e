// SPDX-License-Identifier: GPL-3.0-or-later
// POP3 client against a real Dovecot, plain, TLS and STARTTLS.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/pop3.h"
#include "support/dovecot.h"
#include "support/fixture.h"
#include "support/readall.h"

namespace {

// Text lines with CR LF, so Dovecot returns the file unchanged.
std::string bigMessage() {
    std::string m = "From: big@example.org\r\nSubject: big\r\n\r\n";
    // The loop stops at the first size of 150000 bytes or more, so the message ends just past
    // that. Every seventh line (i = 0, 7, 14, ...) ends in " .", giving the server many lines with
    // dots.
    for (int i = 0; m.size() < 150000; ++i)
        m += "line " + std::to_string(i) + (i % 7 == 0 ? " ." : " text text text text") + "\r\n";
    return m;
}

// Messages are delivered in this order, so kMessages[i] is expected as POP message number i + 1.
const std::vector<std::string> kMessages = {
    "From: a@example.org\r\nSubject: one\r\n\r\nHello.\r\n",
    // Lines the server must dot-stuff, and one that looks like the end.
    "From: b@example.org\r\nSubject: dots\r\n\r\n.\r\n..\r\n.hidden\r\nend\r\n",
    bigMessage(),
};

class Pop3Peer : public ::testing::Test {
protected:
    // One Dovecot is shared by every test in the suite and is never reset between them, so each
    // test adds users with names no other test uses.
    static DovecotPeer* dc;
    TracedHome home;
    PopSession* pop = nullptr;
    std::string caFile;

    static void SetUpTestSuite() { dc = startPeer<DovecotPeer>(); }
    static void TearDownTestSuite() {
        delete dc;
        dc = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(dc, nullptr) << "Dovecot did not start";
        caFile = dc->caFile;
        pop = pop_new();
        ASSERT_NE(pop, nullptr);
        // The socket keeps a pointer into caFile's buffer, so caFile must not change while pop is
        // in use.
        pop->socket->caFile = caFile.data();
    }
    void TearDown() override { pop_delete(pop); }
    std::string errors() { return socketErrors(pop->socket); }
    // Returns pop_open's result: 0 on success, -1 when the login is refused, as the Passwords test
    // checks.
    int32_t open(bool secure, const std::string& login) {
        // TLS by host name, so the certificate's name is checked too.
        std::string server =
            secure ? "localhost:" + std::to_string(dc->pop3s) : DovecotPeer::server(dc->pop3);
        return pop_open(pop, server.c_str(), login.c_str(), "POP", secure);
    }
    // The listing as (number, uid) pairs.
    std::vector<std::pair<std::string, std::string>> listing() {
        std::vector<std::pair<std::string, std::string>> out;
        // Parses the UIDL reply left in pop->data, one "number uid" line per CR LF. For example,
        // "1 abc\r\n2 def\r\n" gives ("1","abc") and ("2","def").
        std::string all(pop->data.text, static_cast<size_t>(pop->data.len));
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find("\r\n", at);
            std::string line = all.substr(at, end - at);
            size_t blank = line.find(' ');
            out.emplace_back(line.substr(0, blank), line.substr(blank + 1));
            at = end + 2;
        }
        return out;
    }
    std::string retrieve(const std::string& num) {
        if (pop_retr(pop, num.c_str()) < 0) return "<RETR failed>";
        std::vector<int32_t> sizes;
        std::string text;
        // Failures return marker text instead of a message, so the comparison fails with a
        // readable value.
        return readAll(pop, pop_readData, &sizes, &text) < 0 ? "<read failed>" : text;
    }
};
DovecotPeer* Pop3Peer::dc = nullptr;

TEST_F(Pop3Peer, RetrieveDeleteAndConfirm) {
    // Each pass uses its own user, so every pass starts with an empty mailbox.
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "TLS" : "plain");
        std::string user = secure ? "tls" : "plain";
        // The login joins user and password at the first colon. The password's space, colon, quote
        // and backslash must reach the server unchanged.
        const std::string password = "pa ss:wo\"rd\\";
        ASSERT_TRUE(dc->addUser(user, password)) << dc->error;
        for (auto& m : kMessages) ASSERT_NE(dc->deliver(user, m), "") << dc->error;

        ASSERT_EQ(open(secure, user + ":" + password), 0) << errors();
        EXPECT_EQ(pop->socket->sslActive, secure ? 1 : 0);
        ASSERT_EQ(pop_uidl(pop), 0) << errors();
        auto list = listing();
        ASSERT_EQ(list.size(), kMessages.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].first, std::to_string(i + 1));
            // Byte for byte what is in the Maildir file.
            EXPECT_TRUE(retrieve(list[i].first) == kMessages[i]) << "message " << i + 1 << " " << errors();
        }
        // Message 2 is the dot-stuffing message, kMessages[1].
        ASSERT_EQ(pop_dele(pop, "2"), 0) << errors();
        ASSERT_EQ(pop_quit(pop), 0) << errors();
        EXPECT_EQ(pop->socket->connected, 0);

        // Gone from the Maildir after QUIT, and the others keep their uids.
        EXPECT_EQ(dc->messages(user), (std::vector<std::string>{kMessages[0], kMessages[2]}));
        ASSERT_EQ(open(secure, user + ":" + password), 0) << errors();
        ASSERT_EQ(pop_uidl(pop), 0) << errors();
        auto after = listing();
        ASSERT_EQ(after.size(), 2u);
        // After QUIT the server renumbers the messages 1 and 2, so they are matched by uid to the
        // old first and third.
        EXPECT_EQ(after[0].second, list[0].second);
        EXPECT_EQ(after[1].second, list[2].second);

        // Deletions wait for QUIT: a dropped connection keeps the message.
        ASSERT_EQ(pop_dele(pop, "1"), 0) << errors();
        // Closing the socket without QUIT leaves the DELE uncommitted. The next pass reopens the
        // same session.
        bSocket_close(pop->socket);
        EXPECT_EQ(dc->messages(user).size(), 2u);
    }
}

TEST_F(Pop3Peer, Passwords) {
    ASSERT_TRUE(dc->addUser("colon", "a:b c")) << dc->error;
    struct Case {
        std::string login;
        bool ok;
    };
    const Case cases[] = {
        {"colon:a:b c", true}, {"colon:a:b", false}, {"colon:a", false}, {"nobody:a:b c", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        int32_t rc = open(false, c.login);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << errors();
        if (c.ok) {
            EXPECT_EQ(pop_quit(pop), 0) << errors();
        } else {
            EXPECT_EQ(std::string(pop->socket->errMsg), "POP host server returned an error.");
            // rfind at position 0 tests for a prefix: errText must start with the server's "-ERR"
            // reply.
            EXPECT_EQ(std::string(pop->socket->errText).rfind("-ERR", 0), 0u) << errors();
        }
    }
}

// Dovecot's plain port offers STLS: the login goes only after the upgrade.
TEST_F(Pop3Peer, StartTls) {
    ASSERT_TRUE(dc->addUser("stls", "pa ss:word")) << dc->error;
    ASSERT_NE(dc->deliver("stls", kMessages[0]), "") << dc->error;
    std::string server = "localhost:" + std::to_string(dc->pop3);
    // kSecureStartTls on the plain port: sslActive of 1 shows the connection was upgraded before
    // the login.
    ASSERT_EQ(pop_open(pop, server.c_str(), "stls:pa ss:word", "POP", kSecureStartTls), 0) << errors();
    EXPECT_EQ(pop->socket->sslActive, 1);
    ASSERT_EQ(pop_uidl(pop), 0) << errors();
    auto list = listing();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(retrieve(list[0].first) == kMessages[0]) << errors();
    ASSERT_EQ(pop_quit(pop), 0) << errors();
}

}   // namespace
