// SPDX-License-Identifier: GPL-3.0-or-later
// Accounts that sign in with OAuth 2.0, run by the worker against the
// sign-in stand-in: the login gets a live access token (checked with the
// stand-in's introspection, as a mail server would), tokens are kept and
// renewed, a rotated refresh token is saved, and a sign-in that no longer
// works is reported once while the other accounts go on.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "accounts/modules.h"
#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/tokens.h"
#include "engine/watch.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/oauth.h"
#include "platform/runlock.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/fetchhome.h"
#include "support/fixture.h"
#include "support/oauthstandin.h"
#include "support/recordingbridge.h"

namespace {

struct Script {
    int refuse = 0;     // the "server" refuses this many logins with the token
    int messages = 0;   // queued, so the SMTP server is needed
};
std::map<std::string, Script> scripts;
std::vector<std::string> opened;   // "addr|secret" at each OpenAccount

int32_t Fake_OpenAccount(AccountModule* m) {
    std::string addr = globals.curAcctAddr;
    opened.push_back(addr + "|" + m->acct.secret);
    Script& s = scripts[addr];
    if (s.refuse > 0) {
        --s.refuse;
        return acctModule_fail(m, tokens_refused(m->acct.slot, "The IMAP server refused the access token."));
    }
    for (int i = 0; i < s.messages; ++i) {
        std::string id = addr + std::to_string(i);
        lines_append(&m->msgList, id.data(), id.size());
        ++m->msgCount;
    }
    return 0;
}
int32_t Fake_ProcessMsg(AccountModule*) { return 0; }
int32_t Fake_CloseAccount(AccountModule*) { return 0; }
void Fake_Init(AccountModule* m) {
    m->OpenAccount = Fake_OpenAccount;
    m->ProcessMsg = Fake_ProcessMsg;
    m->CloseAccount = Fake_CloseAccount;
}
const ModuleInit fakeTable[kAcctModuleKinds] = {Fake_Init, Fake_Init, Fake_Init, Fake_Init};

// The desktop's bridge as far as signing in goes.
struct SignInBridge : RecordingBridge {
    bool desktop = false;
    std::function<bool(int)> onSignIn;
    std::vector<int> signIns;
    bool canSignIn() override { return desktop; }
    bool signIn(int slot) override {
        signIns.push_back(slot);
        return onSignIn && onSignIn(slot);
    }
};

struct TokensTest : ::testing::Test {
    static OAuthStandIn* idp;
    FetchHome home;
    FetchSettings set;
    SignInBridge b;

    static void SetUpTestSuite() {
        idp = new OAuthStandIn;
        ASSERT_TRUE(idp->start()) << idp->error;
        idp->admin("user?name=joe@x&password=pw");
        idp->admin("user?name=smtp@x&password=pw");
    }
    static void TearDownTestSuite() {
        delete idp;
        idp = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(idp, nullptr);
        idp->admin("rotate?on=0");
        idp->admin("lifetime?n=3600");
        scripts.clear();
        opened.clear();
        tokens_reset();
        set.smtpHost = "127.0.0.1:1";
        set.dftFwd = "fwd@x";
        set.caFile = idp->caFile;
        set.extra = idp->settings("Microsoft");
        set.accounts = {{.addr = "joe@x", .pass = "", .server = "mail.x", .user = "joe@x"},
                        {.addr = "pw@x", .pass = "secret", .server = "mail.x", .user = "pw"}};
        set.accounts[0].oauth = "Microsoft";
        set.accounts[0].token = idp->admin("issue?user=joe@x");
        ASSERT_FALSE(set.accounts[0].token.empty());
    }
    void TearDown() override {
        worker_setModules(kModules);
        bridge_set(nullptr);
        FreeGlobals();
        tokens_reset();
    }

    // Writes the settings (unless told not to) and loads them as a program start would.
    void load(bool write = true) {
        if (write) home.write(set);
        setenv("XDG_CONFIG_HOME", home.config.c_str(), 1);
        setenv("XDG_DATA_HOME", home.data.c_str(), 1);
        InitGlobals();
        ASSERT_EQ(prefs_load(), 0);
        globals.indexPath = MailIndex_path();
        bridge_set(&b);
        worker_setModules(fakeTable);
    }
    void run(int autoRun = 0) {
        globals.stopRequest = 0;
        globals.autoRun = autoRun;
        globals.threadRunning = 1;
        MainThread_Run();
    }
    std::vector<std::string> secretsOf(const std::string& addr) {
        std::vector<std::string> r;
        for (const auto& o : opened)
            if (o.rfind(addr + "|", 0) == 0) r.push_back(o.substr(addr.size() + 1));
        return r;
    }
    bool live(const std::string& token, const std::string& user) {
        return idp->introspect(token) ==
               R"({"active": true, "username": ")" + user + R"(", "scope": "mail"})";
    }
};
OAuthStandIn* TokensTest::idp = nullptr;

TEST_F(TokensTest, LoginGetsALiveAccessTokenKeptForLaterRunsAndRenewedWhenExpired) {
    load();
    int before = idp->count("token refresh_token");
    run();
    run();
    auto seen = secretsOf("joe@x");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(live(seen[0], "joe@x")) << seen[0];
    EXPECT_EQ(seen[1], seen[0]) << "kept in memory while it is valid";
    EXPECT_EQ(idp->count("token refresh_token"), before + 1);
    EXPECT_EQ(secretsOf("pw@x"), (std::vector<std::string>{"secret", "secret"}))
        << "password accounts untouched";
    EXPECT_TRUE(b.alerts.empty());
    EXPECT_EQ(threadState.failedAccounts, 0);

    // A token about to run out is renewed before the login.
    idp->admin("lifetime?n=1");
    tokens_reset();
    run();
    run();
    seen = secretsOf("joe@x");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[3], seen[2]);
    EXPECT_TRUE(live(seen[3], "joe@x"));
    EXPECT_EQ(idp->count("token refresh_token"), before + 3);
}

