// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts/websession.h"

#include <cstdio>
#include <cstring>

#include "accounts/acctcommon.h"
#include "engine/alert.h"
#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/worker.h"
#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/http.h"
#include "prefs/globals.h"
#include "protocols/smtp.h"

namespace {

// Texts taken from a page into an alert are cut: a hostile page must not
// fill the screen or the log window.
constexpr size_t kShownMax = 400;
// A page over this size is refused, read no further than that.
constexpr int32_t kPageMax = 256 * 1024 * 1024;

// A link with a control byte in it could add a request header.
bool plainLink(const std::string& s) {
    // Every byte below 0x20 (CR and LF among them) and DEL makes the link unusable. An empty
    // string passes this test; web_pageLink refuses it separately.
    for (unsigned char ch : s)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

}   // namespace

// The cast is right only when m->state was stored as a WebSession* pointer, as Yahoo_Init does
// with a static_cast before storing it.
WebSession* web_of(AccountModule* m) { return static_cast<WebSession*>(m->state); }

// The text is copied into the returned string before it is freed. Any call that returns an owned
// char* (url_encode, getKwdVal, str_concat) can therefore be wrapped in one expression.
std::string web_take(char* s) {
    std::string r = s ? s : "";
    if (s) mem_free(s);
    return r;
}

// Example: a 1000-byte text gives its first 400 bytes plus "...", 403 bytes in all. A text of
// exactly 400 bytes comes back whole, with no mark.
std::string web_shown(const std::string& s) {
    std::string r = s.substr(0, kShownMax);
    if (s.size() > kShownMax) r += "...";
    return r;
}

size_t web_findCi(const std::string& s, const char* needle, size_t from) {
    const size_t n = strlen(needle);
    // These checks keep the unsigned s.size() - from from wrapping. A from past the end, or fewer
    // than n bytes left, returns npos at once.
    if (n == 0 || from > s.size() || s.size() - from < n) return std::string::npos;
    // The first byte in either case before the whole comparison: long pages.
    const unsigned char f = static_cast<unsigned char>(needle[0]);
    // lo and up are the needle's first byte in lower and upper case; for a non-letter both equal
    // that byte. Example: needle "Npos=" gives lo 'n' and up 'N'.
    const unsigned char lo = (f >= 'A' && f <= 'Z') ? f + 32 : f;
    const unsigned char up = (lo >= 'a' && lo <= 'z') ? lo - 32 : lo;
    // The bound i + n <= s.size() keeps every compared byte inside s. Only positions whose byte
    // equals lo or up go on to the n-byte str_ncmpi comparison.
    for (size_t i = from; i + n <= s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c == lo || c == up) && str_ncmpi(s.data() + i, needle, n) == 0) return i;
    }
    return std::string::npos;
}

// ---- requests

void web_reset(AccountModule* m, const char* sessionParams, const char* loginHost) {
    // serverName and sessionParams are set on the session before http_reset. The login text is an
    // owned secret: orEmpty passes "" for null, and acct_freeSecret releases it after the reset.
    HttpSocket* h = m->httpSession;
    str_set(&h->serverName, acct_type());
    str_set(&h->sessionParams, sessionParams);
    char* login = acct_loginText(m->acct);
    http_reset(h, m->acct.addr, orEmpty(login), orEmpty(loginHost));
    acct_freeSecret(login);
}

int32_t web_request(AccountModule* m, const char* method, const std::string& url, const std::string& extra,
                    const char* body, const char* contentType, bool readBody) {
    HttpSocket* h = m->httpSession;
    WebSession* w = web_of(m);
    // snprintf cuts the method to the buffer's size and always ends it with a NUL.
    snprintf(h->method, sizeof h->method, "%s", method);
    str_set(&h->extraHeaders, extra.c_str());
    // bodyRead is cleared before the request, so that after a failed getUrl or page read web_page
    // returns "" instead of the previous page.
    w->bodyRead = false;
    if (getUrl(h, url.c_str(), body, contentType) < 0) return webError(m);
    // With readBody false the answer is left on the connection. The caller then reads it (readSoap
    // does, for fetchSoap's request) or closes the handles (markClassic does).
    if (!readBody) return 0;
    int got = http_getPage(h, kPageMax);
    if (got < 0) return webError(m);
    // NUL bytes would end the page early for every text search.
    replaceNulls(h->data.text, static_cast<size_t>(got));
    w->bodyRead = true;
    return 0;
}

