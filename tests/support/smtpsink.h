// SPDX-License-Identifier: GPL-3.0-or-later
// A private Postfix for peer tests (tests/peers/smtpd.sh): SMTP on three
// 127.0.0.1 ports chosen at start, delivery into Maildirs read directly.
// Needs root.
//
//   SmtpSink sink;
//   ASSERT_TRUE(sink.start()) << sink.error;
//   ... smtp_open(s, SmtpSink::server(sink.port).c_str(), "0", "", 0) ...
//   ... RCPT TO alice@test.example ...
//   ASSERT_TRUE(sink.waitFor("alice", 1)) << sink.logTail();
//   SmtpSink::body(sink.messages("alice")[0])   // what the client sent
//
// Ports: `port` plain, no AUTH; `authPort` plain, AUTH LOGIN (alone)
// required before RCPT; `tlsPort` TLS from the first byte with the test CA's
// localhost certificate (caFile), AUTH offered but not required;
// `submissionPort` STARTTLS required, then AUTH (PLAIN, LOGIN) required. Recipients
// must be in test.example (others get 554 at RCPT): alice, bob and carol
// have mailboxes of their own, every other local part lands in "other".
//
// Postfix stores messages with LF line ends and adds its own trace headers
// on top (Return-Path, Delivered-To, Received); see body() and asStored().
#pragma once

#include <string>
#include <vector>

#include "support/tempdir.h"

struct SmtpSink {
    std::string dir;   // instance folder: config, queue, mail, logs
    int port = 0, authPort = 0, tlsPort = 0, submissionPort = 0;
    std::string user, pass;    // the AUTH login; the password holds a ":"
    std::string maildirBase;   // <maildirBase>/<box>/{new,cur}
    std::string caFile;        // PEM of the CA that signed the server certificate
    std::string error;         // why start() failed
    // Set before start(): an introspection address (the sign-in stand-in's
    // /introspect over plain http) that adds XOAUTH2 and OAUTHBEARER where
    // PLAIN is offered; "" for password logins only.
    std::string oauthUrl;

    SmtpSink();
    ~SmtpSink();   // stops the servers; the folder goes with it
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    bool start();
    void stop();

    // Every message of the box, oldest first, as stored.
    std::vector<std::string> messages(const std::string& box) const;
    // Waits until the box holds at least n messages: delivery happens after
    // the server's 250, in the queue manager. False after maxMs.
    bool waitFor(const std::string& box, size_t n, int maxMs = 60000) const;
    // Deletes every delivered message.
    void clear();

    // "127.0.0.1:port", the form of the SMTP server setting.
    static std::string server(int port) { return "127.0.0.1:" + std::to_string(port); }
    // A stored message without the header lines Postfix puts on top of it
    // (its Return-Path, Delivered-To and Received, in that order).
    static std::string body(const std::string& stored);
    // The stored form of a message sent as DATA: CR LF becomes LF, and a
    // message that does not end with a line end gets one.
    static std::string asStored(const std::string& sent);

    // The last lines of the Postfix and Dovecot logs, for failure messages.
    std::string logTail() const;

private:
    TempDir tmp_;
    bool running_ = false;
};