TEST_F(TokensTest, RotatedRefreshTokenIsSavedAndWorksAfterARestart) {
    idp->admin("rotate?on=1");
    load();
    std::string old = set.accounts[0].token;
    run();
    std::string stored = home.storedField("Account1", 11, true);
    EXPECT_FALSE(stored.empty());
    EXPECT_NE(stored, old);
    EXPECT_EQ(stored, globals.prefs_acctToken[0]);
    EXPECT_EQ(home.storedField("Account1", 10, false), "Microsoft");
    EXPECT_EQ(home.storedField("Account2", 1, true), "pw@x:secret") << "other records kept";
    EXPECT_TRUE(b.alerts.empty());

    // A new start reads the saved token; the old one is gone at the provider.
    FreeGlobals();
    tokens_reset();
    load(/*write=*/false);
    run();
    EXPECT_TRUE(b.alerts.empty()) << b.alerts[0];
    EXPECT_TRUE(live(secretsOf("joe@x").back(), "joe@x"));
}

// Another run (conveyo-fetch, or the desktop program) renews the token with
// rotation while this process holds the one it loaded, which then no longer
// works: the renewal reads it again, and a save keeps what the other saved.
TEST_F(TokensTest, TokenAnotherRunRenewedIsReadAgainAndNeverWrittenOver) {
    idp->admin("rotate?on=1");
    load();
    auto otherRunRenews = [this](const std::string& token) {
        OAuthTokens got;
        std::string err;
        EXPECT_EQ(oauth_refresh(*prefs_oauthProvider("Microsoft"), token, nullptr, &got, &err), 0) << err;
        set.accounts[0].token = got.refreshToken;
        home.write(set);
        return got.refreshToken;
    };
    std::string theirs = otherRunRenews(set.accounts[0].token);
    run();
    EXPECT_TRUE(b.alerts.empty()) << b.alerts[0];
    ASSERT_EQ(secretsOf("joe@x").size(), 1u);
    EXPECT_TRUE(live(secretsOf("joe@x")[0], "joe@x"));
    std::string ours = home.storedField("Account1", 11, true);
    EXPECT_NE(ours, theirs) << "renewed from theirs and saved";
    EXPECT_EQ(ours, globals.prefs_acctToken[0]);

    theirs = otherRunRenews(ours);
    ASSERT_EQ(prefs_save(), 0);
    EXPECT_EQ(home.storedField("Account1", 11, true), theirs);
    EXPECT_EQ(home.storedField("Account2", 1, true), "pw@x:secret");
    tokens_reset();
    run();
    EXPECT_TRUE(b.alerts.empty()) << b.alerts[0];
}

TEST_F(TokensTest, RevokedSignInIsReportedOnceAndTheOtherAccountsGoOn) {
    load();
    idp->admin("revoke?user=joe@x");
    run();
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(b.alerts[0].rfind("Caution|-1|The sign-in for account joe@x has expired or was revoked.|", 0),
              0u)
        << b.alerts[0];
    EXPECT_NE(b.alerts[0].find("conveyo-fetch --sign-in joe@x"), std::string::npos) << b.alerts[0];
    EXPECT_TRUE(secretsOf("joe@x").empty()) << "never logged in without a token";
    EXPECT_EQ(secretsOf("pw@x").size(), 1u);
    EXPECT_EQ(threadState.failedAccounts, 1);

    // Timer runs: one log entry for the same refresh token, then silence.
    b.alerts.clear();
    for (int i = 0; i < 3; ++i) run(/*autoRun=*/1);
    EXPECT_TRUE(b.alerts.empty());
    int entries = 0;
    for (const auto& l : b.logs) entries += l.find("has expired or was revoked") != std::string::npos;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(secretsOf("pw@x").size(), 4u);
    EXPECT_TRUE(secretsOf("joe@x").empty());
    EXPECT_EQ(threadState.failedAccounts, 1) << "still a failure of each run";
}

