// SPDX-License-Identifier: GPL-3.0-or-later
// Signing in with OAuth 2.0 against the sign-in stand-in: the browser sign-in
// (a test browser fills in the stand-in's form and follows its redirect to
// the program's loopback listener), `conveyo-fetch --sign-in` with the
// device code entered at the stand-in's verification page, and a
// conveyo-fetch run with a revoked sign-in beside a working account.
#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/oauth.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/b64.h"
#include "support/dovecot.h"
#include "support/fetchrun.h"
#include "support/oauthstandin.h"
#include "support/smtpsink.h"

namespace {

// The stand-in with one user, and the settings that point Microsoft at it.
struct SignInTest : ::testing::Test {
    OAuthStandIn idp;
    FetchHome home;
    FetchSettings set;

    void SetUp() override {
        ASSERT_TRUE(idp.start()) << idp.error;
        idp.admin("user?name=joe@x&password=pw");
        set.smtpHost = "127.0.0.1:1";
        set.caFile = idp.caFile;
        set.extra = idp.settings("Microsoft");
        FetchAccount a{.addr = "joe@x", .pass = "", .server = "mail.x", .user = "joe@x"};
        a.oauth = "Microsoft";
        set.accounts = {a, {.addr = "pw@x", .pass = "secret", .server = "mail.x", .user = "pw"}};
        home.write(set);
        // The in-process sign-ins read the same settings.
        setenv("XDG_CONFIG_HOME", home.config.c_str(), 1);
        InitGlobals();
        ASSERT_EQ(prefs_load(), 0);
    }
    void TearDown() override { FreeGlobals(); }

    // A settings value changed in the file and in this process.
    void setValue(const std::string& name, const std::string& value) {
        bool found = false;
        for (auto& kv : set.extra)
            if (kv.first == name) {
                kv.second = value;
                found = true;
            }
        if (!found) set.extra.push_back({name, value});
        home.write(set);
        FreeGlobals();
        InitGlobals();
        ASSERT_EQ(prefs_load(), 0);
    }

    const OAuthProvider& microsoft() { return *prefs_oauthProvider("Microsoft"); }

    // The browser sign-in, a test browser answering the sign-in page with
    // action ("allow", "deny"): its result; *page is what the browser was
    // shown at the end, *status the test browser's exit status.
    int browserSignIn(const std::string& action, OAuthTokens* t, std::string* err, std::string* page,
                      int* status) {
        OAuthSignIn s;
        if (oauth_beginSignIn(microsoft(), "joe@x", &s, err) < 0) return -1;
        std::thread browser([&] {
            *page = runSignInBrowser({"code", s.url, "joe@x", "pw", idp.caFile, action}, status);
        });
        int rc = oauth_finishSignIn(&s, 60000, nullptr, t, err);
        browser.join();
        return rc;
    }

    // Whether the refresh token still gets an access token.
    bool refreshes(const std::string& refreshToken) {
        OAuthTokens t;
        std::string err;
        return oauth_refresh(microsoft(), refreshToken, nullptr, &t, &err) == 0 && !t.accessToken.empty();
    }

    // --sign-in, with the code entered by a test browser as `action`.
    FetchHome::Result deviceSignIn(const std::string& who, const std::string& action, std::string* browserOut,
                                   const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"--sign-in", who};
        args.insert(args.end(), more.begin(), more.end());
        bool entered = false;
        return home.runWatching(
            [&](const std::string& out, pid_t) {
                const std::string open = "To sign in, open ", enter = " and enter the code ";
                size_t a = out.find(open), b = out.find(enter);
                size_t end = b == std::string::npos ? b : out.find(".\n", b);
                if (entered || end == std::string::npos) return true;
                std::string uri = out.substr(a + open.size(), b - a - open.size());
                std::string code = out.substr(b + enter.size(), end - b - enter.size());
                int st = 0;
                *browserOut = runSignInBrowser({"device", uri, code, "joe@x", "pw", idp.caFile, action}, &st);
                entered = true;
                return true;
            },
            60000, args);
    }
};

