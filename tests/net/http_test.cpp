// SPDX-License-Identifier: GPL-3.0-or-later
// HttpSocket against a scripted HTTP server on loopback.
#include "net/http.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "net/httpserver.h"
#include "platform/folders.h"
#include "prefs/globals.h"
#include "support/scriptserver.h"
#include "support/tempdir.h"

namespace {

using Resp = HttpTestServer;

// A server for http:// and https:// on one port, with the test CA's
// certificate for the web-mail services' host names (login.live.com,
// mail.live.com, *.mail.live.com, ...).
struct WebServer : HttpTestServer {
    // Passes the handler through and loads this server's certificate and key from the web CA
    // folder; the client trusts them through the ca.pem that SetUp gives h->caFile, so https to
    // the mapped web-mail names succeeds against this loopback server.
    explicit WebServer(Handler handler)
        : HttpTestServer(std::move(handler), webCaDir() + "/web.pem", webCaDir() + "/web.key") {}
};

// Turns an owned C string into a std::string and frees it with mem_free; a null result becomes
// "<null>", so a missing value shows up as a plain mismatch in an expectation.
std::string take(char* s) {
    std::string r = s ? s : "<null>";
    mem_free(s);
    return r;
}

// Each test gets a fresh HttpSocket set up for GET, named "TestMail", with the account, the
// credential "user:password" and the login host. TearDown frees it and clears the stop request, so
// no state passes into the next test.
class Http : public ::testing::Test {
protected:
    // Owned by the fixture; a test that deletes it must leave a new one in place, because TearDown
    // frees whatever h holds.
    HttpSocket* h = nullptr;
    // h->connectTo points into this buffer, so it is a member and lives as long as the fixture and
    // every request made through h.
    std::string connectTo;

    // h->caFile points into this member for the same reason: the string must outlive every https
    // request.
    std::string caFile = webCaDir() + "/ca.pem";

    // stopRequest is cleared first so that a stop left over from a test in the same process cannot
    // end this test's waits at once.
    void SetUp() override {
        globals.stopRequest = 0;
        h = httpSocket_new();
        h->caFile = caFile.data();
        // This name is what appears in error titles, as in "An error occurred while communicating
        // with the TestMail server.".
        str_set(&h->serverName, "TestMail");
        strcpy(h->method, "GET");
        // The last argument is the login host; later tests show that the password goes only to
        // that host over https.
        http_reset(h, "joe@example.com", "joe:s3cret pw", "login.live.com");
    }
    // Runs even after a failed ASSERT, so the socket is always freed and the global stop flag is
    // always reset.
    void TearDown() override {
        httpSocket_delete(h);
        trace_unmaskAll();
        globals.stopRequest = 0;
    }

    // Sends the given host names to the server (ports 80 and 443 of each).
    void mapHosts(const HttpTestServer& srv, std::initializer_list<const char*> hosts) {
        connectTo.clear();
        for (const char* host : hosts)
            for (const char* port : {":80", ":443"})
                connectTo += std::string(connectTo.empty() ? "" : ",") + host + port +
                             ":127.0.0.1:" + std::to_string(srv.port());
        // Assigned only after the string is complete, because appending can move the buffer; any
        // later change to connectTo has to be followed by this assignment again.
        h->connectTo = connectTo.data();
    }

    // Sends no post data and "text/xml" as content type; the result is getUrl's code, 0 on success
    // and -1 on failure in these tests.
    int get(const std::string& url) { return getUrl(h, url.c_str(), "", "text/xml"); }

