// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/bsocket.h"

#include <netdb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
// A circle with ssl: the socket starts TLS, and the TLS records go out
// through the socket's own reads and writes.
#include "net/ssl.h"
#include "platform/sock.h"
#include "prefs/globals.h"

int bSocket_sliceMs = 5000;
thread_local void (*bSocket_waitReport)(const char* label, int ms) = nullptr;

namespace {

constexpr int kConnectSlices = 12;   // 60 s per address
constexpr int kReadSlices = 36;      // 180 s
constexpr int kChunk = 4096;
constexpr int kIoBufSize = 4096;
constexpr int kMaxLine = 32 * 1024 * 1024;
constexpr int kInBufStart = 65536;
constexpr int kRecvMin = 16384;

const char* labelOf(const bSocket* s) { return s->label ? s->label : ""; }

void freeText(char** p) {
    if (*p) mem_free(*p);
    *p = nullptr;
}

// Copies first, so text may point into the old value.
void setText(char** var, const char* text) {
    char* fresh = str_concat(text ? text : "");
    if (*var) mem_free(*var);
    *var = fresh;
}

bool stopRequested(const bSocket* s) {
    return globals.stopRequest.load() != 0 || (s->cancel && s->cancel->load());
}

// One wait as the program sees it: each slice that passed in vain is told,
// and the end of a wait that was told of.
class WaitReport {
public:
    explicit WaitReport(const char* label) : label_(label) {}
    ~WaitReport() {
        if (told_ && bSocket_waitReport) bSocket_waitReport(label_, 0);
    }
    WaitReport(const WaitReport&) = delete;
    WaitReport& operator=(const WaitReport&) = delete;
    void slicePassed(int slices) {
        if (!bSocket_waitReport) return;
        told_ = true;
        bSocket_waitReport(label_, slices * bSocket_sliceMs);
    }

private:
    const char* label_;
    bool told_ = false;
};

void resetInput(bSocket* s) {
    s->inBufOfs = 0;
    s->inBufLen = 0;
    s->inBufScan = 0;
    if (s->inBuf) s->inBuf[0] = 0;
}

// Same sentence as bSocket_error, with a cause of our own.
void reportText(bSocket* s, const char* cause) {
    traceLabel = "bSocket.error";
    setText(&s->errText, cause);
    str_set(&s->errMsg, "An error occurred while communicating with the ", labelOf(s), " server.");
    trace("%s bSocket_error: %s", labelOf(s), s->errText);
    s->errFlag = 1;
    bSocket_close(s);
}

void reportLongLine(bSocket* s) { reportText(s, "The server sent a line longer than 32 MB."); }

// One connect attempt to one address: the connected socket, or -1 with
// *err set (*stopped when a stop request ended the wait).
int connectOne(bSocket* s, const addrinfo* ai, int* err, bool* stopped) {
    int fd = sock_create(ai->ai_family);
    if (fd < 0) {
        *err = sock_lastError();
        trace("%s bSocket_connect Create socket error", labelOf(s));
        return -1;
    }
    int rc = sock_connectStart(fd, ai->ai_addr, unsigned(ai->ai_addrlen));
    if (rc == WSAEWOULDBLOCK) {
        WaitReport report(labelOf(s));
        int waits = 0;
        for (;;) {
            int w = sock_waitWritable(fd, bSocket_sliceMs);
            if (w > 0) {
                rc = sock_connectResult(fd);
                if (rc != 0) trace("%s bSocket_connect connect error", labelOf(s));
                break;
            }
            if (w < 0) {
                rc = sock_lastError();
                trace("%s bSocket_connect.select  rc = SOCKET_ERROR", labelOf(s));
                break;
            }
            ++waits;
            if (waits >= kConnectSlices || stopRequested(s)) {
                trace("%s bSocket_connect.select  rc = 0", labelOf(s));
                *stopped = stopRequested(s);
                rc = WSAETIMEDOUT;
                break;
            }
            trace("%s bSocket_connect.select 5 sec wait", labelOf(s));
            report.slicePassed(waits);
        }
    } else if (rc != 0) {
        trace("%s bSocket_connect connect to server error", labelOf(s));
    }
    if (rc != 0) {
        sock_close(fd);
        *err = rc;
        return -1;
    }
    return fd;
}

// A call on a closed socket fails; it reports only when nothing has been
// reported yet, so the cause that closed the socket stays on screen.
int notConnected(bSocket* s) {
    if (!s->errFlag && !s->errMsg) bSocket_error(s, WSAENOTCONN);
    return -1;
}

}   // namespace