TEST_F(SignInTest, BrowserSignInThroughTheLoopbackRedirect) {
    for (const char* action : {"allow", "deny"}) {
        std::string err, page;
        int status = -1;
        OAuthTokens t;
        int rc = browserSignIn(action, &t, &err, &page, &status);
        if (std::string(action) == "allow") {
            ASSERT_EQ(rc, 0) << err << "\n" << page;
            EXPECT_NE(page.find("Sign-in complete. You can close this page and return to Conveyo."),
                      std::string::npos)
                << page;
            EXPECT_FALSE(t.accessToken.empty());
            EXPECT_TRUE(refreshes(t.refreshToken));
            EXPECT_EQ(idp.count("token authorization_code"), 1) << "the stand-in checked the PKCE verifier";
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, "The sign-in was refused.") << page;
            EXPECT_NE(page.find("The sign-in was refused."), std::string::npos) << page;
        }
        EXPECT_EQ(status, 0) << page;
    }
    EXPECT_EQ(idp.problems(), "");
}

// An OpenID Connect server gives the refresh token only to a sign-in that
// asked for consent (Google too, which wants access_type=offline as well):
// OAuthMicrosoftAuthorizeExtra carries the prompt. The browser's page is
// answered after the code exchange and says how it ended.
TEST_F(SignInTest, ConsentPromptGetsTheRefreshTokenAndThePageTellsTheOutcome) {
    struct Case {
        std::string extra, err, page;
    };
    const Case cases[] = {
        {"prompt=consent", "", "Sign-in complete. You can close this page and return to Conveyo."},
        {"", "The sign-in server gave no refresh token, so Conveyo could not sign in again by itself.",
         "Signing in did not succeed. The sign-in server gave no refresh token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        setValue("OAuthMicrosoftAuthorizeExtra", c.extra);
        std::string err, page;
        int status = -1;
        OAuthTokens t;
        int rc = browserSignIn("allow", &t, &err, &page, &status);
        EXPECT_EQ(rc, c.err.empty() ? 0 : -1) << err;
        EXPECT_EQ(c.err.empty() ? "" : err, c.err);
        EXPECT_EQ(t.refreshToken.empty(), !c.err.empty());
        EXPECT_NE(page.find(c.page), std::string::npos) << page;
        EXPECT_EQ(status, 0) << page;
    }
    EXPECT_EQ(idp.count("token authorization_code"), 2);
}

TEST_F(SignInTest, CodeOfAnotherSignInIsNotTaken) {
    // A code the stand-in issued for one listener, replayed against the
    // exchange of another: the verifier does not match, nothing is stored.
    OAuthSignIn s;
    std::string err;
    ASSERT_EQ(oauth_beginSignIn(microsoft(), "", &s, &err), 0) << err;
    std::string page;
    int status;
    std::thread browser([&] {
        page = runSignInBrowser({"code", s.url, "joe@x", "pw", idp.caFile}, &status);
    });
    std::string code;
    ASSERT_EQ(oauth_waitForCode(&s, 60000, nullptr, &code, &err), 0) << err;
    oauth_endSignIn(&s);
    browser.join();
    OAuthSignIn other;
    ASSERT_EQ(oauth_beginSignIn(microsoft(), "", &other, &err), 0);
    std::string form = "grant_type=authorization_code&code=" + oauth_formEncode(code) +
                       "&redirect_uri=" + oauth_formEncode(s.redirectUri) +
                       "&code_verifier=" + other.verifier + "&client_id=conveyo-test";
    int httpStatus = 0;
    std::string body, why;
    ASSERT_EQ(oauth_post(microsoft(), microsoft().tokenUrl, form, nullptr, &httpStatus, &body, &err), 0)
        << err;
    OAuthTokens t;
    EXPECT_EQ(oauth_readTokenAnswer(httpStatus, body, &t, &code, &why), kOAuthExpired) << body;
    oauth_endSignIn(&other);
}

TEST_F(SignInTest, FetchSignInWithTheDeviceCodeStoresTheSignIn) {
    idp.admin("slowdown?n=1");
    std::string browserOut;
    FetchHome::Result r = deviceSignIn("JOE@x", "allow", &browserOut);
    ASSERT_EQ(r.status, 0) << r.out << r.err << browserOut;
    EXPECT_NE(r.out.find("Signed in: JOE@x forwards with this sign-in from now on."), std::string::npos)
        << r.out;
    EXPECT_NE(browserOut.find("Signed in."), std::string::npos) << browserOut;
    EXPECT_GE(idp.count("token urn:ietf:params:oauth:grant-type:device_code"), 2)
        << "slow_down, then on to done";
    EXPECT_EQ(idp.problems(), "");
    std::string stored = home.storedField("Account1", 11, true);
    EXPECT_TRUE(refreshes(stored)) << stored;
    EXPECT_EQ(home.storedField("Account2", 1, true), "pw@x:secret");
    EXPECT_EQ(r.out.find(stored), std::string::npos) << "the token is never printed";
    EXPECT_EQ(r.err.find(stored), std::string::npos);
}

// A client registered with a secret authenticates at the device endpoint
// too, the way OAuthMicrosoftClientAuth says; a refusal shows the server's
// description.
TEST_F(SignInTest, ConfidentialClientAuthenticatesAtEveryEndpoint) {
    const std::string secret = "s3cr:t +%/&";
    for (const char* method : {"post", "basic"}) {
        SCOPED_TRACE(method);
        idp.admin("client?id=conveyo-test&secret=" + oauth_formEncode(secret) + "&method=" + method);
        setValue("OAuthMicrosoftClientAuth", method);
        setValue("OAuthMicrosoftClientSecret", secret);
        int before = idp.count(std::string("client ") + method);
        std::string browserOut;
        FetchHome::Result r = deviceSignIn("joe@x", "allow", &browserOut);
        ASSERT_EQ(r.status, 0) << r.out << r.err << browserOut;
        EXPECT_GE(idp.count(std::string("client ") + method), before + 2) << "the device and token endpoints";
        EXPECT_TRUE(refreshes(home.storedField("Account1", 11, true)));
        EXPECT_EQ(r.out.find(secret), std::string::npos);
    }
    EXPECT_EQ(idp.count("client public"), 0);

    setValue("OAuthMicrosoftClientSecret", "wrong");
    FetchHome::Result r = home.run(60000, {"--sign-in", "joe@x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("The sign-in server refused the device sign-in (HTTP 401, invalid_client): stand-in: "
                   "invalid_client."),
        std::string::npos)
        << r.err;
    EXPECT_EQ(idp.problems(), "");
}

TEST_F(SignInTest, FetchSignInFailuresSayWhy) {
    std::string browserOut;
    FetchHome::Result r = deviceSignIn("joe@x", "deny", &browserOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The sign-in was refused."), std::string::npos) << r.err;
    EXPECT_EQ(home.storedField("Account1", 11, true), "");

    struct Case {
        std::string who;
        int status;
        std::string errPart;
    };
    const Case cases[] = {
        {"nobody@x", 2, "no account with the address \"nobody@x\""},
        {"pw@x", 2, "signs in with a password"},
        {"SMTP", 2, "the SMTP server signs in with a password"},
    };
    for (const Case& c : cases) {
        r = home.run(60000, {"--sign-in", c.who});
        EXPECT_EQ(r.status, c.status) << c.who;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.who << ": " << r.err;
    }

    // No client id, and no terminal to ask on: the text says how to give one.
    setValue("OAuthMicrosoftClientId", "");
    r = home.run(60000, {"--sign-in", "joe@x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("give it with --client-id ID"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(microsoft().registerUrl), std::string::npos) << r.err;
    r = home.run(60000, {"--client-id", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--client-id goes with --sign-in"), std::string::npos) << r.err;
}

// Where the build brings no client id, --client-id gives the user's own: the
// sign-in uses it and it is stored, with the client secret Google's clients
// have read from standard input (the stand-in takes only that pair); later
// runs renew the sign-in with it.
TEST_F(SignInTest, FetchSignInTakesTheClientIdGiven) {
    for (auto& v : idp.settings("Google"))
        if (v.first.find("Client") == std::string::npos) set.extra.push_back(v);
    set.accounts[0].oauth = "Google";
    setValue("OAuthGoogleClientId", "");
    const OAuthProvider& google = *prefs_oauthProvider("Google");
    ASSERT_FALSE(google.builtInClient);
    idp.admin("client?id=my-app-2&secret=" + oauth_formEncode("Typed Secret 3"));
    home.input = "Typed Secret 3\n";
    std::string browserOut;
    FetchHome::Result r = deviceSignIn("joe@x", "allow", &browserOut, {"--client-id", "my-app-2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << browserOut;
    EXPECT_EQ(r.out.find("Typed Secret 3"), std::string::npos) << r.out;

    FreeGlobals();
    InitGlobals();
    ASSERT_EQ(prefs_load(), 0);
    EXPECT_STREQ(google.clientId, "my-app-2");
    EXPECT_STREQ(google.clientSecret, "Typed Secret 3");
    OAuthTokens t;
    std::string err;
    EXPECT_EQ(oauth_refresh(google, home.storedField("Account1", 11, true), nullptr, &t, &err), 0) << err;
}

// conveyo-fetch with a revoked sign-in beside a working password account
// on Dovecot: the sign-in is reported, the other account forwarded.
struct OAuthFetch : FetchRunTest<DovecotPeer> {
    OAuthStandIn idp;
};

TEST_F(OAuthFetch, RevokedSignInIsReportedAndTheOtherAccountForwarded) {
    ASSERT_TRUE(idp.start()) << idp.error;
    idp.admin("user?name=joe@x&password=pw");
    ASSERT_TRUE(peer.addUser("pop", "pw pop")) << peer.error;
    std::string msg = sampleMessage("pop-1");
    ASSERT_FALSE(peer.deliver("pop", msg).empty());
    FetchAccount oauth{
        .addr = "joe@x", .pass = "", .server = DovecotPeer::server(peer.imaps), .user = "joe@x"};
    oauth.type = "IMAP";
    oauth.secure = "-1";
    oauth.oauth = "Microsoft";
    oauth.token = idp.admin("issue?user=joe@x");
    idp.admin("revoke?user=joe@x");
    set.accounts = {oauth,
                    {.addr = "pop@example.net",
                     .pass = "pw pop",
                     .server = DovecotPeer::server(peer.pop3),
                     .user = "pop"}};
    for (auto& kv : idp.settings("Microsoft")) set.extra.push_back(kv);
    // The stand-in's certificate is from the same test CA as Dovecot's.
    home.write(set);
    FetchHome::Result r = home.run();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(occurrences(r.out, "The sign-in for account joe@x has expired or was revoked."), 1) << r.out;
    EXPECT_TRUE(has(r.out, "Sign in again with: conveyo-fetch --sign-in joe@x")) << r.out;
    EXPECT_TRUE(has(r.out, "Forwarded 1 message from 1 account; 1 account failed")) << r.out;
    ASSERT_EQ(sink.messages("alice").size(), 1u) << r.out;
    EXPECT_EQ(SmtpSink::body(sink.messages("alice")[0]), SmtpSink::asStored(msg));
    EXPECT_FALSE(has(r.out, oauth.token));
}

}   // namespace

namespace {

// One IMAP exchange on a plain connection: the tagged answer to command
// (a SASL challenge is answered with an empty line, as a client gives up).
struct ImapLine {
    int fd = -1;
    explicit ImapLine(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct timeval tv = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        line();   // greeting
    }
    ~ImapLine() { close(fd); }
    std::string line() {
        std::string l;
        char c;
        while (recv(fd, &c, 1, 0) == 1) {
            l.push_back(c);
            if (c == '\n') break;
        }
        return l;
    }
    std::string command(const std::string& tag, const std::string& text) {
        std::string out = tag + " " + text + "\r\n";
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        for (;;) {
            std::string l = line();
            if (l.empty()) return "(closed)";
            if (l.rfind("+", 0) == 0) send(fd, "\r\n", 2, MSG_NOSIGNAL);
            if (l.rfind(tag + " ", 0) == 0) return l.substr(tag.size() + 1, 2);
        }
    }
};

TEST(DovecotOAuth, TokensCheckedAtTheStandInBesidePasswords) {
    OAuthStandIn idp;
    ASSERT_TRUE(idp.start()) << idp.error;
    DovecotPeer dc;
    dc.oauthUrl = "http://127.0.0.1:" + std::to_string(idp.port) + "/introspect";
    ASSERT_TRUE(dc.start()) << dc.error;
    ASSERT_TRUE(dc.addUser("pwuser", "pw word"));
    std::string token = idp.admin("access?user=tokuser");
    ASSERT_FALSE(token.empty());
    auto xoauth2 = [](const std::string& user, const std::string& tok) {
        return "AUTHENTICATE XOAUTH2 " + b64("user=" + user + "\x01" + "auth=Bearer " + tok + "\x01\x01");
    };
    auto oauthbearer = [&](const std::string& user, const std::string& tok) {
        return "AUTHENTICATE OAUTHBEARER " +
               b64("n,a=" + user + ",\x01" + "host=127.0.0.1\x01" + "port=" + std::to_string(dc.imap) +
                   "\x01" + "auth=Bearer " + tok + "\x01\x01");
    };
    struct Case {
        std::string what, command, want;
    };
    const Case cases[] = {
        {"XOAUTH2", xoauth2("tokuser", token), "OK"},
        {"OAUTHBEARER", oauthbearer("tokuser", token), "OK"},
        {"token of another user", xoauth2("pwuser", token), "NO"},
        {"unknown token", xoauth2("tokuser", "at-forged"), "NO"},
        {"password", "LOGIN pwuser \"pw word\"", "OK"},
        {"token as a password", "LOGIN tokuser " + token, "NO"},
    };
    for (const Case& c : cases) {
        ImapLine imap(dc.imap);
        EXPECT_EQ(imap.command("a", c.command), c.want) << c.what << "\n" << dc.logTail();
    }
    idp.admin("revoke?user=tokuser");
    ImapLine imap(dc.imap);
    EXPECT_EQ(imap.command("a", xoauth2("tokuser", token)), "NO") << "revoked";
    EXPECT_GE(idp.count("introspect"), 4);
}

}   // namespace

namespace {

// Mail servers that take the stand-in's tokens: Dovecot for the accounts,
// Postfix (through its auth Dovecot) for the SMTP server.
struct OAuthServers : ::testing::Test {
    OAuthStandIn idp;
    DovecotPeer dc;
    SmtpSink sink;
    FetchHome home;
    FetchSettings set;

    void SetUp() override {
        ASSERT_TRUE(idp.start()) << idp.error;
        std::string introspect = "http://127.0.0.1:" + std::to_string(idp.port) + "/introspect";
        dc.oauthUrl = introspect;
        sink.oauthUrl = introspect;
        bool dcUp = false;
        std::thread t([&] { dcUp = dc.start(); });
        bool sinkUp = sink.start();
        t.join();
        ASSERT_TRUE(dcUp) << dc.error;
        ASSERT_TRUE(sinkUp) << sink.error;
        set.smtpHost = SmtpSink::server(sink.port);
        set.dftFwd = "alice@test.example";
        set.caFile = dc.caFile;
        set.extra = idp.settings("Microsoft");
    }
    // Runs with the trace log on; afterwards no token the stand-in issued
    // may be in it.
    void traceRuns() { home.env = {{"CONVEYO_TRACE", "1"}, {"HOME", home.tmp.path}}; }
    void expectNoTokenTraced() {
        std::string trace = readFile(home.tmp.path + "/Conveyo Log.txt");
        ASSERT_FALSE(trace.empty());
        std::string issued = idp.admin("issued");
        int tokens = 0;
        for (size_t from = 0, nl; (nl = issued.find('\n', from)) != std::string::npos;
             from = nl + 1, ++tokens)
            EXPECT_FALSE(has(trace, issued.substr(from, nl - from)))
                << "traced: " << issued.substr(from, nl - from);
        EXPECT_GE(tokens, 2);
    }
    FetchAccount oauthAccount(const std::string& user, int port, const char* type, const char* secure) {
        FetchAccount a{
            .addr = user + "@example.net", .pass = "", .server = DovecotPeer::server(port), .user = user};
        a.type = type;
        a.secure = secure;
        a.oauth = "Microsoft";
        a.token = idp.admin("issue?user=" + user);
        return a;
    }
    std::string failText(const FetchHome::Result& r) {
        return "exit " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err +
               dc.logTail() + sink.logTail();
    }
};

TEST_F(OAuthServers, AccountsSignedInWithTokensAreForwardedEndToEnd) {
    // IMAP over TLS and POP3 over STARTTLS, both with access tokens.
    set.accounts = {oauthAccount("imaptok", dc.imaps, "IMAP", "-1"),
                    oauthAccount("poptok", dc.pop3, "POP", "2")};
    traceRuns();
    std::string m1 = sampleMessage("imaptok-1"), m2 = sampleMessage("poptok-1", 5000);
    ASSERT_FALSE(dc.deliver("imaptok", m1).empty()) << dc.error;
    ASSERT_FALSE(dc.deliver("poptok", m2).empty()) << dc.error;
    home.write(set);
    FetchHome::Result r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_TRUE(has(r.out, "Forwarded 2 messages from 2 accounts; 0 accounts failed")) << r.out;
    ASSERT_TRUE(sink.waitFor("alice", 2)) << failText(r);
    std::vector<std::string> got;
    for (const auto& m : sink.messages("alice")) got.push_back(SmtpSink::body(m));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {SmtpSink::asStored(m1), SmtpSink::asStored(m2)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_GE(idp.count("introspect"), 2) << "the servers checked the tokens";
    EXPECT_EQ(idp.count("token refresh_token"), 2);
    for (const auto& a : set.accounts) EXPECT_FALSE(has(r.out + r.err, a.token));
    expectNoTokenTraced();
}

// Two conveyo-fetch runs on one data folder, both started (and their
// settings read) while the run lock is held elsewhere, against a provider
// that rotates refresh tokens and revokes them all when an old one comes
// back: the second run renews with the token the first saved.
TEST_F(OAuthServers, RunsSharingADataFolderRenewWithTheLatestToken) {
    idp.admin("rotate?on=1");
    set.accounts = {oauthAccount("rotor", dc.imaps, "IMAP", "-1")};
    std::string msg = sampleMessage("rotor-1");
    ASSERT_FALSE(dc.deliver("rotor", msg).empty()) << dc.error;
    home.write(set);
    std::string folder = home.data + "/Conveyo";
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    // Not inherited by the runs, or closing it here would not release it.
    int lock = open((folder + "/Conveyo Run Lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    FetchHome::Result r[2];
    std::atomic<int> waiting{0};
    auto fetch = [&](int i) {
        r[i] = home.runWatching([&](const std::string& out, pid_t) {
            if (!has(out, "Waiting for another forwarding run to finish")) return true;
            ++waiting;
            return false;
        });
    };
    std::thread first(fetch, 0), second(fetch, 1);
    for (int i = 0; i < 3000 && waiting < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waiting, 2) << "both read the settings before either renewed";
    close(lock);
    first.join();
    second.join();
    for (const FetchHome::Result& run : r) {
        EXPECT_EQ(run.status, 0) << failText(run);
        EXPECT_FALSE(has(run.out, "has expired or was revoked")) << run.out;
    }
    EXPECT_EQ(occurrences(r[0].out + r[1].out, "Forwarding message 1 of 1"), 1) << r[0].out << r[1].out;
    ASSERT_TRUE(sink.waitFor("alice", 1)) << failText(r[0]) << failText(r[1]);
    EXPECT_EQ(SmtpSink::body(sink.messages("alice")[0]), SmtpSink::asStored(msg));
    EXPECT_EQ(idp.count("token refresh_token"), 2);
    std::string stored = home.storedField("Account1", 11, true);
    EXPECT_TRUE(has(idp.admin("issued"), stored + "\n")) << "the saved token is the live one";
}

TEST_F(OAuthServers, SmtpServerSignedInWithATokenThroughPostfix) {
    ASSERT_TRUE(dc.addUser("pw", "pw word"));
    set.accounts = {
        {.addr = "pw@example.net", .pass = "pw word", .server = DovecotPeer::server(dc.pop3), .user = "pw"}};
    std::string msg = sampleMessage("pw-1");
    ASSERT_FALSE(dc.deliver("pw", msg).empty());
    set.smtpHost = SmtpSink::server(sink.tlsPort);
    set.smtpSecure = true;
    set.smtpAuth = "1";
    set.smtpLogin = "relaytok:";
    set.smtpOAuth = "Microsoft";
    set.smtpToken = idp.admin("issue?user=relaytok");
    traceRuns();
    home.write(set);
    FetchHome::Result r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    ASSERT_TRUE(sink.waitFor("alice", 1)) << failText(r);
    EXPECT_EQ(SmtpSink::body(sink.messages("alice")[0]), SmtpSink::asStored(msg));
    EXPECT_GE(idp.count("introspect"), 1);
    expectNoTokenTraced();

    // Revoked: one report naming the SMTP server, the message kept for later.
    idp.admin("revoke?user=relaytok");
    ASSERT_FALSE(dc.deliver("pw", sampleMessage("pw-2")).empty());
    r = home.run();
    EXPECT_EQ(r.status, 1) << failText(r);
    EXPECT_EQ(occurrences(r.out, "The sign-in for the SMTP server has expired or was revoked."), 1) << r.out;
    EXPECT_TRUE(has(r.out, "conveyo-fetch --sign-in SMTP")) << r.out;
    EXPECT_EQ(sink.messages("alice").size(), 1u);
}

}   // namespace
