// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/bsocket.h"

#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "foundation/trace.h"
#include "net/ssl.h"
#include "platform/folders.h"
#include "prefs/globals.h"
#include "support/scriptserver.h"
#include "support/tempdir.h"

namespace {

std::string take(char* s) {
    std::string r = s ? s : "<null>";
    if (s) mem_free(s);
    return r;
}

std::string str(const char* s) { return s ? s : "<null>"; }

// Socket object for one test; slices shortened so bounded waits end quickly.
struct Sock {
    bSocket* s = bSocket_new();
    int savedSlice = bSocket_sliceMs;
    explicit Sock(int sliceMs = 5000) { bSocket_sliceMs = sliceMs; }
    ~Sock() {
        bSocket_free(s);
        bSocket_sliceMs = savedSlice;
        globals.stopRequest = 0;
    }
    int open(const char* host, int port, int secure = 0) {
        bSocket_init(s, host, port, "POP", secure);
        return bSocket_open(s);
    }
    std::string line() { return bSocket_readSocket(s) < 0 ? "<fail>" : str(s->lastLine); }
};

// A loopback port with nothing listening on it.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A listening port whose accept queue is full: further connects get no
// answer (their SYN is dropped), like a server behind a silent firewall.
struct SilentPort {
    int listenFd = -1;
    int port = 0;
    std::vector<int> fillers;
    SilentPort() {
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listenFd, 0);
        socklen_t len = sizeof a;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 16; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(fd);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) return;   // this one hangs: the queue is full
        }
    }
    ~SilentPort() {
        for (int fd : fillers) close(fd);
        close(listenFd);
    }
};

TEST(BSocket, LinesAsTheyArrive) {
    ScriptServer srv;
    srv.send("+OK ready\r\n")
        .expectLine("USER joe")
        .send("+OK one\r\n+OK two\r\n")   // two replies in one write
        .expectLine("NEXT")
        .sendPieces({"+OK spl", "it\r", "\n"})   // one reply over three writes
        .expectLine("NEXT")
        .send(std::string("bare\nLF\r\nnul\0byte\r\n", 19))   // bare LF is no line end; NUL -> 127
        .expectLine("QUIT")
        .send("+OK bye")   // no CR LF before the close
        .close();
    srv.start();
    Sock c;
    ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0) << str(c.s->errText);
    EXPECT_EQ(c.s->connected, 1);
    EXPECT_EQ(c.line(), "+OK ready\r\n");
    ASSERT_EQ(bSocket_write(c.s, "USER joe\r\n"), 0);
    EXPECT_EQ(c.line(), "+OK one\r\n");
    EXPECT_EQ(c.line(), "+OK two\r\n");
    ASSERT_EQ(bSocket_write(c.s, "NEXT\r\n"), 0);
    EXPECT_EQ(c.line(), "+OK split\r\n");
    ASSERT_EQ(bSocket_write(c.s, "NEXT\r\n"), 0);
    EXPECT_EQ(bSocket_readSocket(c.s), 9);
    EXPECT_EQ(str(c.s->lastLine), "bare\nLF\r\n");
    EXPECT_EQ(c.line(),
              "nul\x7f"
              "byte\r\n");
    ASSERT_EQ(bSocket_write(c.s, "QUIT\r\n"), 0);
    // The unfinished last line is never returned: the close is the answer.
    EXPECT_EQ(bSocket_readSocket(c.s), -1);
    EXPECT_EQ(str(c.s->errMsg), "An error occurred while communicating with the POP server.");
    EXPECT_EQ(str(c.s->errText), "Host closed connection.");
    EXPECT_EQ(c.s->sock, -1);
    EXPECT_EQ(c.s->connected, 0);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_EQ(srv.received(), "USER joe\r\nNEXT\r\nNEXT\r\nQUIT\r\n");
}

// Thousands of lines of random lengths arriving in big writes, lines
// crossing receive boundaries: every line comes out whole and in order.
TEST(BSocket, ManyLinesInBigReads) {
    std::mt19937 rng(7);
    std::string all;
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        std::string l(rng() % 300, 'a' + char(i % 26));
        if (i % 1000 == 0) l = std::string(9000, 'x');   // longer than one receive
        l += "\r\n";
        lines.push_back(l);
        all += l;
    }
    ScriptServer srv;
    for (size_t at = 0; at < all.size(); at += 200000) srv.send(all.substr(at, 200000));
    srv.close();
    srv.start();
    Sock c;
    ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        int n = bSocket_readSocket(c.s);
        ASSERT_EQ(n, int(lines[i].size())) << "line " << i;
        ASSERT_EQ(std::string(c.s->lastLine, size_t(n)), lines[i]) << "line " << i;
    }
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