    // The whole body, or "<error>" when http_getData fails.
    std::string body() {
        // A size of 0 asks for the whole rest of the body in one call; a negative count means the
        // read failed and the error fields hold the cause.
        int n = http_getData(h, 0);
        if (n < 0) return "<error>";
        // The length comes from n rather than strlen because bodies may hold NUL bytes.
        std::string b(h->data.text, size_t(n));
        // A second read must return 0, which proves that the first call consumed the body to its
        // end rather than a part of it.
        EXPECT_EQ(http_getData(h, 0), 0) << "a finished body gives nothing more";
        return b;
    }
    // Title and text joined by "|"; just "|" means nothing was reported, which is why the tests
    // empty both fields before each case.
    std::string error() const { return std::string(h->errTitle) + "|" + h->errText; }
};

TEST_F(Http, RequestCarriesExactlyTheClientsHeaders) {
    // Answers every request the same way, so the test checks only what the client sent and how it
    // stored the reply.
    HttpTestServer srv([](const HttpTestRequest&, HttpTestConn& c) {
        c.send(Resp::response(200, "OK", {"Content-Type: text/html"}, "hello"));
    });
    strcpy(h->method, "POST");
    // Extra headers are CR LF terminated lines, and the expected head below shows them copied in
    // their given order.
    str_set(&h->extraHeaders, "Referer: http://x/\r\nAccept: */*\r\n");
    // No scheme: taken as host and path over http.
    std::string url = "127.0.0.1:" + std::to_string(srv.port()) + "/form?a=1";
    ASSERT_EQ(getUrl(h, url.c_str(), "user=joe", "application/x-www-form-urlencoded"), 0) << error();
    EXPECT_EQ(body(), "hello");
    EXPECT_STREQ(h->status, "200");
    EXPECT_STREQ(h->contentType, "text/html");
    // The host is stored without its port; the port is kept separately in h->port.
    EXPECT_STREQ(h->serverHost, "127.0.0.1");
    EXPECT_EQ(h->port, srv.port());

    // requests() lists what the server received, in arrival order; index 0 is the POST above.
    auto rq = srv.requests().at(0);
    EXPECT_EQ(rq.body, "user=joe");
    // libcurl writes Host first; otherwise the block is ours, line for line,
    // with the host sent without its port.
    EXPECT_EQ(rq.head,
              "POST /form?a=1 HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n"
              "Referer: http://x/\r\n"
              "Accept: */*\r\n"
              "content-type: application/x-www-form-urlencoded\r\n"
              "content-length: 8\r\n"
              "\r\n");
    // The client's own record of the block puts User-Agent before Host, unlike the order on the
    // wire, and has no final empty line.
    EXPECT_EQ(std::string(h->reqHeaders),
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n"
              "Host: 127.0.0.1\r\nReferer: http://x/\r\nAccept: */*\r\n"
              "content-type: application/x-www-form-urlencoded\r\ncontent-length: 8\r\n");

    // A GET adds nothing of libcurl's either (no Accept, no content headers).
    strcpy(h->method, "GET");
    // Clearing the extra headers makes this GET carry only Host and User-Agent.
    str_set(&h->extraHeaders, "");
    ASSERT_EQ(get(srv.url("/p?q")), 0);
    EXPECT_EQ(srv.requests().at(1).head,
              "GET /p?q HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n\r\n");
}

// Shows that seven redirects are followed and that the eighth ends the request with an error
// before any further request goes out.
TEST_F(Http, RedirectChainsStopAtTheEighthHop) {
    // /r/N answers 302 to /r/N-1 (absolute URL); /r/0 answers 200.
    HttpTestServer srv([&](const HttpTestRequest& rq, HttpTestConn& c) {
        // The target is "/r/N"; skipping its three leading characters leaves N for atoi.
        int n = atoi(rq.target.c_str() + 3);
        if (n == 0)
            c.send(Resp::response(200, "OK", {}, "end"));
        else
            c.send(Resp::response(
                302, "Found",
                {"Location: http://127.0.0.1:" + std::to_string(srv.port()) + "/r/" + std::to_string(n - 1)},
                ""));
    });
    // Worked counts: 7 hops requests /r/7 down to /r/0, which is 8 requests and a success; 8 hops
    // requests /r/8 down to /r/1, which is also 8 requests, and /r/0 is never asked for.
    struct {
        int hops;
        int rc;
        const char* err;
    } cases[] = {
        {7, 0, "|"},
        {8, -1, "HTTP error:|Too many redirects for specified URL."},
    };
    // The server's log grows across cases, so each case counts only the requests added after this
    // mark.
    size_t before = 0;
    for (auto& tc : cases) {
        // Emptied so that a successful case reads back as "|" and not as the previous case's
        // failure.
        str_set(&h->errTitle, "");
        str_set(&h->errText, "");
        EXPECT_EQ(get(srv.url("/r/" + std::to_string(tc.hops))), tc.rc) << tc.hops;
        EXPECT_EQ(error(), tc.err) << tc.hops;
        auto reqs = srv.requests();
        // Every hop was requested once; after a failure no ninth request.
        EXPECT_EQ(reqs.size() - before, size_t(tc.rc == 0 ? tc.hops + 1 : tc.hops)) << tc.hops;
        before = reqs.size();
        if (tc.rc == 0) {
            EXPECT_EQ(body(), "end");
            // h->url ends as the last URL of the chain, not the one that was asked for.
            EXPECT_EQ(std::string(h->url), srv.url("/r/0"));
        } else {
            // After a failed chain the client has released both its request and its connection
            // handles.
            EXPECT_EQ(h->hRequest, nullptr);
            EXPECT_EQ(h->hConnect, nullptr);
        }
    }
}

// Location values are resolved as relative references against the URL that answered with the
// redirect.
TEST_F(Http, RelativeLocationsResolveAgainstTheCurrentUrl) {
    std::string loc;
    HttpTestServer srv([&](const HttpTestRequest& rq, HttpTestConn& c) {
        // The Location value is padded with spaces on both sides, so the client has to trim it
        // before resolving it.
        if (rq.target == "/a/b/page?x=1")
            c.send(Resp::response(301, "Moved", {"Location:  " + loc + " "}, ""));
        else
            c.send(Resp::response(200, "OK", {}, rq.target));
    });
    std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
    // From /a/b/page?x=1 as an example, "../up?y=2" goes up one folder to /a/up?y=2, and "?q=2"
    // replaces only the query to give /a/b/page?q=2.
    struct {
        std::string location, url;
    } cases[] = {
        {"/root/x", base + "/root/x"},
        {"next.html", base + "/a/b/next.html"},
        {"../up?y=2", base + "/a/up?y=2"},
        {"./c/../d", base + "/a/b/d"},
        {"?q=2", base + "/a/b/page?q=2"},
        {"//127.0.0.1:" + std::to_string(srv.port()) + "/other", base + "/other"},
        {base + "/abs", base + "/abs"},
    };
    for (auto& tc : cases) {
        loc = tc.location;
        // The same start URL is used in every case; only the Location sent back changes.
        ASSERT_EQ(get(base + "/a/b/page?x=1"), 0) << tc.location << " " << error();
        EXPECT_EQ(std::string(h->url), tc.url) << tc.location;
        // The server echoes the target it received, so the body must equal the path and query of
        // the final URL.
        EXPECT_EQ(body(), tc.url.substr(base.size())) << tc.location;
    }
}

// A 307 answer to a POST is followed with a GET, and the form data and its content headers are
// dropped.
TEST_F(Http, PostAnsweredWithRedirectIsRepeatedAsGetWithoutBody) {
    HttpTestServer srv([](const HttpTestRequest& rq, HttpTestConn& c) {
        if (rq.target == "/login")
            c.send(Resp::response(307, "Temporary Redirect", {"Location: /inbox"}, ""));
        else
            c.send(Resp::response(200, "OK", {}, rq.method));
    });
    // The method lives in h itself, and the redirect rewrites it; a later call on h goes out as
    // GET unless it is set again.
    strcpy(h->method, "POST");
    ASSERT_EQ(getUrl(h, srv.url("/login").c_str(), "a=1&b=2", "application/x-www-form-urlencoded"), 0);
    EXPECT_EQ(body(), "GET");
    EXPECT_STREQ(h->method, "GET");
    // The stored post data is emptied as well, so nothing of the form is sent a second time.
    EXPECT_STREQ(h->postData, "");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "a=1&b=2");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/inbox");
    EXPECT_EQ(reqs[1].body, "");
    // Neither content header appears on the repeated request, since it has no body.
    EXPECT_FALSE(reqs[1].has("content-type"));
    EXPECT_FALSE(reqs[1].has("content-length"));
}

// A Digest server as RFC 2617 describes it, checking the client's answer.
struct DigestCheck {
    // Fixed realm, nonce and account; the credential "joe:s3cret pw" given to http_reset splits
    // into this user and password.
    std::string realm = "mail@example.com", nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    std::string user = "joe", password = "s3cret pw";

    // Finds " key=" with its leading space, so " nonce=" does not match inside "cnonce=". A quoted
    // value runs to the next quote; an unquoted one runs to the next comma, or to the end when no
    // comma follows. A missing key gives "".
    static std::string param(const std::string& v, const std::string& key) {
        size_t p = v.find(" " + key + "=");
        if (p == std::string::npos) return "";
        // Steps past the space, then past the key and its '=' sign, onto the value's first
        // character.
        ++p;
        p += key.size() + 1;
        if (v[p] == '"') return v.substr(p + 1, v.find('"', p + 1) - p - 1);
        return v.substr(p, v.find(',', p) - p);
    }
    // Checks the fixed fields, then computes the expected answer itself: HA1 from user, realm and
    // password, HA2 from method and target, and the response from HA1, nonce, nc, the client's own
    // cnonce, qop and HA2. It accepts only an exact match.
    bool valid(const HttpTestRequest& rq) const {
        std::string a = rq.header("Authorization");
        // rfind with position 0 tests whether the header begins with "Digest ".
        if (a.rfind("Digest ", 0) != 0) return false;
        // The uri must equal the request target exactly, query included, and nc must be the first
        // count, "00000001".
        if (param(a, "uri") != rq.target || param(a, "username") != user || param(a, "realm") != realm ||
            param(a, "nonce") != nonce || param(a, "nc") != "00000001" || param(a, "qop") != "auth")
            return false;
        std::string ha1 = take(md5_hex((user + ":" + realm + ":" + password).c_str()));
        std::string ha2 = take(md5_hex((rq.method + ":" + rq.target).c_str()));
        std::string want =
            take(md5_hex((ha1 + ":" + nonce + ":00000001:" + param(a, "cnonce") + ":auth:" + ha2).c_str()));
        return param(a, "response") == want;
    }
};

