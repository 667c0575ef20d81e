// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP client's requests and responses: the request headers, redirects
// and challenges of getUrl, the header parser, the body reads, the errors.
#include "net/http.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "net/httpinternal.h"
#include "platform/httptransport.h"
#include "prefs/globals.h"

namespace http_impl {

// Returns a fresh copy the caller frees; a null s yields a copy of the empty string, so callers
// can free the result either way.
char* dup(const char* s) { return str_concat(s ? s : ""); }

// Replaces *var by a copy of s; s may point into *var.
void setCopy(char** var, const char* s) {
    // The copy is made before the old value is freed, which is what lets s point into *var.
    char* c = dup(s);
    mem_free(*var);
    *var = c;
}

// Same order as setCopy: the n bytes are copied before *var is freed, so s may lie inside it.
void setLen(char** var, const char* s, size_t n) {
    char* c = str_copyN(s, n);
    mem_free(*var);
    *var = c;
}

// Fresh copy of n bytes with white space cut from both ends.
char* trimmedN(const char* s, size_t n) {
    char* c = str_copyN(s, n);
    str_trim(c);
    return c;
}

// Masks only while tracing is on, so the masking copies cost nothing otherwise; fmt receives the
// masked text as its single %s.
void traceMasked(const HttpSocket* h, const char* fmt, const char* text) {
    if (!traceOn) return;
    char* m = http_masked(h, text);
    trace(fmt, m);
    mem_free(m);
}

}   // namespace http_impl

using namespace http_impl;

// Returns a new string the caller frees: text with the password replaced by ****, and its
// URL-encoded form too, then each Cookie or Set-Cookie line passed through maskedCookieHeader.
char* http_masked(const HttpSocket* h, const char* text) {
    char* out = dup(text);
    const char* pw = passwordOf(h);
    if (*pw) {
        str_replaceAll(&out, pw, "****");
        char* enc = url_encode(pw);
        // The encoded form is replaced only when it differs from the password, since the first
        // pass already caught an identical one; a null result from url_encode is skipped.
        if (enc && strcmp(enc, pw) != 0) str_replaceAll(&out, enc, "****");
        mem_free(enc);
    }
    // Cookie and Set-Cookie lines keep the cookies' names, not their values.
    std::string shown;
    shown.reserve(strlen(out));
    // Walks line by line: next includes the newline if there is one, end leaves out a trailing CR.
    // Example: "Cookie: a=1\r\n" gives len 12, next 13, end 11, name 7, so "Cookie:" and "\r\n"
    // are copied unchanged and only " a=1" goes through masking.
    for (const char* line = out; *line;) {
        size_t len = strcspn(line, "\n");
        size_t next = len + (line[len] ? 1 : 0);
        size_t end = len > 0 && line[len - 1] == '\r' ? len - 1 : len;
        bool set = str_ncmpi(line, "set-cookie:", 11) == 0;
        // name is the length of the matched prefix, 11 or 7, or 0 for any other line; both matches
        // ignore case.
        size_t name = set ? 11 : str_ncmpi(line, "cookie:", 7) == 0 ? 7 : 0;
        if (name) {
            shown.append(line, name);
            shown += maskedCookieHeader(std::string_view(line + name, end - name), set);
            shown.append(line + end, next - end);
        } else {
            shown.append(line, next);
        }
        line += next;
    }
    mem_free(out);
    return dup(shown.c_str());
}

