// SPDX-License-Identifier: GPL-3.0-or-later
// The sign-in's own parts: PKCE, the authorization URL, the JSON reader and
// the token answers on hostile input, and the loopback listener's choice of
// which browser request counts.
#include "net/oauth.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "foundation/codec.h"
#include "foundation/trace.h"

namespace {

// A provider over texts owned by the test.
struct TestProvider {
    // The defaults make a provider the sign-in accepts (the listener tests begin with them
    // unchanged). The client id holds a space and a slash so the URL test can see it encoded and
    // read back; secret and extra start empty.
    std::string authorize = "https://login.example/authorize", token = "https://login.example/token",
                device = "https://login.example/device", clientId = "app id/1", secret,
                scopes = "offline_access mail", clientAuth = "post", extra;
    // The OAuthProvider's text pointers point into this object's strings, so it is valid only
    // while the TestProvider lives and until one of its strings is changed. That is why each test
    // calls p() again after editing a field. The name is fixed, so error texts name settings such
    // as "OAuthMicrosoftClientAuth".
    OAuthProvider p() {
        return OAuthProvider{"Microsoft",   authorize.data(),  token.data(),
                             device.data(), clientId.data(),   secret.data(),
                             scopes.data(), clientAuth.data(), extra.data()};
    }
};

// Parses the query of a URL into a map. It takes the text after the first '?', splits it at each
// '&' and each part at its first '=', and url-decodes the value. For example, "a=1&b=x%20y" gives
// {a: "1", b: "x y"}.
std::map<std::string, std::string> queryOf(const std::string& url) {
    std::map<std::string, std::string> q;
    std::string rest = url.substr(url.find('?') + 1);
    size_t from = 0;
    for (;;) {
        size_t amp = rest.find('&', from);
        std::string part = rest.substr(from, amp - from);
        size_t eq = part.find('=');
        // url_decode hands back an allocated C string. It is copied into the map and then released
        // with mem_free.
        char* v = url_decode(part.substr(eq + 1).c_str());
        // A key that appears twice fails the test, so a parameter the sign-in adds and the
        // provider's extra text repeats would show up here.
        EXPECT_EQ(q.count(part.substr(0, eq)), 0u) << "once each: " << part;
        q[part.substr(0, eq)] = v;
        mem_free(v);
        if (amp == std::string::npos) break;
        from = amp + 1;
    }
    return q;
}

// A fixed verifier with its known challenge pins the exact transform, including the alphabet and
// the absence of padding.
TEST(OAuthPkce, ChallengeOfTheStandardsExample) {
    EXPECT_EQ(oauth_pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Verifiers: 43+ characters of the unreserved set, different every time.
    std::string a = oauth_randomText(48), b = oauth_randomText(48);
    EXPECT_GE(a.size(), 43u);
    // Two 48-character draws that came out equal would show a fixed or repeating source.
    EXPECT_NE(a, b);
    // The allowed set is letters, digits, '-' and '_', so '+', '/' and '=' padding must never
    // appear.
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << a;
}

TEST(OAuthAuthorizeUrl, CarriesEveryParameterEncoded) {
    TestProvider tp;
    OAuthProvider p = tp.p();
    // Each of these only survives the round trip through queryOf when encoded. A raw '&' in
    // "st&te" would split the state into two keys, and the space and slash in the client id would
    // end up in the URL raw.
    std::string url = oauth_authorizeUrl(p, "http://127.0.0.1:5555/", "st&te", "chal", "joe+x@example.com");
    // rfind(prefix, 0) == 0 is a starts-with test. The parameters must follow the endpoint's own
    // '?'.
    EXPECT_EQ(url.rfind("https://login.example/authorize?", 0), 0u) << url;
    auto q = queryOf(url);
    EXPECT_EQ(q["client_id"], "app id/1");
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["redirect_uri"], "http://127.0.0.1:5555/");
    EXPECT_EQ(q["scope"], "offline_access mail");
    EXPECT_EQ(q["state"], "st&te");
    EXPECT_EQ(q["code_challenge"], "chal");
    EXPECT_EQ(q["code_challenge_method"], "S256");
    EXPECT_EQ(q["login_hint"], "joe+x@example.com");
    // Exactly the eight checked keys: any further parameter fails the test.
    EXPECT_EQ(q.size(), 8u);

    // An endpoint with a query of its own keeps it; no hint, no login_hint.
    tp.authorize = "https://login.example/authorize?tenant=x";
    p = tp.p();
    url = oauth_authorizeUrl(p, "http://127.0.0.1:1/", "s", "c", "");
    // The endpoint already has a '?', so the sign-in's parameters are joined with '&' after
    // "tenant=x" instead of opening a second query.
    EXPECT_EQ(url.rfind("https://login.example/authorize?tenant=x&client_id=", 0), 0u) << url;
    EXPECT_EQ(url.find("login_hint"), std::string::npos);

    // OAuth<Provider>AuthorizeExtra after the sign-in's own, its values encoded.
    tp.extra = "access_type=offline&prompt=select_account consent&&flag";
    // p must be rebuilt after tp.extra changes, or it would still point at the old text.
    p = tp.p();
    q = queryOf(oauth_authorizeUrl(p, "http://127.0.0.1:1/", "s", "c", "joe@x"));
    EXPECT_EQ(q["access_type"], "offline");
    EXPECT_EQ(q["prompt"], "select_account consent");
    // The extra text "flag" has no '=' and is expected to become a key with an empty value. The
    // empty part between "&&" must add no key.
    EXPECT_EQ(q["flag"], "");
    EXPECT_EQ(q["state"], "s");
    // The count is twelve: the eight sign-in keys (login_hint is given here), the tenant, and
    // access_type, prompt and flag from the extra text.
    EXPECT_EQ(q.size(), 12u) << "with the endpoint's tenant";
}

// Settings a sign-in cannot use: the text names the value to mend.
TEST(OAuthProviderCheck, UnusableSettingsNameTheirValue) {
    // An empty errPart marks settings that must pass. Every other case gives a piece the error
    // text must contain.
    struct Case {
        std::string clientAuth, extra, errPart;
    };
    // These cover an unknown or empty ClientAuth, extra parameters that repeat state, redirect_uri
    // or login_hint, and one with no name ("=x"). "Basic" with a plain prompt is accepted.
    const Case cases[] = {
        {"jwt", "", "\"OAuthMicrosoftClientAuth\" is \"jwt\"; it must be post"},
        {"", "", "\"OAuthMicrosoftClientAuth\" is \"\""},
        {"post", "state=forged", "\"OAuthMicrosoftAuthorizeExtra\" cannot be used: \"state=forged\""},
        {"post", "prompt=consent&redirect_uri=https://elsewhere/", "\"redirect_uri=https://elsewhere/\""},
        {"post", "=x", "\"=x\""},
        {"Basic", "prompt=consent", ""},
        {"POST", "prompt=consent&login_hint", "\"login_hint\""},
    };
    for (const Case& c : cases) {
        TestProvider tp;
        tp.clientAuth = c.clientAuth;
        tp.extra = c.extra;
        OAuthProvider p = tp.p();
        std::string err;
        EXPECT_EQ(oauth_checkProvider(p, &err), c.errPart.empty() ? 0 : -1) << c.clientAuth << " " << c.extra;
        if (!c.errPart.empty()) {
            EXPECT_NE(err.find(c.errPart), std::string::npos) << err;
            OAuthSignIn s;
            // Beginning a sign-in with settings that fail the check must fail too. It must also
            // leave listenFd at -1, so no listening socket stays open.
            EXPECT_EQ(oauth_beginSignIn(p, "", &s, &err), -1);
            EXPECT_EQ(s.listenFd, -1);
        }
    }
}

TEST(OAuthProviderCheck, MissingClientIdNamesTheSettingsValue) {
    TestProvider tp;
    tp.clientId = "";
    OAuthProvider p = tp.p();
    // The settings name in the error is built from p.name, so changing only the name must turn the
    // text into "OAuthGoogleClientId".
    p.name = "Google";
    std::string err;
    EXPECT_EQ(oauth_checkProvider(p, &err), -1);
    EXPECT_NE(err.find("\"OAuthGoogleClientId\""), std::string::npos) << err;
    OAuthSignIn s;
    EXPECT_EQ(oauth_beginSignIn(p, "", &s, &err), -1);
    EXPECT_EQ(s.listenFd, -1);
    OAuthTokens t;
    // A refresh with the same settings is refused as well, before any request is made.
    EXPECT_EQ(oauth_refresh(p, "rt", nullptr, &t, &err), -1);
}

TEST(OAuthHttps, PlainHttpTokenEndpointIsRefused) {
    TestProvider tp;
    tp.token = "http://127.0.0.1:9/token";
    OAuthProvider p = tp.p();
    std::string err;
    OAuthTokens t;
    // Refused before any connection: nothing listens on port 9.
    EXPECT_EQ(oauth_refresh(p, "secret-refresh", nullptr, &t, &err), -1);
    EXPECT_NE(err.find("not an https address"), std::string::npos) << err;
    // The refresh token passed in must never appear in the error text.
    EXPECT_EQ(err.find("secret-refresh"), std::string::npos);
    OAuthSignIn s;
    EXPECT_EQ(oauth_beginSignIn(p, "", &s, &err), -1);
    int status;
    std::string body;
    // The cases are: plain http, another scheme, no host, a port above 65535, a user part before
    // the host, and an upper-case scheme with a single slash. Each must be refused with a text.
    for (const char* url : {"http://login.example/token", "ftp://x/", "https://", "https://host:99999/t",
                            "https://user@host/t", "HTTPS:/x"}) {
        EXPECT_EQ(oauth_post(p, url, "a=b", nullptr, &status, &body, &err), -1) << url;
        EXPECT_FALSE(err.empty()) << url;
    }
}

TEST(OAuthJson, StrictReaderOnHostileInput) {
    struct Case {
        std::string text;
        bool ok;
        std::map<std::string, std::string> want;   // checked when ok
    };
    // Accepted input keeps numbers, true and null as their text and decodes escapes, surrogate
    // pair included, into UTF-8 bytes. Members inside nested objects and arrays do not reach the
    // map: the nested case gives only "x".
    const Case cases[] = {
        {R"({"access_token":"a.b-c","expires_in":3599,"ok":true,"n":null})",
         true,
         {{"access_token", "a.b-c"}, {"expires_in", "3599"}, {"ok", "true"}, {"n", "null"}}},
        {" \r\n{ } \n", true, {}},
        {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
         true,
         {{"s", "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"}}},
        {R"({"nested":{"a":[1,2,{"b":[]}]},"x":"y"})", true, {{"x", "y"}}},
        {R"({"num":-0.5e+10})", true, {{"num", "-0.5e+10"}}},
        {"", false, {}},
        {"[]", false, {}},
        {"\"str\"", false, {}},
        {"{", false, {}},
        {"{\"a\"", false, {}},
        {"{\"a\":}", false, {}},
        {"{\"a\":1,}", false, {}},
        {"{\"a\":1}x", false, {}},
        {"{\"a\":1}{}", false, {}},
        {"{a:1}", false, {}},
        {"{'a':1}", false, {}},
        {"{\"a\":\"x\ny\"}", false, {}},             // raw control character
        {"{\"a\":\"\\x41\"}", false, {}},            // unknown escape
        {"{\"a\":\"\\u12\"}", false, {}},            // short \u
        {"{\"a\":\"\\ud83d\"}", false, {}},          // lone high surrogate
        {"{\"a\":\"\\ude00\"}", false, {}},          // lone low surrogate
        {"{\"a\":\"\\ud83d\\u0041\"}", false, {}},   // high surrogate, then not a low one
        {"{\"a\":01}", false, {}},
        {"{\"a\":1.}", false, {}},
        {"{\"a\":-}", false, {}},
        {"{\"a\":1e}", false, {}},
        {"{\"a\":tru}", false, {}},
        {"{\"a\":[1,2}", false, {}},
        {"{\"a\":1,\"a\":2}", false, {}},   // duplicate: which one would count?
        {"{\"a\":\"unterminated}", false, {}},
        {std::string("{\"a\":\"x\0y\"}", 11), false, {}},
        {"{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}", false, {}},   // too deep
        {"{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}", true, {}},
        {"{\"a\":\"" + std::string(70000, 'x') + "\"}", false, {}},   // too long
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> out;
        std::string err;
        int rc = oauth_parseJson(c.text, &out, &err);
        // Only the first 60 characters are printed, so the 70000-character case does not flood the
        // output.
        std::string shown = c.text.substr(0, 60);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << shown << " " << err;
        if (c.ok) {
            EXPECT_EQ(out, c.want) << shown;
        } else {
            // A refusal without any text would leave the user with no reason, so every failing
            // case must set err.
            EXPECT_FALSE(err.empty()) << shown;
        }
    }
}

TEST(OAuthTokenAnswer, OutcomesOfTheTokenEndpoint) {
    struct Case {
        int status;
        std::string body;
        int rc;
        std::string code, errPart, access, refresh;
        long expires;
    };
    // invalid_grant alone maps to kOAuthExpired; the other error answers give -1 with the
    // provider's code. A missing refresh_token gives "", and a negative or missing expires_in
    // gives 0. token_type is matched case-insensitively, and any type other than Bearer is
    // refused. Tokens holding CR LF or a space are refused.
    const Case cases[] = {
        {200, R"({"access_token":"AT","token_type":"Bearer","expires_in":3600,"refresh_token":"RT2"})", 0, "",
         "", "AT", "RT2", 3600},
        {200, R"({"access_token":"AT","token_type":"bearer"})", 0, "", "", "AT", "", 0},
        {200, R"({"access_token":"AT","expires_in":-5})", 0, "", "", "AT", "", 0},
        {400, R"({"error":"invalid_grant","error_description":"revoked"})", kOAuthExpired, "invalid_grant",
         "expired or was revoked", "", "", 0},
        {400, R"({"error":"authorization_pending"})", -1, "authorization_pending", "refused", "", "", 0},
        {401, R"({"error":"invalid_client"})", -1, "invalid_client", "HTTP 401", "", "", 0},
        {500, "<html>Internal error</html>", -1, "", "could not be read", "", "", 0},
        {503, R"({})", -1, "", "HTTP 503", "", "", 0},
        {200, R"({"token_type":"Bearer"})", -1, "", "no access token", "", "", 0},
        {200, R"({"access_token":"AT","token_type":"mac"})", -1, "", "unknown type", "", "", 0},
        {200, R"({"access_token":"A\r\nQUIT"})", -1, "", "cannot hold", "", "", 0},
        {200, R"({"access_token":"AT","refresh_token":"R T"})", -1, "", "cannot hold", "", "", 0},
        {200, R"({"access_token":"AT"} trailing)", -1, "", "could not be read", "", "", 0},
    };
    for (const Case& c : cases) {
        OAuthTokens t;
        // A stale access token is preset. Every failing case expects "", so a refused answer must
        // clear it, not leave it in place.
        t.accessToken = "stale";
        std::string code, err;
        int rc = oauth_readTokenAnswer(c.status, c.body, &t, &code, &err);
        EXPECT_EQ(rc, c.rc) << c.body;
        EXPECT_EQ(code, c.code) << c.body;
        EXPECT_EQ(t.accessToken, c.access) << c.body;
        EXPECT_EQ(t.refreshToken, c.refresh) << c.body;
        EXPECT_EQ(t.expiresIn, c.expires) << c.body;
        if (!c.errPart.empty()) {
            EXPECT_NE(err.find(c.errPart), std::string::npos) << c.body << " -> " << err;
        }
        // The server's words are shown, the tokens never.
        EXPECT_EQ(err.find("AT"), std::string::npos) << err;
    }
}

// ---- the loopback listener

// A connection to the listener (-1 when none), given up on after 30 s.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv = {30, 0};
    // The 30-second receive limit stops readAll from hanging the test if the listener never
    // closes.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Everything the listener sends on fd until it closes.
std::string readAll(int fd) {
    std::string answer;
    char buf[2048];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
    return answer;
}

// Sends a raw request to the listener; the whole answer.
std::string browserGet(int port, const std::string& requestLine) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    // The only header is Host, and the empty line ends the request head.
    std::string req = requestLine + "\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL keeps a listener that has already closed from ending the test process with
    // SIGPIPE.
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string answer = readAll(fd);
    close(fd);
    return answer;
}