// The arguments are user, realm, password, method, uri, nonce and cnonce; the expected value is
// the one published in the RFC's example.
TEST(HttpDigest, MatchesTheRfc2617WorkedExample) {
    EXPECT_EQ(take(http_digestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                       "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b")),
              "6629fae49393a05397450978507c4ef1");
}

// Each server mode is tried on a freshly reset socket; the counts show how many requests each
// challenge style costs before success or failure.
TEST_F(Http, ChallengesAreAnsweredOnce) {
    DigestCheck digest;
    // The Basic answer is base64 of the credential string as it was given to http_reset.
    std::string basic = "Basic " + take(base64_encode("joe:s3cret pw", 0, nullptr));
    enum Mode { BasicOk, DigestOk, AlwaysBasic401, No401Challenge, OnlyNegotiate } mode = BasicOk;
    // The handler reads mode through the reference each time it is called, so changing mode
    // between cases changes how the server answers.
    WebServer srv([&](const HttpTestRequest& rq, HttpTestConn& c) {
        // An empty challenge sends a 401 that has no WWW-Authenticate header at all.
        auto deny = [&](const std::string& challenge) {
            std::vector<std::string> hdrs;
            if (!challenge.empty()) hdrs.push_back("WWW-Authenticate: " + challenge);
            c.send(Resp::response(401, "Unauthorized", hdrs, "no"));
        };
        switch (mode) {
            case BasicOk:
                if (rq.header("Authorization") == basic)
                    return (void)c.send(Resp::response(200, "OK", {}, "in"));
                return deny("Basic realm=\"Mail, Inc.\"");
            case DigestOk:
                if (digest.valid(rq)) return (void)c.send(Resp::response(200, "OK", {}, "in"));
                // The challenge carries qop, nonce and opaque, the same values that
                // DigestCheck::valid checks the answer against.
                return deny("Digest realm=\"" + digest.realm + "\", qop=\"auth\", nonce=\"" + digest.nonce +
                            "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
            case AlwaysBasic401:
                return deny("Basic realm=\"x\"");
            case No401Challenge:
                return deny("");
            case OnlyNegotiate:
                return deny("Negotiate");
        }
    });
    mapHosts(srv, {"login.live.com"});
    const std::string failed =
        "Login failed for account joe@example.com.|"
        "Check the account information in the Preferences dialog.";
    // Worked counts: BasicOk takes an unauthenticated request plus one answer, 2 in all;
    // AlwaysBasic401 stops after the second 401, 2 requests; No401Challenge and OnlyNegotiate try
    // three times and never send credentials.
    struct {
        Mode mode;
        int rc;
        int requests;
        std::string err;
        std::string firstBody;
    } cases[] = {
        {BasicOk, 0, 2, "|", "in"},          {DigestOk, 0, 2, "|", "in"},
        {AlwaysBasic401, -1, 2, failed, ""},   // a second 401 after answering fails
        {No401Challenge, -1, 3, failed, ""},   // no challenge: three tries
        {OnlyNegotiate, -1, 3, failed, ""},    // never answered with the password
    };
    size_t before = 0;
    for (auto& tc : cases) {
        mode = tc.mode;
        // Reset for every case, so an answer stored for the host by an earlier success is not sent
        // at once in the next mode.
        http_reset(h, "joe@example.com", "joe:s3cret pw", "login.live.com");
        str_set(&h->errTitle, "");
        str_set(&h->errText, "");
        EXPECT_EQ(get("https://login.live.com/mail/box?id=1"), tc.rc) << tc.mode;
        EXPECT_EQ(error(), tc.err) << tc.mode;
        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size() - before, size_t(tc.requests)) << tc.mode;
        // The first request of every case carries no credentials; the client answers only after a
        // challenge.
        EXPECT_FALSE(reqs[before].has("Authorization")) << tc.mode;
        for (size_t i = before; i < reqs.size(); ++i) {
            if (reqs[i].has("Authorization")) {
                // The client's record of the headers it sent must never contain the real
                // Authorization value.
                EXPECT_EQ(std::string(h->reqHeaders).find(reqs[i].header("Authorization")), std::string::npos)
                    << "reqHeaders shows the credentials";
            }
            if (tc.mode == OnlyNegotiate || tc.mode == No401Challenge) {
                EXPECT_FALSE(reqs[i].has("Authorization"));
            }
        }
        before = reqs.size();
        if (tc.rc == 0) {
            EXPECT_EQ(body(), tc.firstBody);
            // In that record the credential is shown only as "****".
            EXPECT_NE(std::string(h->reqHeaders).find("Authorization: ****\r\n"), std::string::npos);
            // Later requests to the host carry the answer at once.
            ASSERT_EQ(get("https://login.live.com/mail/other"), 0) << tc.mode;
            EXPECT_EQ(srv.requests().size(), ++before);
            EXPECT_EQ(body(), "in");
        }
    }

    // A user name that would break the Digest line is refused, not sent.
    mode = DigestOk;
    // A CR LF in the user part of the credential is refused before anything is sent.
    http_reset(h, "joe@example.com", "joe\r\nX-Injected: 1:pw", "login.live.com");
    EXPECT_EQ(get("https://login.live.com/mail/box"), -1);
    EXPECT_EQ(error(),
              "Login failed for account joe@example.com.|The user name contains a line break (CR or LF).");
    // No request, from any case, carries the header smuggled in through the user name.
    for (auto& rq : srv.requests()) EXPECT_FALSE(rq.has("X-Injected"));
}