bool bSocket_growIoBuf(bSocket* s, int size) {
    if (s->ioBuf && s->ioBufSz >= size) return true;
    char* p = static_cast<char*>(mem_realloc(s->ioBuf, size_t(size)));
    if (!p) return false;
    s->ioBuf = p;
    s->ioBufSz = size;
    return true;
}

bSocket* bSocket_new() {
    traceLabel = "bSocket.new";
    bSocket* s = static_cast<bSocket*>(mem_alloc(sizeof(bSocket)));
    if (!s) return nullptr;
    memset(s, 0, sizeof *s);
    s->sock = -1;
    return s;
}

void bSocket_free(bSocket* s) {
    if (!s) return;
    traceLabel = "bSocket.free";
    if (s->sock != -1) {
        sock_close(s->sock);
        s->sock = -1;
    }
    ssl_deleteContext(s);
    freeText(&s->host);
    freeText(&s->ioBuf);
    freeText(&s->errMsg);
    freeText(&s->errText);
    freeText(&s->inBuf);
    freeText(&s->lastLine);
    freeText(&s->label);
    mem_free(s);
}

void bSocket_init(bSocket* s, const char* host, int port, const char* label, int secure) {
    traceLabel = "bSocket.init";
    // A connection still open from an earlier use would leak its socket.
    if (s->sock != -1) {
        sock_close(s->sock);
        s->sock = -1;
    }
    ssl_deleteContext(s);
    setText(&s->host, host);
    setText(&s->label, label);
    s->port = port;
    s->secure = secure ? 1 : 0;
    s->sslActive = 0;
    s->sendDone = 0;
    s->errFlag = 0;
    s->tokenRefused = 0;
    s->loginDelayed = 0;
    s->stopGraceMs = 0;
    s->farewell = nullptr;
    s->connected = 0;
    freeText(&s->ioBuf);
    s->ioBufSz = 0;
    s->ioBufOfs = 0;
    freeText(&s->errMsg);
    freeText(&s->errText);
    freeText(&s->inBuf);
    s->inBufSz = 0;
    resetInput(s);
    freeText(&s->lastLine);
    s->lastLineSz = 0;
    memset(&s->streamSizes, 0, sizeof s->streamSizes);
    s->sslDeferred = 0;
}

int bSocket_open(bSocket* s) {
    traceLabel = "bSocket.open";
    s->connected = 0;
    resetInput(s);
    int retries = 0;
    for (;;) {
        s->errFlag = 0;
        bSocket_connect(s);
        if (s->connected) return 0;
        if (!s->errFlag || retries >= 2) return -1;
        ++retries;
        if (stopRequested(s)) {
            bSocket_close(s);
            return -1;
        }
        trace("%s bSocket_open retry %i", labelOf(s), retries);
    }
}

void bSocket_connect(bSocket* s) {
    traceLabel = "bSocket.connect";
    s->connected = 0;
    if (s->sock != -1) bSocket_close(s);

    addrinfo* list = nullptr;
    int rc = sock_resolve(s->host, s->port, &list);
    if (rc != 0) {
        bSocket_error(s, rc);
        return;
    }
    // Every address the name has, IPv6 and IPv4 in the resolver's order: a
    // server may listen on only one of them.
    int err = WSAHOST_NOT_FOUND;
    bool stopped = false;
    char addrText[64] = "";
    for (const addrinfo* ai = list; ai && !stopped; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        int fd = connectOne(s, ai, &err, &stopped);
        if (fd >= 0) {
            s->sock = fd;
            sock_addrText(ai->ai_addr, addrText, sizeof addrText);
            break;
        }
    }
    sock_freeAddrs(list);
    if (s->sock == -1) {
        bSocket_error(s, err);
        return;
    }

    // The socket stays non-blocking: sends wait in slices like receives, so
    // a peer that stops reading cannot hold the worker past a stop request.
    trace("%s connected to host: %s  Port: %d  Socket: %d", labelOf(s), addrText, s->port, s->sock);
    s->connected = 1;
    if (!bSocket_growIoBuf(s, kIoBufSize)) {
        reportText(s, "Out of memory.");
        return;
    }
    s->ioBufOfs = 0;

    if (s->secure) {
        if (ssl_handshake(s) == 0) s->sslActive = 1;
    }
}

