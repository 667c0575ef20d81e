// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program's watch against a scripted IMAP server: news starts
// a run over the account that got mail (the timer's last check untouched),
// Stop closes the watch's connection at once, Get Mail opens it again and
// unchecking the box closes it.
#include "ui/watching.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <QPushButton>

#include "engine/worker.h"
#include "foundation/trace.h"
#include "prefs/globals.h"
#include "support/scriptserver.h"
#include "ui/mainform.h"
#include "uifixture.h"

namespace {

std::atomic<int> runs{0};
std::atomic<uint32_t> lastSlots{0};
std::atomic<bool> hold{false};

// In place of the worker: notes the run's slots; a run started while hold
// is set lasts until a stop.
int recordRun(uint32_t slots) {
    bool held = hold.load();
    lastSlots = slots;
    ++runs;
    while (held && globals.stopRequest.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ResetStart();
    return 0;
}

std::string t(int n) {
    char buf[16];
    snprintf(buf, sizeof buf, "A%04d", n);
    return buf;
}

// A connection of the watcher up to its IDLE.
ScriptServer& toIdle(ScriptServer& srv) {
    return srv.send("* OK ready\r\n")
        .expectLine(t(1) + " CAPABILITY")
        .send("* CAPABILITY IMAP4rev1 IDLE AUTH=LOGIN\r\n" + t(1) + " OK\r\n")
        .expectLine(t(2) + " LOGIN \"bob\" \"secret\"")
        .send(t(2) + " OK\r\n")
        .expectLine(t(3) + " SELECT INBOX")
        .send("* 0 EXISTS\r\n" + t(3) + " OK\r\n")
        .expectLine(t(4) + " IDLE")
        .send("+ idling\r\n");
}

struct WatchingTest : UiFixture {};

TEST_F(WatchingTest, NewMailStartsARunAndStopOrUncheckingClosesTheWatch) {
    ScriptServer srv(lockstep());
    const std::string quit = "DONE\r\n" + t(5) + " LOGOUT\r\n";
    // The first connection ended by Stop, the second (Get Mail's) by
    // clearing the box.
    toIdle(srv).stall(700).send("* 1 EXISTS\r\n").expect(quit).waitClose().accept();
    toIdle(srv).expect(quit).waitClose();
    srv.start();
    runs = 0;
    hold = false;
    MainForm_setWorkerEntry(recordRun);
    writeSettings({{"SMTPHost", "127.0.0.1"},
                   {"autoFwd", "0"},
                   {"Watch", "-1"},
                   {"Account1", accountRecord("ann@example.test", "POP")},
                   {"Account2", accountRecord("bob@example.test", "IMAP", "-1",
                                              "127.0.0.1:" + std::to_string(srv.port()))}});
    MainForm* form = open();

    // The connect, then the EXISTS: each a run over slot 1 alone, which
    // leaves the timer's last check as it was.
    ASSERT_TRUE(waitFor([] { return runs.load() == 1; }));
    hold = true;
    ASSERT_TRUE(waitFor([] { return runs.load() == 2; }));
    EXPECT_EQ(lastSlots.load(), 1u << 1);
    EXPECT_EQ(globals.lastCheckTicks, 0u);

    // Stop during that run ends the watch too, without waiting on the server.
    ASSERT_EQ(form->getMailButton()->text(), "Stop");
    auto start = std::chrono::steady_clock::now();
    form->getMailButton()->click();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    hold = false;
    ASSERT_TRUE(waitFor([] { return globals.threadRunning.load() == 0; }));

    // Get Mail: a full run, and the watch opened again; clearing the box
    // closes it.
    form->getMailButton()->click();
    ASSERT_TRUE(waitFor([] { return runs.load() >= 4; }));   // that run, and the connect's
    EXPECT_EQ(srv.connections(), 2);
    ASSERT_TRUE(waitFor([] { return globals.threadRunning.load() == 0; }));
    globals.prefs_watch = 0;
    Watching_update();
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

}   // namespace