// A hostile page, redirect or host asking for the login: only the login
// host, over https, before any redirect to another host, gets an answer.
TEST_F(Http, LoginGoesOnlyToTheLoginHostOverHttps) {
    // Used to recognize a correct Basic answer; every other request to a non-redirect path gets a
    // 401 with a Basic challenge.
    std::string basic = "Basic " + take(base64_encode("joe:s3cret pw", 0, nullptr));
    WebServer srv([&](const HttpTestRequest& rq, HttpTestConn& c) {
        if (rq.target == "/to-login")
            return (void)c.send(Resp::response(302, "Found", {"Location: https://login.live.com/box"}, ""));
        if (rq.target == "/to-mail")
            return (void)c.send(Resp::response(302, "Found", {"Location: https://mail.live.com/box"}, ""));
        if (rq.header("Authorization") == basic) return (void)c.send(Resp::response(200, "OK", {}, "in"));
        c.send(Resp::response(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"mail\""}, "no"));
    });
    // Both names reach the same server over http and https, so only the client's rules decide who
    // receives the password.
    mapHosts(srv, {"login.live.com", "mail.live.com"});
    // The refusal text names the scheme and host that asked for the login.
    auto refused = [](const char* where) {
        return std::string("Login failed for account joe@example.com.|") + where +
               " asked for a login that Conveyo does not send there: the password goes only to "
               "https://login.live.com.";
    };
    // The order matters: the fourth case is the first success, and the cases after it check that
    // this success does not widen where the password may go.
    struct {
        const char* url;
        std::string err;   // "|" when the login was answered
        int requests;
    } cases[] = {
        {"http://login.live.com/box", refused("http://login.live.com"), 1},         // plain http
        {"https://mail.live.com/box", refused("https://mail.live.com"), 1},         // another host
        {"https://mail.live.com/to-login", refused("https://login.live.com"), 2},   // after leaving it
        {"https://login.live.com/box", "|", 2},                                     // challenge, answer
        {"http://login.live.com/box", refused("http://login.live.com"), 1},         // not even once known
        {"https://login.live.com/to-mail", refused("https://mail.live.com"), 2},
        {"http://login.live.com/to-login", "|", 2},   // to https on the same host: answered at once
    };
    // Counts only the requests each case adds to the server's growing log.
    size_t before = 0;
    for (auto& tc : cases) {
        str_set(&h->errTitle, "");
        str_set(&h->errText, "");
        int rc = get(tc.url);
        EXPECT_EQ(error(), tc.err) << tc.url;
        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size() - before, size_t(tc.requests)) << tc.url;
        for (size_t i = before; i < reqs.size(); ++i) {
            // Only a TLS request whose Host is login.live.com may carry Authorization; every other
            // request must have none.
            bool toLogin = reqs[i].secure && reqs[i].header("Host") == "login.live.com";
            if (!toLogin) {
                EXPECT_FALSE(reqs[i].has("Authorization")) << tc.url << " request " << i - before;
            }
        }
        before = reqs.size();
        if (rc == 0) {
            EXPECT_EQ(body(), "in") << tc.url;
        }
    }
}

// One response sets a mix of cookies; the later requests show which of them each URL gets back.
TEST_F(Http, CookiesFollowDomainPathAndSecure) {
    // The /dir/set answer stores the cookies; any other path echoes the Cookie header it received,
    // so the body is the cookie list that was sent.
    WebServer srv([](const HttpTestRequest& rq, HttpTestConn& c) {
        if (rq.target == "/dir/set") {
            c.send(Resp::response(
                200, "OK",
                {"Set-Cookie: sid=1; Domain=.live.com; Path=/",
                 "Set-Cookie: host=2; expires=Thu, 01 Jan 2099 00:00:00 GMT",   // path: "/dir"
                 "Set-Cookie: p=3; Path=/a", "Set-Cookie: p=4; path=/b",
                 "Set-Cookie: SID=5; domain=LIVE.com; Path=/",   // the same cookie as sid
                 "Set-Cookie: sec=6; Secure; Path=/", "Set-Cookie: evil=7; Domain=yahoo.com",
                 "Set-Cookie: sub=8; Domain=mail.live.com", "Set-Cookie: novalue", "Set-Cookie: =anon",
                 "Set-Cookie: inj=1\rX-Injected: 1; Path=/"},   // a bare CR would start a header line
                ""));
        } else {
            c.send(Resp::response(200, "OK", {}, rq.header("Cookie")));
        }
    });
    // badlive.com is mapped so that a domain match has to fall on a label boundary, not on a bare
    // string suffix.
    mapHosts(srv,
             {"login.live.com", "x.login.live.com", "mail.live.com", "live.com", "badlive.com", "yahoo.com"});
    // The setting answer has an empty body.
    ASSERT_EQ(get("https://login.live.com/dir/set"), 0) << error();
    EXPECT_EQ(body(), "");
    // SID=5 replaces sid=1 but keeps its first place, and host=2 has no Path, so it takes "/dir",
    // the folder of /dir/set. Each listed cookie ends with "; ".
    struct {
        const char* url;
        const char* cookies;
    } cases[] = {
        {"https://login.live.com/dir/x", "sid=5; host=2; sec=6; "},
        {"http://login.live.com/dir/x", "sid=5; host=2; "},   // Secure: https only
        {"http://login.live.com/dir", "sid=5; host=2; "},
        {"http://login.live.com/directory", "sid=5; "},   // "/dir" is not a prefix of a segment
        {"http://login.live.com/a/b", "sid=5; p=3; "},
        {"http://login.live.com/b?q=/a", "sid=5; p=4; "},   // the query is no part of the path
        {"http://x.login.live.com/dir/", "sid=5; "},        // a host cookie stays with its host
        {"https://mail.live.com/", "sid=5; "},
        {"http://live.com/", "sid=5; "},   // the Domain itself
        {"http://badlive.com/", ""},
        {"http://yahoo.com/", ""},   // refused: login.live.com may not set it
    };
    for (auto& tc : cases) {
        ASSERT_EQ(get(tc.url), 0) << tc.url << " " << error();
        EXPECT_EQ(body(), tc.cookies) << tc.url;
    }
    for (auto& rq : srv.requests()) EXPECT_FALSE(rq.has("X-Injected"));
    // Only the names go into the request headers the dump and trace show.
    ASSERT_EQ(get("https://login.live.com/dir/x"), 0);
    // The recorded request headers show only cookie names, with "****" for every value.
    EXPECT_NE(std::string(h->reqHeaders).find("\r\nCookie: sid=****; host=****; sec=****; \r\n"),
              std::string::npos)
        << h->reqHeaders;
    // Lookup ignores the case of the name: "P" finds the first p, whose value is 3.
    EXPECT_EQ(take(getCookie(h, "sid")), "5");
    EXPECT_EQ(take(getCookie(h, "P")), "3");
    EXPECT_EQ(take(getCookie(h, "none")), "");
    // strList_last gives the last index, so 4 means five stored names.
    EXPECT_EQ(strList_last(h->cookieNames), 4) << "five cookies: sid, host, p (twice), sec";

    // Resetting the account empties the cookie jar, so the next request sends no Cookie header.
    http_reset(h, "joe@example.com", "other:pw", "login.live.com");
    ASSERT_EQ(get("https://login.live.com/dir/x"), 0);
    EXPECT_EQ(body(), "") << "reset empties the jar";
}

