// SPDX-License-Identifier: GPL-3.0-or-later
// HTTP transport on libcurl: the session, connection and request handles the
// HTTP client (net/http.h) runs its requests through.
//
// The client builds every request header itself and handles redirects,
// cookies and authentication on its own, so libcurl's redirect following,
// cookie engine, authentication, content decoding, proxy use and default
// headers (Accept, Expect, the POST content type) are all off here. libcurl
// does remove the chunked transfer framing: the client reads plain body bytes
// and only learns whether the body ended where its framing said it would.
//
// A request is one libcurl easy handle driven through the session's multi
// handle, so the body is pulled: nothing is read from the network before the
// client asks, and at most kHttpBufferLimit bytes wait in memory. Every wait
// is cut into slices of at most one second; the session's stop flag ends it
// with HTTPT_CANCELLED. The session keeps idle connections for reuse.
//
// HTTPS verifies the certificate chain (system store plus the session's CA
// file when set) and the host name, TLS 1.2 or later. The session's
// connect-to mapping ("host:port:host2:port2" entries separated by ",") sends
// a host and port to another address, as CURLOPT_CONNECT_TO does.
//
// Results are 0 on success or one of the error numbers below; they are the
// WinINet numbers, so the client's error texts stay the same. The detail text
// of the last failure of a request (libcurl's own words, for the causes of a
// TLS failure) is httptransport_errorDetail().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

enum : int {
    HTTPT_NOT_ENOUGH_MEMORY = 8,
    HTTPT_INSUFFICIENT_BUFFER = 122,   // raw headers: *len holds the size needed
    HTTPT_TIMEOUT = 12002,             // "The request has timed out."
    HTTPT_INTERNAL_ERROR = 12004,
    HTTPT_INVALID_URL = 12005,   // bad host or port
    HTTPT_NAME_NOT_RESOLVED = 12007,
    HTTPT_CANCELLED = 12017,   // stop request; the client shows no error for it
    HTTPT_INCORRECT_HANDLE_STATE = 12019,
    HTTPT_CANNOT_CONNECT = 12029,
    HTTPT_CONNECTION_ABORTED = 12030,
    HTTPT_CONNECTION_RESET = 12031,
    HTTPT_SEC_CERT_DATE_INVALID = 12037,   // expired or not yet valid
    HTTPT_SEC_CERT_CN_INVALID = 12038,     // name does not match the host
    HTTPT_INVALID_CA = 12045,              // chain not trusted (self-signed, unknown CA)
    HTTPT_HEADER_NOT_FOUND = 12150,        // no response headers yet
    HTTPT_INVALID_SERVER_RESPONSE = 12152,
    HTTPT_SECURITY_CHANNEL_ERROR = 12157,   // TLS handshake or CA file failure
};

// Most body bytes held unread before the network is left alone.
inline constexpr size_t kHttpBufferLimit = 64 * 1024;

struct HttpSession;      // the run's internet session: connection cache
struct HttpConnection;   // one host and port
struct HttpRequest;      // one request and its response

// What a session's requests take from the settings and the run.
struct HttpTransportConfig {
    const std::atomic<int32_t>* stop = nullptr;   // 1 cancels every wait
    std::string caFile;                           // extra trusted CAs (PEM), or ""
    std::string connectTo;                        // connect-to mapping, or ""
    // Told of a wait without a byte from the server: the host and the time
    // waited after each whole slice, and 0 once a wait that was told of ends.
    void (*waitReport)(const char* host, int ms) = nullptr;
    int waitSliceMs = 5000;
};

// Opens a session (agent is kept for the trace only: the client sends its own
// User-Agent). Null on failure, with *err set when err is given.
HttpSession* httptransport_open(const char* agent, const HttpTransportConfig& config, int* err = nullptr);
void httptransport_closeSession(HttpSession* session);

// Checks host and port (HTTPT_INVALID_URL) and makes a connection handle; no
// network traffic yet.
int httptransport_connect(HttpSession* session, const char* host, int port, int secure, HttpConnection** out);
void httptransport_closeConnection(HttpConnection* conn);

// Makes a request handle for method and path (the request target as written
// in the URL; a fragment is not sent, bytes that cannot go on a request line
// are percent-encoded).
int httptransport_openRequest(HttpConnection* conn, const char* method, const char* path, HttpRequest** out);
void httptransport_closeRequest(HttpRequest* req);

// Connect, send and receive time-outs in milliseconds (default 90000 each).
// The receive time-out bounds each wait without any received byte.
void httptransport_setTimeouts(HttpRequest* req, uint32_t connectMs, uint32_t sendMs, uint32_t receiveMs);
void httptransport_getTimeouts(HttpRequest* req, uint32_t* connectMs, uint32_t* sendMs, uint32_t* receiveMs);

// Sends the request with exactly the given header block (CR LF separated
// lines; nothing else is added but Content-Length for a POST without one) and
// body, and waits until the final response headers (after any 1xx) are in.
int httptransport_sendRequest(HttpRequest* req, const char* headers, size_t headersLen, const char* body,
                              size_t bodyLen);

// The raw response header block: status line and header lines, CR LF
// separated, ending in an empty line, NUL-terminated. *len is the buffer size
// on entry; on success it is the block's length, on HTTPT_INSUFFICIENT_BUFFER
// the size needed (NUL included).
int httptransport_queryRawHeaders(HttpRequest* req, char* buf, uint32_t* len);

// Reads at most size body bytes. *got = 0 means the body has ended; then
// httptransport_endComplete() tells whether it ended where the response's
// framing (final chunk, content length) said it would, or was cut off.
int httptransport_read(HttpRequest* req, char* buf, uint32_t size, uint32_t* got);
int httptransport_endComplete(HttpRequest* req);

// Waits up to ms for body bytes or the body's end. 1 when either is there,
// 0 when the server stayed quiet, -1 on a failure or a stop request (the
// next httptransport_read reports it).
int httptransport_waitData(HttpRequest* req, int ms);

// libcurl's words for the last failure of the request ("" when none).
const char* httptransport_errorDetail(HttpRequest* req);
