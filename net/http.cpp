#include "net/http.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/httptransport.h"
#include "prefs/globals.h"

namespace {

constexpr int32_t kBufStart = 8192;
constexpr uint32_t kTimeoutMs = 90000;
constexpr int kMaxRedirects = 8;   // the eighth 3xx fails: seven are followed
constexpr int kMaxAuthTries = 3;
constexpr int kReadSize = 4096;
// A chunked body whose tail looks like the end of a page ("</") is taken as
// complete when the server then sends nothing for this long: some servers
// leave out the final zero-length chunk and keep the connection open.
constexpr int kChunkQuietMs = 3000;
// Fixed client nonce text (15 bytes, 20 once Base64-encoded).
constexpr const char* kCnonceText = "ConveyoMailFwd1";
constexpr const char* kUserAgent = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n";
constexpr const char* kMaskedAuth = "Authorization: ****\r\n";

char* dup(const char* s) { return str_concat(s ? s : ""); }

// Replaces *var by a copy of s; s may point into *var.
void setCopy(char** var, const char* s) {
    char* c = dup(s);
    mem_free(*var);
    *var = c;
}

void setLen(char** var, const char* s, size_t n) {
    char* c = static_cast<char*>(mem_alloc(n + 1));
    memcpy(c, s, n);
    c[n] = 0;
    mem_free(*var);
    *var = c;
}

const char* orEmpty(const char* s) { return s ? s : ""; }

std::string passwordOf(const HttpSocket* h) {
    const char* colon = strchr(h->credentials, ':');
    return colon ? std::string(colon + 1) : std::string();
}

// A copy of text with the account's password (as typed and URL-encoded)
// written as "****", for the trace.
char* masked(const HttpSocket* h, const char* text) {
    char* out = dup(text);
    std::string pw = passwordOf(h);
    if (pw.empty()) return out;
    str_replaceAll(&out, pw.c_str(), "****");
    char* enc = url_encode(pw.c_str());
    if (enc && strcmp(enc, pw.c_str()) != 0) str_replaceAll(&out, enc, "****");
    mem_free(enc);
    return out;
}

void traceMasked(const HttpSocket* h, const char* fmt, const char* text) {
    if (!traceOn) return;
    char* m = masked(h, text);
    trace(fmt, m);
    mem_free(m);
}

void setError(HttpSocket* h, const char* title, const char* text) {
    setCopy(&h->errTitle, title);
    setCopy(&h->errText, text);
    trace("HttpSocket error: %s %s", h->errTitle, h->errText);
}

void clearList(char*** list) { strList_clear(list); }

// Appends n bytes to data, doubling its capacity when it must grow, so a
// large body costs linear time.
void appendData(HttpSocket* h, const char* bytes, int32_t n) {
    if (n <= 0) return;
    int64_t need = int64_t(h->dataLen) + n + 1;
    if (need > h->dataCap) {
        int64_t cap = std::max<int64_t>(need, int64_t(h->dataCap) * 2);
        if (cap > INT32_MAX) cap = INT32_MAX;
        char* p = static_cast<char*>(mem_realloc(h->data, size_t(cap)));
        if (!p) return;
        h->data = p;
        h->dataCap = int32_t(cap);
    }
    memcpy(h->data + h->dataLen, bytes, size_t(n));
    h->dataLen += n;
    h->data[h->dataLen] = 0;
}

void resetData(HttpSocket* h) {
    if (h->dataCap != kBufStart) {
        char* p = static_cast<char*>(mem_realloc(h->data, kBufStart));
        if (p) {
            h->data = p;
            h->dataCap = kBufStart;
        }
    }
    h->dataLen = 0;
    h->data[0] = 0;
}

// Keeps the last six body bytes over all reads of the response.
void updateTail(HttpSocket* h, const char* bytes, int32_t n) {
    std::string t = h->chunkTail;
    t.append(bytes + (n > 6 ? n - 6 : 0), size_t(n > 6 ? 6 : n));
    if (t.size() > 6) t.erase(0, t.size() - 6);
    for (char& c : t)
        if (c == 0) c = 0x7f;
    setCopy(&h->chunkTail, t.c_str());
}

// Splits url into scheme, host (with and without port), port and path.
void splitUrl(HttpSocket* h) {
    const char* u = h->url;
    const char* rest = u;
    if (str_ncmpi(u, "http://", 7) == 0) {
        rest = u + 7;
        h->secure = 0;
    } else if (str_ncmpi(u, "https://", 8) == 0) {
        rest = u + 8;
        h->secure = 1;
    }
    // The host ends at the path, or at a query or fragment written without one.
    size_t hostEnd = strcspn(rest, "/?#");
    setLen(&h->hostPort, rest, hostEnd);
    const char* p = rest + hostEnd;
    if (!*p)
        setCopy(&h->path, "/");
    else if (*p == '/')
        setCopy(&h->path, p);
    else
        str_set(&h->path, "/", p);

    const char* colon = strchr(h->hostPort, ':');
    if (colon) {
        setLen(&h->serverHost, h->hostPort, size_t(colon - h->hostPort));
        char* end = nullptr;
        long port = strtol(colon + 1, &end, 10);
        // A port that is not a plain number makes the connect step fail.
        h->port = (colon[1] && !*end && port > 0 && port <= 65535) ? int32_t(port) : 0;
    } else {
        setCopy(&h->serverHost, h->hostPort);
        h->port = h->secure ? 443 : 80;
    }
}

// Text between the first pair of double quotes, or the whole text trimmed
// when it is not quoted.
std::string unquote(const char* v) {
    const char* a = strchr(v, '"');
    if (a) {
        const char* b = strchr(a + 1, '"');
        if (b) return std::string(a + 1, size_t(b - a - 1));
    }
    std::string s = v;
    size_t i = s.find_first_not_of(" \t"), j = s.find_last_not_of(" \t");
    return i == std::string::npos ? "" : s.substr(i, j - i + 1);
}

std::string quoted(const char* v) {
    if (v[0] == '"') return v;
    return "\"" + std::string(v) + "\"";
}

// Backslash before '"' and '\' so a user name stays one quoted string.
std::string quotedStringBody(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

char* authLineFor(HttpSocket* h, int idx) {
    if (str_cmpi(h->authSchemes[idx], "digest") != 0) {
        char* b64 = base64_encode(h->credentials, strlen(h->credentials), nullptr);
        char* line = str_concat("Authorization: Basic ", orEmpty(b64), "\r\n");
        mem_free(b64);
        return line;
    }
    std::string cred = h->credentials;
    size_t colon = cred.find(':');
    std::string user = cred.substr(0, colon);
    std::string password = colon == std::string::npos ? "" : cred.substr(colon + 1);
    std::string realm = unquote(h->authRealms[idx]);
    std::string nonce = unquote(h->authNonces[idx]);
    char* cnonce = base64_encode(kCnonceText, strlen(kCnonceText), nullptr);
    // The digest URI is the request target, as RFC 2617 asks; servers compare
    // it with the request line.
    const char* method = h->method[0] ? h->method : "GET";
    char* response = http_digestResponse(user.c_str(), realm.c_str(), password.c_str(), method,
                                         h->path, nonce.c_str(), orEmpty(cnonce));
    std::string line = "Authorization: Digest username=\"" + quotedStringBody(user) + "\", realm=" +
                       quoted(h->authRealms[idx]) +
                       ", qop=\"auth\", algorithm=\"MD5\", nc=00000001, cnonce=\"" + orEmpty(cnonce) +
                       "\", nonce=" + quoted(h->authNonces[idx]) + ", uri=\"" + h->path +
                       "\", response=\"" + orEmpty(response) + "\"\r\n";
    mem_free(cnonce);
    mem_free(response);
    return dup(line.c_str());
}

// Builds reqHeaders (and authLine) for the current hop. Returns 1 when an
// authorization line goes with the request.
int buildRequestHeaders(HttpSocket* h, const char* reqType) {
    str_set(&h->reqHeaders, kUserAgent, "Host: ", const_cast<const char*>(h->serverHost), "\r\n",
            const_cast<const char*>(h->extraHeaders));
    int idx = findAuthHost(h, h->serverHost);
    setCopy(&h->authLine, "");
    h->authAt = -1;
    if (idx >= 0) {
        char* line = authLineFor(h, idx);
        mem_free(h->authLine);
        h->authLine = line;
        h->authAt = int32_t(strlen(h->reqHeaders));
        str_append(&h->reqHeaders, kMaskedAuth);
    }
    char* cookies = cookieStr(h);
    if (*cookies) {
        str_append(&h->reqHeaders, "Cookie: ");
        str_append(&h->reqHeaders, cookies);
        str_append(&h->reqHeaders, "\r\n");
    }
    mem_free(cookies);
    if (*h->postData) {
        char len[24];
        snprintf(len, sizeof len, "%zu", strlen(h->postData));
        str_append(&h->reqHeaders, "content-type: ");
        str_append(&h->reqHeaders, reqType);
        str_append(&h->reqHeaders, "\r\ncontent-length: ");
        str_append(&h->reqHeaders, len);
        str_append(&h->reqHeaders, "\r\n");
    }
    return idx >= 0 ? 1 : 0;
}

bool hasScheme(const char* s) {
    if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z'))) return false;
    for (const char* p = s + 1; *p; ++p) {
        if (*p == ':') return true;
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                  *p == '+' || *p == '-' || *p == '.';
        if (!ok) return false;
    }
    return false;
}

// RFC 3986 5.2.4 on the path part (the query is left alone).
std::string removeDotSegments(const std::string& target) {
    size_t q = target.find('?');
    std::string in = target.substr(0, q);
    std::string tail = q == std::string::npos ? "" : target.substr(q);
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            size_t next = in.find('/', 1);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out + tail;
}

// A location without a scheme is resolved against the current hop, keeping
// its scheme and port.
void completeLocation(HttpSocket* h) {
    const char* loc = h->location;
    if (!*loc || hasScheme(loc)) return;
    std::string base = std::string(h->secure ? "https://" : "http://") + h->hostPort;
    std::string path = h->path;
    std::string pathNoQuery = path.substr(0, path.find_first_of("?#"));
    std::string full;
    if (loc[0] == '/' && loc[1] == '/') {
        full = std::string(h->secure ? "https:" : "http:") + loc;
    } else if (loc[0] == '/') {
        full = base + removeDotSegments(loc);
    } else if (loc[0] == '?') {
        full = base + pathNoQuery + loc;
    } else if (loc[0] == '#') {
        full = base + path.substr(0, path.find('#')) + loc;
    } else {
        std::string dir = pathNoQuery.substr(0, pathNoQuery.rfind('/') + 1);
        full = base + removeDotSegments(dir + loc);
    }
    setCopy(&h->location, full.c_str());
    traceMasked(h, "Location fixed: %s", h->location);
}

// Value of a challenge parameter ("realm=", "nonce="): a quoted string with
// its quotes, or the text up to the next ",". Without the parameter, the
// challenge up to its first ",".
std::string challengeParam(const char* v, const char* key) {
    size_t klen = strlen(key);
    const char* p = v;
    while ((p = str_stri(p, key)) != nullptr) {
        if (p == v || p[-1] == ' ' || p[-1] == ',' || p[-1] == '\t') break;
        p += klen;
    }
    if (!p) {
        const char* comma = strchr(v, ',');
        return comma ? std::string(v, size_t(comma - v)) : std::string(v);
    }
    p += klen;
    std::string out;
    if (*p == '"') {
        out += *p++;
        while (*p && *p != '"') {
            if (*p == '\\' && p[1]) out += *p++;
            out += *p++;
        }
        if (*p == '"') out += '"';
        return out;
    }
    const char* comma = strchr(p, ',');
    out = comma ? std::string(p, size_t(comma - p)) : std::string(p);
    size_t j = out.find_last_not_of(" \t");
    return j == std::string::npos ? "" : out.substr(0, j + 1);
}

std::string trimmed(const std::string& s) {
    size_t i = s.find_first_not_of(" \t\r\n\v\f"), j = s.find_last_not_of(" \t\r\n\v\f");
    return i == std::string::npos ? "" : s.substr(i, j - i + 1);
}

void parseSetCookie(HttpSocket* h, const std::string& value) {
    size_t semi = value.find(';');
    std::string first = trimmed(value.substr(0, semi));
    size_t eq = first.find('=');
    if (eq == std::string::npos) return;   // no name: nothing to keep
    std::string name = trimmed(first.substr(0, eq));
    if (name.empty()) return;
    std::string val = first.substr(eq + 1);
    std::string domain, path;
    while (semi != std::string::npos) {
        size_t next = value.find(';', semi + 1);
        std::string part = trimmed(value.substr(semi + 1, next == std::string::npos ? std::string::npos
                                                                                    : next - semi - 1));
        if (str_ncmpi(part.c_str(), "domain=", 7) == 0) domain = trimmed(part.substr(7));
        else if (str_ncmpi(part.c_str(), "path=", 5) == 0) path = trimmed(part.substr(5));
        semi = next;
    }
    if (domain.empty()) domain = h->serverHost;
    if (path.empty()) path = "/";
    updateCookie(h, name.c_str(), domain.c_str(), path.c_str(), val.c_str());
}

// The cookie's domain covers the host: the same name, or the host ends with
// "." and the domain (a leading dot on the domain is that dot).
bool domainMatches(const char* host, const char* domain) {
    size_t hl = strlen(host), dl = strlen(domain);
    if (dl == 0) return false;
    if (str_cmpi(host, domain) == 0) return true;
    if (hl <= dl) return false;
    if (str_cmpi(host + hl - dl, domain) != 0) return false;
    return domain[0] == '.' || host[hl - dl - 1] == '.';
}

void freeHeaderLists(HttpSocket* h) {
    strList_free(&h->hdrNames);
    strList_free(&h->hdrValues);
}

}  // namespace

HttpSocket* httpSocket_new() {
    traceLabel = "HttpSocket.new";
    auto* h = static_cast<HttpSocket*>(mem_alloc(sizeof(HttpSocket)));
    memset(h, 0, sizeof *h);
    char** texts[] = {&h->host,        &h->chunkTail, &h->contentType,  &h->errTitle,  &h->errText,
                      &h->postData,    &h->url,       &h->credentials,  &h->status,    &h->location,
                      &h->path,        &h->refreshUrl, &h->serverHost,  &h->serverName,
                      &h->transferEncoding, &h->extraHeaders, &h->reqHeaders, &h->hostPort,
                      &h->authLine};
    for (char** t : texts) *t = dup("");
    char*** lists[] = {&h->authHosts,   &h->authSchemes,   &h->authRealms,  &h->authNonces,
                       &h->cookieNames, &h->cookieDomains, &h->cookiePaths, &h->cookieValues,
                       &h->hdrNames,    &h->hdrValues};
    for (char*** l : lists) strList_clear(l);
    h->hdrBuf = static_cast<char*>(mem_alloc(kBufStart));
    h->hdrBuf[0] = 0;
    h->hdrCap = kBufStart;
    h->readBuf = static_cast<char*>(mem_alloc(kBufStart));
    h->readBuf[0] = 0;
    h->readCap = kBufStart;
    h->data = static_cast<char*>(mem_alloc(kBufStart));
    h->data[0] = 0;
    h->dataCap = kBufStart;
    h->authAt = -1;
    return h;
}

void httpSocket_delete(HttpSocket* h) {
    if (!h) return;
    traceLabel = "HttpSocket.delete";
    trace("httpSocket destructor enter");
    http_closeHandles(h);
    if (h->ownSession) httptransport_closeSession(h->inetSession);
    char** texts[] = {&h->host,        &h->chunkTail, &h->contentType,  &h->errTitle,  &h->errText,
                      &h->postData,    &h->url,       &h->credentials,  &h->status,    &h->location,
                      &h->path,        &h->refreshUrl, &h->serverHost,  &h->serverName,
                      &h->transferEncoding, &h->extraHeaders, &h->reqHeaders, &h->hostPort,
                      &h->authLine,    &h->hdrBuf,    &h->readBuf,      &h->data};
    for (char** t : texts) mem_free(*t);
    char*** lists[] = {&h->authHosts,   &h->authSchemes,   &h->authRealms,  &h->authNonces,
                       &h->cookieNames, &h->cookieDomains, &h->cookiePaths, &h->cookieValues,
                       &h->hdrNames,    &h->hdrValues};
    for (char*** l : lists) strList_free(l);
    mem_free(h);
    trace("httpSocket destructor exit");
}

void http_reset(HttpSocket* h, const char* credentials) {
    traceLabel = "HttpSocket.http_reset";
    clearList(&h->cookieNames);
    clearList(&h->cookieDomains);
    clearList(&h->cookiePaths);
    clearList(&h->cookieValues);
    setCopy(&h->credentials, credentials);
    clearList(&h->authHosts);
    clearList(&h->authSchemes);
    clearList(&h->authRealms);
    clearList(&h->authNonces);
}

int getUrl(HttpSocket* h, const char* url, const char* postData, const char* contentType) {
    traceLabel = "HttpSocket.getUrl";
    // Copies first: a caller may pass the record's own url or location.
    char* reqType = dup(contentType);
    setCopy(&h->url, url);
    setCopy(&h->postData, postData);
    h->secure = 0;
    // Handles a caller left open belong to an earlier request.
    http_closeHandles(h);
    int redirects = 0, authTries = 0;
    int result = -1;
    for (;;) {
        traceLabel = "HttpSocket.getUrl";
        h->contentLength = 0;
        setCopy(&h->contentType, "");
        setCopy(&h->status, "");
        setCopy(&h->location, "");
        setCopy(&h->refreshUrl, "");
        setCopy(&h->transferEncoding, "");
        h->hdrBuf[0] = 0;

        splitUrl(h);
        traceMasked(h, "getUrl: %s", h->url);
        int sentAuth = buildRequestHeaders(h, reqType);
        setCopy(&h->host, h->serverHost);
        if (http_connect(h) < 0 || http_writeSocket(h) < 0 || http_readHeaders(h) < 0) break;
        traceLabel = "HttpSocket.getUrl";
        traceMasked(h, "http_getHdrs header data\r\n--------------------\r\n%s\r\n--------------------",
                    h->hdrBuf);
        parseHeaders(h);
        traceLabel = "HttpSocket.getUrl";

        char c = h->status[0];
        if (c == '2') {
            h->contentSize = 0;
            h->chunked = str_cmpi(h->transferEncoding, "chunked") == 0 ? 1 : 0;
            h->endRepair = 0;
            setCopy(&h->chunkTail, "");
            h->done = 0;
            result = 0;
            break;
        }
        if (c == '3') {
            http_closeHandles(h);
            if (++redirects >= kMaxRedirects) {
                setError(h, "HTTP error:", "Too many redirects for specified URL.");
                break;
            }
            if (!*h->location) {
                setError(h, "HTTP error:", "Redirect response without a location.");
                break;
            }
            setCopy(&h->url, h->location);
            authTries = 0;
            if (str_cmpi(h->method, "POST") == 0) {
                strcpy(h->method, "GET");
                setCopy(&h->postData, "");
            }
            continue;
        }
        if (strncmp(h->status, "401", 3) == 0) {
            http_closeHandles(h);
            if (sentAuth || ++authTries >= kMaxAuthTries) {
                char* title = str_concat("Login failed for account ", orEmpty(globals.curAcctAddr), ".");
                setError(h, title, "Check the account information in the Preferences dialog.");
                mem_free(title);
                break;
            }
            continue;
        }
        if (c == '4' || c == '5') {
            http_serverError(h);
            break;
        }
        // Below "1", above "5", or an interim "1xx" the transport let through.
        http_closeHandles(h);
        size_t lineLen = strcspn(h->hdrBuf, "\r\n");
        char* first = str_left(h->hdrBuf, int(lineLen));
        setError(h, "HTTP host server returned an invalid response:", first);
        mem_free(first);
        break;
    }
    mem_free(reqType);
    return result;
}

int http_connect(HttpSocket* h) {
    traceLabel = "HttpSocket.http_connect";
    if (!h->inetSession) {
        int err = 0;
        h->inetSession = httptransport_open(productName, &err);
        if (!h->inetSession) {
            trace("InternetOpen error: %i", err);
            http_netError(h, err);
            return -1;
        }
        h->ownSession = 1;
    }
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
    h->readLen = 0;
    h->readBuf[0] = 0;
    h->eof = 0;
    h->eofCut = 0;
    const char* method = h->method[0] ? h->method : "GET";
    int rc = httptransport_openRequest(h->hConnect, method, h->path, &h->hRequest);
    if (rc) {
        trace("HttpOpenRequest error: %i", rc);
        http_netError(h, rc);
        return -1;
    }
    httptransport_setTimeouts(h->hRequest, kTimeoutMs, kTimeoutMs, kTimeoutMs);
    if (traceOn) {
        uint32_t c = 0, s = 0, r = 0;
        httptransport_getTimeouts(h->hRequest, &c, &s, &r);
        trace("HttpOpenRequest timout values - Connect: %u  Send: %u  Receive: %u", c, s, r);
        char* p = masked(h, h->path);
        char* hd = masked(h, h->reqHeaders);
        char* body = masked(h, h->postData);
        trace("http_writeSocket.Sending HTTP request\r\n--------------------\r\n%s %s\r\n%sContent:\r\n%s\r\n"
              "--------------------",
              method, p, hd, body);
        mem_free(p);
        mem_free(hd);
        mem_free(body);
    }
    // reqHeaders shows the Authorization line masked; the real one goes out.
    std::string sent = h->reqHeaders;
    if (h->authAt >= 0 && size_t(h->authAt) + strlen(kMaskedAuth) <= sent.size())
        sent.replace(size_t(h->authAt), strlen(kMaskedAuth), h->authLine);
    rc = httptransport_sendRequest(h->hRequest, sent.data(), sent.size(), h->postData,
                                   strlen(h->postData));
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
            rc = HTTPT_NOT_ENOUGH_MEMORY;
        }
        trace("http_readHeaders.HttpQueryInfo error: %i", rc);
        http_netError(h, rc);
        return -1;
    }
}