int bSocket_startTls(bSocket* s) {
    traceLabel = "bSocket.startTls";
    if (s->sock == -1) return notConnected(s);
    resetInput(s);
    s->ioBufOfs = 0;
    trace("%s starting TLS on the open connection", labelOf(s));
    if (ssl_handshake(s) < 0) return -1;
    s->sslActive = 1;
    return 0;
}

int bSocket_recv(bSocket* s, char* buf, int size) {
    traceLabel = "bSocket.recv";
    if (s->sock == -1) return notConnected(s);
    if (size <= 0) return 0;
    trace("%s bSocket_recv reading", labelOf(s));
    WaitReport report(labelOf(s));
    int waits = 0;
    int graceLeft = s->stopGraceMs;
    for (;;) {
        // Data already waiting is taken without a wait call first.
        long n = sock_recv(s->sock, buf, size_t(size));
        if (n > 0) {
            trace("%s bSocket_recv complete readLen: %i", labelOf(s), int(n));
            return int(n);
        }
        if (n == 0) {
            trace("%s bSocket_recv.recv  rc = 0, setting WSAENOTCONN", labelOf(s));
            bSocket_error(s, WSAENOTCONN);
            return -1;
        }
        if (sock_lastError() != WSAEWOULDBLOCK) {
            trace("%s bSocket_recv.recv  rc = SOCKET_ERROR", labelOf(s));
            bSocket_error(s, sock_lastError());
            return -1;
        }
        for (;;) {
            // A stop ends the wait at the end of the slice, or once the
            // grace for a reply still owed is used up.
            bool stopping = stopRequested(s);
            int slice = stopping && graceLeft < bSocket_sliceMs ? graceLeft : bSocket_sliceMs;
            int w = slice > 0 ? sock_waitReadable(s->sock, slice) : 0;
            if (w > 0) break;
            if (w < 0) {
                trace("%s bSocket_recv.select  rc = SOCKET_ERROR", labelOf(s));
                bSocket_error(s, sock_lastError());
                return -1;
            }
            ++waits;
            if (stopping) graceLeft -= slice;
            if (waits >= kReadSlices || (stopRequested(s) && graceLeft <= 0)) {
                trace("%s bSocket_recv.select  rc = 0, setting WSAETIMEDOUT", labelOf(s));
                bSocket_error(s, WSAETIMEDOUT);
                return -1;
            }
            trace("%s bSocket_recv.select 5 sec wait", labelOf(s));
            if (!stopping) report.slicePassed(waits);
        }
    }
}

namespace {

// Room for at least `room` more bytes (and the NUL) after inBufLen. The
// unread rest is moved down only here, when the tail is short: consuming a
// line never moves data, and a move copies just the unfinished line.
int inputRoom(bSocket* s, int room) {
    if (s->inBuf && s->inBufLen + room + 1 <= s->inBufSz) return 0;
    if (s->inBufOfs > 0) {
        int rest = s->inBufLen - s->inBufOfs;
        memmove(s->inBuf, s->inBuf + s->inBufOfs, size_t(rest) + 1);
        s->inBufScan -= s->inBufOfs;
        s->inBufLen = rest;
        s->inBufOfs = 0;
        if (s->inBufLen + room + 1 <= s->inBufSz) return 0;
    }
    if (s->inBufLen > kMaxLine) {
        reportLongLine(s);
        return -1;
    }
    // Doubling, but never far past one line of the limit: readSocket asks
    // for no more than that, a TLS record for a few KB beyond it.
    int64_t need = int64_t(s->inBufLen) + room + 1;
    int64_t size = s->inBufSz > 0 ? s->inBufSz : kInBufStart;
    while (size < need) size *= 2;
    if (size > kMaxLine + 1) size = need > kMaxLine + 1 ? need : kMaxLine + 1;
    if (size > INT32_MAX) {
        reportLongLine(s);
        return -1;
    }
    char* p = static_cast<char*>(mem_realloc(s->inBuf, size_t(size)));
    if (!p) {
        reportText(s, "Out of memory.");
        return -1;
    }
    if (!s->inBuf) p[0] = 0;
    s->inBuf = p;
    s->inBufSz = int(size);
    return 0;
}

}   // namespace

