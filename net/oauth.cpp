// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/oauth.h"

#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/http.h"
#include "platform/httptransport.h"

namespace {

// ---- JSON

constexpr size_t kMaxJson = 64 * 1024;
// Nesting limit for arrays and objects. The top-level object counts as depth 1, because
// oauth_parseJson starts value at 1. This keeps a deep answer from exhausting the stack through
// value's recursion.
constexpr int kMaxDepth = 32;

// Recursive-descent reader over s with cursor i. Each reader method moves i past what it accepts,
// or returns false through fail on the first error. s is a reference, so the text must outlive the
// reader.
struct JsonReader {
    const std::string& s;
    size_t i = 0;
    std::string err;

    // Only the first failure is kept, because callers passing false up the recursion may call fail
    // again, as oauth_parseJson's own checks do. The byte offset is i at the moment of the first
    // failure.
    bool fail(const char* what) {
        if (err.empty()) err = std::string(what) + " at byte " + std::to_string(i);
        return false;
    }
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(unsigned* v) {
        if (s.size() - i < 4) return fail("short \\u escape");
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex(s[i + k]);
            if (h < 0) return fail("bad \\u escape");
            *v = *v * 16 + unsigned(h);
        }
        i += 4;
        return true;
    }
    // Appends cp as UTF-8 in one to four bytes. For example 0xE9 becomes C3 A9, since 0xC0 | (0xE9
    // >> 6) is 0xC3 and 0x80 | 0x29 is 0xA9. A surrogate pair yields at most 0x10FFFF, which fits
    // the four-byte form.
    static void utf8(std::string* out, unsigned cp) {
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xE0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(char(0xF0 | (cp >> 18)));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    // Reads a quoted string at i and appends the decoded characters to *out; the cursor ends after
    // the closing quote. Raw bytes of 0x80 and up pass through unchanged, while raw bytes below
    // 0x20 are refused.
    bool string(std::string* out) {
        if (i >= s.size() || s[i] != '"') return fail("string expected");
        ++i;
        for (;;) {
            if (i >= s.size()) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') {
                out->push_back(char(c));
                ++i;
                continue;
            }
            // A backslash as the very last byte of the text counts as an unterminated string, not
            // as a bad escape.
            if (++i >= s.size()) return fail("unterminated string");
            char e = s[i++];
            switch (e) {
                case '"':
                    out->push_back('"');
                    break;
                case '\\':
                    out->push_back('\\');
                    break;
                case '/':
                    out->push_back('/');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned lo;
                        if (s.size() - i < 2 || s[i] != '\\' || s[i + 1] != 'u')
                            return fail("lone high surrogate");
                        i += 2;
                        if (!hex4(&lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("bad surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    utf8(out, cp);
                    break;
                }
                default:
                    return fail("bad escape");
            }
        }
    }
    // Checks a JSON number's grammar and returns its text unconverted. A leading 0 takes no
    // further digits, so in "012" it stops after "0" and the caller then fails on '1'. "1." and
    // "1e" fail here.
    bool number(std::string* out) {
        size_t from = i;
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return fail("bad number");
        if (s[i] == '0')
            ++i;
        else
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return fail("bad number");
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return fail("bad number");
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        *out = s.substr(from, i - from);
        return true;
    }
    // Accepts true, false or null and returns the word itself as the scalar's text. A caller
    // therefore sees the literal true as "true", just like the string "true".
    bool literal(std::string* out) {
        for (const char* word : {"true", "false", "null"}) {
            size_t n = strlen(word);
            if (s.compare(i, n, word) == 0) {
                i += n;
                *out = word;
                return true;
            }
        }
        return fail("unexpected character");
    }
    // Any value; *scalar gets a scalar's text, nested values are skipped.
    bool value(int depth, std::string* scalar, bool* isScalar) {
        ws();
        if (i >= s.size()) return fail("value expected");
        *isScalar = true;
        char c = s[i];
        // The first character chooses the kind of value. Anything that is not a string, number,
        // object or array goes to literal, which reports the unexpected character.
        if (c == '"') return string(scalar);
        if (c == '-' || (c >= '0' && c <= '9')) return number(scalar);
        if (c != '{' && c != '[') return literal(scalar);
        *isScalar = false;
        // Containers are walked but discarded: each member and element goes into a throwaway
        // string. The depth test refuses a container before entering it, so at most kMaxDepth
        // levels are ever open.
        if (depth >= kMaxDepth) return fail("nested too deeply");
        ++i;
        char close = c == '{' ? '}' : ']';
        ws();
        // An empty container is closed here because the loop below needs at least one member. A
        // trailing comma, as in "[1,]", therefore fails in literal on the ']'.
        if (i < s.size() && s[i] == close) {
            ++i;
            return true;
        }
        for (;;) {
            std::string skip;
            bool sc;
            // Each object member needs a string name and a ':' before its value; the name is
            // parsed only to check it.
            if (c == '{') {
                ws();
                if (!string(&skip)) return false;
                ws();
                if (i >= s.size() || s[i] != ':') return fail("':' expected");
                ++i;
                skip.clear();
            }
            if (!value(depth + 1, &skip, &sc)) return false;
            ws();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == close) {
                ++i;
                return true;
            }
            return fail("',' or end expected");
        }
    }
};

// ---- small helpers

std::string base64url(const unsigned char* bytes, size_t n) {
    // base64_encode's allocated result is copied and freed, then moved to the URL alphabet with
    // its padding removed. For example, 32 bytes give 44 characters ending in one '=', so 43
    // remain.
    char* b = base64_encode(reinterpret_cast<const char*>(bytes), n, nullptr);
    std::string out = b ? b : "";
    if (b) mem_free(b);
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// A server's words, safe to show: through the common filter, cut short
// (at a character's start).
std::string shown(const std::string& text) {
    std::string out = text;
    out.resize(str_shown(out.data(), out.size(), false));
    // The filtered text is cut to 200 bytes. If byte 200 is a UTF-8 continuation byte (10xxxxxx),
    // the cut moves back to that character's first byte. For example, a two-byte character at
    // bytes 199-200 leaves 199 bytes plus "...".
    if (out.size() > 200) {
        size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "...";
    }
    return out;
}

// Escapes the characters that matter in element text and in double-quoted attributes, so a
// server's error text cannot add markup to the browser page.
std::string htmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// url_decode's allocated result is copied and freed; a null result yields an empty string.
std::string urlDecode(const std::string& text) {
    char* d = url_decode(text.c_str());
    std::string out = d ? d : "";
    if (d) mem_free(d);
    return out;
}

// The query of a request target as name -> value (first of each name).
std::map<std::string, std::string> queryOf(const std::string& target) {
    std::map<std::string, std::string> q;
    size_t at = target.find('?');
    if (at == std::string::npos) return q;
    std::string rest = target.substr(at + 1);
    size_t from = 0;
    // Splits at each '&' and then at the first '='. "a&b=1&b=2&=x" gives a="" and b="1", because
    // emplace keeps the first value and parts without a name are dropped. The loop ends after the
    // last part, even an empty one after a trailing '&'.
    while (from <= rest.size()) {
        size_t amp = rest.find('&', from);
        std::string part = rest.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
        size_t eq = part.find('=');
        std::string name = urlDecode(part.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : urlDecode(part.substr(eq + 1));
        if (!name.empty()) q.emplace(name, value);
        if (amp == std::string::npos) break;
        from = amp + 1;
    }
    return q;
}

// Parts of an https address for oauth_post: host for connecting, hostPort for the Host header,
// path with any query kept, and port 443 unless one is given.
struct HttpsUrl {
    std::string host, hostPort, path;
    int port = 443;
};

int splitHttps(const std::string& url, HttpsUrl* u, std::string* err) {
    if (str_ncmpi(url.c_str(), "https://", 8) != 0) {
        *err = "The sign-in address " + shown(url) +
               " is not an https address; tokens are only sent over https.";
        return -1;
    }
    std::string rest = url.substr(8);
    size_t slash = rest.find_first_of("/?#");
    u->hostPort = rest.substr(0, slash);
    u->path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!u->path.empty() && u->path[0] != '/') u->path = "/" + u->path;
    size_t hash = u->path.find('#');
    if (hash != std::string::npos) u->path.erase(hash);
    u->host = u->hostPort;
    size_t colon = u->hostPort.rfind(':');
    // The last ':' is a port separator only when no ']' follows it. So "[::1]" keeps its colons,
    // while "[::1]:8443" still yields port 8443, with the host keeping its brackets.
    if (colon != std::string::npos && u->hostPort.find(']', colon) == std::string::npos) {
        u->host = u->hostPort.substr(0, colon);
        std::string p = u->hostPort.substr(colon + 1);
        char* end = nullptr;
        long v = strtol(p.c_str(), &end, 10);
        // The whole port text must be digits in 1..65535, so "h:" and "h:80x" are refused.
        if (p.empty() || *end || v < 1 || v > 65535) {
            *err = "The sign-in address " + shown(url) + " has an invalid port.";
            return -1;
        }
        u->port = int(v);
    }
    // A '@' would put user information before the host, so such an address is refused.
    if (u->host.empty() || u->host.find('@') != std::string::npos) {
        *err = "The sign-in address " + shown(url) + " has no usable host name.";
        return -1;
    }
    return 0;
}

// Sleeps ms in short slices; false when *cancel was set meanwhile.
bool pause(int ms, const std::atomic<int32_t>* cancel) {
    // The deadline uses the steady clock. cancel is checked at least every 100 ms; a 5000 ms
    // pause, for example, sleeps in 50 slices. Only the value 1 counts as a cancel.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (cancel && cancel->load() == 1) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 100 ? left : 100));
    }
}

// "basic" in any case selects the Authorization header; any other value sends the secret in the
// form. oauth_checkProvider admits only post and basic.
bool basicAuth(const OAuthProvider& p) { return str_cmpi(orEmpty(p.clientAuth), "basic") == 0; }

// POSTs params to one of the provider's endpoints as its client: with the
// secret in an Authorization: Basic header of the form-encoded id and
// secret (RFC 6749 2.3.1), or both in the form; never both ways at once,
// which strict servers refuse. A client without a secret names itself in
// the form.
int clientPost(const OAuthProvider& p, const std::string& url, std::string params,
               const std::atomic<int32_t>* stop, int* status, std::string* body, std::string* err) {
    std::string id = orEmpty(p.clientId), secret = orEmpty(p.clientSecret);
    std::string authorization;
    // Without a secret there is nothing for a Basic header to carry, so such a client always goes
    // in the form, whatever clientAuth says.
    if (!secret.empty() && basicAuth(p)) {
        std::string pair = oauth_formEncode(id) + ":" + oauth_formEncode(secret);
        char* b = base64_encode(pair.data(), pair.size(), nullptr);
        authorization = std::string("Basic ") + (b ? b : "");
        if (b) mem_free(b);
    } else {
        params += "&client_id=" + oauth_formEncode(id);
        if (!secret.empty()) params += "&client_secret=" + oauth_formEncode(secret);
    }
    return oauth_post(p, url, params, stop, status, body, err, authorization);
}

// POSTs to the token endpoint and reads its answer.
int tokenRequest(const OAuthProvider& p, const std::string& grant, const std::atomic<int32_t>* stop,
                 OAuthTokens* t, std::string* code, std::string* err) {
    int status = 0;
    std::string body;
    // A transport failure returns -1 before any answer is read. Otherwise the result is
    // oauth_readTokenAnswer's: 0, -1 or kOAuthExpired, with the server's error code in *code for
    // oauth_devicePoll.
    if (clientPost(p, orEmpty(p.tokenUrl), grant, stop, &status, &body, err) < 0) return -1;
    return oauth_readTokenAnswer(status, body, t, code, err);
}

// " (HTTP 401, invalid_client): the server's description" of an error answer.
std::string refusalDetail(int status, const std::string& code, const std::string& description) {
    // Both server texts pass through shown, so they are filtered and cut to 200 bytes. For
    // example, status 400 with code invalid_scope and no description gives " (HTTP 400,
    // invalid_scope)".
    return " (HTTP " + std::to_string(status) + (code.empty() ? "" : ", " + shown(code)) + ")" +
           (description.empty() ? "" : ": " + shown(description));
}

// The parameters the sign-in sets itself: OAuth<Provider>AuthorizeExtra
// must not replace them.
constexpr const char* kOwnParameters[] = {
    "client_id", "response_type",  "redirect_uri",          "scope",
    "state",     "code_challenge", "code_challenge_method", "login_hint"};

// "name=value&name=value" of OAuth<Provider>AuthorizeExtra as pairs, the
// values as written (they are encoded when the URL is built). -1 with the
// offending part in *bad: a part without a name, or a name of the sign-in's
// own.
int extraParameters(const char* text, std::vector<std::pair<std::string, std::string>>* out,
                    std::string* bad) {
    // Empty parts from "&&" or a trailing '&' are skipped, and a part without '=' becomes a name
    // with an empty value. Names are matched against kOwnParameters exactly and with case:
    // "a=1&state=x" stops at "state=x", while "State=x" passes.
    out->clear();
    std::string rest = orEmpty(text);
    for (size_t from = 0; from < rest.size();) {
        size_t amp = rest.find('&', from);
        std::string part = rest.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
        from = amp == std::string::npos ? rest.size() : amp + 1;
        if (part.empty()) continue;
        size_t eq = part.find('=');
        std::string name = part.substr(0, eq);
        bool own = false;
        for (const char* n : kOwnParameters) own = own || name == n;
        if (name.empty() || own) {
            *bad = part;
            return -1;
        }
        out->emplace_back(name, eq == std::string::npos ? "" : part.substr(eq + 1));
    }
    return 0;
}

// Answers a browser connection (non-blocking) with a short page.
void answerBrowser(int fd, int status, const std::string& message) {
    // The message is HTML-escaped before it goes into the page, since it may hold the provider's
    // error text.
    std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Conveyo</title></head>"
        "<body style=\"font-family:sans-serif;margin:3em\"><p>" +
        htmlEscape(message) + "</p></body></html>\n";
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
        "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    std::string all = head + page;
    size_t off = 0;
    // A page fits the socket's buffer; a browser that reads nothing gets a second.
    for (int waits = 0; off < all.size() && waits < 10;) {
        // MSG_NOSIGNAL keeps a browser that has already closed from raising SIGPIPE; such a send
        // fails and the loop ends. On EAGAIN the loop waits up to 100 ms for room, at most ten
        // times.
        ssize_t n = send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, 100);
        ++waits;
    }
}