namespace {

// Start size of the header buffer and of the data reservation; resetData brings data back to it.
constexpr int32_t kBufStart = 8192;
// Ninety seconds, used for the connect, send and receive timeouts of every request.
constexpr uint32_t kTimeoutMs = 90000;
constexpr int kMaxRedirects = 8;   // the eighth 3xx fails: seven are followed
// Bounds the retries after a 401 on a hop that sent no authorization line; a redirect sets the
// count back to zero.
constexpr int kMaxAuthTries = 3;
// Bytes asked of the transport per read; readBuf is grown by this much before each read.
constexpr int kReadSize = 4096;
// A chunked body whose tail looks like the end of a page ("</") is taken as
// complete when the server then sends nothing for this long: some servers
// leave out the final zero-length chunk and keep the connection open.
constexpr int kChunkQuietMs = 3000;
// Sent first in every request header block.
constexpr const char* kUserAgent = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n";
// Stands in for the real Authorization line in reqHeaders, the block that gets traced.
constexpr const char* kMaskedAuth = "Authorization: ****\r\n";
constexpr const char* kOwnLoginText =
    " asked for a login that Conveyo does not send there: the password goes only to https://";

// Both strings are copied into the record and always traced, whatever the trace setting of the
// caller.
void setError(HttpSocket* h, const char* title, const char* text) {
    setCopy(&h->errTitle, title);
    setCopy(&h->errText, text);
    trace("HttpSocket error: %s %s", h->errTitle, h->errText);
}

void clearList(char*** list) { strList_clear(list); }

// A failure while talking to the service, in the words of its errors.
void setCommError(HttpSocket* h, const char* text) {
    char* title = str_concat("An error occurred while communicating with the ", h->serverName, " server.");
    setError(h, title, text);
    mem_free(title);
}

// Empties data; a block grown for a whole page goes back to the start size.
void resetData(HttpSocket* h) {
    // A buffer grown past kBufStart is released, so one large page does not keep its memory for
    // later reads.
    if (h->data.cap > kBufStart) buf_free(&h->data);
    buf_clear(&h->data);
    buf_reserve(&h->data, kBufStart - 1);
}

// Keeps the last six body bytes over all reads of the response.
void updateTail(HttpSocket* h, const char* bytes, int32_t n) {
    // t holds up to six old bytes plus up to six new ones, so 13 bytes suffice. Example: tail
    // "abcd" and a four-byte read "</ht" join to "abcd</ht", len 8, from 2, and "cd</ht" is kept.
    // t is never terminated; setLen copies by length.
    if (n <= 0) return;
    char t[13];
    size_t had = strlen(h->chunkTail);
    size_t add = size_t(n > 6 ? 6 : n);
    memcpy(t, h->chunkTail, had);
    memcpy(t + had, bytes + (n - int32_t(add)), add);
    size_t len = had + add;
    size_t from = len > 6 ? len - 6 : 0;
    // Zero bytes become 0x7f so the tail stays one C string and the strstr in readBody sees past
    // them.
    for (size_t i = from; i < len; ++i)
        if (t[i] == 0) t[i] = 0x7f;   // kept as text
    setLen(&h->chunkTail, t + from, len - from);
}

// Appends text to both header blocks, as sent and as shown.
void appendBoth(HttpSocket* h, const char* sent, const char* shown) {
    str_append(&h->sentHeaders, sent);
    str_append(&h->reqHeaders, shown);
}

// Builds the request header block for the current hop: sentHeaders as it
// goes out, reqHeaders with the Authorization line and the cookie values
// masked. Returns 1 when an authorization line goes with the request, -1
// when the user name cannot be put into one.
int buildRequestHeaders(HttpSocket* h, const char* reqType) {
    // Both blocks start from the same text, user agent, Host and the caller's extra headers; only
    // the lines added after this point differ between them.
    str_set(&h->reqHeaders, kUserAgent, "Host: ", const_cast<const char*>(h->serverHost), "\r\n",
            const_cast<const char*>(h->extraHeaders));
    setCopy(&h->sentHeaders, h->reqHeaders);
    // authHop gates the lookup, so a hop that may not carry credentials gets no Authorization line
    // even when a challenge for its host is stored. The Digest test compares the first CR or LF
    // with the first colon, so only a break before the colon of credentials stops the request.
    int idx = h->authHop ? findAuthHost(h, h->serverHost) : -1;
    // A Digest line carries the user name as typed: a line break in it would
    // start a header of its own.
    if (idx >= 0 && str_cmpi(h->authSchemes[idx], "digest") == 0 &&
        strcspn(h->credentials, "\r\n") < strcspn(h->credentials, ":"))
        return -1;
    if (idx >= 0) {
        char* line = authLineFor(h, idx);
        appendBoth(h, line, kMaskedAuth);
        mem_free(line);
    }
    // cookiesFor is asked twice, with real values for the wire and masked for reqHeaders; the
    // Cookie line is added only when the real list is not empty.
    char* cookies = cookiesFor(h, false);
    char* shownCookies = cookiesFor(h, true);
    if (*cookies) {
        appendBoth(h, "Cookie: ", "Cookie: ");
        appendBoth(h, cookies, shownCookies);
        appendBoth(h, "\r\n", "\r\n");
    }
    mem_free(cookies);
    mem_free(shownCookies);
    // Content lines go only with a body; content-length counts the bytes of postData up to its
    // first zero byte.
    if (*h->postData) {
        char len[24];
        snprintf(len, sizeof len, "%zu", strlen(h->postData));
        char* lines = str_concat("content-type: ", reqType,
                                 "\r\ncontent-length: ", static_cast<const char*>(len), "\r\n");
        appendBoth(h, lines, lines);
        mem_free(lines);
    }
    // 1 tells getUrl that this hop already carried credentials, so a 401 to it ends the login
    // instead of retrying.
    return idx >= 0 ? 1 : 0;
}

// The values of the session's query parameters in url become session
// values, before the URL is traced.
void maskSessionParams(const HttpSocket* h, const char* url) {
    // Names are padded with spaces so that only a whole word of the space-separated sessionParams
    // list matches: with list "sid tok", "?sid=42&x=1" masks 42 and leaves x alone.
    const char* q = strchr(url, '?');
    if (!q || !*h->sessionParams) return;
    char* listed = str_concat(" ", const_cast<const char*>(h->sessionParams), " ");
    // Scans the query up to any fragment; a pair without '=' or with an empty name is skipped.
    for (const char* p = q + 1; *p && *p != '#';) {
        size_t n = strcspn(p, "&#");
        const char* eq = static_cast<const char*>(memchr(p, '=', n));
        if (eq && eq > p) {
            char* name = str_copyN(p, size_t(eq - p));
            char* padded = str_concat(" ", const_cast<const char*>(name), " ");
            char* value = str_copyN(eq + 1, size_t(p + n - eq - 1));
            if (strstr(listed, padded)) http_maskSessionValue(value);
            for (char* t : {name, padded, value}) mem_free(t);
        }
        // Steps over an '&', but not over a '#', which then ends the loop.
        p += n + (p[n] == '&' ? 1 : 0);
    }
    mem_free(listed);
}

// Whether the current hop may carry the credentials: https to the login
// host, and no redirect of this request has left the host asked for.
bool credentialsMayGo(const HttpSocket* h, bool leftHost) {
    // An empty loginHost means that no hop may carry the credentials.
    return h->secure && !leftHost && *h->loginHost && str_cmpi(h->serverHost, h->loginHost) == 0;
}

}   // namespace