int bSocket_appendInput(bSocket* s, const char* data, int len) {
    if (len <= 0) return 0;
    if (inputRoom(s, len) < 0) return -1;
    memcpy(s->inBuf + s->inBufLen, data, size_t(len));
    s->inBufLen += len;
    s->inBuf[s->inBufLen] = 0;
    return 0;
}

int bSocket_waitInput(bSocket* s, int ms) {
    if (s->sock == -1) return -1;
    // A TLS record read whole may hold more than the lines handed out.
    if (s->inBufLen > s->inBufOfs || s->ioBufOfs > 0 || s->sslDeferred) return 1;
    return sock_waitReadable(s->sock, ms) == 0 ? 0 : 1;
}

int bSocket_readSocket(bSocket* s) {
    traceLabel = "bSocket.readSocket";
    for (;;) {
        if (stopRequested(s) && s->stopGraceMs <= 0) {
            bSocket_close(s);
            return -1;
        }
        // Look for CR LF from where the last search stopped.
        int from = s->inBufScan > s->inBufOfs ? s->inBufScan : s->inBufOfs;
        while (from < s->inBufLen) {
            const char* lf =
                static_cast<const char*>(memchr(s->inBuf + from, '\n', size_t(s->inBufLen - from)));
            if (!lf) {
                from = s->inBufLen;
                break;
            }
            int at = int(lf - s->inBuf);
            if (at > s->inBufOfs && s->inBuf[at - 1] == '\r') {
                int len = at + 1 - s->inBufOfs;
                if (len + 1 > s->lastLineSz) {
                    int size = s->lastLineSz > 0 ? s->lastLineSz : 1024;
                    while (size < len + 1) size *= 2;
                    char* p = static_cast<char*>(mem_realloc(s->lastLine, size_t(size)));
                    if (!p) {
                        reportText(s, "Out of memory.");
                        return -1;
                    }
                    s->lastLine = p;
                    s->lastLineSz = size;
                }
                memcpy(s->lastLine, s->inBuf + s->inBufOfs, size_t(len));
                s->lastLine[len] = 0;
                s->inBufOfs += len;
                s->inBufScan = s->inBufOfs;
                if (s->inBufOfs == s->inBufLen) resetInput(s);
                trace("%s bSocket_readSocket bytes returned: %i", labelOf(s), len);
                return len;
            }
            from = at + 1;   // a bare LF does not end a line
        }
        // Resume at the last byte: it may be the CR of a CR LF still to come.
        s->inBufScan = from > s->inBufOfs ? from - 1 : s->inBufOfs;
        // A line of the limit, CR LF included, has come whole by now; with
        // no line end in it, the line is longer.
        int pending = s->inBufLen - s->inBufOfs;
        if (pending >= kMaxLine) {
            reportLongLine(s);
            return -1;
        }

        if (s->sslActive) {
            if (ssl_readRecord(s) < 0) return -1;
            continue;
        }
        // Plain text is received straight into inBuf, as much as the
        // kernel holds: one call per big block, not per 4 KB.
        // Never more than the limit allows, so the block stays at most one
        // line of the limit and the error comes once the limit is passed.
        int want = kMaxLine - pending < kRecvMin ? kMaxLine - pending : kRecvMin;
        if (inputRoom(s, want) < 0) return -1;
        char* tail = s->inBuf + s->inBufLen;
        int n = bSocket_recv(s, tail, s->inBufSz - s->inBufLen - 1);
        if (n < 0) return -1;
        replaceNulls(tail, size_t(n));
        s->inBufLen += n;
        s->inBuf[s->inBufLen] = 0;
        trace("%s bSocket_readSocket.recv complete readLen: %i", labelOf(s), n);
        trace("%s bSocket_readSocket inBuf: %s", labelOf(s), s->inBuf + s->inBufOfs);
    }
}

