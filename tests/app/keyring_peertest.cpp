// SPDX-License-Identifier: GPL-3.0-or-later
// conveyo-fetch with its passwords in a real desktop keyring (a private GNOME
// Keyring on a private session bus), a real Dovecot and the SMTP sink.
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/codec.h"
#include "foundation/trace.h"
#include "platform/secrets.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/b64.h"
#include "support/dovecot.h"
#include "support/fetchrun.h"
#include "support/keyring.h"

namespace {

struct KeyringE2E : FetchRunTest<DovecotPeer> {
    DovecotPeer& dc = peer;
    KeyringPeer kr;

    void SetUp() override {
        FetchRunTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(kr.start()) << kr.error;
        // Tracing on in the runs; the log lands in this home.
        home.env = {{"CONVEYO_TRACE", "1"}, {"HOME", home.tmp.path}};
    }

    FetchAccount account(const std::string& user, const std::string& fwd) {
        FetchAccount a;
        a.addr = user + "@example.net";
        a.pass = "Pw-" + user + ":9";
        a.user = user;
        a.server = DovecotPeer::server(dc.pop3);
        a.fwd = fwd;
        EXPECT_TRUE(dc.addUser(a.user, a.pass)) << dc.error;
        return a;
    }

    // Loads and saves the settings as the desktop program does: the
    // passwords move from the file into the keyring.
    void saveAsTheDesktopDoes() {
        setenv("XDG_CONFIG_HOME", home.config.c_str(), 1);
        InitGlobals();
        ASSERT_EQ(prefs_load(), 0);
        ASSERT_EQ(prefs_save(), 0);
        FreeGlobals();
    }