// Exercises a small chunked page with a chunk extension and a trailer, then a large binary chunked
// body read in fixed steps.
TEST_F(Http, ChunkedBodiesArriveWhole) {
    std::mt19937 rng(7);
    // Random bytes, NULs included, so any code that relied on strlen would cut the body short.
    std::string big(200000, 0);
    for (char& ch : big) ch = char(rng());   // NUL bytes included
    HttpTestServer srv([&](const HttpTestRequest& rq, HttpTestConn& c) {
        std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (rq.target == "/small") {
            // The middle chunk is written by hand with an extension, ";ext=1", and the last chunk
            // has a trailer line; neither may appear in the body.
            c.send(head + Resp::chunk("<html>") + "5;ext=1\r\nhello\r\n" + Resp::chunk("</html>") +
                   "0\r\nX-Trailer: t\r\n\r\n");
        } else {
            c.send(head);
            // 3001-byte chunks do not line up with the 4096-byte read steps: 66 full chunks take
            // 198066 bytes, and the last chunk holds 1934.
            for (size_t off = 0; off < big.size(); off += 3001) c.send(Resp::chunk(big.substr(off, 3001)));
            c.send(Resp::chunk(""));
        }
    });
    ASSERT_EQ(get(srv.url("/small")), 0);
    // The chunked flag comes from the Transfer-Encoding header.
    EXPECT_EQ(h->chunked, 1);
    EXPECT_EQ(body(), "<html>hello</html>");

    // In 4096-byte steps: every step but the last holds at least 4096 bytes.
    ASSERT_EQ(get(srv.url("/big")), 0);
    std::string got;
    int n;
    // Each call returns at least the requested 4096 bytes until the body runs out, then 0.
    while ((n = http_getData(h, 4096)) > 0) {
        got.append(h->data.text, size_t(n));
        if (got.size() < big.size()) {
            EXPECT_GE(n, 4096);
        }
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got == big) << got.size();
    // contentSize ends as the total number of body bytes received.
    EXPECT_EQ(h->contentSize, int32_t(big.size()));
}

// Bodies cut short by a close or a stall fail unless endRepair is set and the received text ends
// like a whole page.
TEST_F(Http, BodyEndingEarly) {
    const std::string page = "<html><pre>" + std::string(300, 'x') + "</pre>";
    enum Kind { OneShort, ChunkedNoFinalClosed, ChunkedCutMidPage, ChunkedNoFinalStalled };
    Kind kind = OneShort;
    HttpTestServer srv([&](const HttpTestRequest&, HttpTestConn& c) {
        switch (kind) {
            case OneShort:
                // Declares 100 bytes, sends 99, then closes.
                c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(99, 'a'));
                return c.close();
            case ChunkedNoFinalClosed:
                // The whole page goes out in one chunk without the final zero-length chunk, and
                // then the connection closes.
                c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Resp::chunk(page));
                return c.close();
            case ChunkedCutMidPage:
                c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       Resp::chunk(page.substr(0, 100)));
                return c.close();
            case ChunkedNoFinalStalled:
                c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Resp::chunk(page));
                // Sends the page without the final chunk, then holds the connection open without
                // sending more.
                return c.stall();
        }
    });
    // Expected title and text for every case whose body read fails.
    const std::string ended =
        "An error occurred while communicating with the TestMail server.|"
        "End of server data reached.";
    struct {
        Kind kind;
        int repair;
        std::string want;
    } cases[] = {
        {OneShort, 0, "<error>"},
        {OneShort, 1, std::string(99, 'a')},
        {ChunkedNoFinalClosed, 0, "<error>"},   // a cut chunked body is not taken as whole
        {ChunkedNoFinalClosed, 1, page},
        {ChunkedCutMidPage, 1, "<error>"},   // the repair needs a page end
        {ChunkedNoFinalStalled, 1, page},
    };
    for (auto& tc : cases) {
        kind = tc.kind;
        str_set(&h->errTitle, "");
        str_set(&h->errText, "");
        // The headers are sound in every case, so getUrl succeeds; the fault only shows when the
        // body is read.
        ASSERT_EQ(get(srv.url("/p")), 0) << tc.kind;
        // Set after getUrl and before the body read, which is where the repair is applied.
        h->endRepair = tc.repair;
        int n = http_getData(h, 0);
        std::string got = n < 0 ? "<error>" : std::string(h->data.text, size_t(n));
        EXPECT_EQ(got, tc.want) << tc.kind << " repair " << tc.repair;
        EXPECT_EQ(error(), n < 0 ? ended : "|") << tc.kind;
        // The request handle is released whether the body read succeeded or failed.
        EXPECT_EQ(h->hRequest, nullptr);
        if (n >= 0) {
            // A repaired body counts as finished: a further read gives 0.
            EXPECT_EQ(http_getData(h, 0), 0);
        }
    }
}

// A page is read no further than its limit, whatever tells its end: a
// length, chunks, or the server closing. Endless bodies stay endless here:
// they are sent until the client hangs up.
TEST_F(Http, PageLimitHoldsWhateverTheFraming) {
    // 65536 bytes is the largest page that may be read whole; a page of exactly this size passes.
    constexpr int32_t kLimit = 64 * 1024;
    // 64 MiB, far more than the client will ever take, so these bodies go on until the client
    // hangs up.
    constexpr size_t kEndless = 64u << 20;
    enum Framing { Sized, Chunked, Closed };
    struct {
        Framing framing;
        size_t size;
        bool whole;
    } cases[] = {
        {Sized, size_t(kLimit), true},   {Sized, size_t(kLimit) + 1, false}, {Sized, kEndless, false},
        {Chunked, size_t(kLimit), true}, {Chunked, kEndless, false},         {Closed, size_t(kLimit), true},
        {Closed, kEndless, false},
    };
    // Atomic because the server handler runs on its own thread while the test reads the counts.
    std::atomic<size_t> sent[std::size(cases)] = {};
    {
        const std::string piece(8192, 'p');
        HttpTestServer srv([&](const HttpTestRequest& rq, HttpTestConn& c) {
            // "/page/" is six characters; the number after it indexes cases.
            size_t i = size_t(atoi(rq.target.c_str() + 6));   // "/page/<case>"
            Framing framing = cases[i].framing;
            size_t size = cases[i].size;
            std::string head = "HTTP/1.1 200 OK\r\n";
            // The head sets the framing: a Content-Length, chunked transfer, or Connection: close
            // with the end marked by closing.
            head += framing == Sized     ? "Content-Length: " + std::to_string(size) + "\r\n\r\n"
                    : framing == Chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                         : "Connection: close\r\n\r\n";
            // send fails once the client has closed, and the handler then stops instead of writing
            // the rest of an endless body.
            if (!c.send(head)) return c.close();
            for (size_t off = 0; off < size; off += piece.size()) {
                // Pieces of 8192 bytes; for limit + 1, that is 65537 bytes, eight full pieces go
                // out, then a single byte.
                std::string part = piece.substr(0, std::min(piece.size(), size - off));
                if (!c.send(framing == Chunked ? Resp::chunk(part) : part)) return c.close();
                sent[i] += part.size();
            }
            if (framing == Chunked) c.send(Resp::chunk(""));
            c.close();
        });
        const std::string tooLarge =
            "An error occurred while communicating with the TestMail server.|The page is too large to be "
            "read.";
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE("framing " + std::to_string(cases[i].framing) + ", " +
                         std::to_string(cases[i].size));
            str_set(&h->errTitle, "");
            str_set(&h->errText, "");
            ASSERT_EQ(get(srv.url("/page/" + std::to_string(i))), 0) << error();
            // Reads the page with kLimit as its bound; the result is the byte count, or -1 when
            // the page is larger.
            int n = http_getPage(h, kLimit);
            if (cases[i].whole) {
                EXPECT_EQ(n, kLimit) << error();
                EXPECT_EQ(h->data.text, std::string(size_t(kLimit), 'p'));
            } else {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(error(), tooLarge);
                // A page that is too large leaves no partial data behind in h->data.
                EXPECT_EQ(h->data.len, 0) << "nothing of it is kept";
                EXPECT_EQ(h->hRequest, nullptr);
            }
        }
    }
    // The client hung up on the endless bodies long before their end.
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].size == kEndless) {
            // Less than half of an endless body was written, which shows the client closed long
            // before its end.
            EXPECT_LT(sent[i].load(), kEndless / 2) << i;
        }
    }
}

