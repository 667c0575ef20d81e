// SPDX-License-Identifier: GPL-3.0-or-later
// The Hotmail stand-in service (tests/standins/hotmail.py) for one test: a
// message store of its own, started on a free loopback port, stopped by its
// process id. The program reaches it through "ConnectTo" (connectTo()), so
// every URL keeps the service's host names; HTTPS needs caFile as "CAFile".
//
//   HotmailStandIn hm;
//   ASSERT_TRUE(hm.start()) << hm.error;
//   hm.account("joe@hotmail.com", "pw", {{"generation", "beta"}});
//   hm.message("joe@hotmail.com", 1, "id-1", text);
//   set.caFile = hm.caFile; set.extra = {{"ConnectTo", hm.connectTo()}};
//   ... run conveyo-fetch ...
//   hm.state("joe@hotmail.com", "id-1")   // "unread", "read" or "trash"
//   hm.problems()                        // requests it could not make sense of
//   hm.secrets()                         // session values, never to be in a log
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/tempdir.h"

struct HotmailStandIn {
    std::string store;    // the message store folder
    std::string caFile;   // the test CA that signed its certificate
    int port = 0;
    std::string error;   // why start() failed

    // script: a stand-in of tests/standins/ with the same options and store
    // layout; hosts: the names connectTo() maps to it.
    explicit HotmailStandIn(std::string script = "hotmail.py",
                            std::vector<std::string> hosts = {"mail.live.com", "login.live.com"});
    ~HotmailStandIn();
    HotmailStandIn(const HotmailStandIn&) = delete;
    HotmailStandIn& operator=(const HotmailStandIn&) = delete;

    bool start();
    void stop();

    // Sets up (or replaces the settings of) an account; config keys as the
    // stand-in's own description lists them.
    void account(const std::string& addr, const std::string& password,
                 const std::map<std::string, std::string>& config);
    // Puts a message in the account's inbox; order sorts oldest first.
    void message(const std::string& addr, int order, const std::string& id, const std::string& text);
    std::string state(const std::string& addr, const std::string& id) const;
    std::string problems() const;
    // Faults of the pages before a login, for every account ("" for none).
    void startFaults(const std::string& faults);
    // The session values (cookies, tokens) it handed out so far.
    std::vector<std::string> secrets() const;
    // The first of them that text holds ("" when none does).
    std::string secretIn(const std::string& text) const;

    // "host:port:127.0.0.1:<port>" for both ports of every host it serves.
    std::string connectTo() const;

private:
    TempDir tmp_;
    pid_t pid_ = -1;
    std::string script_;
    std::vector<std::string> hosts_;
};

// The Yahoo stand-in (tests/standins/yahoo.py): the same store and admin
// view; config keys and fault switches as the script describes.
struct YahooStandIn : HotmailStandIn {
    YahooStandIn()
        : HotmailStandIn("yahoo.py", {"mail.yahoo.com", "login.yahoo.com", "us.f1.mail.yahoo.com",
                                      "us.f1.dl.mail.yahoo.com", "us.mg1.mail.yahoo.com"}) {}
    // Addresses signed out of, one a line, in order.
    std::string signouts() const;
};
