// SPDX-License-Identifier: GPL-3.0-or-later
// The watchers against scripted IMAP servers: news from IDLE and from each
// connect, IDLE renewed, a dropped connection opened again, a refused login
// reported once and never tried again, servers without IDLE left to the
// timer, and the end of a watch.
#include "engine/watch.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "engine/bridge.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/fixture.h"
#include "support/recordingbridge.h"
#include "support/scriptserver.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string t(int n) {
    char buf[16];
    snprintf(buf, sizeof buf, "A%04d", n);
    return buf;
}

// A session of the watcher up to its IDLE (tags 1 to 4); caps: the
// capabilities after the login.
ScriptServer& toIdle(ScriptServer& srv, const std::string& caps = "IMAP4rev1 IDLE") {
    return srv.send("* OK ready\r\n")
        .expectLine(t(1) + " CAPABILITY")
        .send("* CAPABILITY IMAP4rev1 AUTH=LOGIN\r\n" + t(1) + " OK\r\n")
        .expectLine(t(2) + " LOGIN \"joe\" \"pw\"")
        .send(t(2) + " OK [CAPABILITY " + caps + "] Logged in\r\n")
        .expectLine(t(3) + " SELECT INBOX")
        .send("* 0 EXISTS\r\n" + t(3) + " OK\r\n");
}

struct WatchTest : ::testing::Test {
    TracedHome home;
    RecordingBridge b;
    Watch* w = nullptr;
    int saved[4] = {watch_sliceMs, watch_renewMs, watch_backoffMs[0], watch_backoffMs[1]};
    int savedSocketSlice = bSocket_sliceMs;

    void SetUp() override {
        InitGlobals();
        bridge_set(&b);
        globals.autoRun = 1;
        watch_sliceMs = 100;
        watch_backoffMs[0] = 100;
        watch_backoffMs[1] = 400;
    }
    void TearDown() override {
        watch_end(w);
        watch_sliceMs = saved[0];
        watch_renewMs = saved[1];
        watch_backoffMs[0] = saved[2];
        watch_backoffMs[1] = saved[3];
        bSocket_sliceMs = savedSocketSlice;
        bridge_set(nullptr);
        FreeGlobals();
    }
    static void setText(char** field, const std::string& v) {
        if (*field) mem_free(*field);
        *field = str_concat(v.c_str());
    }
    void account(int slot, const std::string& type, int port, const char* enable = "-1") {
        setText(&globals.prefs_acctAddr[slot], "joe" + std::to_string(slot) + "@example.net");
        setText(&globals.prefs_acctUser[slot], "joe");
        setText(&globals.prefs_acctPass[slot], "pw");
        setText(&globals.prefs_acctPop[slot], loopbackServer(port));
        setText(&globals.prefs_acctSecure[slot], "0");
        setText(&globals.prefs_acctEnable[slot], enable);
        setText(&globals.prefs_acctType[slot], type);
    }
    // The news of a watch over ms, all of it.
    uint32_t newsWithin(int ms) {
        uint32_t news = 0;
        for (auto until = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < until;)
            news |= watch_next(w, 50);
        return news;
    }
    // Waits until news of slot comes, at most ms; true when it did.
    bool newsOf(int slot, int ms = 5000) {
        for (auto until = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < until;)
            if (watch_next(w, 100) >> slot & 1u) return true;
        return false;
    }
};

// The connect is news (what came before it); an EXISTS in pieces is news;
// the IDLE is renewed on time with nothing but DONE sent while idling; the
// end sends DONE and LOGOUT and comes within the stop slice.
TEST_F(WatchTest, ForwardsOnConnectAndOnExistsAndRenewsIdle) {
    watch_renewMs = 1500;
    ScriptServer srv(lockstep());
    toIdle(srv)
        .expectLine(t(4) + " IDLE")
        .send("+ idling\r\n")
        .stall(700)
        .sendPieces({"* 1 EXI", "STS\r\n"})
        .expectLine("DONE")
        .send(t(4) + " OK done\r\n")
        .expectLine(t(5) + " IDLE")
        .send("+ idling\r\n")
        .expect("DONE\r\n" + t(6) + " LOGOUT\r\n")
        .waitClose();
    srv.start();
    account(0, "POP", 1);   // not watched: POP3
    account(1, "IMAP", srv.port());
    w = watch_start(&globals.stopRequest);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(newsOf(1)) << "the connect";
    EXPECT_TRUE(newsOf(1)) << "the EXISTS";
    EXPECT_EQ(watch_watching(w), 2u);
    // Past the renewal: DONE and IDLE again, no news.
    EXPECT_EQ(newsWithin(1500), 0u);
    auto start = Clock::now();
    globals.stopRequest = 1;
    watch_end(w);
    w = nullptr;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_TRUE(b.logs.empty());
}