// Sets -1 after closing, so a second call does nothing. A -1 also marks a connection for removal
// by erase_if in oauth_waitForCode.
void closeFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

using Clock = std::chrono::steady_clock;

// A browser's connection to the listener while its request comes in.
struct BrowserConn {
    int fd;
    // Bytes received so far; readHead appends to it until a blank line ends the head.
    std::string head;
    Clock::time_point until;   // closed then if no request came
};
// A connection that sends nothing (a browser keeps a spare one open) is let
// go after this; a sign-in redirect comes whole at once.
constexpr auto kConnLimit = std::chrono::seconds(5);
// While this many connections are open, the listener is left out of poll. New connections then
// wait in the listen backlog until one of these is closed.
constexpr size_t kMaxConns = 16;
// A head past this size ends its connection, which bounds the memory each connection can take.
constexpr size_t kMaxHead = 16 * 1024;

// Reads what is there: 1 when the request head is complete, 0 when more
// must come, -1 when the browser closed or sent too much.
int readHead(BrowserConn* c) {
    // The socket is non-blocking, so recv reports EAGAIN once the data that has arrived is
    // drained; that yields 0 here and the caller polls again. A bare "\n\n" also ends a head.
    char buf[2048];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n == 0) return -1;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        c->head.append(buf, size_t(n));
        if (c->head.find("\r\n\r\n") != std::string::npos || c->head.find("\n\n") != std::string::npos)
            return 1;
        if (c->head.size() > kMaxHead) return -1;
    }
}