TEST(BSocket, ConnectFailures) {
    struct Case {
        std::string host;
        int port;
        const char* cause;
    } cases[] = {
        {"127.0.0.1", closedPort(), "Connection refused."},
        // A label longer than 63 bytes is refused by the resolver itself,
        // so no query leaves the machine.
        {std::string(70, 'a') + ".invalid", 110, "Host not found."},
        {"", 110, "Host not found."},
    };
    for (auto& k : cases) {
        Sock c;
        EXPECT_EQ(c.open(k.host.c_str(), k.port), -1) << k.host;
        EXPECT_EQ(str(c.s->errText), k.cause) << k.host;
        EXPECT_EQ(str(c.s->errMsg), "An error occurred while communicating with the POP server.");
        EXPECT_EQ(c.s->connected, 0);
        EXPECT_EQ(c.s->sock, -1);
        EXPECT_EQ(c.s->errFlag, 1);
    }
}

// A server that never completes the connection: every attempt gives up
// after its 12 slices; a stop request ends the wait within one slice.
TEST(BSocket, ConnectWithoutAnswer) {
    for (bool stop : {false, true}) {
        SilentPort silent;
        Sock c(stop ? 200 : 20);
        std::thread window([&] {
            if (!stop) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            globals.stopRequest = 1;
        });
        EXPECT_EQ(c.open("127.0.0.1", silent.port), -1);
        window.join();
        EXPECT_EQ(str(c.s->errText), "Connection timed out.") << "stop " << stop;
        EXPECT_EQ(c.s->sock, -1);
        EXPECT_EQ(c.s->connected, 0);
    }
}

std::vector<std::pair<std::string, int>> waitReports;
void recordWait(const char* label, int ms) { waitReports.emplace_back(label, ms); }

// Slices in vain told as they pass, each wait's end told once: an answer
// after a pause, a read that times out, a connect that gets no answer. An
// answer at once tells nothing.
TEST(BSocket, WaitsAreToldSliceBySliceAndWhenOver) {
    waitReports.clear();
    bSocket_waitReport = recordWait;
    auto toldThenOver = [](size_t slices, int sliceMs) {
        bool ok =
            waitReports.size() == slices + 1 && waitReports.back() == std::make_pair(std::string("POP"), 0);
        for (size_t i = 0; ok && i < slices; ++i) ok = waitReports[i].second == int(i + 1) * sliceMs;
        waitReports.clear();
        return ok;
    };
    {
        ScriptServer srv;
        srv.send("+OK at once\r\n").stall(170).send("+OK later\r\n").stall(5000);
        srv.start();
        Sock c(50);
        ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0);
        EXPECT_EQ(c.line(), "+OK at once\r\n");
        EXPECT_TRUE(waitReports.empty());
        EXPECT_EQ(c.line(), "+OK later\r\n");
        EXPECT_GE(waitReports.size(), 3u);
        EXPECT_TRUE(toldThenOver(waitReports.size() - 1, 50));
        EXPECT_EQ(bSocket_readSocket(c.s), -1);   // 36 slices, then given up
        EXPECT_TRUE(toldThenOver(35, 50));
    }
    {
        SilentPort silent;
        Sock c(20);
        EXPECT_EQ(c.open("127.0.0.1", silent.port), -1);
        // Three attempts of 12 slices: each ends its own wait.
        ASSERT_EQ(waitReports.size(), 3u * 12u);
        for (size_t a = 0; a < 3; ++a) {
            for (size_t i = 0; i < 11; ++i) EXPECT_EQ(waitReports[a * 12 + i].second, int(i + 1) * 20);
            EXPECT_EQ(waitReports[a * 12 + 11].second, 0);
        }
    }
    bSocket_waitReport = nullptr;
    waitReports.clear();
}

TEST(BSocket, ServerOnIPv6Only) {
    ScriptServer::Options o;
    o.ipv6 = true;
    ScriptServer srv(o);
    srv.send("* OK v6\r\n").expectLine("a LOGOUT").close();
    srv.start();
    Sock c;
    ASSERT_EQ(c.open("::1", srv.port()), 0) << str(c.s->errText);
    EXPECT_EQ(c.line(), "* OK v6\r\n");
    EXPECT_EQ(bSocket_write(c.s, "a LOGOUT\r\n"), 0);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

TEST(BSocket, ServerThatStopsAnsweringTimesOut) {
    ScriptServer srv;
    srv.send("+OK\r\n").stall(3000);
    srv.start();
    Sock c(20);   // 36 slices of 20 ms
    ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0);
    EXPECT_EQ(c.line(), "+OK\r\n");
    EXPECT_EQ(bSocket_readSocket(c.s), -1);
    EXPECT_EQ(str(c.s->errText), "Connection timed out.");
    EXPECT_EQ(c.s->sock, -1);
}

