// SPDX-License-Identifier: GPL-3.0-or-later
// Crash safety: conveyo-fetch killed with SIGKILL at random moments while it
// forwards 200 messages, several times, then run to its end. Every source
// message must reach the sink at least once, and each kill may cost at most
// one duplicate (the message whose end of data the server had accepted when
// the runner died, before the mark was on disk).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/dovecot.h"
#include "support/fetchhome.h"
#include "support/smtpsink.h"

namespace {

constexpr int kMessages = 200;
constexpr int kKills = 5;

struct CrashTest : ::testing::Test {
    DovecotPeer dc;
    SmtpSink sink;

    void SetUp() override {
        bool dcUp = false;
        std::thread t([&] { dcUp = dc.start(); });
        bool sinkUp = sink.start();
        t.join();
        ASSERT_TRUE(dcUp) << dc.error;
        ASSERT_TRUE(sinkUp) << sink.error;
    }

    // Message-ID tag of a stored message ("" when none).
    static std::string tagOf(const std::string& stored) {
        size_t p = stored.find("Message-ID: <");
        if (p == std::string::npos) return "";
        size_t e = stored.find('@', p);
        return stored.substr(p + 13, e - p - 13);
    }

    void crashScenario(const char* type, bool leave, int port, const std::string& user,
                       const std::string& box) {
        SCOPED_TRACE(std::string(type) + (leave ? " leave on server" : " delete"));
        ASSERT_TRUE(dc.addUser(user, "pw"));
        std::map<std::string, std::string> sent;   // tag -> stored form
        for (int i = 1; i <= kMessages; ++i) {
            std::string tag = user + "-" + std::to_string(i);
            std::string m = sampleMessage(tag, 2000 + (i * 37) % 3000);
            ASSERT_FALSE(dc.deliver(user, m).empty());
            sent[tag] = SmtpSink::asStored(m);
        }
        FetchHome home;
        FetchSettings set;
        set.smtpHost = SmtpSink::server(sink.port);
        set.dftFwd = box + "@test.example";
        FetchAccount a;
        a.addr = user + "@example.net";
        a.pass = "pw";
        a.user = user;
        a.server = DovecotPeer::server(port);
        a.type = type;
        a.leave = leave ? "-1" : "0";
        set.accounts = {a};
        home.write(set);

        unsigned seed = std::random_device{}();
        std::mt19937 rng(seed);
        int kills = 0;
        for (int k = 0; k < kKills; ++k) {
            // Kill while message n of this run is in progress, a little after it started.
            int n = std::uniform_int_distribution<int>(1, 30)(rng);
            int lagMs = std::uniform_int_distribution<int>(0, 40)(rng);
            std::string mark = "Forwarding message " + std::to_string(n) + " of";
            bool killed = false;
            auto r = home.runWatching([&](const std::string& out, pid_t pid) {
                if (out.find(mark) == std::string::npos) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(lagMs));
                kill(pid, SIGKILL);
                killed = true;
                return false;
            });
            if (killed) {
                EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
                ++kills;
            } else {
                EXPECT_EQ(r.status, 0) << r.out << r.err << dc.logTail();   // ran out of messages first
            }
        }
        auto r = home.run();
        ASSERT_EQ(r.status, 0) << r.out << r.err << dc.logTail();
        r = home.run();
        ASSERT_EQ(r.status, 0) << r.out << r.err << dc.logTail();
        EXPECT_EQ(r.out.find("Forwarding message"), std::string::npos) << "all done: " << r.out;

        // Postfix delivers after its 250; wait until everything sent arrived.
        ASSERT_TRUE(sink.waitFor(box, kMessages)) << sink.logTail();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::map<std::string, int> seen;
        int unknown = 0;
        for (const auto& stored : sink.messages(box)) {
            std::string body = SmtpSink::body(stored);
            std::string tag = tagOf(body);
            auto it = sent.find(tag);
            if (it == sent.end() || it->second != body) {
                ++unknown;
                continue;
            }
            ++seen[tag];
        }
        int missing = 0, duplicates = 0;
        for (const auto& [tag, body] : sent) {
            int n = seen.count(tag) ? seen[tag] : 0;
            if (n == 0) ++missing;
            if (n > 1) duplicates += n - 1;
        }
        printf("[ crash    ] %s %s: seed %u, %d kills, %d messages, %d duplicates, %d missing\n", type,
               leave ? "leave" : "delete", seed, kills, kMessages, duplicates, missing);
        RecordProperty(std::string(type) + (leave ? "_leave" : "_delete") + "_duplicates", duplicates);
        EXPECT_EQ(unknown, 0) << "a message arrived damaged";
        EXPECT_EQ(missing, 0) << "seed " << seed;
        EXPECT_LE(duplicates, kills) << "seed " << seed;
        if (leave) {
            EXPECT_EQ(dc.messages(user).size(), size_t(kMessages));
        } else {
            EXPECT_TRUE(dc.messages(user).empty()) << dc.messages(user).size() << " left";
            EXPECT_EQ(home.indexEntries(a.addr), "");
        }
    }
};

TEST_F(CrashTest, PopKilledAtRandomLosesNothing) {
    crashScenario("POP", false, dc.pop3, "crashpopdel", "alice");
    crashScenario("POP", true, dc.pop3, "crashpopkeep", "bob");
}

TEST_F(CrashTest, ImapKilledAtRandomLosesNothing) {
    crashScenario("IMAP", false, dc.imap, "crashimapdel", "alice");
    crashScenario("IMAP", true, dc.imap, "crashimapkeep", "bob");
}

}   // namespace