// Results of judgeRequest; only Code leaves the connection open for the final page.
enum class Redirect { NotOurs, Failed, Code };

// What a complete request head is to the sign-in: another page or a stale
// or forged redirect (not ours), our redirect with the provider's error, or
// our redirect with a code. The first two are answered here.
Redirect judgeRequest(const OAuthSignIn& s, int fd, const std::string& head, std::string* code,
                      std::string* err) {
    // "GET <target> HTTP/1.x"
    std::string line = head.substr(0, head.find_first_of("\r\n"));
    // The request line is split at its first and last space. "GET /" has only one space, so its
    // target is empty and fails the path check below.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string method = line.substr(0, sp1);
    std::string target = sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    std::string path = target.substr(0, target.find('?'));
    std::map<std::string, std::string> q = queryOf(target);
    // The state must equal the random one made in oauth_beginSignIn. A request for another path,
    // or a redirect from an earlier sign-in, is answered 404 and closed. An empty s.state is
    // refused, so it can never match.
    if (method != "GET" || path != "/" || q["state"] != s.state || s.state.empty()) {
        trace("Sign-in listener: request ignored");
        answerBrowser(fd, 404, "Not found.");
        return Redirect::NotOurs;
    }
    // An error from the provider ends the wait. access_denied gets its own wording, and other
    // codes are quoted through shown; the browser page repeats the same text as *err.
    if (!q["error"].empty()) {
        *err = q["error"] == "access_denied" ? "The sign-in was refused."
                                             : "The sign-in failed (" + shown(q["error"]) + ").";
        if (!q["error_description"].empty()) *err += " " + shown(q["error_description"]);
        answerBrowser(fd, 200, *err + " You can close this page and return to Conveyo.");
        return Redirect::Failed;
    }
    if (q["code"].empty()) {
        answerBrowser(fd, 400, "The sign-in answer holds no code.");
        *err = "The sign-in answer from the web browser holds no code.";
        return Redirect::Failed;
    }
    *code = q["code"];
    return Redirect::Code;
}

}   // namespace