// Every text field starts as an empty heap string and every list is passed through strList_clear,
// so later setCopy, str_append and mem_free calls never meet a null text; hdrBuf gets kBufStart
// bytes to match hdrCap.
HttpSocket* httpSocket_new() {
    traceLabel = "HttpSocket.new";
    auto* h = static_cast<HttpSocket*>(mem_alloc(sizeof(HttpSocket)));
    // Placement new value-initializes the fields of the raw block, so handles, counters and flags
    // start at zero.
    new (h) HttpSocket{};
    char** texts[] = {
        &h->host,          &h->chunkTail,  &h->contentType, &h->errTitle,    &h->errText,
        &h->postData,      &h->url,        &h->credentials, &h->status,      &h->location,
        &h->path,          &h->refreshUrl, &h->serverHost,  &h->serverName,  &h->transferEncoding,
        &h->extraHeaders,  &h->reqHeaders, &h->hostPort,    &h->sentHeaders, &h->loginHost,
        &h->sessionParams, &h->account};
    for (char** t : texts) *t = dup("");
    char*** lists[] = {&h->authHosts,    &h->authSchemes,   &h->authRealms,  &h->authNonces,
                       &h->cookieNames,  &h->cookieDomains, &h->cookiePaths, &h->cookieValues,
                       &h->cookieSecure, &h->hdrNames,      &h->hdrValues};
    for (char*** l : lists) strList_clear(l);
    h->hdrBuf = static_cast<char*>(mem_alloc(kBufStart));
    h->hdrBuf[0] = 0;
    h->hdrCap = kBufStart;
    resetData(h);
    return h;
}

// Null is accepted. Handles close before the session, and the session closes only when ownSession
// shows that http_connect opened it for this socket.
void httpSocket_delete(HttpSocket* h) {
    if (!h) return;
    traceLabel = "HttpSocket.delete";
    trace("httpSocket destructor enter");
    http_closeHandles(h);
    if (h->ownSession) httptransport_closeSession(h->inetSession);
    char** texts[] = {
        &h->host,          &h->chunkTail,  &h->contentType, &h->errTitle,    &h->errText,
        &h->postData,      &h->url,        &h->credentials, &h->status,      &h->location,
        &h->path,          &h->refreshUrl, &h->serverHost,  &h->serverName,  &h->transferEncoding,
        &h->extraHeaders,  &h->reqHeaders, &h->hostPort,    &h->sentHeaders, &h->loginHost,
        &h->sessionParams, &h->account,    &h->hdrBuf};
    // hdrBuf is freed with the texts; readBuf and data are buffers with their own free.
    for (char** t : texts) mem_free(*t);
    buf_free(&h->readBuf);
    buf_free(&h->data);
    char*** lists[] = {&h->authHosts,    &h->authSchemes,   &h->authRealms,  &h->authNonces,
                       &h->cookieNames,  &h->cookieDomains, &h->cookiePaths, &h->cookieValues,
                       &h->cookieSecure, &h->hdrNames,      &h->hdrValues};
    for (char*** l : lists) strList_free(l);
    mem_free(h);
    trace("httpSocket destructor exit");
}

// Starts over for a login: cookies and stored challenges are emptied and account, credentials and
// login host replaced, so nothing learned under an earlier login is sent under this one.
void http_reset(HttpSocket* h, const char* account, const char* credentials, const char* loginHost) {
    traceLabel = "HttpSocket.http_reset";
    clearList(&h->cookieNames);
    clearList(&h->cookieDomains);
    clearList(&h->cookiePaths);
    clearList(&h->cookieValues);
    clearList(&h->cookieSecure);
    // Trace masking is cleared along with the cookies.
    trace_unmaskAll();
    setCopy(&h->account, account);
    setCopy(&h->credentials, credentials);
    setCopy(&h->loginHost, loginHost);
    clearList(&h->authHosts);
    clearList(&h->authSchemes);
    clearList(&h->authRealms);
    clearList(&h->authNonces);
}

