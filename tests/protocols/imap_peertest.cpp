// SPDX-License-Identifier: GPL-3.0-or-later
// IMAP client against a real Dovecot, plain, TLS and STARTTLS.
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/imap.h"
#include "support/dovecot.h"
#include "support/fixture.h"
#include "support/readall.h"

namespace {

// Appends numbered lines until the text reaches 150000 bytes. The size is checked before each
// append, so the message ends on a full CR LF line and goes past the limit by at most one line.
// The FETCH literal for it is many times larger than one 16384-byte relay read.
std::string bigMessage() {
    std::string m = "From: big@example.org\r\nSubject: big\r\n\r\n";
    for (int i = 0; m.size() < 150000; ++i) m += "line " + std::to_string(i) + " text text text text\r\n";
    return m;
}

// Each test account receives these in this order. The tests compare fetched texts with them by
// index, so the UID listing has to come back in delivery order. The second one starts a line with
// dots and has no final CR LF; it checks that the client changes neither.
const std::vector<std::string> kMessages = {
    "From: a@example.org\r\nSubject: one\r\n\r\nHello.\r\n",
    // The literal is the file, even without a line end at the end.
    "From: b@example.org\r\nSubject: no end\r\n\r\n..dots stay\r\nlast line without CR LF",
    bigMessage(),
};

// Relays one client connection to Dovecot, removing AUTH=PLAIN from what the
// server announces, so the client has to use the LOGIN command. (Dovecot
// itself cannot hide PLAIN: its LOGIN command needs the mechanism.)
class NoPlainProxy {
public:
    // The address is value-initialized, so sin_port is 0 and the kernel picks a free loopback
    // port, which getsockname reads back. If bind, listen or getsockname fails, port_ stays 0. The
    // relay thread starts either way.
    explicit NoPlainProxy(int target) : target_(target) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 1) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        // The lambda captures this, so the thread must not outlive the object. The destructor
        // guarantees that by joining before anything is closed.
        thread_ = std::thread([this] { run(); });
    }
    // Setting stop_ ends either poll loop within one 50 ms timeout, so the join returns soon.
    // run() closes the two relay sockets itself; only the listening socket is left for here.
    ~NoPlainProxy() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }

private:
    // target_ is the port being relayed to. port_ stays 0 if the listening socket could not be set
    // up.
    int target_, listen_ = -1, port_ = 0;
    // Atomic because the test thread writes it while the relay thread reads it in both loops.
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // Serves exactly one client. It waits for a connection in 50 ms polls so a stop request is
    // noticed, connects to target_ on loopback, then copies bytes both ways. It stops when either
    // side closes, a write comes up short, or stop_ is set.
    void run() {
        pollfd lp{listen_, POLLIN, 0};
        // poll returns 0 on timeout. A pending connection (or a poll error) ends the wait, and
        // accept is tried next.
        while (!stop_ && poll(&lp, 1, 50) == 0) {
        }
        if (stop_) return;
        int client = accept(listen_, nullptr, nullptr);
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        // If either the accept or the connect fails, both descriptors are closed and the relay
        // ends. The client then sees its connection drop.
        if (client < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(client);
            close(server);
            return;
        }
        std::string fromServer;
        char buf[16384];
        // Any revents counts, including hangup or error. In those cases the following read returns
        // 0 or -1 and the loop breaks.
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stop_) {
            // A timeout only re-checks stop_, so the destructor's request is seen within 50 ms
            // even on an idle connection.
            if (poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents) {
                ssize_t n = read(client, buf, sizeof buf);
                // Client bytes go to the server unchanged. Anything short of a full write ends the
                // relay.
                if (n <= 0 || write(server, buf, static_cast<size_t>(n)) != n) break;
            }
            if (fds[1].revents) {
                ssize_t n = read(server, buf, sizeof buf);
                if (n <= 0) break;
                // Whole lines only, so the word is never split between reads.
                fromServer.append(buf, static_cast<size_t>(n));
                // Only the text up to the last LF is forwarded; the rest waits in fromServer for a
                // later read. For example, reads of "* CAPABILITY IMAP4rev1 AU" and then
                // "TH=PLAIN\r\n" forward nothing the first time and the joined line the second
                // time.
                size_t end = fromServer.rfind('\n');
                if (end == std::string::npos) continue;
                std::string out = fromServer.substr(0, end + 1);
                fromServer.erase(0, end + 1);
                // Each match removes 11 bytes: the leading space and the 10 characters of
                // AUTH=PLAIN. For example, "* CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=LOGIN" becomes
                // "* CAPABILITY IMAP4rev1 AUTH=LOGIN". The match is case-sensitive, and it applies
                // to every server line, not only CAPABILITY replies.
                for (size_t p; (p = out.find(" AUTH=PLAIN")) != std::string::npos;) out.erase(p, 11);
                if (write(client, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
            }
        }
        // Reached on stop_, on a closed peer, or on a failed write. Both relay sockets end here
        // either way.
        close(client);
        close(server);
    }
};

