// SPDX-License-Identifier: GPL-3.0-or-later
// POSIX sockets for the blocking socket layer. Failures come back as the
// socket layer's error numbers (WSAECONNREFUSED...), mapped from errno and
// from resolver codes, so the user reads the same cause texts everywhere.
#pragma once

#include <cstddef>

// Error numbers of the socket layer: the Windows Sockets numbers, so every
// cause text reads the same on every platform (bSocket_errorText).
enum : int {
    WSAEWOULDBLOCK = 10035,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOTCONN = 10057,       // "Host closed connection."
    WSAETIMEDOUT = 10060,      // "Connection timed out."
    WSAECONNREFUSED = 10061,   // "Connection refused."
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAEREMOTE = 10071,
    WSASYSNOTREADY = 10091,
    WSAHOST_NOT_FOUND = 11001,   // "Host not found."
};

struct addrinfo;
struct sockaddr;

// Socket error number for an errno value / a getaddrinfo result.
int sock_errnoToWsa(int err);
int sock_gaiToWsa(int gaiErr, int err);

// Error number of the last failing call on this thread (mapped errno).
int sock_lastError();

// Stream addresses for host (name, IPv4 or IPv6 literal) and port, IPv6 and
// IPv4 as the resolver orders them. 0, or an error number (WSAHOST_NOT_FOUND).
int sock_resolve(const char* host, int port, addrinfo** list);
void sock_freeAddrs(addrinfo* list);
// Numeric text of an address ("127.0.0.1", "::1") into out.
void sock_addrText(const sockaddr* addr, char* out, size_t outSize);

// New non-blocking stream socket (close-on-exec), or -1.
int sock_create(int family);
int sock_setBlocking(int fd, int blocking);   // 0 or -1

// Starts a connect: 0 when connected at once, WSAEWOULDBLOCK while in
// progress, another error number on failure.
int sock_connectStart(int fd, const sockaddr* addr, unsigned addrLen);
// Result of a finished connect (SO_ERROR): 0 or an error number.
int sock_connectResult(int fd);

// Waits up to ms for the socket to become readable / writable (or fail):
// 1 ready, 0 time-out, -1 error (sock_lastError()).
int sock_waitReadable(int fd, int ms);
int sock_waitWritable(int fd, int ms);

// One recv / send; -1 on failure (sock_lastError()), recv 0 when the peer
// closed. send never raises SIGPIPE.
long sock_recv(int fd, char* buf, size_t len);
long sock_send(int fd, const char* buf, size_t len);

// Ends the sending side (the peer reads the end of the stream); 0 or -1.
int sock_shutdownWrite(int fd);
int sock_close(int fd);   // 0 or -1