// ---- building blocks

int oauth_parseJson(const std::string& text, std::map<std::string, std::string>* out, std::string* err) {
    // Reads one top-level object and stores only members with scalar values, as text. For example,
    // {"a":"x","n":3,"o":{"k":1}} gives a="x" and n="3"; o is checked and skipped. On any error
    // the map is emptied and *err holds the message with its byte offset.
    out->clear();
    // The size limit is kMaxJson, the same limit oauth_post puts on a body it reads.
    if (text.size() > kMaxJson) {
        *err = "answer too long";
        return -1;
    }
    JsonReader r{text, 0, {}};
    r.ws();
    if (r.i >= text.size() || text[r.i] != '{') {
        *err = "not a JSON object";
        return -1;
    }
    ++r.i;
    r.ws();
    bool ok = true;
    if (r.i < text.size() && text[r.i] == '}') {
        ++r.i;
    } else {
        for (;;) {
            std::string name, value;
            bool scalar = false;
            r.ws();
            if (!r.string(&name)) {
                ok = false;
                break;
            }
            r.ws();
            if (r.i >= text.size() || text[r.i] != ':') {
                ok = r.fail("':' expected");
                break;
            }
            ++r.i;
            // value starts at depth 1 because the top-level object is already open.
            if (!r.value(1, &value, &scalar)) {
                ok = false;
                break;
            }
            // A repeated name is an error, not last-one-wins. The check sees only stored, scalar
            // members, so a name whose first value was an object or array is not matched when it
            // repeats.
            if (out->count(name)) {
                ok = r.fail("duplicate member");
                break;
            }
            if (scalar) (*out)[name] = value;
            r.ws();
            if (r.i < text.size() && text[r.i] == ',') {
                ++r.i;
                continue;
            }
            if (r.i < text.size() && text[r.i] == '}') {
                ++r.i;
                break;
            }
            ok = r.fail("',' or '}' expected");
            break;
        }
    }
    // After the closing brace only whitespace may remain, so "{} x" fails.
    if (ok) {
        r.ws();
        if (r.i != text.size()) ok = r.fail("text after the object");
    }
    if (!ok) {
        out->clear();
        *err = r.err;
        return -1;
    }
    return 0;
}

// Gives n random bytes, capped at 64, as unpadded base64url; 24 bytes give 32 characters and 48
// give 64. It returns "" when the random generator fails, and oauth_beginSignIn checks for that.
std::string oauth_randomText(size_t n) {
    unsigned char bytes[64];
    if (n > sizeof bytes) n = sizeof bytes;
    if (RAND_bytes(bytes, int(n)) != 1) return "";
    return base64url(bytes, n);
}

// The S256 challenge is the SHA-256 of the verifier text: 32 bytes, which base64url turns into 43
// characters. It is "" if the digest fails.
std::string oauth_pkceChallenge(const std::string& verifier) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
    return base64url(md, len);
}

// Percent-encodes every byte except letters, digits and -._~ with upper-case hex. A space becomes
// %20, never '+', and each byte of a UTF-8 character gets its own escape: "é" gives %C3%A9.
std::string oauth_formEncode(const std::string& text) {
    static const char* hexDigits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 15]);
        }
    }
    return out;
}

std::string oauth_authorizeUrl(const OAuthProvider& p, const std::string& redirectUri,
                               const std::string& state, const std::string& challenge,
                               const std::string& loginHint) {
    // If the authorize address already has a query, the parameters are appended with '&' rather
    // than a second '?'.
    std::string base = orEmpty(p.authorizeUrl);
    std::string url = base + (base.find('?') == std::string::npos ? "?" : "&");
    url += "client_id=" + oauth_formEncode(orEmpty(p.clientId));
    url += "&response_type=code";
    url += "&redirect_uri=" + oauth_formEncode(redirectUri);
    url += "&scope=" + oauth_formEncode(orEmpty(p.scopes));
    url += "&state=" + oauth_formEncode(state);
    url += "&code_challenge=" + oauth_formEncode(challenge);
    url += "&code_challenge_method=S256";
    if (!loginHint.empty()) url += "&login_hint=" + oauth_formEncode(loginHint);
    std::vector<std::pair<std::string, std::string>> extra;
    std::string bad;
    // The extra pairs follow the sign-in's own parameters. oauth_beginSignIn runs
    // oauth_checkProvider before this, and that check refuses an extra value it cannot use.
    extraParameters(p.authorizeExtra, &extra, &bad);
    for (const auto& [name, value] : extra)
        url += "&" + oauth_formEncode(name) + "=" + oauth_formEncode(value);
    return url;
}