int32_t web_get(AccountModule* m, const std::string& url, const std::string& referer, bool readBody) {
    return web_request(m, "GET", url, web_headersWith(referer), "", "text/xml", readBody);
}

// Callers scan the result with str_stri, so an unread body gives an empty search rather than the
// previous page's text.
const char* web_page(AccountModule* m) { return web_of(m)->bodyRead ? m->httpSession->data.text : ""; }

std::string web_siteOf(HttpSocket* h) {
    // hostPort is appended unchanged, so a port it carries stays in the result.
    return std::string(h->secure ? "https://" : "http://") + h->hostPort;
}

std::string web_pageLink(HttpSocket* h, const std::string& link, const char* dir) {
    // Resolution runs in this order: refused link; absolute http(s) link kept as is;
    // scheme-relative "//host/x" given the page's scheme; "/x" put after web_siteOf; anything else
    // joined to a folder.
    if (link.empty() || !plainLink(link)) return "";
    // An absolute link keeps its own host. Where a password may go is checked separately, by
    // web_passwordUrlProblem.
    if (str_ncmpi(link.c_str(), "http://", 7) == 0 || str_ncmpi(link.c_str(), "https://", 8) == 0)
        return link;
    if (link.compare(0, 2, "//") == 0) return std::string(h->secure ? "https:" : "http:") + link;
    if (link[0] == '/') return web_siteOf(h) + link;
    std::string folder;
    if (dir) {
        folder = dir;
    } else {
        std::string path = h->path;
        // The query and fragment are cut first, so a "/" inside them is not taken as a folder.
        // Example: path "/ym/Show?a=b/c" becomes "/ym/Show", then folder "/ym/", and link "x"
        // becomes site + "/ym/x".
        path = path.substr(0, path.find_first_of("?#"));
        folder = path.substr(0, path.rfind('/') + 1);
        // A path with no "/" makes rfind return npos; npos + 1 wraps to 0, which leaves the folder
        // empty, so "/" is used.
        if (folder.empty()) folder = "/";
    }
    return web_siteOf(h) + folder + link;
}

std::string web_around(const char* text, const char* marker, const char* quotes) {
    const char* at = str_stri(text, marker);
    // webScanAround gets the whole text, the match position and quotes as both delimiters. Its
    // owned result is freed by web_take.
    return at ? web_take(webScanAround(text, at, quotes, quotes)) : "";
}

std::string web_headerValue(const std::string& s) {
    std::string r;
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) r += ch;
    return r;
}

std::string web_headersWith(const std::string& referer) {
    std::string r;
    // Only the referer comes from page data, so only it is filtered. Each fixed line ends in CR
    // LF, as every header line must.
    if (!referer.empty()) r = "Referer: " + web_headerValue(referer) + "\r\n";
    return r + "Accept: */*\r\nConnection: Keep-Alive\r\n";
}

// ---- the password

std::string web_passwordUrlProblem(const std::string& url, const char* loginHost) {
    // The scheme is compared over 8 bytes without regard to case. Anything other than https is
    // refused before the host is looked at.
    if (str_ncmpi(url.c_str(), "https://", 8) != 0)
        return "the login form would send the password unencrypted.";
    std::string host = url.substr(8, url.find_first_of("/?#", 8) - 8);
    std::string want = orEmpty(loginHost);
    // An empty loginHost matches no host, so every URL is then refused. The host may also carry
    // the explicit port 443 and still match.
    if (!want.empty() &&
        (str_cmpi(host.c_str(), want.c_str()) == 0 || str_cmpi(host.c_str(), (want + ":443").c_str()) == 0))
        return "";
    return "the login form would send the password to " + host + ", not to " + want + ".";
}

std::string web_maskPassword(const std::string& body) {
    const char* pass = orEmpty(globals.curAcctPass);
    // With no password there is nothing to hide, and the body is returned unchanged.
    if (!*pass) return body;
    char* t = str_concat(body.c_str());
    char* e = url_encode(pass);
    // Form bodies carry field values URL-encoded, so the password is searched in that form. If
    // either copy failed no replacement is made, and a null t gives "".
    if (t && e) str_replaceAll(&t, e, "****");
    if (e) acct_freeSecret(e);
    return web_take(t);
}