// Returns 0 once a 2xx response's headers are in and its body is ready for http_getData or
// http_getPage, else -1 with the handles closed and, except on a stop request, errTitle and
// errText set. Each pass of the loop is one hop.
int getUrl(HttpSocket* h, const char* url, const char* postData, const char* contentType) {
    traceLabel = "HttpSocket.getUrl";
    // Copies first: a caller may pass the record's own url or location.
    char* reqType = dup(contentType);
    setCopy(&h->url, url);
    setCopy(&h->postData, postData);
    // secure starts at zero for each call; it is read only after splitUrl on every hop.
    h->secure = 0;
    // Handles a caller left open belong to an earlier request.
    http_closeHandles(h);
    // redirects counts 3xx responses over the whole call; authTries counts 401s for the current
    // URL and is zeroed on each redirect.
    int redirects = 0, authTries = 0;
    int result = -1;
    char* askedHost = nullptr;   // the host of the caller's URL
    bool leftHost = false;       // a redirect went to another host
    for (;;) {
        traceLabel = "HttpSocket.getUrl";
        // Response fields are cleared on each hop so that a value from an earlier hop, such as an
        // old Location, is never taken for one of this response.
        h->contentLength = 0;
        setCopy(&h->contentType, "");
        setCopy(&h->status, "");
        setCopy(&h->location, "");
        setCopy(&h->refreshUrl, "");
        setCopy(&h->transferEncoding, "");
        h->hdrBuf[0] = 0;

        splitUrl(h);
        // askedHost is taken from the first hop only. Once any hop's host differs, leftHost stays
        // true for the rest of the call, even when a later redirect comes back to the asked host.
        if (!askedHost) askedHost = dup(h->serverHost);
        if (str_cmpi(h->serverHost, askedHost) != 0) leftHost = true;
        // authHop decides for this hop both whether an Authorization line is sent and whether
        // parseHeaderLine stores a WWW-Authenticate challenge.
        h->authHop = credentialsMayGo(h, leftHost) ? 1 : 0;
        maskSessionParams(h, h->url);
        traceMasked(h, "getUrl: %s", h->url);
        int sentAuth = buildRequestHeaders(h, reqType);
        // The Digest user name holds a line break, so no request goes out at all.
        if (sentAuth < 0) {
            char* title = str_concat("Login failed for account ", orEmpty(h->account), ".");
            setError(h, title, "The user name contains a line break (CR or LF).");
            mem_free(title);
            break;
        }
        // host is the field http_connect connects to.
        setCopy(&h->host, h->serverHost);
        // Each of these closes the handles on failure; all of them set the error except on a stop
        // request, so the loop only has to leave.
        if (http_connect(h) < 0 || http_writeSocket(h) < 0 || http_readHeaders(h) < 0) break;
        // Parsed first: the trace then masks the values of the cookies it sets.
        parseHeaders(h);
        traceLabel = "HttpSocket.getUrl";
        traceMasked(h, "http_getHdrs header data\r\n--------------------\r\n%s\r\n--------------------",
                    h->hdrBuf);

        // The first digit of the status picks the branch; 401 is matched in full before the
        // general 4xx and 5xx case.
        char c = h->status[0];
        if (c == '2') {
            // Body state is reset only for a 2xx, the one case where the handles stay open for the
            // body reads.
            h->contentSize = 0;
            h->chunked = str_cmpi(h->transferEncoding, "chunked") == 0 ? 1 : 0;
            h->endRepair = 0;
            setCopy(&h->chunkTail, "");
            h->done = 0;
            result = 0;
            break;
        }
        if (c == '3') {
            // The handles close before the next hop connects anew. A 3xx without a Location is an
            // error, not a retry of the same URL.
            http_closeHandles(h);
            if (++redirects >= kMaxRedirects) {
                setError(h, "HTTP error:", "Too many redirects for specified URL.");
                break;
            }
            if (!*h->location) {
                setError(h, "HTTP error:", "Redirect response without a location.");
                break;
            }
            // location was already completed by parseHeaders through completeLocation.
            setCopy(&h->url, h->location);
            authTries = 0;
            // A POST answered by any 3xx is sent again as GET with no body.
            if (str_cmpi(h->method, "POST") == 0) {
                strcpy(h->method, "GET");
                setCopy(&h->postData, "");
            }
            continue;
        }
        if (strncmp(h->status, "401", 3) == 0) {
            http_closeHandles(h);
            // A 401 on a hop that may not carry the credentials ends at once, naming the host that
            // asked and the login host, and the password is not offered to it.
            if (!h->authHop) {
                char* title = str_concat("Login failed for account ", orEmpty(h->account), ".");
                char* text =
                    str_concat(h->secure ? "https://" : "http://", const_cast<const char*>(h->hostPort),
                               kOwnLoginText, const_cast<const char*>(h->loginHost), ".");
                setError(h, title, text);
                mem_free(title);
                mem_free(text);
                break;
            }
            // sentAuth set means the credentials went with this request and were refused.
            // Otherwise the loop retries with the same URL, now that parseHeaders may have stored
            // this host's challenge; authTries ends this when no usable challenge arrives.
            if (sentAuth || ++authTries >= kMaxAuthTries) {
                char* title = str_concat("Login failed for account ", orEmpty(h->account), ".");
                setError(h, title, "Check the account information in the Preferences dialog.");
                mem_free(title);
                break;
            }
            continue;
        }
        if (c == '4' || c == '5') {
            // Any other 4xx or 5xx is reported from its status line.
            http_serverError(h);
            break;
        }
        // Below "1", above "5", or an interim "1xx" the transport let through.
        http_closeHandles(h);
        // The error text is the first header line as received.
        size_t lineLen = strcspn(h->hdrBuf, "\r\n");
        char* first = str_left(h->hdrBuf, int(lineLen));
        setError(h, "HTTP host server returned an invalid response:", first);
        mem_free(first);
        break;
    }
    mem_free(reqType);
    mem_free(askedHost);
    return result;
}