void parseHeaders(HttpSocket* h) {
    traceLabel = "HttpSocket.parseHeaders";
    trace("HttpSocket.parseHeaders.get htCmd");
    freeHeaderLists(h);

    // Lines of the block, the final empty ones left out.
    std::string block = h->hdrBuf;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        size_t end = nl == std::string::npos ? block.size() : nl;
        size_t e = end;
        if (e > pos && block[e - 1] == '\r') --e;
        lines.emplace_back(block.substr(pos, e - pos));
        pos = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();

    std::string statusWord;
    if (!lines.empty()) {
        const std::string& first = lines[0];
        size_t sp = first.find(' ');
        if (sp != std::string::npos) statusWord = trimmed(first.substr(sp + 1, first.find(' ', sp + 1) - sp - 1));
    }
    setCopy(&h->status, statusWord.c_str());

    size_t count = lines.size() > 1 ? lines.size() - 1 : 0;
    h->hdrNames = static_cast<char**>(mem_alloc(sizeof(char*) * (count + 1)));
    h->hdrValues = static_cast<char**>(mem_alloc(sizeof(char*) * (count + 1)));
    size_t n = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        size_t colon = line.find(':');
        std::string name = colon == std::string::npos ? line : line.substr(0, colon);
        std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
        name = trimmed(name);
        for (char& ch : name)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
        h->hdrNames[n] = dup(name.c_str());
        h->hdrValues[n] = dup(value.c_str());
        ++n;
        std::string v = trimmed(value);

        if (name == "content-length") {
            long long len = strtoll(v.c_str(), nullptr, 10);
            h->contentLength = len < 0 ? 0 : len > INT32_MAX ? INT32_MAX : int32_t(len);
        } else if (name == "transfer-encoding") {
            setCopy(&h->transferEncoding, v.c_str());
        } else if (name == "location") {
            setCopy(&h->location, v.c_str());
            traceMasked(h, "Location: %s", h->location);
            completeLocation(h);
        } else if (name == "content-type") {
            setCopy(&h->contentType, v.c_str());
        } else if (name == "www-authenticate") {
            size_t sp = v.find_first_of(" \t");
            std::string scheme = v.substr(0, sp);
            for (char& ch : scheme)
                if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
            // Only schemes this client answers: a password is never sent
            // Basic-encoded to a server that asked for something else.
            if (scheme != "basic" && scheme != "digest") {
                trace("HttpSocket.parseHeaders authentication scheme not supported: %s", scheme.c_str());
                continue;
            }
            std::string realm = challengeParam(v.c_str(), "realm=");
            std::string nonce = challengeParam(v.c_str(), "nonce=");
            setAuthHost(h, h->serverHost, scheme.c_str(), realm.c_str(), nonce.c_str());
        } else if (name == "set-cookie") {
            parseSetCookie(h, value);
        } else if (name == "refresh") {
            const char* u = str_stri(value.c_str(), "url=");
            setCopy(&h->refreshUrl, u ? u + 4 : "");
        }
    }
    h->hdrNames[n] = nullptr;
    h->hdrValues[n] = nullptr;
    trace("HttpSocket.parseHeaders.exit");
}