// Checks the client id, token address, client authentication and extra parameters, in that order.
// It reports the first problem as a message naming the settings value to change.
int oauth_checkProvider(const OAuthProvider& p, std::string* err) {
    const char* name = orEmpty(p.name);
    if (!p.clientId || !*p.clientId) {
        *err = std::string("No application (client) id is set for signing in with ") + name +
               ". Put the id of an application registered with " + name + " in the settings value \"OAuth" +
               name + "ClientId\".";
        return -1;
    }
    if (!p.tokenUrl || !*p.tokenUrl) {
        *err = std::string("No token address is set for signing in with ") + name +
               " (settings value \"OAuth" + name + "TokenUrl\").";
        return -1;
    }
    const char* auth = orEmpty(p.clientAuth);
    // The comparison ignores case, so "Basic" and "POST" are accepted.
    if (str_cmpi(auth, "post") != 0 && str_cmpi(auth, "basic") != 0) {
        *err = std::string("The settings value \"OAuth") + name + "ClientAuth\" is \"" + shown(auth) +
               "\"; it must be post (the secret in the form) or basic (in an Authorization header).";
        return -1;
    }
    std::vector<std::pair<std::string, std::string>> extra;
    std::string bad;
    if (extraParameters(p.authorizeExtra, &extra, &bad) < 0) {
        *err = std::string("The settings value \"OAuth") + name + "AuthorizeExtra\" cannot be used: \"" +
               shown(bad) + "\" is not a parameter of the form name=value that the sign-in leaves to it.";
        return -1;
    }
    return 0;
}

// Clears *t and *code first. Returns 0 with at least an access token, kOAuthExpired when the
// server says invalid_grant, and -1 otherwise; every -1 leaves *t empty.
int oauth_readTokenAnswer(int status, const std::string& body, OAuthTokens* t, std::string* code,
                          std::string* err) {
    *t = OAuthTokens{};
    code->clear();
    std::map<std::string, std::string> m;
    std::string why;
    if (oauth_parseJson(body, &m, &why) < 0) {
        *err = "The sign-in server's answer (HTTP " + std::to_string(status) + ") could not be read: " + why +
               ".";
        return -1;
    }
    auto it = m.find("error");
    // A non-2xx status without an error member is still a refusal, with *code left empty. An error
    // member counts as a refusal even under HTTP 200.
    if (it != m.end() || status < 200 || status > 299) {
        *code = it != m.end() ? it->second : "";
        std::string desc = m.count("error_description") ? m["error_description"] : "";
        // invalid_grant is the only code returned as kOAuthExpired, which separates a dead grant
        // from other refusals.
        if (*code == "invalid_grant") {
            *err = "The sign-in has expired or was revoked.";
            if (!desc.empty()) *err += " (" + shown(desc) + ")";
            return kOAuthExpired;
        }
        *err = "The sign-in server refused the request" + refusalDetail(status, *code, desc) + ".";
        return -1;
    }
    t->accessToken = m["access_token"];
    if (t->accessToken.empty()) {
        *err = "The sign-in server's answer holds no access token.";
        return -1;
    }
    // A missing token_type is accepted; a present one must be bearer, in any case.
    if (m.count("token_type") && str_cmpi(m["token_type"].c_str(), "bearer") != 0) {
        *err = "The sign-in server gave a token of an unknown type (" + shown(m["token_type"]) + ").";
        *t = OAuthTokens{};
        return -1;
    }
    // A missing refresh token stays empty. oauth_finishSignIn and oauth_devicePoll refuse that,
    // while oauth_refresh passes it on as it is.
    t->refreshToken = m.count("refresh_token") ? m["refresh_token"] : "";
    // A token goes into a protocol line: a line break in it would start a new command.
    for (const std::string* tok : {&t->accessToken, &t->refreshToken})
        for (char c : *tok)
            if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
                *err = "The sign-in server gave a token with characters a token cannot hold.";
                *t = OAuthTokens{};
                return -1;
            }
    // expires_in goes through strtol, so "3600" and "3600.5" both give 3600, and text without
    // digits gives 0. The result is clamped to 0..31622400 seconds, which is 366 days.
    if (m.count("expires_in")) {
        long v = strtol(m["expires_in"].c_str(), nullptr, 10);
        t->expiresIn = v < 0 ? 0 : v > 86400 * 366 ? 86400 * 366 : v;
    }
    return 0;
}