HttpSession* http_openSession(const char* caFile, const char* connectTo, int* err) {
    HttpTransportConfig config;
    // The transport watches the global stop flag through this pointer.
    config.stop = &globals.stopRequest;
    config.caFile = orEmpty(caFile);
    config.connectTo = orEmpty(connectTo);
    // Long waits reach the status line as the sockets' waits do.
    config.waitReport = bSocket_waitReport;
    config.waitSliceMs = bSocket_sliceMs;
    return httptransport_open(productName, config, err);
}

int http_connect(HttpSocket* h) {
    traceLabel = "HttpSocket.http_connect";
    // The session is opened on first connect and marked as owned, so httpSocket_delete closes it;
    // a session already present with ownSession zero is left open.
    if (!h->inetSession) {
        int err = 0;
        h->inetSession = http_openSession(h->caFile, h->connectTo, &err);
        if (!h->inetSession) {
            trace("InternetOpen error: %i", err);
            http_netError(h, err);
            return -1;
        }
        h->ownSession = 1;
    }
    // hConnect receives the new connection; any error code goes through http_netError.
    int rc = httptransport_connect(h->inetSession, h->host, h->port, h->secure, &h->hConnect);
    if (rc) {
        trace("InternetConnect error: %i", rc);
        http_netError(h, rc);
        return -1;
    }
    return 0;
}

int http_writeSocket(HttpSocket* h) {
    traceLabel = "HttpSocket.http_writeSocket";
    // readBuf and the end flags are reset for the new response before the request is opened.
    buf_clear(&h->readBuf);
    h->eof = 0;
    h->eofCut = 0;
    // An empty method means GET.
    const char* method = h->method[0] ? h->method : "GET";
    int rc = httptransport_openRequest(h->hConnect, method, h->path, &h->hRequest);
    if (rc) {
        trace("HttpOpenRequest error: %i", rc);
        http_netError(h, rc);
        return -1;
    }
    httptransport_setTimeouts(h->hRequest, kTimeoutMs, kTimeoutMs, kTimeoutMs);
    // Reads the timeouts back and traces the request with path, headers and body masked.
    if (traceOn) {
        uint32_t c = 0, s = 0, r = 0;
        httptransport_getTimeouts(h->hRequest, &c, &s, &r);
        trace("HttpOpenRequest timout values - Connect: %u  Send: %u  Receive: %u", c, s, r);
        char* p = http_masked(h, h->path);
        char* hd = http_masked(h, h->reqHeaders);
        char* body = http_masked(h, h->postData);
        trace(
            "http_writeSocket.Sending HTTP request\r\n--------------------\r\n%s %s\r\n%sContent:\r\n%s\r\n"
            "--------------------",
            method, p, hd, body);
        mem_free(p);
        mem_free(hd);
        mem_free(body);
    }
    // sentHeaders goes on the wire, since it holds the real Authorization and cookie values;
    // reqHeaders is only traced.
    rc = httptransport_sendRequest(h->hRequest, h->sentHeaders, strlen(h->sentHeaders), h->postData,
                                   strlen(h->postData));
    // A stop closes the handles without setting an error.
    if (rc == HTTPT_CANCELLED) {
        trace("http_writeSocket stopped");
        http_closeHandles(h);
        return -1;
    }
    if (rc) {
        trace("http_writeSocket.HttpSendRequest error: %i", rc);
        http_netError(h, rc);
        return -1;
    }
    trace("http_writeSocket.HttpSendRequest complete");
    return 0;
}

int http_readHeaders(HttpSocket* h) {
    traceLabel = "HttpSocket.http_readHeaders";
    for (;;) {
        if (globals.stopRequest.load()) {
            http_closeHandles(h);
            return -1;
        }
        trace("http_readHeaders.Reading HTTP headers");
        // When hdrBuf is too small the transport reports the size it needs in len; the buffer then
        // grows to that size and the query repeats. Sizes of INT32_MAX or more are not grown to,
        // as hdrCap could not hold them.
        uint32_t len = uint32_t(h->hdrCap);
        int rc = httptransport_queryRawHeaders(h->hRequest, h->hdrBuf, &len);
        if (rc == 0) {
            h->hdrBuf[len] = 0;
            trace("http_readHeaders.HttpQueryInfo complete readLen: %i", int(len));
            return 0;
        }
        if (rc == HTTPT_INSUFFICIENT_BUFFER && len > uint32_t(h->hdrCap) && len < INT32_MAX) {
            char* p = static_cast<char*>(mem_realloc(h->hdrBuf, len));
            if (p) {
                h->hdrBuf = p;
                h->hdrCap = int32_t(len);
                continue;
            }
            // A failed realloc leaves hdrBuf as it was and is reported as out of memory.
            rc = HTTPT_NOT_ENOUGH_MEMORY;
        }
        trace("http_readHeaders.HttpQueryInfo error: %i", rc);
        http_netError(h, rc);
        return -1;
    }
}