TEST_F(TokensTest, AccountWithoutSignInAsksForOne) {
    set.accounts[0].token = "";
    load();
    run();
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_NE(b.alerts[0].find("has not signed in to Microsoft yet"), std::string::npos) << b.alerts[0];
}

TEST_F(TokensTest, DesktopSignInButtonSignsInAndTriesTheAccountAgain) {
    load();
    idp->admin("revoke?user=joe@x");
    b.desktop = true;
    b.replies = {3};
    b.onSignIn = [](int slot) {
        std::string fresh = idp->admin("issue?user=joe@x");
        return prefs_saveToken(slot, fresh.c_str()) == 0;
    };
    run();
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(b.alerts[0].rfind("Caution|Next Account, -1, Sign In...|", 0), 0u) << b.alerts[0];
    EXPECT_EQ(b.signIns, std::vector<int>{0});
    auto seen = secretsOf("joe@x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(live(seen[0], "joe@x"));
    EXPECT_EQ(threadState.failedAccounts, 0);

    // Sign In... that does not sign in: on to the next account, no loop.
    tokens_reset();
    idp->admin("revoke?user=joe@x");
    b.alerts.clear();
    b.replies = {3};
    b.nextReply = 0;
    b.onSignIn = nullptr;
    run();
    EXPECT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(threadState.failedAccounts, 1);

    // A timer run never opens the browser by itself: a log entry says how.
    b.alerts.clear();
    b.signIns.clear();
    b.logs.clear();
    run(/*autoRun=*/1);
    EXPECT_TRUE(b.alerts.empty());
    EXPECT_TRUE(b.signIns.empty());
    ASSERT_EQ(b.logs.size(), 1u);
    EXPECT_NE(b.logs[0].find("choose Get Mail, then Sign In..."), std::string::npos) << b.logs[0];
}

// A watch renews a sign-in only while no run holds the run lock, as a run
// does: the provider may rotate the refresh token that run is using.
TEST_F(TokensTest, WatchRenewsASignInOnlyUnderTheRunLock) {
    set.accounts[0].type = "IMAP";
    set.accounts[0].server = loopbackServer(1);   // refused: the watcher asks for its login again
    load();
    int before = idp->count("token refresh_token");
    int held = runLock_take(worker_dataFile("Conveyo Run Lock").c_str(), 0, nullptr);
    ASSERT_GE(held, 0);
    int sliceMs = watch_sliceMs;
    watch_sliceMs = 50;
    std::atomic<int32_t> stop{0};
    Watch* w = watch_start(&stop);
    auto serveFor = [w](int ms) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
             std::chrono::steady_clock::now() < until;)
            watch_next(w, 50);
    };
    serveFor(1000);
    EXPECT_EQ(idp->count("token refresh_token"), before) << "renewed while another run held the lock";
    runLock_release(held);
    serveFor(1000);
    EXPECT_EQ(idp->count("token refresh_token"), before + 1) << "renewed once the lock was free, then kept";
    watch_end(w);
    watch_sliceMs = sliceMs;
    EXPECT_TRUE(b.alerts.empty()) << b.alerts[0];
}

TEST_F(TokensTest, RefusedTokenIsRenewedOnceThenReported) {
    load();
    scripts["joe@x"].refuse = 1;
    run();
    auto seen = secretsOf("joe@x");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1], seen[0]) << "a fresh token for the second try";
    EXPECT_TRUE(b.alerts.empty());
    EXPECT_EQ(threadState.failedAccounts, 0);

    opened.clear();
    scripts["joe@x"].refuse = 5;
    run();
    EXPECT_EQ(secretsOf("joe@x").size(), 2u) << "one renewal, not a loop";
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_NE(b.alerts[0].find("has expired or was revoked"), std::string::npos);
    EXPECT_NE(b.alerts[0].find("The IMAP server refused the access token."), std::string::npos)
        << b.alerts[0];
    EXPECT_EQ(secretsOf("pw@x").size(), 1u);
}

TEST_F(TokensTest, ExpiredSmtpSignInIsReportedOncePerRun) {
    set.smtpOAuth = "Microsoft";
    set.smtpLogin = "smtp@x:";
    set.smtpToken = idp->admin("issue?user=smtp@x");
    load();
    idp->admin("revoke?user=smtp@x");
    scripts["joe@x"].messages = 1;
    scripts["pw@x"].messages = 1;
    run();
    ASSERT_EQ(b.alerts.size(), 1u) << b.alerts[1];
    EXPECT_NE(b.alerts[0].find("The sign-in for the SMTP server has expired or was revoked."),
              std::string::npos)
        << b.alerts[0];
    EXPECT_NE(b.alerts[0].find("conveyo-fetch --sign-in SMTP"), std::string::npos);
    EXPECT_EQ(threadState.failedAccounts, 2) << "neither account could forward";
}

}   // namespace