// One Dovecot serves the whole suite, so accounts created by one test remain for later ones; each
// test therefore uses its own user names. Each test gets a new ImapSession that checks
// certificates against the peer's CA.
class ImapPeer : public ::testing::Test {
protected:
    // Shared by every test in the suite. It is null when startPeer failed, and SetUp then fails
    // each test at its first assertion.
    static DovecotPeer* dc;
    TracedHome home;
    ImapSession* imap = nullptr;
    // Kept as a member because the session's socket stores a raw pointer into this string's
    // buffer. The string must stay unchanged until TearDown deletes the session.
    std::string caFile;

    static void SetUpTestSuite() { dc = startPeer<DovecotPeer>(); }
    static void TearDownTestSuite() {
        delete dc;
        dc = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(dc, nullptr) << "Dovecot did not start";
        caFile = dc->caFile;
        imap = imap_new();
        ASSERT_NE(imap, nullptr);
        // Only the pointer is stored. Reassigning caFile while imap is live would leave the socket
        // pointing at freed memory.
        imap->socket->caFile = caFile.data();
    }
    void TearDown() override { imap_delete(imap); }
    std::string errors() { return socketErrors(imap->socket); }
    // Secure mode uses "localhost" with the imaps port, so the certificate is checked against that
    // name. Plain mode takes the server text from DovecotPeer::server. The bool converts to mode 1
    // or 0.
    int32_t open(bool secure, const std::string& login) {
        std::string server =
            secure ? "localhost:" + std::to_string(dc->imaps) : DovecotPeer::server(dc->imap);
        return imap_open(imap, server.c_str(), login.c_str(), "IMAP", secure);
    }
    // Splits the CR LF-terminated lines that imap_uidList leaves in imap->data into one string per
    // UID. When data.len is 0 the loop never runs and the list is empty. Every line, including the
    // last, is assumed to end in CR LF.
    std::vector<std::string> uids() {
        std::vector<std::string> out;
        std::string all(imap->data.text, static_cast<size_t>(imap->data.len));
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find("\r\n", at);
            out.push_back(all.substr(at, end - at));
            at = end + 2;
        }
        return out;
    }
    // Sends UID FETCH, then drains every chunk through readAll into one string. A failure returns
    // a marker in angle brackets, which can never equal any entry of kMessages, so the comparison
    // fails and shows which step went wrong.
    std::string fetch(const std::string& uid) {
        if (imap_fetch(imap, uid.c_str()) < 0) return "<FETCH failed>";
        std::vector<int32_t> sizes;
        std::string text;
        return readAll(imap, imap_readData, &sizes, &text) < 0 ? "<read failed>" : text;
    }
};
DovecotPeer* ImapPeer::dc = nullptr;