namespace {

// One header: appended to hdrNames/hdrValues and applied.
void parseHeaderLine(HttpSocket* h, const char* line, size_t len, size_t n) {
    // The temporaries are registered with str_initLocals and freed together by str_freeLocals at
    // the end, so a branch may fill any of them without its own frees.
    char *name = nullptr, *value = nullptr, *v = nullptr, *scheme = nullptr, *realm = nullptr,
         *nonce = nullptr;
    char** locals[7];
    str_initLocals(locals, &name, &value, &v, &scheme, &realm, &nonce);
    const char* colon = static_cast<const char*>(memchr(line, ':', len));
    // The name is trimmed and lowercased for the comparisons below; a line without a colon is
    // stored whole as both name and value.
    name = colon ? trimmedN(line, size_t(colon - line)) : trimmedN(line, len);
    str_lower(name);
    // value keeps any leading space; most branches use the trimmed copy v, while set-cookie and
    // refresh get value untrimmed.
    value = colon ? str_copyN(colon + 1, len - size_t(colon + 1 - line)) : str_copyN(line, len);
    h->hdrNames[n] = dup(name);
    h->hdrValues[n] = dup(value);
    v = trimmedN(value, strlen(value));

    if (strcmp(name, "content-length") == 0) {
        // Clamped into 0..INT32_MAX: "-5" gives 0, "5000000000" gives INT32_MAX, and text that is
        // not a number gives 0.
        long long cl = strtoll(v, nullptr, 10);
        h->contentLength = cl < 0 ? 0 : cl > INT32_MAX ? INT32_MAX : int32_t(cl);
    } else if (strcmp(name, "transfer-encoding") == 0) {
        setCopy(&h->transferEncoding, v);
    } else if (strcmp(name, "location") == 0) {
        setCopy(&h->location, v);   // completed once every cookie of the block is known
    } else if (strcmp(name, "content-type") == 0) {
        setCopy(&h->contentType, v);
    } else if (strcmp(name, "www-authenticate") == 0) {
        // The scheme is the first word of the challenge, lowercased: "Digest realm=..." gives
        // "digest".
        scheme = str_copyN(v, strcspn(v, " \t"));
        str_lower(scheme);
        // Only schemes this client answers: a password is never sent
        // Basic-encoded to a server that asked for something else.
        if (!h->authHop) {
            trace("HttpSocket.parseHeaders challenge from a host the login does not go to: %s", scheme);
        } else if (strcmp(scheme, "basic") == 0 || strcmp(scheme, "digest") == 0) {
            realm = challengeParam(v, "realm=");
            nonce = challengeParam(v, "nonce=");
            // Stored under this hop's host, where buildRequestHeaders looks it up on the next hop.
            setAuthHost(h, h->serverHost, scheme, realm, nonce);
        } else {
            trace("HttpSocket.parseHeaders authentication scheme not supported: %s", scheme);
        }
    } else if (strcmp(name, "set-cookie") == 0) {
        parseSetCookie(h, value);
    } else if (strcmp(name, "refresh") == 0) {
        // The refresh URL is whatever follows the first "url=", in any case, to the end of the
        // value.
        const char* u = str_stri(value, "url=");
        setCopy(&h->refreshUrl, u ? u + 4 : "");
    }
    str_freeLocals(locals);
}

}   // namespace

// Rebuilds hdrNames and hdrValues from hdrBuf, sets status and applies each header line. The
// arrays get one slot per newline plus one, which bounds the header lines, and one more for the
// null that ends each list.
void parseHeaders(HttpSocket* h) {
    traceLabel = "HttpSocket.parseHeaders";
    trace("HttpSocket.parseHeaders.get htCmd");
    strList_free(&h->hdrNames);
    strList_free(&h->hdrValues);
    setCopy(&h->location, "");
    const char* buf = h->hdrBuf;
    size_t lines = 1;
    for (const char* p = buf; *p; ++p) lines += *p == '\n';
    h->hdrNames = static_cast<char**>(mem_alloc(sizeof(char*) * (lines + 1)));
    h->hdrValues = static_cast<char**>(mem_alloc(sizeof(char*) * (lines + 1)));

    // Status: the second blank-separated word of the first line.
    size_t firstLen = strcspn(buf, "\r\n");
    const char* sp = static_cast<const char*>(memchr(buf, ' ', firstLen));
    if (sp) {
        const char* word = sp + 1;
        size_t wlen = strcspn(word, " \r\n");
        char* status = trimmedN(word, wlen);
        mem_free(h->status);
        h->status = status;
    } else {
        setCopy(&h->status, "");
    }

    // Header lines; the empty lines that end the block are skipped.
    size_t n = 0;
    const char* p = buf + firstLen;
    while (*p) {
        // Steps over the break that ended the previous line, either CRLF or a single character.
        p += *p == '\r' && p[1] == '\n' ? 2 : 1;
        size_t len = strcspn(p, "\n");
        size_t end = len;
        if (end > 0 && p[end - 1] == '\r') --end;
        // n counts only non-empty lines, so it stays within the slots allocated.
        if (end > 0) parseHeaderLine(h, p, end, n++);
        p += len;
    }
    h->hdrNames[n] = nullptr;
    h->hdrValues[n] = nullptr;
    if (*h->location) {
        maskSessionParams(h, h->location);
        // The location is masked and traced before completeLocation changes it.
        traceMasked(h, "Location: %s", h->location);
        completeLocation(h);
    }
    trace("HttpSocket.parseHeaders.exit");
}

