// SPDX-License-Identifier: GPL-3.0-or-later
// HttpSocket: the web-mail modules' HTTP client.
//
// One request at a time. The client builds every request header itself
// (user agent, host, authorization, cookies, content type and length, plus
// the module's extraHeaders), keeps its own cookie jar and table of
// authentication challenges, follows redirects itself and hands the body back
// in `data`. The transport (platform/httptransport.h) only moves bytes.
//
// Results are 0 (or a count) on success and -1 on failure; a failure fills
// errTitle/errText, traces and closes the handles. A stop request
// (globals.stopRequest) ends any header wait or read with -1 and leaves the
// error texts as they were.
//
// The credentials answer a Basic or Digest challenge only from the login
// host named in http_reset, over https, and only while no redirect of the
// request has left the host the caller asked for; any other host that asks
// for a login gets the error "<where> asked for a login that Conveyo does
// not send there". Cookies follow RFC 6265: Secure ones go over https only,
// a cookie without Domain only to the host that set it, Domain only to that
// domain (set by a host inside it), Path only under that path.
//
// Typical use by a module:
//   http_reset(h, "me@example.com", "user:password", "login.example.com");   // when it opens an account
//   strcpy(h->method, "GET"); str_set(&h->extraHeaders, "Accept: */*\r\n");
//   if (getUrl(h, url, "", "text/xml") < 0) -> h->errTitle / h->errText
//   while ((n = http_getData(h, 4096)) > 0) ... h->data.text, n bytes ...
//   or http_getPage(h, limit) for a whole page of at most limit bytes
//
// The error-report dump reads reqHeaders, url, hdrBuf and data; reqHeaders
// shows the Authorization line as "Authorization: ****" and the cookie
// values as "name=****". The trace and the dump show the others through
// http_masked, and every cookie value (with the session values a module
// adds by http_maskSessionValue) as "****" wherever it turns up.
#pragma once

#include <cstdint>

#include "foundation/buffer.h"

struct HttpSession;
struct HttpConnection;
struct HttpRequest;

struct HttpSocket {
    char* host;   // host connected to for the current hop
    int32_t port;
    int32_t secure;   // current URL is https

    // Challenge table: one entry per host that sent a Basic or Digest challenge.
    char** authHosts;
    char** authSchemes;   // "basic" or "digest"
    char** authRealms;    // as sent, quotes kept
    char** authNonces;    // as sent, quotes kept

    int32_t chunked;         // last response is "transfer-encoding: chunked"
    int32_t endRepair;       // set by a caller before http_getData; cleared by getUrl
    char* chunkTail;         // last six bytes of the body so far
    Buffer data;             // body bytes of the last http_getData, NUL-terminated
    int32_t contentSize;     // body bytes received for the current response
    int32_t contentLength;   // "content-length", 0 when absent
    char* contentType;       // response "content-type", trimmed

    // Cookie jar. A domain with a leading dot is a Domain cookie's, sent to
    // the domain and its subdomains; without one the host that set it, the
    // only host it goes to.
    char** cookieNames;
    char** cookieDomains;
    char** cookiePaths;
    char** cookieValues;
    char** cookieSecure;   // "1": sent over https only, else "0"

    int32_t eof;   // the body has ended (a read gave 0 bytes)
    char* errTitle;
    char* errText;
    char* postData;
    char* url;           // current hop's URL
    char** hdrNames;     // last response's headers: name lower-cased, trimmed
    char** hdrValues;    // value exactly as after the first colon
    Buffer readBuf;      // body bytes read, not yet taken into data
    char* credentials;   // "user:password" of the current account
    char* hdrBuf;        // raw response header block
    int32_t hdrCap;
    char* status;       // "200", "302", ...
    char method[12];    // "GET" or "POST", set by the module
    char* location;     // last redirect target, made absolute
    int32_t done;       // whole body taken, handles closed
    char* path;         // request target of the current hop
    char* refreshUrl;   // after "url=" in a "refresh" header
    char* serverHost;   // host of the current URL, port removed
    char* serverName;   // service name for messages, set by the module
    // Query parameters that carry the session (" n a "), set by the module:
    // their values in a request or redirect URL are masked as session values.
    char* sessionParams;
    char* transferEncoding;
    char* extraHeaders;   // module's own header lines, each ending CR LF
    char* reqHeaders;     // request header block of the last request (Authorization, cookies masked)
    char* sentHeaders;    // the same block as it goes out
    HttpConnection* hConnect;
    HttpRequest* hRequest;