struct ListenerTest : ::testing::Test {
    TestProvider tp;
    // tp is declared before p, so its strings already exist when p is built from them.
    OAuthProvider p = tp.p();
    OAuthSignIn s;
    void SetUp() override {
        std::string err;
        ASSERT_EQ(oauth_beginSignIn(p, "joe@example.com", &s, &err), 0) << err;
        ASSERT_GT(s.port, 0);
        // The redirect address uses the port the listener got at run time, on the root path.
        EXPECT_EQ(s.redirectUri, "http://127.0.0.1:" + std::to_string(s.port) + "/");
        auto q = queryOf(s.url);
        EXPECT_EQ(q["state"], s.state);
        EXPECT_EQ(q["redirect_uri"], s.redirectUri);
        // The URL carries only the challenge; the check below makes sure the verifier itself never
        // leaves the program.
        EXPECT_EQ(q["code_challenge"], oauth_pkceChallenge(s.verifier));
        EXPECT_EQ(s.url.find(s.verifier), std::string::npos) << "the verifier stays with the program";
    }
    // This runs even in tests that already ended the sign-in themselves.
    void TearDown() override { oauth_endSignIn(&s); }
    std::string target(const std::string& query) { return "GET /?" + query + " HTTP/1.1"; }
};

TEST_F(ListenerTest, OnlyTheRightPathAndStateCount) {
    std::string code, err, good = "code=the-code&state=" + s.state;
    std::vector<std::string> answers;
    std::thread browser([&] {
        // Each request waits for its full answer before the next one is sent. The first six must
        // each get a 404: wrong state, another path, another path with the right query, POST, no
        // state, and a line that is no request. Only the last one yields the code.
        for (const std::string& line :
             {target("code=forged&state=wrong"), std::string("GET /favicon.ico HTTP/1.1"),
              "GET /other?" + good + " HTTP/1.1", "POST /?" + good + " HTTP/1.1", target("code=x"),
              std::string("garbage"), target(good)})
            answers.push_back(browserGet(s.port, line));
    });
    int rc = oauth_waitForCode(&s, 20000, nullptr, &code, &err);
    // The redirect waits for the outcome of a code exchange this test does not make.
    oauth_endSignIn(&s);
    browser.join();
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(code, "the-code");
    ASSERT_EQ(answers.size(), 7u);
    for (size_t i = 0; i + 1 < answers.size(); ++i)
        EXPECT_EQ(answers[i].rfind("HTTP/1.1 404 ", 0), 0u) << i << ": " << answers[i];
    EXPECT_EQ(answers.back().rfind("HTTP/1.1 200 ", 0), 0u) << answers.back();
    EXPECT_NE(answers.back().find("The sign-in was not completed."), std::string::npos) << answers.back();
}