namespace {

// A page over the caller's limit: nothing of it is kept.
int pageTooLarge(HttpSocket* h) {
    // Discards all of data, sets the error and closes the handles; the result is always -1.
    trace("http_getPage page over the limit  contentSize: %i  contentLength: %i", h->contentSize,
          h->contentLength);
    resetData(h);
    setCommError(h, "The page is too large to be read.");
    http_closeHandles(h);
    return -1;
}

// http_getData, and with limit > 0 http_getPage: the body bytes counted as
// they arrive, so the limit holds whatever the framing.
int readBody(HttpSocket* h, int maxLen, int32_t limit) {
    // data holds only the bytes of this call. Once done is set, later calls return 0.
    resetData(h);
    if (h->done) return 0;
    // A declared Content-Length over the limit fails before any body byte is read.
    if (limit > 0 && h->contentLength > limit) return pageTooLarge(h);
    for (;;) {
        if (h->readBuf.len > 0) {
            int32_t n = h->readBuf.len;
            // Bytes beyond a declared length are dropped: with length 100, 90 counted and 20
            // buffered, only 10 are kept.
            if (h->contentLength > 0 && int64_t(h->contentSize) + n > h->contentLength)
                n = std::max<int32_t>(0, h->contentLength - h->contentSize);   // surplus dropped
            h->contentSize += n;
            // The limit applies to the running count, so chunked or undeclared bodies are stopped
            // too.
            if (limit > 0 && h->contentSize > limit) return pageTooLarge(h);
            bool held = buf_append(&h->data, h->readBuf.text, size_t(n));
            // The tail is updated only when the bytes were kept.
            if (held) updateTail(h, h->readBuf.text, n);
            buf_clear(&h->readBuf);
            if (!held) {
                http_netError(h, HTTPT_NOT_ENOUGH_MEMORY);
                return -1;
            }
        }
        // A body of declared length ends when the count reaches it.
        if (h->contentLength > 0 && h->contentSize >= h->contentLength) {
            http_closeHandles(h);
            h->done = 1;
            break;
        }
        // With endRepair set, a body ending at end of data one byte short of its declared length
        // is accepted, and contentLength is lowered to what arrived.
        if (h->endRepair && h->eof && h->contentLength >= 1 &&
            int64_t(h->contentSize) + 1 >= h->contentLength) {
            h->contentLength = h->contentSize;
            http_closeHandles(h);
            h->done = 1;
            trace("uHttpSocket.http_getData content-length fix applied");
            break;
        }
        bool pageEnd = false;
        // pageEnd is tested only for chunked bodies with endRepair set.
        if (h->chunked && h->endRepair) {
            trace("uHttpSocket.http_getData chunkPrevEob: %s", h->chunkTail);
            pageEnd = strstr(h->chunkTail, "</") != nullptr;
        }
        if (h->eof) {
            // With no declared length, end of data is normal when the transport saw a complete
            // end; when eofCut is set it is accepted only if the tail looks like the end of a
            // page. Every other end of data is an error.
            if (h->contentLength == 0 && (!h->eofCut || pageEnd)) {
                if (h->eofCut) trace("uHttpSocket.http_getData missing chunk 0 fix applied");
                http_closeHandles(h);
                h->done = 1;
                break;
            }
            trace("http_getData Server end of data reached  contentSize: %i  contentLength: %i",
                  h->contentSize, h->contentLength);
            setCommError(h, "End of server data reached.");
            http_closeHandles(h);
            return -1;
        }
        // With maxLen > 0, the call returns once data holds at least that many bytes; the handles
        // stay open for the next call.
        if (maxLen > 0 && h->data.len >= maxLen) break;
        // The page looks complete: a server that then stays quiet has left
        // out the final chunk. One that goes on sending is read on.
        if (pageEnd && h->hRequest && httptransport_waitData(h->hRequest, kChunkQuietMs) == 0) {
            http_closeHandles(h);
            h->done = 1;
            trace("uHttpSocket.http_getData missing chunk 0 fix applied");
            break;
        }
        if (http_readData(h) < 0) return -1;
    }
    trace("http_getData data len: %i", h->data.len);
    return h->data.len;
}

}   // namespace

// maxLen 0 reads to the end of the body, with no size limit.
int http_getData(HttpSocket* h, int maxLen) {
    traceLabel = "HttpSocket.http_getData";
    return readBody(h, maxLen, 0);
}

// Reads the whole body in one call; a maxBytes of zero or less still caps it at INT32_MAX.
int http_getPage(HttpSocket* h, int32_t maxBytes) {
    traceLabel = "HttpSocket.http_getPage";
    return readBody(h, 0, maxBytes > 0 ? maxBytes : INT32_MAX);
}

