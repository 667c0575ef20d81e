// SPDX-License-Identifier: GPL-3.0-or-later
// Body throughput of the HTTP client from a loopback server: 4096-byte
// http_getData steps (the web modules' way) and one whole-body call, with a
// Content-Length body and a chunked one, at several sizes so that time per
// megabyte shows whether anything grows faster than the data.
//
//   build-http-rel/bench/http_bench [megabytes...]   (default 5 25 50)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/str.h"
#include "net/http.h"
#include "net/httpserver.h"
#include "prefs/globals.h"

namespace {

constexpr size_t kMB = 1024 * 1024;

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}   // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(atoi(argv[i]));
    if (sizes.empty()) sizes = {5, 25, 50};

    std::string piece(kMB, 0);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = char('a' + i % 26);

    HttpTestServer srv([&](const HttpTestRequest& rq, HttpTestConn& c) {
        // /len/N or /chunk/N: N megabytes.
        bool chunked = rq.target.rfind("/chunk/", 0) == 0;
        size_t mb = size_t(atoi(rq.target.c_str() + rq.target.rfind('/') + 1));
        if (chunked) {
            c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            for (size_t i = 0; i < mb; ++i)
                if (!c.send(HttpTestServer::chunk(piece))) return;
            c.send(HttpTestServer::chunk(""));
        } else {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mb * kMB) + "\r\n\r\n");
            for (size_t i = 0; i < mb; ++i)
                if (!c.send(piece)) return;
        }
    });

    HttpSocket* h = httpSocket_new();
    str_set(&h->serverName, "Bench");
    printf("%-8s %-7s %-14s %9s %9s %10s\n", "body", "MB", "reads", "seconds", "MB/s", "ms per MB");
    for (const char* kind : {"len", "chunk"}) {
        for (int mb : sizes) {
            for (int step : {4096, 0}) {
                strcpy(h->method, "GET");
                std::string url = srv.url("/" + std::string(kind) + "/" + std::to_string(mb));
                auto t0 = std::chrono::steady_clock::now();
                if (getUrl(h, url.c_str(), "", "") != 0) {
                    fprintf(stderr, "getUrl failed: %s %s\n", h->errTitle, h->errText);
                    return 1;
                }
                size_t total = 0;
                int n;
                while ((n = http_getData(h, step)) > 0) total += size_t(n);
                double s = seconds(t0);
                if (n < 0 || total != size_t(mb) * kMB) {
                    fprintf(stderr, "body: %zu bytes, result %d: %s\n", total, n, h->errText);
                    return 1;
                }
                printf("%-8s %-7d %-14s %9.3f %9.1f %10.2f\n", kind, mb, step ? "4096 steps" : "whole body",
                       s, mb / s, s * 1000 / mb);
            }
        }
    }
    httpSocket_delete(h);
    return 0;
}
