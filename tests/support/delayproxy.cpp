// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/delayproxy.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Cap on the bytes one direction may queue: reading from its source pauses once held reaches this
// and resumes as passOn drains the queue, so a reader that stalls costs at most about 16 MB plus
// one read.
constexpr size_t kHoldMax = 16 * 1024 * 1024;

// Bytes on their way from one socket to the other; an empty chunk is the
// end of the stream.
struct Chunk {
    // Receive time plus the one-way delay; passOn sends nothing of the chunk before this.
    Clock::time_point due;
    std::string bytes;
    // Bytes of this chunk already sent, so a partial send resumes where it stopped.
    size_t sent = 0;
};

struct Direction {
    int from = -1, to = -1;
    std::deque<Chunk> chunks;
    // Bytes in queued chunks; a chunk's full size stays counted until its last byte is sent.
    size_t held = 0;
    bool ended = false;   // the end of the stream was read from `from`
    bool done = false;    // and passed on to `to`
};

// Owns both sockets: removing a Pair from run's list closes the client and server connections
// together.
struct Pair {
    int a = -1, b = -1;   // client side, server side
    Direction up, down;   // a -> b, b -> a
    // Set when recv or send fails with anything but EAGAIN or EINTR; run drops the pair at the end
    // of that pass.
    bool broken = false;
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// TCP_NODELAY keeps small chunks from waiting beyond the set delay; non-blocking lets takeIn and
// passOn loop until EAGAIN without stalling the one relay thread.
void tune(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Blocking connect to the loopback target, then tuned like the accepted side; -1 when socket or
// connect fails.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    tune(fd);
    return fd;
}

// Reads what `from` has into the direction's queue, due after the delay.
void takeIn(Direction& d, int delayMs, bool* broken) {
    // One recv fills at most 64 KiB, so that is the largest chunk.
    char buf[65536];
    for (;;) {
        ssize_t n = recv(d.from, buf, sizeof buf, 0);
        if (n > 0) {
            d.chunks.push_back(
                {Clock::now() + std::chrono::milliseconds(delayMs), std::string(buf, size_t(n))});
            d.held += size_t(n);
            // Stops as soon as the cap is reached; held may exceed kHoldMax by less than one
            // buffer.
            if (d.held >= kHoldMax) return;
            continue;
        }
        if (n == 0) {
            d.ended = true;
            // The empty chunk carries the end of stream through the same delay and order as data;
            // ended keeps run from reading this side again.
            d.chunks.push_back({Clock::now() + std::chrono::milliseconds(delayMs), {}});
        } else if (errno != EAGAIN && errno != EINTR) {
            *broken = true;
        }
        // EAGAIN means the socket is drained for now; run calls takeIn again on its next pass.
        return;
    }
}

// Passes on what is due.
void passOn(Direction& d, bool* broken) {
    // Taken once, so a chunk that falls due while this loop runs waits for the next pass.
    auto now = Clock::now();
    while (!d.chunks.empty() && d.chunks.front().due <= now) {
        Chunk& c = d.chunks.front();
        // Half-close: the peer reads end of stream while the opposite direction keeps flowing;
        // nothing is queued after an end, so return.
        if (c.bytes.empty()) {
            shutdown(d.to, SHUT_WR);
            d.done = true;
            d.chunks.pop_front();
            return;
        }
        ssize_t n = send(d.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) *broken = true;
            return;
        }
        c.sent += size_t(n);
        // Partial send: the chunk stays at the front with sent advanced, and run asks poll for
        // POLLOUT on the next pass.
        if (c.sent < c.bytes.size()) return;
        d.held -= c.bytes.size();
        d.chunks.pop_front();
    }
}

}   // namespace

DelayProxy::DelayProxy(int targetPort, int oneWayMs) : target_(targetPort), delayMs_(oneWayMs) {}

// run checks stop_ once per loop and its poll waits at most about 100 ms, so join returns within
// roughly that.
DelayProxy::~DelayProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
}

int DelayProxy::start() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is 0, so the kernel picks a free port; getsockname reads back which one.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    port_ = ntohs(a.sin_port);
    // The thread starts only after port_ is set, so port() is final once start returns.
    thread_ = std::thread([this] { run(); });
    return port_;
}

void DelayProxy::run() {
    std::vector<std::unique_ptr<Pair>> pairs;
    while (!stop_.load()) {
        // Index 0 is always the listener; the checks after poll rely on that.
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        // At most 100 ms, so stop_ is seen soon even with nothing due.
        auto wake = Clock::now() + std::chrono::milliseconds(100);
        for (auto& p : pairs) {
            for (Direction* d : {&p->up, &p->down}) {
                short in = !d->ended && d->held < kHoldMax ? POLLIN : 0;
                fds.push_back({d->from, in, 0});
                if (!d->chunks.empty()) {
                    // POLLOUT only for a due chunk; otherwise an always-writable socket would end
                    // every poll at once.
                    if (d->chunks.front().due <= Clock::now()) fds.push_back({d->to, POLLOUT, 0});
                    if (d->chunks.front().due < wake) wake = d->chunks.front().due;
                }
            }
        }
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        // The +1 rounds the truncated wait up: a chunk due in 24.6 ms gives 24, then 25, so poll
        // does not wake just before it is due; past-due gives 0.
        poll(fds.data(), fds.size(), waitMs < 0 ? 0 : int(waitMs) + 1);

        if (fds[0].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                tune(fd);
                auto p = std::make_unique<Pair>();
                p->a = fd;
                p->b = connectTo(target_);
                p->up.from = p->down.to = p->a;
                p->up.to = p->down.from = p->b;
                // When the target refuses, p is destroyed here, closing the accepted socket so the
                // client sees its connection end.
                if (p->b >= 0) pairs.push_back(std::move(p));
            }
        }
        for (auto& p : pairs) {
            for (Direction* d : {&p->up, &p->down}) {
                // Both steps run on every pair each pass regardless of revents; on non-blocking
                // sockets an idle one just returns EAGAIN.
                if (!d->ended && d->held < kHoldMax) takeIn(*d, delayMs_, &p->broken);
                passOn(*d, &p->broken);
            }
        }
        // A pair ends when both streams ended and were passed on, or broke.
        std::erase_if(
            pairs, [](const std::unique_ptr<Pair>& p) { return p->broken || (p->up.done && p->down.done); });
    }
}