// A read must not stop at text that only looks like the end of a page.
TEST_F(Http, PageEndAtAReadBoundaryDoesNotCutTheBody) {
    // The first chunk ends like a page ("</"), the rest follows only when the
    // test says so: the client must read on, not stop at the look-alike end.
    std::string part1 = "<p>one</", part2 = "p><p>two</p>";
    HttpTestServer srv([&](const HttpTestRequest&, HttpTestConn& c) {
        // The first chunk ends in "</", which could pass for the start of a closing tag.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Resp::chunk(part1));
        // Holds back the rest until the test calls release.
        c.stall();
        c.send(Resp::chunk(part2) + Resp::chunk(""));
    });
    ASSERT_EQ(get(srv.url("/p")), 0);
    // Repair is switched on, so a premature page end would be accepted if the client wrongly took
    // one.
    h->endRepair = 1;
    // A size of 1 returns whatever is buffered as soon as there is at least one byte.
    int n = http_getData(h, 1);
    ASSERT_GT(n, 0);
    std::string got(h->data.text, size_t(n));
    // Lets the server send the second chunk and the final zero-length chunk.
    srv.release();
    // Set again before the remaining reads, so the repair stays on until the body ends.
    h->endRepair = 1;
    while ((n = http_getData(h, 1)) > 0) got.append(h->data.text, size_t(n));
    EXPECT_EQ(n, 0) << error();
    // Both parts in order: the look-alike end did not cut the body.
    EXPECT_EQ(got, part1 + part2);
}

TEST_F(Http, ServerErrorsAndInvalidAnswers) {
    std::string answer;
    HttpTestServer srv([&](const HttpTestRequest&, HttpTestConn& c) {
        // The scripted answer goes out as it stands, then the connection closes.
        c.send(answer);
        c.close();
    });
    struct {
        std::string answer;
        // 4xx and 5xx show the server's own status line, 600 counts as an invalid response, a 302
        // without Location fails, and text that is not HTTP or no answer at all give the
        // connection errors.
        std::string err;
    } cases[] = {
        {Resp::response(404, "Nicht Gefunden", {}, "gone"),
         "TestMail server returned an error.|404 Nicht Gefunden"},
        {Resp::response(503, "Busy", {}, ""), "TestMail server returned an error.|503 Busy"},
        {Resp::response(600, "Odd", {}, ""),
         "HTTP host server returned an invalid response:|HTTP/1.1 600 Odd"},
        {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n",
         "HTTP error:|Redirect response without a location."},
        {"hello there\r\n\r\n",
         "An error occurred while communicating with the TestMail server.|The server response could not be "
         "parsed."},
        {"",
         "An error occurred while communicating with the TestMail server.|"
         "The connection with the server has been terminated."},
    };
    for (auto& tc : cases) {
        answer = tc.answer;
        EXPECT_EQ(get(srv.url("/x")), -1) << tc.answer;
        EXPECT_EQ(error(), tc.err) << tc.answer;
        // After each failure both handles are released.
        EXPECT_EQ(h->hRequest, nullptr);
        EXPECT_EQ(h->hConnect, nullptr);
    }
}

// Shows that a header block larger than the initial buffer is kept whole and that a single huge
// header line is refused.
TEST_F(Http, LargeHeaderBlocks) {
    bool hostile = false;
    HttpTestServer srv([&](const HttpTestRequest&, HttpTestConn& c) {
        std::vector<std::string> hdrs;
        if (hostile) {
            // A single header line of 2 MiB.
            hdrs.push_back("X-Huge: " + std::string(2 * 1024 * 1024, 'h'));
        } else {
            // Each line runs to about 64 to 66 bytes, so 400 of them make a block of roughly 26000
            // bytes, well past 8192.
            for (int i = 0; i < 400; ++i)
                hdrs.push_back("Set-Cookie: c" + std::to_string(i) + "=" + std::string(40, 'v') + "; Path=/");
        }
        c.send(Resp::response(200, "OK", hdrs, "body"));
    });
    // 400 cookies: a block far past the first 8192 bytes of hdrBuf.
    ASSERT_EQ(get(srv.url("/")), 0) << error();
    // The header buffer grew past its starting 8192 bytes.
    EXPECT_GT(h->hdrCap, 8192);
    // The block fills the buffer exactly: only the terminating NUL is left over.
    EXPECT_EQ(strlen(h->hdrBuf), size_t(h->hdrCap - 1));
    // The last index is 399, so all 400 cookies were stored.
    EXPECT_EQ(strList_last(h->cookieNames), 399);
    EXPECT_EQ(take(getCookie(h, "c399")), std::string(40, 'v'));
    EXPECT_EQ(body(), "body");

    // A header line of megabytes is refused with a clear cause.
    hostile = true;
    EXPECT_EQ(get(srv.url("/")), -1);
    EXPECT_STREQ(h->errTitle, "An error occurred while communicating with the TestMail server.");
    EXPECT_STREQ(h->errText, "The server response could not be parsed.");
    EXPECT_EQ(h->hRequest, nullptr);
}

// Filled by the wait reporter during the next test and emptied by waitsTold and by Told's
// destructor.
std::vector<std::pair<std::string, int>> webWaits;
// Records the host and the time waited so far; a time of 0 marks the end of a wait.
void recordWebWait(const char* host, int ms) { webWaits.emplace_back(host, ms); }

