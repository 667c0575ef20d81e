// SPDX-License-Identifier: GPL-3.0-or-later
// A distant server made of a local one, for benchmarks: a TCP relay on a
// loopback port chosen at run time that holds every chunk it receives for a
// fixed one-way delay before it passes it on, in both directions, keeping
// the order (a round trip through it takes twice the delay). Bandwidth is
// not limited.
//
//   DelayProxy proxy(dc.pop3, 25);   // 50 ms round trips to the POP3 server
//   int port = proxy.start();
//   ... client to 127.0.0.1:port ...
//
// One thread serves every connection; each accepted connection opens one to
// 127.0.0.1:targetPort. An end of stream is passed on after the delay too.
// A side that does not read makes the relay hold at most 16 MB for it, then
// stop reading from the other side.
#pragma once

#include <atomic>
#include <thread>

class DelayProxy {
public:
    DelayProxy(int targetPort, int oneWayMs);
    ~DelayProxy();   // stops the thread, closes every socket
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // Listens and starts relaying; the port, 0 when it cannot listen.
    int start();
    int port() const { return port_; }

private:
    int target_;
    int delayMs_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    void run();
};