// ---- errors

void web_setError(HttpSocket* h, const std::string& title, const std::string& text) {
    str_set(&h->errTitle, title.c_str());
    str_set(&h->errText, text.c_str());
}

int32_t web_pageError(AccountModule* m, const std::string& title, const std::string& text) {
    // The texts are stored on the session first, then traced. After that come the dump and the
    // alert, and webError's result is returned.
    web_setError(m->httpSession, title, text);
    trace("Web page error: %s %s", title.c_str(), text.c_str());
    webErrorDump(m);
    return webError(m);
}

int32_t web_loginError(AccountModule* m, const std::string& text) {
    return web_pageError(m, std::string("Login failed for account ") + acct_address() + ".", text);
}

int32_t web_dataError(AccountModule* m, const std::string& text) {
    return web_pageError(m, std::string("Error found in ") + acct_type() + " server data.", text);
}

int32_t web_check(AccountModule* m, int32_t (*checkServer)(AccountModule*)) {
    // checkServer sets its own error texts before it returns nonzero (Yahoo_ckServerError does so
    // through web_setError), so only the dump and the alert are left for this function.
    if (checkServer(m) == 0) return 0;
    webErrorDump(m);
    return webError(m);
}

void web_noteList(bool alert) {
    // Both outlets carry the same title and the same second line; alert only chooses between a
    // modal ShowAlert and the account notice.
    std::string text = std::string("Error found in ") + acct_type() + " message list.";
    if (alert)
        ShowAlert("Note", "-1", text.c_str(), "Some messages may not be forwarded.");
    else
        acctNotice(text.c_str(), "Some messages may not be forwarded.");
}

// ---- message ids and the listing

const char* web_refuseId(const char* id) {
    // Letters, digits and the listed marks are allowed. "&", "?", "%", "<", ">", quotes and space
    // are refused, so an id cannot open a new query parameter or XML element.
    size_t n = 0;
    for (const char* p = id; *p; ++p, ++n) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  strchr("-._~!$()*,;:=@/{}", c) != nullptr;
        if (!ok || c == 0) return "not a message id";
    }
    // An id must be 1 to 512 bytes long.
    if (n == 0 || n > 512) return "not a message id";
    return nullptr;
}

int web_splitId(const char* line, size_t n, char** handle, char** uid) {
    if (n == 0) return -1;
    *handle = str_copyN(line, n);
    *uid = str_copyN(line, n);
    // Both outputs are separate copies of the same n bytes. The result is -1 on an empty line or
    // when either copy failed.
    return (*handle && *uid) ? 0 : -1;
}

void web_listed(AccountModule* m, AcctListing* l, const std::string& key, const std::string& uid) {
    // Only key is checked, because only key is queued and later put into requests. uid is the form
    // compared with the mail index.
    if (const char* why = web_refuseId(key.c_str()))
        acct_skipEntry(l, key.data(), key.size(), why);
    else
        acct_compareEntry(m, threadState.mailIndex, l, uid.c_str(), key.data(), key.size());
}

int32_t web_endList(AccountModule* m, AcctListing* l, const AcctMsgOps* ops, bool reverse,
                    const char* cleanupLabel) {
    MailIndex* idx = threadState.mailIndex;
    // A failed reversal is only traced; the listing still ends, in the service's order.
    if (reverse && acct_reverseQueue(m) < 0) trace("Out of memory ordering the messages");
    int32_t rc = acct_endListing(m, idx, l);
    // Cleanup runs only when acct_endListing succeeded. traceLabel is set first so that cleanup's
    // trace lines carry cleanupLabel.
    if (rc == 0) {
        traceLabel = cleanupLabel;
        rc = acct_cleanup(m, idx, l, ops);
    }
    // l is freed on every path, so callers must not free it again.
    acct_freeListing(l);
    return rc;
}

int32_t web_setRemoved(AccountModule* m, const char* id) {
    MailIndex* idx = threadState.mailIndex;
    // A failure to set 'X' goes through acctModule_fail with the index's own error text.
    if (mailIndex_setStatus(idx, id, 'X') < 0) return acctModule_fail(m, indexError(idx));
    return 0;
}