// A stop request set by the window thread ends a stalled wait: a read, and
// a TLS handshake whose server never answers.
TEST(BSocket, StopRequestEndsStalledWait) {
    for (int secure : {0, 1}) {
        ScriptServer srv;
        srv.stall(15000);
        srv.start();
        Sock c(200);   // the full bound would be 36 x 200 ms
        int rc;
        std::atomic<bool> done{false};
        std::thread window([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            globals.stopRequest = 1;
            done = true;
        });
        if (secure) {
            rc = c.open("127.0.0.1", srv.port(), 1);
        } else {
            ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0);
            rc = bSocket_readSocket(c.s);
        }
        window.join();
        EXPECT_EQ(rc, -1) << "secure " << secure;
        EXPECT_TRUE(done.load());
        EXPECT_EQ(c.s->sock, -1);
        EXPECT_EQ(c.s->connected, 0);
    }
}

// 32 MB with the CR LF is the longest line taken; one byte more fails with
// the line-length text while the server still holds the connection open.
TEST(BSocket, LineLimitIs32MB) {
    const size_t limit = 32u * 1024 * 1024;
    ScriptServer srv;
    {
        std::string line(limit - 2, 'a');
        line += "\r\n";
        srv.send(line);
        line.assign(limit, 'b');   // no line end within the limit
        srv.send(line).waitClose();
    }
    srv.start();
    Sock c(200);   // a client still waiting for more would give up after 7 s
    ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0);
    ASSERT_EQ(bSocket_readSocket(c.s), int(limit));
    EXPECT_EQ(strlen(c.s->lastLine), limit);
    EXPECT_EQ(bSocket_readSocket(c.s), -1);
    EXPECT_EQ(str(c.s->errMsg), "An error occurred while communicating with the POP server.");
    EXPECT_EQ(str(c.s->errText), "The server sent a line longer than 32 MB.");
    EXPECT_EQ(c.s->sock, -1);
    EXPECT_LE(size_t(c.s->inBufSz), limit + 1);   // never doubled past the limit
    srv.finish();
}

TEST(BSocket, StopRequestBeforeReadClosesAtOnce) {
    ScriptServer srv;
    srv.send("+OK\r\n").waitClose();
    srv.start();
    Sock c;
    ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0);
    globals.stopRequest = 1;
    EXPECT_EQ(bSocket_readSocket(c.s), -1);
    EXPECT_EQ(c.s->sock, -1);
    srv.finish();
}

// A text longer than one chunk goes out in chunks of 4096 bytes.
TEST(BSocket, WriteInChunks) {
    TempDir home;
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    trace_setFolders(folders_desktop(), folders_appData());
    std::string text(10000, 'm');
    for (size_t i = 0; i < text.size(); i += 97) text[i] = char('A' + i % 26);
    ScriptServer srv;
    srv.expect(text).send("250 ok\r\n");
    srv.start();
    {
        Sock c;
        ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0);
        traceOn = 1;
        EXPECT_EQ(bSocket_write(c.s, text.c_str()), 0);
        traceOn = 0;
        EXPECT_EQ(c.s->sendDone, 1);
        EXPECT_EQ(c.line(), "250 ok\r\n");
    }
    srv.finish();
    setenv("HOME", savedHome.c_str(), 1);
    EXPECT_EQ(srv.errors(), "");
    std::string log = readFile(home.path + "/Conveyo Log.txt");
    std::regex sent("sendLen: (\\d+)");
    std::string sizes;
    for (std::sregex_iterator i(log.begin(), log.end(), sent), e; i != e; ++i) sizes += (*i)[1].str() + " ";
    EXPECT_EQ(sizes, "4096 4096 1808 ");
}

TEST(BSocket, ServerErrorKeepsTheReply) {
    ScriptServer srv;
    srv.send("-ERR mailbox locked\r\n").waitClose();
    srv.start();
    Sock c;
    ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0);
    EXPECT_EQ(c.line(), "-ERR mailbox locked\r\n");
    bSocket_serverError(c.s);
    EXPECT_EQ(str(c.s->errMsg), "POP host server returned an error.");
    EXPECT_EQ(str(c.s->errText), "-ERR mailbox locked");
    EXPECT_EQ(c.s->errFlag, 0);
    EXPECT_EQ(c.s->sock, -1);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// Read and write on a socket that an error already closed fail without