TEST_F(Http, LongWaitsAreToldWithTheHostAndWhenOver) {
    using std::chrono::milliseconds;
    HttpTestServer srv([](const HttpTestRequest& rq, HttpTestConn& c) {
        if (rq.target == "/slow") {
            // 230 ms before any header with 50 ms slices gives one wait, reported at 50, 100, 150
            // and 200 ms, then ended; the 180 ms pause inside the body gives a second wait.
            std::this_thread::sleep_for(milliseconds(230));
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab");
            std::this_thread::sleep_for(milliseconds(180));
            c.send("cdef");
        } else {
            c.send(Resp::response(200, "OK", {}, "quick"));
        }
    });
    // Sets 50 ms slices and installs the reporter, and its destructor restores both settings and
    // empties the record even when an assertion fails.
    struct Told {
        int sliceMs = bSocket_sliceMs;
        Told() {
            bSocket_sliceMs = 50;
            bSocket_waitReport = recordWebWait;
        }
        ~Told() {
            bSocket_waitReport = nullptr;
            bSocket_sliceMs = sliceMs;
            webWaits.clear();
        }
    } told;
    // Each told wait: growing whole slices, then 0; returns how many waits.
    auto waitsTold = [] {
        int waits = 0, last = 0;
        for (auto& [host, ms] : webWaits) {
            EXPECT_EQ(host, "127.0.0.1");
            if (ms == 0) {
                EXPECT_GT(last, 0) << "an end told without a wait";
                ++waits;
            } else {
                EXPECT_EQ(ms % 50, 0);
                EXPECT_GT(ms, last);
            }
            last = ms;
        }
        EXPECT_EQ(last, 0) << "the last wait's end is told";
        webWaits.clear();
        return waits;
    };
    ASSERT_EQ(get(srv.url("/slow")), 0) << error();
    EXPECT_EQ(body(), "abcdef");
    EXPECT_EQ(waitsTold(), 2);   // for the headers, then for the rest of the body
    ASSERT_EQ(get(srv.url("/quick")), 0) << error();
    EXPECT_EQ(body(), "quick");
    // An answer that arrives within the first slice produces no reports at all.
    EXPECT_TRUE(webWaits.empty());
}

// A kept-alive connection that the server has closed is replaced without an error reaching the
// caller.
TEST_F(Http, ServerClosingAKeptConnectionIsNoFailure) {
    // The first connection answers once and then drops the next request
    // unanswered, as a server ending an idle keep-alive connection does.
    int onFirst = 0;
    HttpTestServer srv([&](const HttpTestRequest& rq, HttpTestConn& c) {
        // conn is the index of the server connection; the second request on connection 0 is
        // dropped unanswered.
        if (rq.conn == 0 && ++onFirst == 2) return c.close();
        c.send(Resp::response(200, "OK", {}, "conn " + std::to_string(rq.conn)));
    });
    ASSERT_EQ(get(srv.url("/a")), 0) << error();
    EXPECT_EQ(body(), "conn 0");
    ASSERT_EQ(get(srv.url("/b")), 0) << error();
    EXPECT_EQ(body(), "conn 1");
    // The second request succeeded on a new connection, so exactly two were opened.
    EXPECT_EQ(srv.connections(), 2);
}

// Each bad target gives the same title, with a text that names the cause.
TEST_F(Http, ConnectFailuresGiveTheirCause) {
    const std::string longLabelUrl = "http://" + std::string(70, 'a') + ".invalid/";
    struct {
        const char* url;
        const char* text;
    } cases[] = {
        {"http://127.0.0.1:1/", "The attempt to connect to the server failed."},
        {"http://127.0.0.1:99999/", "The URL is invalid."},
        {"http://127.0.0.1:x1/", "The URL is invalid."},
        {"http://bad host/", "The URL is invalid."},
        // A label longer than 63 bytes is refused by the resolver itself, so
        // no query leaves the machine.
        {longLabelUrl.c_str(), "The server name could not be resolved."},
    };
    for (auto& tc : cases) {
        EXPECT_EQ(get(tc.url), -1) << tc.url;
        EXPECT_EQ(error(),
                  std::string("An error occurred while communicating with the TestMail server.|") + tc.text)
            << tc.url;
    }
}

TEST_F(Http, StopRequestEndsAWaitWithoutAnError) {
    bool inBody = false;
    // In the body case the server sends headers and 7 body bytes, then waits for release; after
    // that, and in the header case right away, it raises the stop request and stalls.
    HttpTestServer srv([&](const HttpTestRequest&, HttpTestConn& c) {
        if (inBody) {
            // Headers and part of the body; the stop comes while the client
            // waits for the rest.
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
            c.stall();
        }
        globals.stopRequest = 1;
        c.stall();
    });
    for (bool body : {false, true}) {
        inBody = body;
        globals.stopRequest = 0;
        // Preset texts: a stop must end the request without replacing them.
        str_set(&h->errTitle, "earlier");
        str_set(&h->errText, "text");
        int rc = get(srv.url("/x"));
        if (body) {
            ASSERT_EQ(rc, 0) << error();
            // 7 is the length of "partial", the part sent before the stall.
            ASSERT_EQ(http_getData(h, 1), 7);
            EXPECT_STREQ(h->data.text, "partial");
            // Letting the handler go on makes it raise the stop while the client waits for the
            // rest of the body.
            srv.release();
            rc = http_getData(h, 0);
        }
        // Both a stop during the headers and a stop during the body end with -1.
        EXPECT_EQ(rc, -1) << "in body " << body;
        EXPECT_EQ(error(), "earlier|text");
        EXPECT_EQ(h->hRequest, nullptr);
    }
}

