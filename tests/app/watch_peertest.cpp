// SPDX-License-Identifier: GPL-3.0-or-later
// conveyo-fetch --watch end to end: a real Dovecot whose IDLE tells of mail
// delivered into the Maildir, a real Postfix as the SMTP server. Each
// message must reach the sink within seconds, and exactly once, whatever
// else runs beside the watch.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/fetchrun.h"

namespace {

using Clock = std::chrono::steady_clock;

struct WatchE2E : FetchRunTest<DovecotPeer> {
    DovecotPeer& dc = peer;

    FetchAccount account(const std::string& user, int port, const char* secure, const char* leave,
                         const std::string& fwd) {
        FetchAccount a;
        a.addr = user + "@example.net";
        a.pass = "pw " + user;
        a.user = user;
        a.server = DovecotPeer::server(port);
        a.type = "IMAP";
        a.secure = secure;
        a.leave = leave;
        a.fwd = fwd;
        EXPECT_TRUE(dc.addUser(a.user, a.pass)) << dc.error;
        return a;
    }
    void deliver(const std::string& user, const std::string& tag) {
        EXPECT_FALSE(dc.deliver(user, sampleMessage(tag)).empty()) << dc.error;
    }
    // How many of the box's messages carry the tag in their subject.
    int copies(const std::string& box, const std::string& tag) {
        int n = 0;
        for (const auto& m : sink.messages(box)) n += has(m, "Subject: sample " + tag + "\n");
        return n;
    }
    // Waits (at most ms) until the box holds the tagged message; the
    // seconds it took, or -1.
    double arrival(const std::string& box, const std::string& tag, int ms = 30000) {
        auto start = Clock::now();
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
            if (copies(box, tag) > 0) return std::chrono::duration<double>(Clock::now() - start).count();
            usleep(50000);
        }
        return -1;
    }

    // Runs conveyo-fetch --watch; once its first pass is over, steps are
    // called in turn (each true when done with), then SIGTERM. *endSeconds:
    // from SIGTERM to its exit.
    FetchHome::Result watch(const std::vector<std::function<bool()>>& steps, double* endSeconds) {
        size_t next = 0;
        Clock::time_point termAt{};
        auto r = home.runWatching(
            [&](const std::string& out, pid_t pid) {
                if (!has(out, "Forwarded ")) return true;
                while (next < steps.size() && steps[next]()) ++next;
                if (next < steps.size() && !HasFailure()) return true;
                termAt = Clock::now();
                kill(pid, SIGTERM);
                return false;
            },
            180000, {"--watch"});
        *endSeconds = std::chrono::duration<double>(Clock::now() - termAt).count();
        return r;
    }
    std::string failText(const FetchHome::Result& r) {
        return "exit " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err +
               sink.logTail() + dc.logTail();
    }
};

// Two accounts watched at once (plain and TLS, one leaving mail on the
// server, one deleting it): mail delivered while the watch runs is at the
// SMTP server within seconds; a second conveyo-fetch started beside the
// watch forwards nothing twice; SIGTERM ends the watch at once.
TEST_F(WatchE2E, ForwardsArrivingMailOnceAndEndsOnSigterm) {
    set.accounts = {account("wplain", dc.imap, "0", "-1", "alice@test.example"),
                    account("wtls", dc.imaps, "-1", "0", "bob@test.example")};
    home.write(set);
    deliver("wplain", "before");
    double seconds[2] = {-1, -1};
    FetchHome::Result beside;
    double endSeconds = 0;
    auto r = watch({
                       [&] {
                           deliver("wplain", "new-a");
                           deliver("wtls", "new-b");
                           seconds[0] = arrival("alice", "new-a");
                           seconds[1] = arrival("bob", "new-b");
                           return true;
                       },
                       [&] {
                           // The second run and the watch race for this one.
                           deliver("wplain", "raced");
                           deliver("wtls", "raced");
                           beside = home.run(60000);
                           return arrival("alice", "raced") >= 0 && arrival("bob", "raced") >= 0;
                       },
                       [&] {
                           usleep(3000000);   // a copy too many would be here by now
                           return true;
                       },
                   },
                   &endSeconds);
    EXPECT_EQ(r.status, 0) << failText(r);
    EXPECT_TRUE(has(r.out, "Forwarded 1 message from 1 account; 0 accounts failed\n")) << r.out;
    for (double s : seconds) {
        EXPECT_GE(s, 0) << failText(r);
        EXPECT_LT(s, 10) << "seconds from delivery to the SMTP server";
    }
    EXPECT_EQ(beside.status, 0) << beside.out << beside.err;
    EXPECT_LT(endSeconds, 2) << r.out;
    EXPECT_TRUE(has(r.err, "SIGTERM received")) << r.err;
    EXPECT_EQ(copies("alice", "before"), 1);
    for (const char* tag : {"new-a", "raced"}) EXPECT_EQ(copies("alice", tag), 1) << tag;
    for (const char* tag : {"new-b", "raced"}) EXPECT_EQ(copies("bob", tag), 1) << tag;
    EXPECT_TRUE(dc.messages("wtls").empty()) << "forwarded and deleted";
    EXPECT_EQ(dc.messages("wplain").size(), 3u);
}

// Dovecot goes away while the watch idles and comes back: mail delivered
// meanwhile is forwarded after the watcher connected again, once.
TEST_F(WatchE2E, CatchesUpAfterTheServerComesBack) {
    set.accounts = {account("wback", dc.imap, "0", "-1", "alice@test.example")};
    home.write(set);
    double endSeconds = 0;
    auto r = watch({
                       [&] {
                           EXPECT_TRUE(dc.restart([&] { deliver("wback", "outage"); })) << dc.error;
                           return true;
                       },
                       [&] { return arrival("alice", "outage", 60000) >= 0; },
                       [&] {
                           deliver("wback", "after");
                           return arrival("alice", "after") >= 0;
                       },
                   },
                   &endSeconds);
    EXPECT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(copies("alice", "outage"), 1) << failText(r);
    EXPECT_EQ(copies("alice", "after"), 1) << failText(r);
    EXPECT_LT(endSeconds, 2);
}

}   // namespace