int bSocket_write(bSocket* s, const char* text) {
    return bSocket_writeBytes(s, text ? text : "", text ? strlen(text) : 0);
}

int bSocket_writeBytes(bSocket* s, const char* data, size_t len) {
    traceLabel = "bSocket.write";
    // Unread input stays: with commands sent ahead it holds their replies.
    if (s->sock == -1 && len > 0) return notConnected(s);
    s->errFlag = 0;
    s->sendDone = 0;
    if (len == 0) return 0;
    size_t pos = 0;
    while (pos < len) {
        int chunk = len - pos > size_t(kChunk) ? kChunk : int(len - pos);
        if (s->sslActive) {
            if (ssl_writeRecord(s, data + pos, chunk) < 0) return -1;
            pos += size_t(chunk);
        } else {
            int n = bSocket_send(s, data + pos, chunk);
            if (n < 0) return -1;
            pos += size_t(n);
        }
        s->sendDone = 1;
        if (stopRequested(s)) {
            bSocket_close(s);
            return -1;
        }
    }
    return 0;
}

int bSocket_send(bSocket* s, const char* buf, int len) {
    traceLabel = "bSocket.send";
    if (s->sock == -1) return notConnected(s);
    trace("%s bSocket_send sending", labelOf(s));
    WaitReport report(labelOf(s));
    int waits = 0;
    for (;;) {
        long n = sock_send(s->sock, buf, size_t(len));
        if (n >= 0) {
            trace("%s bSocket_send complete sendLen: %i", labelOf(s), int(n));
            return int(n);
        }
        int err = sock_lastError();
        if (err != WSAEWOULDBLOCK) {
            trace("%s bSocket_send.send  rc = SOCKET_ERROR", labelOf(s));
            bSocket_error(s, err);
            return -1;
        }
        // The peer's window is full: wait for room in slices.
        int w = sock_waitWritable(s->sock, bSocket_sliceMs);
        if (w < 0) {
            trace("%s bSocket_send.select  rc = SOCKET_ERROR", labelOf(s));
            bSocket_error(s, sock_lastError());
            return -1;
        }
        if (w == 0) {
            ++waits;
            if (waits >= kReadSlices || stopRequested(s)) {
                trace("%s bSocket_send.select  rc = 0, setting WSAETIMEDOUT", labelOf(s));
                bSocket_error(s, WSAETIMEDOUT);
                return -1;
            }
            trace("%s bSocket_send.select 5 sec wait", labelOf(s));
            report.slicePassed(waits);
        }
    }
}

int bSocket_sendAll(bSocket* s, const char* buf, int len) {
    int pos = 0;
    while (pos < len) {
        int n = bSocket_send(s, buf + pos, len - pos);
        if (n < 0) return -1;
        pos += n;
    }
    return 0;
}

void bSocket_close(bSocket* s) {
    if (s->sock != -1) {
        if (s->sslActive && !s->errFlag) ssl_closeNotify(s);
        if (s->sock != -1) {
            int fd = s->sock;
            int rc = sock_close(fd);
            trace("%s closing socket %i  return code: %i", labelOf(s), fd, rc);
            s->sock = -1;
        }
    }
    s->connected = 0;
}

void bSocket_error(bSocket* s, int code) {
    char* text = bSocket_errorText(code);
    reportText(s, text);
    if (text) mem_free(text);
}

void bSocket_sslError(bSocket* s, uint32_t status, const char* cause) {
    if (cause) {
        setText(&s->errText, cause);
    } else {
        freeText(&s->errText);
        s->errText = ssl_errorText(status);
    }
    str_set(&s->errMsg, "An SSL error occurred while communicating with the ", labelOf(s), " server.");
    trace("%s bSocket_sslError: %s", labelOf(s), s->errText ? s->errText : "");
    s->errFlag = 1;
    bSocket_close(s);
}