// Parses a prepared header block directly, without any network.
TEST(HttpHeaders, ParseTheResponseBlock) {
    HttpSocket* h = httpSocket_new();
    // Host, port, path and the secure flag form the base for resolving a relative Location.
    str_set(&h->serverHost, "www.example.com");
    str_set(&h->hostPort, "www.example.com:8080");
    str_set(&h->path, "/dir/page");
    h->secure = 1;
    str_set(&h->hdrBuf,
            "HTTP/1.1 302 Found\r\n"
            "Content-Length:  1234 \r\n"
            "LOCATION: inbox.aspx\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Transfer-Encoding: Chunked\r\n"
            "Refresh: 0; URL=http://www.example.com/next\r\n"
            "WWW-Authenticate: Digest qop=\"auth\", realm=\"a, b\", nonce=\"n1\"\r\n"
            "no colon here\r\n"
            "X-Empty:\r\n"
            "\r\n");
    // The parser is given the capacity as the block length plus its NUL.
    h->hdrCap = int32_t(strlen(h->hdrBuf) + 1);
    // A challenge is kept only on a hop the login may go to.
    parseHeaders(h);
    EXPECT_EQ(findAuthHost(h, "www.example.com"), -1);
    h->authHop = 1;
    parseHeaders(h);
    EXPECT_STREQ(h->status, "302");
    // The spaces around the length are ignored.
    EXPECT_EQ(h->contentLength, 1234);
    // https and the port stay (a relative location is never sent over http).
    EXPECT_STREQ(h->location, "https://www.example.com:8080/dir/inbox.aspx");
    EXPECT_STREQ(h->contentType, "text/html; charset=utf-8");
    EXPECT_STREQ(h->transferEncoding, "Chunked");
    EXPECT_STREQ(h->refreshUrl, "http://www.example.com/next");
    // The host lookup ignores case.
    ASSERT_EQ(findAuthHost(h, "WWW.example.com"), 0);
    // The scheme name is stored in lowercase; realm and nonce keep their quotes, and the comma
    // inside the quoted realm does not split it.
    EXPECT_STREQ(h->authSchemes[0], "digest");
    EXPECT_STREQ(h->authRealms[0], "\"a, b\"");
    EXPECT_STREQ(h->authNonces[0], "\"n1\"");
    // Names are stored in lowercase, and each value is everything after the colon, leading spaces
    // kept; a line with no colon gets the whole line as both name and value, and "X-Empty:" gets
    // an empty value.
    std::vector<std::pair<std::string, std::string>> want = {
        {"content-length", "  1234 "},
        {"location", " inbox.aspx"},
        {"content-type", " text/html; charset=utf-8"},
        {"transfer-encoding", " Chunked"},
        {"refresh", " 0; URL=http://www.example.com/next"},
        {"www-authenticate", " Digest qop=\"auth\", realm=\"a, b\", nonce=\"n1\""},
        {"no colon here", "no colon here"},
        {"x-empty", ""}};
    // The last index equals the number of entries minus one, so exactly eight headers are stored.
    ASSERT_EQ(strList_last(h->hdrNames), int(want.size()) - 1);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(h->hdrNames[i], want[i].first);
        EXPECT_EQ(h->hdrValues[i], want[i].second);
    }

    // Hostile blocks: no crash, a clear status.
    const char* hostile[] = {"", "\r\n\r\n", "HTTP/1.1\r\n", "garbage",
                             "HTTP/1.1 200 OK\r\n:\r\n: x\r\n"
                             "Set-Cookie:\r\nSet-Cookie: ;;;\r\n"
                             "WWW-Authenticate:\r\nLocation:\r\n\r\n"};
    for (const char* block : hostile) {
        str_set(&h->hdrBuf, block);
        parseHeaders(h);
        // The status is "200" only for the block that starts with a 200 status line; every other
        // block leaves it empty.
        EXPECT_EQ(std::string(h->status), std::string(block).rfind("HTTP/1.1 200", 0) == 0 ? "200" : "")
            << block;
    }
    httpSocket_delete(h);
}

// Runs a full login with tracing on, then checks that the trace shows every secret masked and that
// every allocated block was freed.
TEST_F(Http, TraceAndRecordsHoldNoSecretsAndNoLeaks) {
    TempDir dir;
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    // Points HOME and the config folder into the temporary folder, so the trace file is written
    // there.
    setenv("HOME", dir.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path + "/cfg").c_str(), 1);
    trace_setFolders(folders_desktop(), folders_appData());
    const std::string session = "Sess-7f3a9c01", shortOne = "b1";
    WebServer srv([&](const HttpTestRequest& rq, HttpTestConn& c) {
        // Without credentials the answer is a 401; with them /login sets two cookies and redirects
        // with the session in the query, and anything else gets "ok".
        if (!rq.has("Authorization"))
            c.send(Resp::response(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}, ""));
        else if (rq.target == "/login")
            c.send(Resp::response(
                302, "Found",
                {"Set-Cookie: SESS=" + session + "; path=/; Secure", "Set-Cookie: B=" + shortOne + "; path=/",
                 "Location: /inbox?sid=" + session + "&page=1"},
                ""));
        else
            c.send(Resp::response(200, "OK", {}, "ok"));
    });
    mapHosts(srv, {"login.live.com"});
    // The socket is deleted and rebuilt only after tracing is on and the block count is taken, so
    // every allocation of this socket's life is counted.
    httpSocket_delete(h);
    traceOn = 1;
    int blocksBefore = mem_count();
    h = httpSocket_new();
    h->caFile = caFile.data();
    h->connectTo = connectTo.data();
    str_set(&h->serverName, "TestMail");
    strcpy(h->method, "POST");
    http_reset(h, "joe@example.com", "joe:Pa$$ w0rd", "login.live.com");
    // The form holds the password both raw and URL-encoded.
    ASSERT_EQ(getUrl(h, "https://login.live.com/login", "user=joe&pass=Pa%24%24%20w0rd&raw=Pa$$ w0rd",
                     "application/x-www-form-urlencoded"),
              0)
        << error();
    EXPECT_EQ(body(), "ok");
    // Masking touches only the trace: the request on the wire carries the real cookie values.
    EXPECT_EQ(srv.requests().back().header("Cookie"), "SESS=" + session + "; B=" + shortOne + "; ")
        << "the real values go out";
    httpSocket_delete(h);
    // Counted after deleting the socket; it must match the count taken before the socket was
    // created.
    int blocksAfter = mem_count();
    traceOn = 0;
    // TearDown needs a live socket to free.
    h = httpSocket_new();   // for TearDown

    // The trace path comes from the folders set up above.
    std::string log = readFile(trace_path());
    EXPECT_NE(log.find("getUrl: https://login.live.com/login"), std::string::npos);
    EXPECT_NE(log.find("Authorization: ****"), std::string::npos);
    // The password field of the form appears as "****" in the trace.
    EXPECT_NE(log.find("pass=****"), std::string::npos);
    EXPECT_NE(log.find("Set-Cookie: SESS=****; path=/; Secure"), std::string::npos) << log;
    EXPECT_NE(log.find("Set-Cookie: B=****; path=/"), std::string::npos) << log;
    EXPECT_NE(log.find("Cookie: SESS=****; B=****; "), std::string::npos) << log;
    // The session value inside the redirect URL is masked as well.
    EXPECT_NE(log.find("getUrl: https://login.live.com/inbox?sid=****&page=1"), std::string::npos) << log;
    // None of the raw password, its encoded form, the Basic credential or the session value may
    // appear anywhere in the trace.
    for (std::string secret : {std::string("Pa$$ w0rd"), std::string("Pa%24%24%20w0rd"),
                               take(base64_encode("joe:Pa$$ w0rd", 0, nullptr)), session})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(blocksAfter, blocksBefore) << "every block of the record was freed";
    // Puts HOME back and drops the config folder setting for the tests that follow.
    setenv("HOME", oldHome.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
}

}   // namespace