    // The run's internet session, borrowed from the worker; when it is null
    // the record opens one of its own on first use (ownSession = 1).
    HttpSession* inetSession;
    int32_t ownSession;
    // What a session of its own is opened with: extra trusted CAs (PEM file)
    // and the connect-to mapping; borrowed, null for none.
    const char* caFile;
    const char* connectTo;
    char* account;     // address of the account logging in, for the texts of a refused login
    int32_t eofCut;    // the body ended before its framing said it would
    char* hostPort;    // host as written in the current URL, with any port
    char* loginHost;   // the one host the credentials go to, over https
    int32_t authHop;   // the current hop may answer a challenge with them
};

HttpSocket* httpSocket_new();

// Opens the run's internet session with the settings' CA file and connect-to
// mapping, cancelled by the stop request. Null on failure (*err says why).
HttpSession* http_openSession(const char* caFile, const char* connectTo, int* err);
// Frees the record; closes handles still open and a session of its own.
void httpSocket_delete(HttpSocket* http);

// Empties the cookie jar and the challenge table and stores the account's
// address (for its error texts) and credentials, which go to loginHost only
// (the host name the account's settings give). The session values masked in
// the trace are forgotten.
void http_reset(HttpSocket* http, const char* account, const char* credentials, const char* loginHost);

// Performs the request and its redirects (at most seven) and authentication
// retries; 0 when a 2xx response is ready to be read. Uses method,
// extraHeaders and serverName as set by the caller; contentType only when
// postData is not empty.
int getUrl(HttpSocket* http, const char* url, const char* postData, const char* contentType);

// Reads the body into data: all of it (maxLen <= 0) or until at least maxLen
// bytes are gathered. Returns the byte count in data, 0 when nothing is left.
int http_getData(HttpSocket* http, int maxLen);
// Reads the whole body into data, but fails with "The page is too large to
// be read." as soon as the response announces or brings more than maxBytes,
// whatever its framing. Returns the byte count in data.
int http_getPage(HttpSocket* http, int32_t maxBytes);

// Sets a cookie (name, domain, path as stored: see the jar above).
void updateCookie(HttpSocket* http, const char* name, const char* domain, const char* path, const char* value,
                  bool secure);
// Fresh "a=1; b=2; ": the cookies for the current hop's host, path and scheme.
char* cookieStr(HttpSocket* http);
char* getCookie(HttpSocket* http, const char* name);   // fresh, "" when none

// A value of the web-mail session (a token a module found in a page) that
// the trace and the error log show as "****" until the next http_reset, as
// they do every cookie value; its URL-encoded form too.
void http_maskSessionValue(const char* value);
// Fresh copy of text for the trace or the error report: the account's
// password (as typed and URL-encoded) and the values on Cookie and
// Set-Cookie header lines written as "****".
char* http_masked(const HttpSocket* http, const char* text);

// Internal steps, public for the worker and the tests.
int http_connect(HttpSocket* http);
int http_writeSocket(HttpSocket* http);
int http_readHeaders(HttpSocket* http);
void parseHeaders(HttpSocket* http);
int http_readData(HttpSocket* http);
void http_closeHandles(HttpSocket* http);
void http_serverError(HttpSocket* http);
void http_netError(HttpSocket* http, int code);
char* http_errorText(int code);                         // fresh
int findAuthHost(HttpSocket* http, const char* host);   // index or -1
void setAuthHost(HttpSocket* http, const char* host, const char* scheme, const char* realm,
                 const char* nonce);

// RFC 2617 response for qop "auth", nc 00000001; fresh 32 hex digits.
char* http_digestResponse(const char* user, const char* realm, const char* password, const char* method,
                          const char* uri, const char* nonce, const char* cnonce);