int http_getData(HttpSocket* h, int maxLen) {
    traceLabel = "HttpSocket.http_getData";
    resetData(h);
    if (h->done) return 0;
    for (;;) {
        if (h->readLen > 0) {
            int32_t n = h->readLen;
            if (h->contentLength > 0 && int64_t(h->contentSize) + n > h->contentLength)
                n = std::max<int32_t>(0, h->contentLength - h->contentSize);   // surplus dropped
            h->contentSize += n;
            appendData(h, h->readBuf, n);
            updateTail(h, h->readBuf, n);
            h->readLen = 0;
        }
        if (h->contentLength > 0 && h->contentSize >= h->contentLength) {
            http_closeHandles(h);
            h->done = 1;
            break;
        }
        if (h->endRepair && h->eof && h->contentLength >= 1 &&
            int64_t(h->contentSize) + 1 >= h->contentLength) {
            h->contentLength = h->contentSize;
            http_closeHandles(h);
            h->done = 1;
            trace("uHttpSocket.http_getData content-length fix applied");
            break;
        }
        bool pageEnd = false;
        if (h->chunked && h->endRepair) {
            trace("uHttpSocket.http_getData chunkPrevEob: %s", h->chunkTail);
            pageEnd = strstr(h->chunkTail, "</") != nullptr;
        }
        if (h->eof) {
            if (h->contentLength == 0 && (!h->eofCut || pageEnd)) {
                if (h->eofCut) trace("uHttpSocket.http_getData missing chunk 0 fix applied");
                http_closeHandles(h);
                h->done = 1;
                break;
            }
            trace("http_getData Server end of data reached  contentSize: %i  contentLength: %i",
                  h->contentSize, h->contentLength);
            char* title = str_concat("An error occurred while communicating with the ", h->serverName,
                                     " server.");
            setError(h, title, "End of server data reached.");
            mem_free(title);
            http_closeHandles(h);
            return -1;
        }
        if (maxLen > 0 && h->dataLen >= maxLen) break;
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
    trace("http_getData data len: %i", h->dataLen);
    return h->dataLen;
}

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
    if (h->readCap - h->readLen < kReadSize) {
        char* p = static_cast<char*>(mem_realloc(h->readBuf, size_t(h->readCap) + 4097));
        if (!p) {
            http_netError(h, HTTPT_NOT_ENOUGH_MEMORY);
            return -1;
        }
        h->readBuf = p;
        h->readCap += 4097;
    }
    uint32_t got = 0;
    int rc = httptransport_read(h->hRequest, h->readBuf + h->readLen, kReadSize, &got);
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
        h->readLen += int32_t(got);
    }
    trace("http_readData bytes returned: %i", int(got));
    return 0;
}