// Sends form to an https url through the platform transport and reads at most kMaxJson bytes of
// the answer into *body. *status is set even when reading the body later fails. It returns 0 only
// when the body was read to its end; every failure leaves a message in *err.
int oauth_post(const OAuthProvider& p, const std::string& url, const std::string& form,
               const std::atomic<int32_t>* stop, int* status, std::string* body, std::string* err,
               const std::string& authorization) {
    traceLabel = "OAuth.post";
    *status = 0;
    body->clear();
    HttpsUrl u;
    if (splitHttps(url, &u, err) < 0) return -1;
    // The form is masked in the trace because it can hold a secret, a code or a token.
    trace("OAuth POST %s (form ****)", shown(url).c_str());
    HttpTransportConfig config;
    config.stop = stop;
    config.caFile = orEmpty(p.caFile);
    config.connectTo = orEmpty(p.connectTo);
    int rc = 0;
    HttpSession* session = httptransport_open(productName, config, &rc);
    HttpConnection* conn = nullptr;
    HttpRequest* req = nullptr;
    std::string detail;
    // Turns a transport code into *err, naming the host. It adds the request's own detail when a
    // request exists, and a cancel through stop gets its own message.
    auto netError = [&](int code) {
        if (code == HTTPT_CANCELLED) {
            *err = "The sign-in was cancelled.";
            return;
        }
        char* text = http_errorText(code);
        *err = "The sign-in server " + u.host + " could not be reached: " + (text ? text : "");
        if (text) mem_free(text);
        if (req && *httptransport_errorDetail(req))
            *err += std::string(" (") + httptransport_errorDetail(req) + ")";
    };
    int result = -1;
    if (!session) {
        netError(rc);
    } else if ((rc = httptransport_connect(session, u.host.c_str(), u.port, 1, &conn)) != 0) {
        netError(rc);
    } else if ((rc = httptransport_openRequest(conn, "POST", u.path.c_str(), &req)) != 0) {
        netError(rc);
    } else {
        httptransport_setTimeouts(req, 30000, 30000, 30000);
        std::string headers = "Host: " + u.hostPort + "\r\nUser-Agent: " + productName + "/" +
                              productVersion +
                              "\r\nAccept: application/json\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n";
        if (!authorization.empty()) headers += "Authorization: " + authorization + "\r\n";
        rc = httptransport_sendRequest(req, headers.data(), headers.size(), form.data(), form.size());
        char head[8192];
        uint32_t len = sizeof head;
        if (rc == 0) rc = httptransport_queryRawHeaders(req, head, &len);
        // A head larger than 8192 bytes is treated as a bad server answer rather than read in
        // part.
        if (rc == HTTPT_INSUFFICIENT_BUFFER) rc = HTTPT_INVALID_SERVER_RESPONSE;
        if (rc != 0) {
            netError(rc);
        } else {
            // The raw head is made a C string before strchr. The status is the number after the
            // first space: "HTTP/1.1 400 Bad Request" gives 400.
            head[len < sizeof head ? len : sizeof head - 1] = 0;
            const char* sp = strchr(head, ' ');
            *status = sp ? atoi(sp + 1) : 0;
            char buf[4096];
            for (;;) {
                uint32_t got = 0;
                rc = httptransport_read(req, buf, sizeof buf, &got);
                if (rc != 0) {
                    netError(rc);
                    break;
                }
                // got == 0 marks the end of the body, and it is the only path that sets result to
                // 0.
                if (got == 0) {
                    result = 0;
                    break;
                }
                // A body that would grow past kMaxJson stops the reading with result still -1,
                // before the excess is stored.
                if (body->size() + got > kMaxJson) {
                    *err = "The sign-in server's answer is too long.";
                    break;
                }
                body->append(buf, got);
            }
        }
    }
    if (req) httptransport_closeRequest(req);
    if (conn) httptransport_closeConnection(conn);
    if (session) httptransport_closeSession(session);
    trace("OAuth answer: HTTP %d, %zu bytes%s", *status, body->size(), result < 0 ? " (failed)" : "");
    return result;
}

// ---- the browser sign-in

