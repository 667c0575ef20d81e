// SPDX-License-Identifier: GPL-3.0-or-later
// Pages without a Content-Length (the server closes the connection at the
// end) read as the web modules read a page: http_getPage with the 256 MB
// limit, against a whole-body http_getData without one (up to 512 MB: past
// that it needs gigabytes). Each case runs in a child process of its own, so
// its peak resident size is its own.
//
//   build-rel/bench/page_bench [megabytes...]   (default 100 300 1024)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "foundation/str.h"
#include "net/http.h"
#include "net/httpserver.h"

namespace {

constexpr size_t kMB = 1024 * 1024;
constexpr int32_t kPageMax = 256 * 1024 * 1024;   // the web modules' limit

// Peak resident size of this process in MB (VmHWM).
long peakMB() {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = 0;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
    if (f) fclose(f);
    return kb / 1024;
}

void runCase(size_t mb, bool limited) {
    std::string piece(kMB, 'x');
    HttpTestServer srv([&](const HttpTestRequest&, HttpTestConn& c) {
        if (c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"))
            for (size_t i = 0; i < mb && c.send(piece); ++i) {
            }
        c.close();
    });
    HttpSocket* h = httpSocket_new();
    str_set(&h->serverName, "Bench");
    strcpy(h->method, "GET");
    long before = peakMB();
    auto t0 = std::chrono::steady_clock::now();
    if (getUrl(h, srv.url("/page").c_str(), "", "") != 0) {
        fprintf(stderr, "getUrl failed: %s %s\n", h->errTitle, h->errText);
        exit(1);
    }
    int n = limited ? http_getPage(h, kPageMax) : http_getData(h, 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string outcome = n >= 0 ? std::to_string(n / int(kMB)) + " MB read" : std::string(h->errText);
    printf("%-22s %6zu %-36s %8.2f %9ld\n", limited ? "http_getPage 256 MB" : "http_getData whole", mb,
           outcome.c_str(), s, peakMB() - before);
    fflush(stdout);
    httpSocket_delete(h);
}

}   // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(size_t(atol(argv[i])));
    if (sizes.empty()) sizes = {100, 300, 1024};
    printf("%-22s %6s %-36s %8s %9s\n", "read", "MB", "outcome", "seconds", "peak MB");
    fflush(stdout);
    for (size_t mb : sizes) {
        for (bool limited : {true, false}) {
            if (!limited && mb > 512) continue;
            pid_t pid = fork();
            if (pid == 0) {
                runCase(mb, limited);
                _exit(0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    return 0;
}