// A browser keeps spare connections open that send nothing: they hold up
// neither the redirect nor a cancel, which come long before a silent
// connection's own time (seconds) runs out.
TEST_F(ListenerTest, SilentConnectionsHoldUpNeitherTheRedirectNorCancel) {
    // Three connections that send nothing, like a browser's spare ones.
    auto openSilent = [this] {
        std::vector<int> fds;
        for (int i = 0; i < 3; ++i) fds.push_back(connectTo(s.port));
        return fds;
    };
    std::vector<int> silent = openSilent();
    std::string code, err, page;
    std::thread browser([&] { page = browserGet(s.port, target("code=c1&state=" + s.state)); });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(oauth_waitForCode(&s, 60000, nullptr, &code, &err), 0) << err;
    // Five seconds is well below a silent connection's own time limit, so the redirect was
    // answered without waiting for them.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(code, "c1");
    oauth_endSignIn(&s);
    browser.join();
    EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page;
    for (int fd : silent) {
        // readAll returning "" means the connection was closed with no bytes sent.
        EXPECT_EQ(readAll(fd), "") << "let go unanswered";
        close(fd);
    }

    // The same OAuthSignIn is begun again after it was ended, this time to test a cancel while
    // silent connections are open.
    ASSERT_EQ(oauth_beginSignIn(p, "", &s, &err), 0) << err;
    silent = openSilent();
    std::atomic<int32_t> cancel{0};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = 1;
    });
    t0 = std::chrono::steady_clock::now();
    // The limit is 60 s, so a return within 5 s can only come from the cancel flag set after 200
    // ms.
    EXPECT_EQ(oauth_waitForCode(&s, 60000, &cancel, &code, &err), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    canceller.join();
    EXPECT_EQ(err, "The sign-in was cancelled.");
    for (int fd : silent) close(fd);
}

