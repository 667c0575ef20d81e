// SPDX-License-Identifier: GPL-3.0-or-later
// Receive throughput of bSocket_readSocket on loopback: a 50 MB mail-like
// stream over TLS from the in-process scripted server (OpenSSL on the other
// end), and the same amount as very short lines arriving in big writes in
// plain mode (the line buffer must not be moved per line).
//
//   socket_bench [MB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "support/scriptserver.h"

namespace {

// chunk repeated until total bytes, in writes of one chunk each.
void script(ScriptServer& srv, const std::string& chunk, size_t total) {
    for (size_t sent = 0; sent < total; sent += chunk.size()) srv.send(chunk);
    srv.close();
}

std::string linesOf(size_t lineLen, size_t bytes) {
    std::string line(lineLen - 2, 'x');
    for (size_t i = 0; i < line.size(); ++i) line[i] = char('A' + i % 26);
    line += "\r\n";
    std::string out;
    while (out.size() + line.size() <= bytes) out += line;
    return out;
}

void run(const char* name, ScriptServer::Options opt, size_t lineLen, size_t totalMb) {
    const size_t chunkSize = 1 << 20;
    std::string chunk = linesOf(lineLen, chunkSize);
    size_t total = totalMb * chunkSize;
    ScriptServer srv(opt);
    script(srv, chunk, total);
    srv.start();

    bSocket* s = bSocket_new();
    bSocket_init(s, "localhost", srv.port(), "POP", opt.tls ? 1 : 0);
    if (bSocket_open(s) < 0) {
        std::printf("%s: connect failed: %s\n", name, s->errText ? s->errText : "");
        bSocket_free(s);
        return;
    }
    auto t0 = std::chrono::steady_clock::now();
    size_t bytes = 0, lines = 0;
    int n;
    while ((n = bSocket_readSocket(s)) > 0) {
        bytes += size_t(n);
        ++lines;
    }
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-34s %7.1f MB in %6.3f s  %8.1f MB/s  %6.2f M lines/s\n", name, bytes / 1048576.0, sec,
                bytes / 1048576.0 / sec, lines / 1e6 / sec);
    bSocket_free(s);
    srv.finish();
}

}   // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? size_t(std::atoi(argv[1])) : 50;
    std::string ca = testCaDir();
    if (ca.empty()) {
        std::printf("test CA could not be made\n");
        return 1;
    }
    globals.prefs_caFile = str_concat((ca + "/ca.pem").c_str());

    ScriptServer::Options plain;
    ScriptServer::Options tls = testCaTls(ca);

    run("TLS, 78-byte lines", tls, 78, mb);
    run("plain, 78-byte lines", plain, 78, mb);
    run("plain, 8-byte lines", plain, 8, mb);
    run("TLS, 8-byte lines", tls, 8, mb);
    mem_free(globals.prefs_caFile);
    return 0;
}
