// SPDX-License-Identifier: GPL-3.0-or-later
// A private Dovecot for peer tests (tests/peers/dovecot.sh): POP3, POP3S,
// IMAP and IMAPS on 127.0.0.1 ports chosen at start, users added at run
// time, Maildirs filled and read directly. Needs root.
//
//   DovecotPeer dc;
//   ASSERT_TRUE(dc.start()) << dc.error;
//   dc.addUser("joe", "pa ss:word");
//   dc.deliver("joe", "Subject: x\r\n\r\nbody\r\n");
//   ... client to dc.server(dc.pop3) with its socket's caFile = dc.caFile ...
//   dc.messages("joe")   // what is left on the server
//
// Message files should use CR LF line ends: then POP3 RETR and IMAP RFC822
// return them byte for byte.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/tempdir.h"

struct DovecotPeer {
    std::string dir;   // instance folder (config, log, passwd, mail)
    int pop3 = 0, pop3s = 0, imap = 0, imaps = 0;
    std::string caFile;   // PEM of the CA that signed the server certificate
    std::string error;    // why start() or a call failed
    // Set before start(): an introspection address (the sign-in stand-in's
    // /introspect over plain http) that makes XOAUTH2 and OAUTHBEARER work
    // too, for users named by the token; "" for password logins only.
    std::string oauthUrl;

    DovecotPeer();
    ~DovecotPeer();   // stops the server; the folder goes with it
    DovecotPeer(const DovecotPeer&) = delete;
    DovecotPeer& operator=(const DovecotPeer&) = delete;

    // mechs: the SASL mechanism list; "login" makes IMAP announce no
    // AUTH=PLAIN. False with error set when Dovecot did not come up.
    bool start(const std::string& mechs = "plain");
    void stop();
    // Stops the server and its client sessions (their connections drop),
    // calls meanwhile() and starts it again on the same ports. False with error set when
    // it did not come back.
    bool restart(const std::function<void()>& meanwhile);

    // Adds or replaces a user; any password bytes but NUL, CR and LF.
    bool addUser(const std::string& user, const std::string& password);

    // Puts a message into the user's Maildir/new (in delivery order: file
    // names rise); returns its file name, "" on failure.
    std::string deliver(const std::string& user, const std::string& bytes);

    // Flags a delivered message \Deleted, as another client would (the
    // Maildir flag T); false when it is not found.
    bool flagDeleted(const std::string& user, const std::string& fileName);

    // Contents of every message file in the user's Maildir (new and cur),
    // ordered by file name, i.e. by delivery.
    std::vector<std::string> messages(const std::string& user) const;

    // "127.0.0.1:port", the form of an account's server setting.
    static std::string server(int port) { return "127.0.0.1:" + std::to_string(port); }

    // The last lines of Dovecot's log, for failure messages.
    std::string logTail() const;

private:
    TempDir tmp_;
    bool running_ = false;
    int uid_ = -1, gid_ = -1;
    int watchdog_ = -1;   // child that stops the server should this process die
    unsigned seq_ = 0;
};