void bSocket_farewell(bSocket* s) {
    constexpr int kFarewellMs = 2000;
    const char* text = s->farewell;
    s->farewell = nullptr;
    if (!text || s->sock == -1) return;
    trace("%s bSocket_farewell: %.*s", labelOf(s), int(strcspn(text, "\r\n")), text);
    int len = int(strlen(text));
    if (s->sslActive ? ssl_writeRecord(s, text, len) < 0 : bSocket_sendAll(s, text, len) < 0) return;
    // Nothing more follows: the server's answer and close come at once.
    if (s->sslActive && !s->errFlag) ssl_closeNotify(s);
    sock_shutdownWrite(s->sock);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFarewellMs);
    char drop[4096];
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || sock_waitReadable(s->sock, int(left.count())) <= 0) return;
        long n = sock_recv(s->sock, drop, sizeof drop);
        if (n == 0 || (n < 0 && sock_lastError() != WSAEWOULDBLOCK)) return;
    }
}

void bSocket_serverError(bSocket* s, const char* line) {
    // The cause is the server's reply up to its first CR LF; taken before
    // the farewell, whose failure would report over it.
    if (!line) line = s->lastLine ? s->lastLine : "";
    const char* end = strstr(line, "\r\n");
    char* reply = str_left(line, end ? int(end - line) : int(strlen(line)));
    bSocket_farewell(s);
    setText(&s->errText, reply);
    if (reply) mem_free(reply);
    str_set(&s->errMsg, labelOf(s), " host server returned an error.");
    trace("%s bSocket_serverError: %s", labelOf(s), s->errText);
    bSocket_close(s);
}

char* bSocket_errorText(int code) {
    const char* text = nullptr;
    switch (code) {
        case WSAENETDOWN:
            text = "Network is down.";
            break;
        case WSAENETUNREACH:
            text = "Network is unreachable.";
            break;
        case WSAENETRESET:
            text = "Network dropped connection on reset.";
            break;
        case WSAECONNABORTED:
            text = "Software caused connection abort.";
            break;
        case WSAECONNRESET:
            text = "Connection reset by peer.";
            break;
        case WSAENOTCONN:
            text = "Host closed connection.";
            break;
        case WSAETIMEDOUT:
            text = "Connection timed out.";
            break;
        case WSAECONNREFUSED:
            text = "Connection refused.";
            break;
        case WSAEHOSTDOWN:
            text = "Host is down.";
            break;
        case WSAEHOSTUNREACH:
            text = "No route to host.";
            break;
        case WSAEREMOTE:
            text = "Remote host error.";
            break;
        case WSASYSNOTREADY:
            text = "Network subsystem is unavailable.";
            break;
        case WSAHOST_NOT_FOUND:
            text = "Host not found.";
            break;
        default:
            break;
    }
    if (text) return str_concat(text);
    char buf[48];
    std::snprintf(buf, sizeof buf, "Network error: %d.", code);
    return str_concat(buf);
}

namespace {

// The port text of a server setting, or null when it names none. A bare IPv6
// address (more than one ':' and no brackets) is all host.
const char* portTextOf(const char* s, const char** hostStart, const char** hostEnd) {
    *hostStart = s;
    if (*s == '[') {
        const char* close = strchr(s, ']');
        if (!close) {
            *hostEnd = s + strlen(s);
            return nullptr;
        }
        *hostStart = s + 1;
        *hostEnd = close;
        return close[1] == ':' ? close + 2 : nullptr;
    }
    const char* colon = strchr(s, ':');
    if (!colon || strchr(colon + 1, ':')) {
        *hostEnd = s + strlen(s);
        return nullptr;
    }
    *hostEnd = colon;
    return colon + 1;
}

// 0 for "no port" (no text, "" or "0": older settings hold these and have
// always meant the usual port), the port, or -1 when the text is not a
// number from 1 to 65535.
long portValue(const char* text) {
    if (!text || !*text) return 0;
    long p = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        p = p * 10 + (*c - '0');
        if (p > 65535) return -1;
    }
    return p;
}

}   // namespace

int bSocket_splitServer(const char* server, int defaultPort, char** host, int* port) {
    const char* s = server ? server : "";
    const char *hostStart, *hostEnd;
    long p = portValue(portTextOf(s, &hostStart, &hostEnd));
    *host = str_left(hostStart, int(hostEnd - hostStart));
    *port = p > 0 ? int(p) : p == 0 ? defaultPort : 0;
    return p < 0 ? -1 : 0;
}

bool bSocket_serverPortOk(const char* server) {
    const char *hostStart, *hostEnd;
    return portValue(portTextOf(server ? server : "", &hostStart, &hostEnd)) >= 0;
}
