// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/sock.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {
thread_local int lastError = 0;

int fail(int err) {
    lastError = sock_errnoToWsa(err);
    return -1;
}
}   // namespace

int sock_errnoToWsa(int err) {
    switch (err) {
        case 0:
            return 0;
        case EWOULDBLOCK:
            return WSAEWOULDBLOCK;   // EAGAIN is the same number on Linux
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EINTR:
            return 10004;
        case EACCES:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
        case ENFILE:
            return 10024;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case EAFNOSUPPORT:
            return 10047;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
            return WSAECONNRESET;
        case EPIPE:
            return WSAECONNRESET;   // writing to a connection the peer has reset
        case ENOBUFS:
        case ENOMEM:
            return 10055;
        case ENOTCONN:
            return WSAENOTCONN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        case EREMOTEIO:
            return WSAEREMOTE;
        default:
            return err;   // errno values stay below the socket numbers
    }
}

int sock_gaiToWsa(int gaiErr, int err) {
    switch (gaiErr) {
        case 0:
            return 0;
        case EAI_SYSTEM:
            return err ? sock_errnoToWsa(err) : WSAHOST_NOT_FOUND;
        case EAI_MEMORY:
            return 10055;
        // A name without an address, an unreachable name server and a
        // refused lookup all leave the user with a host that cannot be found.
        default:
            return WSAHOST_NOT_FOUND;
    }
}

int sock_lastError() { return lastError; }

int sock_resolve(const char* host, int port, addrinfo** list) {
    *list = nullptr;
    if (!host || !*host) return WSAHOST_NOT_FOUND;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    int rc = getaddrinfo(host, service, &hints, list);
    if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY || rc == EAI_NODATA) {
        // AI_ADDRCONFIG hides ::1 and 127.0.0.1 on hosts whose only
        // interface is loopback; ask once more without it.
        hints.ai_flags = AI_NUMERICSERV;
        rc = getaddrinfo(host, service, &hints, list);
    }
    if (rc != 0) {
        int err = errno;
        *list = nullptr;
        lastError = sock_gaiToWsa(rc, err);
        return lastError;
    }
    return 0;
}

void sock_freeAddrs(addrinfo* list) {
    if (list) freeaddrinfo(list);
}

void sock_addrText(const sockaddr* addr, char* out, size_t outSize) {
    if (outSize == 0) return;
    out[0] = 0;
    if (!addr) return;
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, out, outSize);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, out, outSize);
}

int sock_create(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(errno);
    // Commands are short lines answered at once: send them without delay.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int sock_setBlocking(int fd, int blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return fail(errno);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) return fail(errno);
    return 0;
}

int sock_connectStart(int fd, const sockaddr* addr, unsigned addrLen) {
    if (connect(fd, addr, addrLen) == 0) return 0;
    lastError = sock_errnoToWsa(errno);
    return lastError;
}

int sock_connectResult(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    lastError = sock_errnoToWsa(err);
    return lastError;
}

namespace {
int waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = poll(&p, 1, ms);
        if (rc > 0) return 1;   // ready, or an error the next call will report
        if (rc == 0) return 0;
        if (errno == EINTR) continue;   // a signal is not a slice's end: wait the slice again
        return fail(errno);
    }
}
}   // namespace

int sock_waitReadable(int fd, int ms) { return waitFor(fd, POLLIN, ms); }
int sock_waitWritable(int fd, int ms) { return waitFor(fd, POLLOUT, ms); }

long sock_recv(int fd, char* buf, size_t len) {
    for (;;) {
        ssize_t n = recv(fd, buf, len, 0);
        // Acknowledge at once: a server that sends a reply in two writes
        // holds the second until the first is acknowledged (Nagle), and a
        // delayed acknowledgement would cost every pipelined exchange up to
        // 40 ms. Linux leaves this mode by itself, so it is set again.
        int one = 1;
        if (n > 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return fail(errno);
    }
}

long sock_send(int fd, const char* buf, size_t len) {
    for (;;) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return fail(errno);
    }
}

int sock_shutdownWrite(int fd) {
    if (shutdown(fd, SHUT_WR) < 0) return fail(errno);
    return 0;
}

int sock_close(int fd) {
    if (close(fd) < 0) return fail(errno);
    return 0;
}