// For each of plain and TLS, a new account gets the three messages. The test fetches and compares
// them all, deletes the second, and checks Dovecot's store after CLOSE. A second session deletes
// the remaining two, and a third sees no messages and an empty listing.
TEST_F(ImapPeer, FetchFlagDeletedAndClose) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "TLS" : "plain");
        std::string user = secure ? "tls" : "plain";
        // The space, quote and backslash all need quoting or escaping on the wire. Only the first
        // colon of "user:password" separates the two, so the colon inside the password must stay
        // part of it.
        const std::string password = "pa ss:wo\"rd\\";
        ASSERT_TRUE(dc->addUser(user, password)) << dc->error;
        for (auto& m : kMessages) ASSERT_NE(dc->deliver(user, m), "") << dc->error;

        ASSERT_EQ(open(secure, user + ":" + password), 0) << errors();
        EXPECT_EQ(imap->socket->sslActive, secure ? 1 : 0);
        EXPECT_EQ(imap->exists, 3);
        ASSERT_EQ(imap_uidList(imap), 0) << errors();
        auto list = uids();
        ASSERT_EQ(list.size(), kMessages.size());
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_TRUE(fetch(list[i]) == kMessages[i]) << "message " << i + 1 << " " << errors();
        // list[1] is the second message, the one without a final line end. The CLOSE that follows
        // expunges it.
        ASSERT_EQ(imap_storeDeleted(imap, list[1].c_str()), 0) << errors();
        ASSERT_EQ(imap_close(imap), 0) << errors();
        EXPECT_EQ(imap->socket->connected, 0);

        // Messages that were not deleted keep their UIDs in the next session, so the listing must
        // be the first and third of the old list.
        EXPECT_EQ(dc->messages(user), (std::vector<std::string>{kMessages[0], kMessages[2]}));
        ASSERT_EQ(open(secure, user + ":" + password), 0) << errors();
        ASSERT_EQ(imap_uidList(imap), 0) << errors();
        EXPECT_EQ(uids(), (std::vector<std::string>{list[0], list[2]}));
        ASSERT_EQ(imap_storeDeleted(imap, list[0].c_str()), 0) << errors();
        ASSERT_EQ(imap_storeDeleted(imap, list[2].c_str()), 0) << errors();
        ASSERT_EQ(imap_close(imap), 0) << errors();

        // Emptied: no FETCH, an empty listing.
        ASSERT_EQ(open(secure, user + ":" + password), 0) << errors();
        EXPECT_EQ(imap->exists, 0);
        ASSERT_EQ(imap_uidList(imap), 0) << errors();
        EXPECT_EQ(imap->data.len, 0);
        ASSERT_EQ(imap_close(imap), 0) << errors();
        EXPECT_TRUE(dc->messages(user).empty());
    }
}

// A message flagged \Deleted by another client but not expunged still counts in EXISTS (3 here),
// yet imap_uidList must leave it out.
TEST_F(ImapPeer, MessagesFlaggedDeletedAreNotListed) {
    ASSERT_TRUE(dc->addUser("flagged", "x")) << dc->error;
    std::vector<std::string> files;
    for (auto& m : kMessages) files.push_back(dc->deliver("flagged", m));
    ASSERT_EQ(open(false, "flagged:x"), 0) << errors();
    ASSERT_EQ(imap_uidList(imap), 0) << errors();
    auto list = uids();
    ASSERT_EQ(list.size(), 3u);
    // Dropping the socket without CLOSE leaves the mailbox as it was, so the next session sees all
    // three messages.
    bSocket_close(imap->socket);
    // Another client flags the first one and does not expunge it.
    ASSERT_TRUE(dc->flagDeleted("flagged", files[0]));

    ASSERT_EQ(open(false, "flagged:x"), 0) << errors();
    EXPECT_EQ(imap->exists, 3);
    ASSERT_EQ(imap_uidList(imap), 0) << errors();
    EXPECT_EQ(uids(), (std::vector<std::string>{list[1], list[2]}));
    ASSERT_EQ(imap_close(imap), 0) << errors();
    // The CLOSE also expunges the message flagged by the other client, because it carries
    // \Deleted, so two messages remain.
    EXPECT_EQ(dc->messages("flagged").size(), 2u);
}