void http_closeHandles(HttpSocket* h) {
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
    size_t lineLen = strcspn(h->hdrBuf, "\r\n");
    std::string line(h->hdrBuf, lineLen);
    size_t sp = line.find(' ');
    std::string text = sp == std::string::npos ? line : line.substr(sp + 1);
    char* title = str_concat(h->serverName, " server returned an error.");
    setError(h, title, text.c_str());
    mem_free(title);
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
    char* title = str_concat("An error occurred while communicating with the ", h->serverName, " server.");
    setError(h, title, text);
    mem_free(title);
    mem_free(text);
    http_closeHandles(h);
}

char* http_errorText(int code) {
    switch (code) {
    case HTTPT_NOT_ENOUGH_MEMORY: return dup("Not enough memory resources are available to process this command.");
    case HTTPT_INSUFFICIENT_BUFFER: return dup("The data area passed to a system call is too small.");
    case 12002: return dup("The request has timed out.");
    case HTTPT_INTERNAL_ERROR: return dup("An internal error has occurred.");
    case HTTPT_INVALID_URL: return dup("The URL is invalid.");
    case 12007: return dup("The server name could not be resolved.");
    case HTTPT_CANCELLED: return dup("The operation was canceled.");
    case 12029: return dup("The attempt to connect to the server failed.");
    case 12030: return dup("The connection with the server has been terminated.");
    case 12031: return dup("The connection with the server has been reset.");
    case HTTPT_SEC_CERT_DATE_INVALID: return dup("The server's certificate has expired or is not yet valid.");
    case HTTPT_SEC_CERT_CN_INVALID: return dup("The server's certificate does not match the host name.");
    case HTTPT_INVALID_CA: return dup("The server's certificate is not trusted.");
    case 12152: return dup("The server response could not be parsed.");
    case HTTPT_SECURITY_CHANNEL_ERROR: return dup("The secure connection to the server could not be established.");
    case 12159: return dup("The required protocol stack is not loaded and the application cannot start WinSock.");
    case 12163: return dup("The Internet connection has been lost.");
    default: {
        char buf[48];
        snprintf(buf, sizeof buf, "Network error: %d.", code);
        return dup(buf);
    }
    }
}