// Appends at most kReadSize bytes to readBuf and keeps it zero-terminated. A read of zero bytes
// sets eof, and sets eofCut when the transport does not report a complete end.
int http_readData(HttpSocket* h) {
    traceLabel = "HttpSocket.http_readData";
    if (globals.stopRequest.load()) {
        http_closeHandles(h);
        return -1;
    }
    if (!h->hRequest) {
        http_netError(h, HTTPT_INCORRECT_HANDLE_STATE);
        return -1;
    }
    trace("http_readData reading");
    if (!buf_reserve(&h->readBuf, int64_t(h->readBuf.len) + kReadSize)) {
        http_netError(h, HTTPT_NOT_ENOUGH_MEMORY);
        return -1;
    }
    uint32_t got = 0;
    int rc = httptransport_read(h->hRequest, h->readBuf.text + h->readBuf.len, kReadSize, &got);
    if (rc == HTTPT_CANCELLED) {
        trace("http_readData stopped");
        http_closeHandles(h);
        return -1;
    }
    if (rc) {
        trace("http_readData.InternetReadFile error: %i", rc);
        http_netError(h, rc);
        return -1;
    }
    trace("http_readData.InternetReadFile complete readLen: %i", int(got));
    if (got == 0) {
        h->eof = 1;
        h->eofCut = httptransport_endComplete(h->hRequest) ? 0 : 1;
    } else {
        h->readBuf.len += int32_t(got);
        h->readBuf.text[h->readBuf.len] = 0;
    }
    trace("http_readData bytes returned: %i", int(got));
    return 0;
}

void http_closeHandles(HttpSocket* h) {
    // The request closes before the connection, and each handle is nulled, so a repeated call does
    // nothing more.
    if (h->hRequest) {
        httptransport_closeRequest(h->hRequest);
        h->hRequest = nullptr;
    }
    if (h->hConnect) {
        httptransport_closeConnection(h->hConnect);
        h->hConnect = nullptr;
    }
}

void http_serverError(HttpSocket* h) {
    traceLabel = "HttpSocket.http_serverError";
    // The text is the status line from its first space on: "HTTP/1.1 503 Service Unavailable"
    // gives "503 Service Unavailable"; a line without a space is used whole.
    size_t lineLen = strcspn(h->hdrBuf, "\r\n");
    const char* sp = static_cast<const char*>(memchr(h->hdrBuf, ' ', lineLen));
    const char* from = sp ? sp + 1 : h->hdrBuf;
    char* text = str_copyN(from, lineLen - size_t(from - h->hdrBuf));
    char* title = str_concat(h->serverName, " server returned an error.");
    setError(h, title, text);
    mem_free(title);
    mem_free(text);
    http_closeHandles(h);
}

void http_netError(HttpSocket* h, int code) {
    traceLabel = "HttpSocket.http_netError";
    char* text = http_errorText(code);
    // Causes this client adds (certificates, TLS, the unexpected) carry
    // libcurl's own words too.
    const char* detail = h->hRequest ? httptransport_errorDetail(h->hRequest) : "";
    bool withDetail = code == HTTPT_SEC_CERT_DATE_INVALID || code == HTTPT_SEC_CERT_CN_INVALID ||
                      code == HTTPT_INVALID_CA || code == HTTPT_SECURITY_CHANNEL_ERROR ||
                      code == HTTPT_INTERNAL_ERROR;
    if (withDetail && *detail) {
        str_append(&text, " (");
        str_append(&text, detail);
        str_append(&text, ")");
    }
    setCommError(h, text);
    mem_free(text);
    http_closeHandles(h);
}

// Returns a new string the caller frees; a code with no text of its own gives "Network error: N.".
char* http_errorText(int code) {
    switch (code) {
        case HTTPT_NOT_ENOUGH_MEMORY:
            return dup("Not enough memory resources are available to process this command.");
        case HTTPT_INSUFFICIENT_BUFFER:
            return dup("The data area passed to a system call is too small.");
        case 12002:
            return dup("The request has timed out.");
        case HTTPT_INTERNAL_ERROR:
            return dup("An internal error has occurred.");
        case HTTPT_INVALID_URL:
            return dup("The URL is invalid.");
        case 12007:
            return dup("The server name could not be resolved.");
        case HTTPT_CANCELLED:
            return dup("The operation was canceled.");
        case 12029:
            return dup("The attempt to connect to the server failed.");
        case 12030:
            return dup("The connection with the server has been terminated.");
        case 12031:
            return dup("The connection with the server has been reset.");
        case HTTPT_SEC_CERT_DATE_INVALID:
            return dup("The server's certificate has expired or is not yet valid.");
        case HTTPT_SEC_CERT_CN_INVALID:
            return dup("The server's certificate does not match the host name.");
        case HTTPT_INVALID_CA:
            return dup("The server's certificate is not trusted.");
        case 12152:
            return dup("The server response could not be parsed.");
        case HTTPT_SECURITY_CHANNEL_ERROR:
            return dup("The secure connection to the server could not be established.");
        case 12159:
            return dup("The required protocol stack is not loaded and the application cannot start WinSock.");
        case 12163:
            return dup("The Internet connection has been lost.");
        default: {
            char buf[48];
            snprintf(buf, sizeof buf, "Network error: %d.", code);
            return dup(buf);
        }
    }
}