// Each awkward password is tried twice: through NoPlainProxy, where AUTH=PLAIN is hidden and the
// client must send LOGIN, and directly, where Dovecot offers PLAIN. Each password gets a new
// account, named awk0 to awk4.
TEST_F(ImapPeer, Passwords) {
    // "{5}" has the shape of an IMAP literal size. The space padding at both ends must survive
    // quoting.
    const std::string passwords[] = {"a:b c", "q\"uo\"te", "back\\slash\\", " lead and trail ", "{5}"};
    int n = 0;
    for (const std::string& pw : passwords) {
        std::string user = "awk" + std::to_string(n++);
        ASSERT_TRUE(dc->addUser(user, pw)) << dc->error;
        for (bool viaLogin : {true, false}) {
            SCOPED_TRACE(pw + (viaLogin ? " LOGIN" : " AUTHENTICATE PLAIN"));
            std::string login = user + ":" + pw;
            int32_t rc;
            if (viaLogin) {
                // The proxy exists only for this one session. Its destructor stops the relay after
                // the close.
                NoPlainProxy proxy(dc->imap);
                std::string server = DovecotPeer::server(proxy.port());
                rc = imap_open(imap, server.c_str(), login.c_str(), "IMAP", 0);
                EXPECT_EQ(rc, 0) << errors();
                if (rc == 0) {
                    EXPECT_EQ(imap_close(imap), 0) << errors();
                }
            } else {
                rc = open(false, login);
                EXPECT_EQ(rc, 0) << errors();
                if (rc == 0) {
                    EXPECT_EQ(imap_close(imap), 0) << errors();
                }
            }
        }
    }
    // A wrong password is the server's refusal, either way.
    ASSERT_TRUE(dc->addUser("wrong", "right")) << dc->error;
    for (bool viaLogin : {true, false}) {
        SCOPED_TRACE(viaLogin ? "LOGIN" : "AUTHENTICATE PLAIN");
        int32_t rc;
        if (viaLogin) {
            NoPlainProxy proxy(dc->imap);
            std::string server = DovecotPeer::server(proxy.port());
            rc = imap_open(imap, server.c_str(), "wrong:left", "IMAP", 0);
        } else {
            rc = open(false, "wrong:left");
        }
        // A refused password is reported as the server's error in both paths. errText keeps the
        // tagged NO line.
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(std::string(imap->socket->errMsg), "IMAP host server returned an error.");
        EXPECT_NE(std::string(imap->socket->errText).find(" NO "), std::string::npos) << errors();
    }
    // The LOGIN command really went out.
    std::string log = readFile(trace_path());
    EXPECT_NE(log.find(" LOGIN ****"), std::string::npos);
    EXPECT_NE(log.find("AUTHENTICATE PLAIN"), std::string::npos);
    EXPECT_EQ(log.find("q\\\"uo"), std::string::npos);
}

// Dovecot's plain port offers STARTTLS: the login goes only after the
// upgrade.
TEST_F(ImapPeer, StartTls) {
    // The space and colon in the password go through quoting after the upgrade.
    ASSERT_TRUE(dc->addUser("stls", "pa ss:word")) << dc->error;
    ASSERT_NE(dc->deliver("stls", kMessages[0]), "") << dc->error;
    std::string server = "localhost:" + std::to_string(dc->imap);
    // kSecureStartTls on the plain port. sslActive being 1 shows that the login and everything
    // after it ran over TLS.
    ASSERT_EQ(imap_open(imap, server.c_str(), "stls:pa ss:word", "IMAP", kSecureStartTls), 0) << errors();
    EXPECT_EQ(imap->socket->sslActive, 1);
    EXPECT_EQ(imap->exists, 1);
    ASSERT_EQ(imap_uidList(imap), 0) << errors();
    auto list = uids();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(fetch(list[0]) == kMessages[0]) << errors();
    ASSERT_EQ(imap_close(imap), 0) << errors();
}

}   // namespace