// replacing the first report.
TEST(BSocket, UseAfterFailureKeepsFirstReport) {
    Sock c;
    ASSERT_EQ(c.open("127.0.0.1", closedPort()), -1);
    EXPECT_EQ(bSocket_readSocket(c.s), -1);
    EXPECT_EQ(bSocket_write(c.s, "QUIT\r\n"), -1);
    EXPECT_EQ(str(c.s->errText), "Connection refused.");
}

// A TLS session to a server that answers in plain text fails with a clear
// cause instead of waiting or misreading.
TEST(BSocket, TlsToPlainServer) {
    ScriptServer srv;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt) srv.accept();
        srv.readUntil("\x16\x03").send("+OK POP3 ready\r\n").waitClose();
    }
    srv.start();
    Sock c;
    EXPECT_EQ(c.open("127.0.0.1", srv.port(), 1), -1);
    EXPECT_EQ(str(c.s->errMsg), "An SSL error occurred while communicating with the POP server.");
    EXPECT_EQ(str(c.s->errText), "The server did not answer with TLS.");
    EXPECT_EQ(c.s->sock, -1);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_EQ(srv.connections(), 3);
}

TEST(BSocket, ErrorTexts) {
    struct {
        int code;
        const char* text;
    } sockCases[] = {
        {10054, "Connection reset by peer."},
        {10057, "Host closed connection."},
        {10060, "Connection timed out."},
        {10061, "Connection refused."},
        {10065, "No route to host."},
        {11001, "Host not found."},
        {10091, "Network subsystem is unavailable."},
        {10048, "Network error: 10048."},
    };
    for (auto& k : sockCases) EXPECT_EQ(take(bSocket_errorText(k.code)), k.text);

    struct {
        uint32_t code;
        const char* text;
    } sslCases[] = {
        {0x00090317, "SSL error: 0x90317."},
        {0x80090327, "SSL error: 0x80090327."},
        {0x80090326, "SEC_E_ILLEGAL_MESSAGE: The message received was unexpected or badly formatted."},
        {0x8009030E, "SEC_E_NO_CREDENTIALS: No credentials are available in the security package."},
    };
    for (auto& k : sslCases) EXPECT_EQ(take(ssl_errorText(k.code)), k.text);
}

TEST(BSocket, TlsProbe) {
    globals.tlsOk = 0;
    ssl_probe();
    EXPECT_EQ(globals.tlsOk, 1);
}

TEST(BSocket, SplitServer) {
    struct {
        const char* server;
        int dflt;
        const char* host;
        int port;
    } cases[] = {
        {"mail.example.com", 110, "mail.example.com", 110},
        {"mail.example.com:1110", 110, "mail.example.com", 1110},
        {"mail.example.com:0", 995, "mail.example.com", 995},
        {"mail.example.com:", 25, "mail.example.com", 25},
        {"[::1]:9993", 993, "::1", 9993},
        {"[2001:db8::5]", 993, "2001:db8::5", 993},
        {"2001:db8::5", 143, "2001:db8::5", 143},
        {"", 25, "", 25},
        {"host:1", 25, "host", 1},
        {"host:65535", 25, "host", 65535},
        {"[::1]:65535", 993, "::1", 65535},
        {"host:00110", 995, "host", 110},
    };
    for (auto& k : cases) {
        char* host = nullptr;
        int port = -1;
        EXPECT_EQ(bSocket_splitServer(k.server, k.dflt, &host, &port), 0) << k.server;
        EXPECT_EQ(take(host), k.host) << k.server;
        EXPECT_EQ(port, k.port) << k.server;
        EXPECT_TRUE(bSocket_serverPortOk(k.server)) << k.server;
    }
    EXPECT_TRUE(bSocket_serverPortOk(nullptr));
}

TEST(BSocket, SplitServerRefusesPortsOutOfRange) {
    // A port that is not a number from 1 to 65535 is an error, never the
    // default port in disguise.
    struct {
        const char* server;
        const char* host;
    } cases[] = {
        {"host:70000", "host"},         {"host:65536", "host"},
        {"host:99999", "host"},         {"host:abc", "host"},
        {"10.0.0.1:2525x", "10.0.0.1"}, {"host:-25", "host"},
        {"host: 25", "host"},           {"host:99999999999999999999", "host"},
        {"[::1]:70000", "::1"},         {"[::1]:x", "::1"},
    };
    for (auto& k : cases) {
        char* host = nullptr;
        int port = -1;
        EXPECT_EQ(bSocket_splitServer(k.server, 25, &host, &port), -1) << k.server;
        EXPECT_EQ(take(host), k.host) << k.server;
        EXPECT_EQ(port, 0) << k.server;
        EXPECT_FALSE(bSocket_serverPortOk(k.server)) << k.server;
    }
}

}   // namespace
