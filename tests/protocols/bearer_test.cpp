// SPDX-License-Identifier: GPL-3.0-or-later
// An access token goes out only over TLS: on a plain connection each mail
// client refuses before anything of it is sent, though the server offers the
// OAuth mechanisms, and says what to choose instead.
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/imap.h"
#include "protocols/pop3.h"
#include "protocols/smtp.h"
#include "support/fixture.h"
#include "support/scriptserver.h"

namespace {

TEST(AccessToken, NeverSentOverAPlainConnection) {
    TracedHome home;
    // The login has the form address:token. The token must appear in neither the traffic nor the
    // trace log.
    const char* login = "joe@example.com:ya29.SECRET-token";
    PopSession* pop = pop_new();
    ImapSession* imap = imap_new();
    SmtpSession* smtp = smtp_new();
    ASSERT_TRUE(pop && imap && smtp);
    // script plays the server up to the capability reply; open runs one client against it; socket
    // is read afterwards for the error text and the connection state.
    struct Case {
        const char* label;
        std::function<void(ScriptServer&)> script;   // up to where the login would start
        std::function<int32_t(const std::string& server)> open;
        bSocket* socket;
        std::string sent;   // all the client sends before it gives up
    };
    const Case cases[] = {
        {"POP",
         [](ScriptServer& s) {
             s.send("+OK POP3 ready\r\n").expectLine("CAPA").send("+OK\r\nSASL XOAUTH2 OAUTHBEARER\r\n.\r\n");
         },
         [&](const std::string& server) {
             // kSecureNone asks for a plain connection, though the server advertises XOAUTH2 and
             // OAUTHBEARER.
             return pop_open(pop, server.c_str(), login, "POP", kSecureNone, true);
         },
         pop->socket, "CAPA\r\n"},
        {"IMAP",
         [](ScriptServer& s) {
             s.send("* OK ready\r\n")
                 .expectLine("A0001 CAPABILITY")
                 .send("* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER\r\nA0001 OK\r\n");
         },
         [&](const std::string& server) {
             return imap_open(imap, server.c_str(), login, "IMAP", kSecureNone, true);
         },
         imap->socket, "A0001 CAPABILITY\r\n"},
        {"SMTP",
         [](ScriptServer& s) {
             // The SMTP client still sends RSET and QUIT before it closes, so the script has to
             // answer both.
             s.send("220 ready\r\n")
                 .expectLine("EHLO [127.0.0.1]")
                 .send("250-smtp.test\r\n250-AUTH XOAUTH2 OAUTHBEARER\r\n250 HELP\r\n")
                 .expectLine("RSET")
                 .send("250 ok\r\n")
                 .expectLine("QUIT")
                 .send("221 bye\r\n");
         },
         [&](const std::string& server) {
             return smtp_open(smtp, server.c_str(), "1", login, kSecureNone, true);
         },
         smtp->socket, "EHLO [127.0.0.1]\r\nRSET\r\nQUIT\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptServer srv;
        c.script(srv);
        // The script ends by waiting for the client to close, so the server sees the whole
        // exchange before finish.
        srv.waitClose();
        srv.start();
        EXPECT_EQ(c.open(loopbackServer(srv.port())), -1);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        // The exact comparison proves that no AUTH command or token left the client.
        EXPECT_EQ(srv.received(), c.sent);
        // The two messages are joined by "|", and the first names the protocol from the case
        // label.
        EXPECT_EQ(socketErrors(c.socket), "The access token was not sent: the connection to the " +
                                              std::string(c.label) +
                                              " server is not encrypted.|Choose SSL/TLS or STARTTLS as "
                                              "Security in the settings of this server.");
        // The client leaves the socket disconnected after refusing.
        EXPECT_EQ(c.socket->connected, 0);
    }
    // Nothing of the token reached the trace log either.
    EXPECT_EQ(traceLog().find("SECRET"), std::string::npos);
    pop_delete(pop);
    imap_delete(imap);
    smtp_free(smtp);
}

}   // namespace