int findAuthHost(HttpSocket* h, const char* host) {
    for (int i = 0; h->authHosts && h->authHosts[i]; ++i)
        if (str_cmpi(h->authHosts[i], host) == 0) return i;
    return -1;
}

void setAuthHost(HttpSocket* h, const char* host, const char* scheme, const char* realm,
                 const char* nonce) {
    int i = findAuthHost(h, host);
    if (i >= 0) {
        strList_set(&h->authSchemes, scheme, i);
        strList_set(&h->authRealms, realm, i);
        strList_set(&h->authNonces, nonce, i);
        return;
    }
    strList_add(&h->authHosts, host);
    strList_add(&h->authSchemes, scheme);
    strList_add(&h->authRealms, realm);
    strList_add(&h->authNonces, nonce);
}

void updateCookie(HttpSocket* h, const char* name, const char* domain, const char* path,
                  const char* value) {
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i) {
        if (str_cmpi(h->cookieNames[i], name) == 0 && str_cmpi(h->cookieDomains[i], domain) == 0 &&
            str_cmpi(h->cookiePaths[i], path) == 0) {
            strList_set(&h->cookieValues, value, i);
            return;
        }
    }
    strList_add(&h->cookieNames, name);
    strList_add(&h->cookieDomains, domain);
    strList_add(&h->cookiePaths, path);
    strList_add(&h->cookieValues, value);
}

char* cookieStr(HttpSocket* h) {
    std::string out;
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i) {
        if (!domainMatches(h->serverHost, h->cookieDomains[i])) continue;
        out += h->cookieNames[i];
        out += '=';
        out += h->cookieValues[i];
        out += "; ";
    }
    return dup(out.c_str());
}

char* getCookie(HttpSocket* h, const char* name) {
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i)
        if (str_cmpi(h->cookieNames[i], name) == 0) return dup(h->cookieValues[i]);
    return dup("");
}

char* http_digestResponse(const char* user, const char* realm, const char* password,
                          const char* method, const char* uri, const char* nonce,
                          const char* cnonce) {
    char* a1 = str_concat(user, ":", realm, ":", password);
    char* ha1 = md5_hex(a1);
    char* a2 = str_concat(method, ":", uri);
    char* ha2 = md5_hex(a2);
    char* all = str_concat(ha1, ":", nonce, ":00000001:", cnonce, ":auth:", ha2);
    char* response = md5_hex(all);
    for (char* p : {a1, ha1, a2, ha2, all}) mem_free(p);
    return response;
}