    std::string failText(const FetchHome::Result& r) {
        return "exit " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err +
               sink.logTail() + dc.logTail();
    }
};

TEST_F(KeyringE2E, LockedOutAccountFailsWithItsCauseAndTheOthersAreForwarded) {
    FetchAccount locked = account("lockedout", "alice@test.example");
    FetchAccount open = account("openacct", "bob@test.example");
    set.accounts = {locked, open};
    home.write(set);
    saveAsTheDesktopDoes();
    std::string file = readFile(home.settingsFile());
    ASSERT_NE(file.find("\nSecrets=keyring\n"), std::string::npos) << file;
    // The second account's password put back into the file by hand: it is
    // used from there, so the locked keyring shuts out only the first.
    std::string storedLogin = b64(open.addr + ":"), fileLogin = b64(open.addr + ":" + open.pass);
    ASSERT_NE(file.find(storedLogin), std::string::npos);
    file.replace(file.find(storedLogin), storedLogin.size(), fileLogin);
    writeFile(home.settingsFile(), file);

    EXPECT_FALSE(dc.deliver("lockedout", sampleMessage("locked-1")).empty()) << dc.error;
    EXPECT_FALSE(dc.deliver("openacct", sampleMessage("open-1")).empty()) << dc.error;
    EXPECT_FALSE(dc.deliver("openacct", sampleMessage("open-2")).empty()) << dc.error;
    ASSERT_TRUE(kr.lock()) << kr.error;

    auto r = home.run();
    EXPECT_EQ(r.status, 1) << failText(r);
    const std::string lockedOut =
        "Account: lockedout@example.net\nMessage: The password of this account could not be read from the "
        "desktop keyring.\nThe keyring is locked. Unlock it (it opens with your login password), then get "
        "mail again.\nAction: ";
    EXPECT_TRUE(has(r.out, lockedOut + "Retry account\n")) << r.out;
    EXPECT_TRUE(has(r.out, lockedOut + "Skip to next account\n")) << r.out;
    ASSERT_TRUE(sink.waitFor("bob", 2)) << failText(r);
    EXPECT_EQ(sink.messages("alice").size(), 0u);
    EXPECT_TRUE(has(r.out, "Forwarded 2 messages from 1 account; 1 account failed")) << r.out;
    // Never tried with an empty password: Dovecot saw no login for it.
    std::string serverLog = readFile(dc.dir + "/dovecot.log");
    EXPECT_TRUE(has(serverLog, "user=<openacct>")) << serverLog;
    EXPECT_FALSE(has(serverLog, "user=<lockedout>")) << serverLog;
    std::string history = readFile(home.data + "/Conveyo/Conveyo History");
    EXPECT_TRUE(has(history,
                    "\tlockedout@example.net\t\t\t\tFailed: The password of this account could not be "
                    "read from the desktop keyring."))
        << history;

    // Unlocked: the next run forwards what was left.
    ASSERT_TRUE(kr.unlock()) << kr.error;
    r = home.run();
    EXPECT_EQ(r.status, 0) << failText(r);
    ASSERT_TRUE(sink.waitFor("alice", 1)) << failText(r);
    EXPECT_EQ(sink.messages("bob").size(), 2u) << "nothing sent twice";

    // The keyring's password is nowhere else: not in the settings file, the
    // trace log, the history or the output.
    std::string trace = readFile(home.tmp.path + "/Conveyo Log.txt");
    EXPECT_TRUE(has(trace, "Keyring look-up for lockedout@example.net: locked")) << trace.substr(0, 2000);
    EXPECT_TRUE(has(trace, "Keyring look-up for lockedout@example.net: ok"));
    const std::string places[] = {readFile(home.settingsFile()), trace,
                                  readFile(home.data + "/Conveyo/Conveyo History"), r.out + r.err};
    for (const std::string& text : places)
        for (const std::string& secret : {locked.pass, b64(locked.addr + ":" + locked.pass)})
            EXPECT_FALSE(has(text, secret)) << secret;
}

TEST_F(KeyringE2E, LockedOutSmtpPasswordStopsTheRunAndLosesNothing) {
    // The SMTP login's password in the keyring; the accounts' in the file.
    set.smtpHost = SmtpSink::server(sink.authPort);
    set.smtpAuth = "1";
    set.smtpLogin = sink.user + ":";
    set.extra = {{"Secrets", "keyring"}};
    FetchAccount first = account("smtpfirst", "alice@test.example");
    FetchAccount second = account("smtpsecond", "bob@test.example");
    set.accounts = {first, second};
    home.write(set);
    ASSERT_EQ(secrets_store(SecretKind::SmtpPassword, {"", set.smtpHost, sink.user}, sink.pass),
              SecretResult::Ok);
    EXPECT_FALSE(dc.deliver("smtpfirst", sampleMessage("first-1")).empty()) << dc.error;
    EXPECT_FALSE(dc.deliver("smtpsecond", sampleMessage("second-1")).empty()) << dc.error;
    ASSERT_TRUE(kr.lock()) << kr.error;

    auto r = home.run();
    EXPECT_EQ(r.status, 1) << failText(r);
    EXPECT_TRUE(has(r.out,
                    "Message: The SMTP server's password could not be read from the desktop keyring.\n"
                    "The keyring is locked."))
        << r.out;
    EXPECT_TRUE(has(r.out, "No mail can be forwarded until then.")) << r.out;
    EXPECT_EQ(occurrences(r.out, "Message: The SMTP server's password"), 1) << r.out;
    EXPECT_TRUE(has(r.out, "Action: Cancel\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Account: smtpsecond@example.net")) << "the run stops at the first send";
    EXPECT_EQ(home.indexEntries(first.addr), "") << "nothing marked forwarded";

    ASSERT_TRUE(kr.unlock()) << kr.error;
    r = home.run();
    EXPECT_EQ(r.status, 0) << failText(r);
    ASSERT_TRUE(sink.waitFor("alice", 1)) << failText(r);
    ASSERT_TRUE(sink.waitFor("bob", 1)) << failText(r);
    EXPECT_FALSE(has(readFile(home.tmp.path + "/Conveyo Log.txt"), sink.pass));
    EXPECT_FALSE(has(readFile(home.settingsFile()), sink.pass));
}

}   // namespace