// A connection that breaks during IDLE is opened again after the backoff,
// also past a server that is not ready yet (its greeting a BYE), and that
// connect is news: mail that came meanwhile is forwarded.
TEST_F(WatchTest, DroppedConnectionIsOpenedAgain) {
    ScriptServer srv(lockstep());
    toIdle(srv).expectLine(t(4) + " IDLE").send("+ idling\r\n").stall(300).close().accept();
    srv.send("* BYE Server shutting down.\r\n").close().accept();
    toIdle(srv).expectLine(t(4) + " IDLE").send("+ idling\r\n").waitClose();
    srv.start();
    account(0, "IMAP", srv.port());
    w = watch_start(&globals.stopRequest);
    EXPECT_TRUE(newsOf(0)) << "the first connect";
    EXPECT_TRUE(newsOf(0)) << "the connect after the drop";
    EXPECT_EQ(srv.connections(), 3);
    watch_end(w);
    w = nullptr;
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_TRUE(b.logs.empty());
}

// A refused login is told once, in one log entry with the server's answer,
// and never sent again; a server without IDLE, or one that refuses it, is
// left to the timer without a word. None of them is connected to again.
TEST_F(WatchTest, RefusedLoginAndServersWithoutIdleEndTheirWatch) {
    ScriptServer refusing(lockstep());
    refusing.send("* OK ready\r\n")
        .expectLine(t(1) + " CAPABILITY")
        .send("* CAPABILITY IMAP4rev1 IDLE AUTH=LOGIN\r\n" + t(1) + " OK\r\n")
        .expectLine(t(2) + " LOGIN \"joe\" \"pw\"")
        .send(t(2) + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
        .waitClose();
    ScriptServer noIdle(lockstep());
    toIdle(noIdle, "IMAP4rev1")
        .expect(t(4) + " CLOSE\r\n" + t(5) + " LOGOUT\r\n")
        .send(t(4) + " OK\r\n" + t(5) + " OK\r\n")
        .waitClose();
    ScriptServer idleRefused(lockstep());
    toIdle(idleRefused).expectLine(t(4) + " IDLE").send(t(4) + " NO not now\r\n").waitClose();
    ScriptServer* servers[] = {&refusing, &noIdle, &idleRefused};
    for (int i = 0; i < 3; ++i) {
        servers[i]->start();
        account(i, "IMAP", servers[i]->port());
    }
    w = watch_start(&globals.stopRequest);
    // Long enough for several backoffs, were anything retried.
    EXPECT_EQ(newsWithin(1500), 0u);
    EXPECT_EQ(watch_watching(w), 0u);
    for (ScriptServer* srv : servers) {
        srv->finish();
        EXPECT_EQ(srv->errors(), "");
        EXPECT_EQ(srv->connections(), 1);
    }
    ASSERT_EQ(b.logs.size(), 1u);
    EXPECT_NE(b.logs[0].find("joe0@example.net"), std::string::npos) << b.logs[0];
    EXPECT_NE(b.logs[0].find("NO [AUTHENTICATIONFAILED] Authentication failed."), std::string::npos)
        << b.logs[0];
    EXPECT_NE(b.logs[0].find("Watch ended"), std::string::npos) << b.logs[0];
}

// Ending the watch without a stop request (the desktop's check box
// cleared) cuts short a connect still waiting for the server's greeting.
TEST_F(WatchTest, EndingTheWatchCutsAWaitingConnectShort) {
    ScriptServer silent;
    silent.stall(10000);   // accepts, never greets
    silent.start();
    bSocket_sliceMs = 500;   // a greeting is awaited 36 slices: 18 s
    account(0, "IMAP", silent.port());
    w = watch_start(&globals.stopRequest);
    for (auto until = Clock::now() + std::chrono::seconds(5);
         silent.connections() == 0 && Clock::now() < until;)
        watch_next(w, 50);
    ASSERT_EQ(silent.connections(), 1);
    auto start = Clock::now();
    watch_end(w);
    w = nullptr;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}   // namespace