// The browser's page waits for the code exchange and tells its outcome.
TEST_F(ListenerTest, PageTellsHowTheExchangeEnded) {
    // Port 1 on loopback is expected to have no listener, so the code exchange fails and the page
    // must report that failure.
    std::string unreachable = "https://127.0.0.1:1/token";
    p.tokenUrl = unreachable.data();
    std::string page, err;
    std::thread browser([&] { page = browserGet(s.port, target("code=c1&state=" + s.state)); });
    OAuthTokens t;
    EXPECT_EQ(oauth_finishSignIn(&s, 60000, nullptr, &t, &err), -1);
    browser.join();
    EXPECT_NE(err.find("The sign-in server 127.0.0.1 could not be reached"), std::string::npos) << err;
    EXPECT_EQ(page.find("Sign-in complete"), std::string::npos) << page;
    EXPECT_NE(page.find("Signing in did not succeed. The sign-in server 127.0.0.1 could not be reached"),
              std::string::npos)
        << page;
    // Finishing, even with a failure, closes both the browser connection and the listening socket.
    EXPECT_EQ(s.browserFd, -1);
    EXPECT_EQ(s.listenFd, -1);
}

TEST_F(ListenerTest, ProviderErrorsEndTheWaitWithAClearText) {
    struct Case {
        std::string query, errPart;
    };
    // Each query ends in "state=", and the test appends the sign-in's own state to it. The error
    // code and description are url-decoded into the text. The "<script>" code must appear in the
    // error but only escaped on the page.
    const Case cases[] = {
        {"error=access_denied&error_description=User%20said%20no&state=",
         "The sign-in was refused. User said no"},
        {"error=server_error&state=", "The sign-in failed (server_error)."},
        {"error=%3Cscript%3E&state=", "The sign-in failed (<script>)."},
        {"state=", "holds no code"},
    };
    for (const Case& c : cases) {
        std::string err;
        // Each case ends the sign-in, so every case after the first begins a new one; the first
        // uses the one from SetUp.
        if (s.listenFd < 0) {
            ASSERT_EQ(oauth_beginSignIn(p, "", &s, &err), 0) << err;
        }
        std::string page, code;
        std::thread browser([&] { page = browserGet(s.port, target(c.query + s.state)); });
        EXPECT_EQ(oauth_waitForCode(&s, 20000, nullptr, &code, &err), -1);
        browser.join();
        oauth_endSignIn(&s);
        EXPECT_NE(err.find(c.errPart), std::string::npos) << c.query << " -> " << err;
        EXPECT_EQ(page.find("<script>"), std::string::npos) << "escaped on the page: " << page;
        EXPECT_TRUE(code.empty());
    }
}

TEST_F(ListenerTest, WaitEndsOnCancelAndOnTimeOut) {
    std::string code, err;
    // Nothing connects within 300 ms, so the wait ends on its time limit.
    EXPECT_EQ(oauth_waitForCode(&s, 300, nullptr, &code, &err), -1);
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;

    std::atomic<int32_t> cancel{0};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = 1;
    });
    auto t0 = std::chrono::steady_clock::now();
    OAuthTokens t;
    // The sign-in is still open after the time-out. finishSignIn must return soon after the cancel
    // flag is set, long before its 60 s limit.
    EXPECT_EQ(oauth_finishSignIn(&s, 60000, &cancel, &t, &err), -1);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(err, "The sign-in was cancelled.");
    EXPECT_EQ(s.listenFd, -1) << "closed when finished";
}

}   // namespace
