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
// Typical use by a module:
//   http_reset(h, "user:password");          // when it opens an account
//   strcpy(h->method, "GET"); str_set(&h->extraHeaders, "Accept: */*\r\n");
//   if (getUrl(h, url, "", "text/xml") < 0) -> h->errTitle / h->errText
//   while ((n = http_getData(h, 4096)) > 0) ... h->data.text, n bytes ...
//
// The error-report dump reads reqHeaders, url, hdrBuf and data; reqHeaders
// shows the Authorization line as "Authorization: ****".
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

    // Cookie jar.
    char** cookieNames;
    char** cookieDomains;
    char** cookiePaths;
    char** cookieValues;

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
    char* transferEncoding;
    char* extraHeaders;   // module's own header lines, each ending CR LF
    char* reqHeaders;     // request header block of the last request (Authorization masked)
    HttpConnection* hConnect;
    HttpRequest* hRequest;

    // The run's internet session, borrowed from the worker; when it is null
    // the record opens one of its own on first use (ownSession = 1).
    HttpSession* inetSession;
    int32_t ownSession;
    int32_t eofCut;   // the body ended before its framing said it would
    char* hostPort;   // host as written in the current URL, with any port
    char* authLine;   // Authorization line actually sent ("" when none)
    int32_t authAt;   // its place in reqHeaders, -1 when none
};

HttpSocket* httpSocket_new();

// Opens the run's internet session with the settings' CA file and connect-to
// mapping, cancelled by the stop request. Null on failure (*err says why).
HttpSession* http_openSession(int* err);
// Frees the record; closes handles still open and a session of its own.
void httpSocket_delete(HttpSocket* http);

// Empties the cookie jar and the challenge table and stores credentials.
void http_reset(HttpSocket* http, const char* credentials);

// Performs the request and its redirects (at most seven) and authentication
// retries; 0 when a 2xx response is ready to be read. Uses method,
// extraHeaders and serverName as set by the caller; contentType only when
// postData is not empty.
int getUrl(HttpSocket* http, const char* url, const char* postData, const char* contentType);

// Reads the body into data: all of it (maxLen <= 0) or until at least maxLen
// bytes are gathered. Returns the byte count in data, 0 when nothing is left.
int http_getData(HttpSocket* http, int maxLen);

void updateCookie(HttpSocket* http, const char* name, const char* domain, const char* path,
                  const char* value);
char* cookieStr(HttpSocket* http);                     // fresh "a=1; b=2; " for serverHost
char* getCookie(HttpSocket* http, const char* name);   // fresh, "" when none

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