int oauth_beginSignIn(const OAuthProvider& p, const std::string& loginHint, OAuthSignIn* s,
                      std::string* err) {
    traceLabel = "OAuth.beginSignIn";
    // Any earlier sign-in on *s is ended first, so its listener and browser connection are closed
    // before new ones are set.
    oauth_endSignIn(s);
    if (oauth_checkProvider(p, err) < 0) return -1;
    HttpsUrl u;
    // The token address is checked as https before a port is opened, so a bad address fails before
    // the browser is sent anywhere.
    if (splitHttps(orEmpty(p.tokenUrl), &u, err) < 0) return -1;
    s->provider = &p;
    // 24 random bytes give a 32-character state, and 48 give a 64-character PKCE verifier.
    s->state = oauth_randomText(24);
    s->verifier = oauth_randomText(48);
    if (s->state.empty() || s->verifier.empty()) {
        *err = "No random numbers for the sign-in.";
        return -1;
    }
    // Listens only on the loopback address with port 0, so the system picks a free port.
    // getsockname then reads that port back for the redirect address.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t alen = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 8) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) < 0) {
        *err = std::string("The sign-in cannot listen for the browser on 127.0.0.1: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    s->listenFd = fd;
    s->port = ntohs(a.sin_port);
    s->redirectUri = "http://127.0.0.1:" + std::to_string(s->port) + "/";
    // The authorize address carries only the verifier's challenge. The verifier itself goes only
    // into the token request in oauth_finishSignIn.
    s->url = oauth_authorizeUrl(p, s->redirectUri, s->state, oauth_pkceChallenge(s->verifier), loginHint);
    trace("Sign-in with %s: waiting on port %d", orEmpty(p.name), s->port);
    return 0;
}

// Can be called again, since closeFd skips -1. A browser still waiting for its page is told the
// sign-in did not complete before its connection is closed.
void oauth_endSignIn(OAuthSignIn* s) {
    closeFd(&s->listenFd);
    if (s->browserFd >= 0)
        answerBrowser(s->browserFd, 200,
                      "The sign-in was not completed. You can close this page and return to Conveyo.");
    closeFd(&s->browserFd);
}

// Serves connections on the listener until one brings our redirect. It returns 0 with *code set
// and that connection kept in s->browserFd for the final page. It returns -1 on a provider error,
// a cancel or the timeout. Any other request is answered or dropped, and the wait goes on.
int oauth_waitForCode(OAuthSignIn* s, int timeoutMs, const std::atomic<int32_t>* cancel, std::string* code,
                      std::string* err) {
    traceLabel = "OAuth.waitForCode";
    code->clear();
    if (s->listenFd < 0) {
        *err = "The sign-in was not started.";
        return -1;
    }
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<BrowserConn> conns;
    int rc = 1;   // 1 while waiting
    while (rc == 1) {
        auto now = Clock::now();
        if (cancel && cancel->load() == 1) {
            *err = "The sign-in was cancelled.";
            rc = -1;
            break;
        }
        if (now >= until) {
            *err = "The sign-in timed out: no answer came from the web browser.";
            rc = -1;
            break;
        }
        // A connection past its kConnLimit deadline is closed without an answer, then removed
        // along with the other closed ones.
        for (BrowserConn& c : conns)
            if (now >= c.until) {
                trace("Sign-in listener: a connection sent no request in time");
                closeFd(&c.fd);
            }
        std::erase_if(conns, [](const BrowserConn& c) { return c.fd < 0; });

        // The listener and every connection at once, in short slices so a
        // cancel is seen at once.
        std::vector<struct pollfd> fds;
        // fds[0] is the listener only while accepting; first maps fds[i] to conns[i - first]
        // below.
        bool accepting = conns.size() < kMaxConns;
        if (accepting) fds.push_back({s->listenFd, POLLIN, 0});
        for (const BrowserConn& c : conns) fds.push_back({c.fd, POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // poll waits at most 100 ms, or until the deadline. A timeout or an interrupted poll loops
        // back to the cancel and deadline checks.
        if (poll(fds.data(), fds.size(), left < 100 ? int(left) : 100) <= 0) continue;
        size_t first = accepting ? 1 : 0;
        for (size_t i = first; i < fds.size() && rc == 1; ++i) {
            if (!fds[i].revents) continue;
            // readHead runs for any event, hang-up included. There recv gives 0 or an error, and
            // the connection is closed as not ours, without a page.
            BrowserConn& c = conns[i - first];
            int got = readHead(&c);
            if (got == 0) continue;
            Redirect r = got < 0 ? Redirect::NotOurs : judgeRequest(*s, c.fd, c.head, code, err);
            // On our code the connection moves to s->browserFd and its slot gets -1, so the erase
            // below drops it from conns without closing it.
            if (r == Redirect::Code) {
                s->browserFd = c.fd;
                c.fd = -1;
                rc = 0;
            } else {
                closeFd(&c.fd);
                if (r == Redirect::Failed) rc = -1;
            }
        }
        std::erase_if(conns, [](const BrowserConn& c) { return c.fd < 0; });
        // New connections are accepted only after the scan and the erase, so conns grows only once
        // the fds indexes are no longer used. accept4 makes the socket non-blocking for readHead
        // and answerBrowser.
        if (rc == 1 && accepting && fds[0].revents) {
            int fd = accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) conns.push_back({fd, "", Clock::now() + kConnLimit});
        }
    }
    // Connections still being read when the wait ends are closed without an answer.
    for (BrowserConn& c : conns) closeFd(&c.fd);
    return rc;
}

// Waits for the code and closes the listener whatever the outcome. It then trades the code, the
// same redirect address and the PKCE verifier for tokens. kOAuthExpired from the token answer is
// folded into -1 here.
int oauth_finishSignIn(OAuthSignIn* s, int timeoutMs, const std::atomic<int32_t>* cancel, OAuthTokens* t,
                       std::string* err) {
    *t = OAuthTokens{};
    std::string code;
    int rc = oauth_waitForCode(s, timeoutMs, cancel, &code, err);
    closeFd(&s->listenFd);
    // After a failed wait no page is sent here; oauth_waitForCode has already answered or dropped
    // the browser.
    if (rc < 0) return -1;
    traceLabel = "OAuth.finishSignIn";
    std::string grant = "grant_type=authorization_code&code=" + oauth_formEncode(code) +
                        "&redirect_uri=" + oauth_formEncode(s->redirectUri) +
                        "&code_verifier=" + oauth_formEncode(s->verifier);
    std::string errCode;
    rc = tokenRequest(*s->provider, grant, cancel, t, &errCode, err) == 0 ? 0 : -1;
    // A sign-in that yields no refresh token is refused, and the tokens received are cleared.
    if (rc == 0 && t->refreshToken.empty()) {
        *err = "The sign-in server gave no refresh token, so Conveyo could not sign in again by itself.";
        *t = OAuthTokens{};
        rc = -1;
    }
    // The page the browser waits for says how it ended.
    answerBrowser(s->browserFd, 200,
                  (rc == 0 ? std::string("Sign-in complete.") : "Signing in did not succeed. " + *err) +
                      " You can close this page and return to Conveyo.");
    // The browser connection is closed right after its final page.
    closeFd(&s->browserFd);
    return rc;
}

// ---- the device sign-in

int oauth_deviceStart(const OAuthProvider& p, const std::atomic<int32_t>* cancel, OAuthDevice* d,
                      std::string* err) {
    traceLabel = "OAuth.deviceStart";
    *d = OAuthDevice{};
    // Checks the provider, then asks deviceUrl for a device code and a user code for the
    // configured scopes.
    if (oauth_checkProvider(p, err) < 0) return -1;
    if (!p.deviceUrl || !*p.deviceUrl) {
        *err = std::string("No device sign-in address is set for ") + orEmpty(p.name) +
               " (settings value \"OAuth" + orEmpty(p.name) + "DeviceUrl\").";
        return -1;
    }
    int status = 0;
    std::string body;
    if (clientPost(p, p.deviceUrl, "scope=" + oauth_formEncode(orEmpty(p.scopes)), cancel, &status, &body,
                   err) < 0)
        return -1;
    std::map<std::string, std::string> m;
    std::string why;
    if (oauth_parseJson(body, &m, &why) < 0) {
        *err = "The sign-in server's answer (HTTP " + std::to_string(status) + ") could not be read: " + why +
               ".";
        return -1;
    }
    // As with a token answer, an error member or a non-2xx status is a refusal; here no error code
    // is handed back.
    if (status < 200 || status > 299 || m.count("error")) {
        *err = "The sign-in server refused the device sign-in" +
               refusalDetail(status, m["error"], m["error_description"]) + ".";
        return -1;
    }
    d->deviceCode = m["device_code"];
    d->userCode = m["user_code"];
    // Google calls it verification_url.
    d->verificationUri = m.count("verification_uri") ? m["verification_uri"] : m["verification_url"];
    d->completeUri = m["verification_uri_complete"];
    if (d->deviceCode.empty() || d->userCode.empty() || d->verificationUri.empty()) {
        *err = "The sign-in server's device answer lacks the code or the address to enter it.";
        return -1;
    }
    // These texts are shown to the user, so each must come through shown unchanged. That means no
    // filtered characters and at most 200 bytes.
    if (shown(d->userCode) != d->userCode || shown(d->verificationUri) != d->verificationUri ||
        shown(d->completeUri) != d->completeUri) {
        *err = "The sign-in server's device answer holds text that cannot be shown.";
        return -1;
    }
    if (m.count("interval")) {
        long v = strtol(m["interval"].c_str(), nullptr, 10);
        // A negative interval gives 5 and one above 60 gives 60, so "0" stays 0 and "120" becomes
        // 60. Without the member, OAuthDevice's default stays.
        d->interval = v < 0 ? 5 : v > 60 ? 60 : int(v);
    }
    if (m.count("expires_in")) {
        long v = strtol(m["expires_in"].c_str(), nullptr, 10);
        // An expires_in of 0 or less gives 900, and one above 3600 gives 3600.
        d->expiresIn = v <= 0 ? 900 : v > 3600 ? 3600 : v;
    }
    return 0;
}

int oauth_devicePoll(const OAuthProvider& p, OAuthDevice* d, const std::atomic<int32_t>* cancel,
                     OAuthTokens* t, std::string* err) {
    traceLabel = "OAuth.devicePoll";
    // The deadline is fixed from expiresIn at the start. The server's expired_token can end the
    // polling earlier.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(d->expiresIn);
    std::string grant = "grant_type=" + oauth_formEncode("urn:ietf:params:oauth:grant-type:device_code") +
                        "&device_code=" + oauth_formEncode(d->deviceCode);
    for (;;) {
        // An interval of 0 (stand-ins) still leaves the server a breath.
        if (!pause(d->interval > 0 ? d->interval * 1000 : 100, cancel)) {
            *err = "The sign-in was cancelled.";
            return -1;
        }
        std::string code;
        int rc = tokenRequest(p, grant, cancel, t, &code, err);
        if (rc == 0) {
            if (t->refreshToken.empty()) {
                *err =
                    "The sign-in server gave no refresh token, so Conveyo could not sign in again by itself.";
                *t = OAuthTokens{};
                return -1;
            }
            return 0;
        }
        // authorization_pending and slow_down mean keep polling. slow_down adds 5 seconds for this
        // round and every later one, so 5 s becomes 10 s.
        if (code == "authorization_pending" || code == "slow_down") {
            if (code == "slow_down") d->interval += 5;
            if (std::chrono::steady_clock::now() < until) continue;
            *err = "The code expired before the sign-in was completed.";
            return -1;
        }
        // Any other code ends the poll with the refusal message tokenRequest already wrote; these
        // two codes get a plainer message instead. kOAuthExpired from invalid_grant also becomes
        // -1 here.
        if (code == "expired_token") {
            *err = "The code expired before the sign-in was completed.";
        } else if (code == "access_denied") {
            *err = "The sign-in was refused.";
        }
        return -1;
    }
}

// ---- renewal

int oauth_refresh(const OAuthProvider& p, const std::string& refreshToken, const std::atomic<int32_t>* stop,
                  OAuthTokens* t, std::string* err) {
    // Checks the provider, then trades refreshToken for new tokens. The result is tokenRequest's,
    // so invalid_grant gives kOAuthExpired. The answer may come without a new refresh token.
    traceLabel = "OAuth.refresh";
    *t = OAuthTokens{};
    if (oauth_checkProvider(p, err) < 0) return -1;
    // An empty refresh token also gives kOAuthExpired, the same result as a revoked one, and no
    // request is sent.
    if (refreshToken.empty()) {
        *err = "The account has not signed in yet.";
        return kOAuthExpired;
    }
    std::string code;
    return tokenRequest(p, "grant_type=refresh_token&refresh_token=" + oauth_formEncode(refreshToken), stop,
                        t, &code, err);
}
