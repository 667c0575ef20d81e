// SPDX-License-Identifier: GPL-3.0-or-later
// Relay into SMTP: one 50 MB message through SendMsgText (filter on and off),
// and many 4 KB messages through one session, each against a fast in-process
// sink (the client's own cost) and, when run as root, a private Postfix
// (tests/peers/smtpd.sh; its queue files and Maildir writes included).
//
// Usage: relay_bench [megabytes] [messages] [sink]   (default: 50 2000)
//        "sink" skips the Postfix runs.
//        relay_bench folded [megabytes...]   (default: 6 12 50)
//        only the folded-header runs: one To header of that size, continued
//        over very many lines, through the filter into the fast sink.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "engine/relay.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/smtp.h"
#include "support/smtpsink.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A minimal SMTP server that answers everything with success and throws the
// data away: what is left of the time is the client's.
class FastSink {
public:
    FastSink() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(lfd_, 4);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FastSink() {
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        thread_.join();
    }
    int port() const { return port_; }
    long long dataBytes() const { return dataBytes_; }

private:
    int lfd_ = -1, port_ = 0;
    std::thread thread_;
    std::atomic<long long> dataBytes_{0};

    void run() {
        for (;;) {
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            serve(fd);
            close(fd);
        }
    }
    static bool sendAll(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    void serve(int fd) {
        std::string in, out = "220 sink ready\r\n";
        bool data = false;
        std::vector<char> buf(256 * 1024);
        for (;;) {
            // Answers go out once everything received is handled, as a
            // pipelining server does.
            if (!out.empty()) {
                if (!sendAll(fd, out)) return;
                out.clear();
            }
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            in.append(buf.data(), size_t(n));
            size_t pos = 0;
            while (pos < in.size()) {
                if (data) {
                    size_t f = in.find("\r\n.\r\n", pos);
                    if (f == std::string::npos) {
                        // Keep the last bytes: the end mark may straddle receives.
                        size_t keep = std::min<size_t>(in.size() - pos, 4);
                        dataBytes_ += (long long)(in.size() - pos - keep);
                        pos = in.size() - keep;
                        break;
                    }
                    dataBytes_ += (long long)(f + 5 - pos);
                    pos = f + 5;
                    data = false;
                    out += "250 2.0.0 queued\r\n";
                    continue;
                }
                size_t lf = in.find("\r\n", pos);
                if (lf == std::string::npos) break;
                std::string cmd = in.substr(pos, 4);
                pos = lf + 2;
                if (cmd == "EHLO") {
                    out += "250-sink\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
                } else if (cmd == "DATA") {
                    out += "354 go ahead\r\n";
                    data = true;
                    pos = lf;   // the command's CR LF starts the first data line
                } else if (cmd == "QUIT") {
                    sendAll(fd, out + "221 bye\r\n");
                    return;
                } else {
                    out += "250 ok\r\n";
                }
            }
            in.erase(0, pos);
        }
    }
};

// A message of about `bytes`: headers, then base64-like 76-byte lines.
std::string makeMessage(size_t bytes, int n) {
    std::string m =
        "From: Sender Name <sender@example.org>\r\nTo: rcpt@test.example\r\n"
        "Subject: benchmark message " +
        std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) + "@bench>\r\nMIME-Version: 1.0\r\n\r\n";
    std::string line;
    for (int i = 0; i < 76; ++i)
        line += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7 + n) % 64];
    line += "\r\n";
    while (m.size() + line.size() <= bytes) m += line;
    return m;
}

// Relays like an account module: pieces of 4096 bytes, progress text after
// each (no window is attached, so it only formats).
int relay(RelayState* rs, const std::string& msg, const char* rcpt) {
    SendMsgReset(rs);
    if (smtp_startMsg(rs->smtpSession, "forwarder@example.org", rcpt) < 0) return -1;
    char piece[4097];
    for (size_t i = 0; i < msg.size(); i += 4096) {
        size_t n = std::min<size_t>(4096, msg.size() - i);
        memcpy(piece, msg.data() + i, n);
        piece[n] = 0;
        rs->msgBytes += int32_t(n);
        if (SendMsgText(rs, piece, 0) < 0) return -1;
        sendProgress("Forwarding message 1 of 1", rs->msgBytes);
    }
    if (SendMsgFlush(rs) < 0) return -1;
    return smtp_endMsg(rs->smtpSession);
}

bool fail(const char* name, SmtpSession* s) {
    printf("%s: failed: %s %s\n", name, s->socket->errMsg, s->socket->errText);
    return false;
}

// auth "0" makes the client say HELO (no extensions, so one round trip per
// envelope command); "1" makes it say EHLO, and with PIPELINING offered the
// envelope goes out in one write. Neither server here asks for AUTH.
bool runAgainst(const char* name, const std::string& server, const char* rcpt, const std::string& big,
                int messages) {
    SmtpSession* s = smtp_new();
    RelayState rs{};
    rs.smtpSession = s;
    bool ok = true;
    std::string small = makeMessage(4096, 1);
    for (int vfy : {0, 1}) {
        globals.prefs_smtpVfy = vfy;
        if (smtp_open(s, server.c_str(), "0", "", 0) < 0) {
            ok = fail(name, s);
            break;
        }
        auto t = Clock::now();
        if (relay(&rs, big, rcpt) < 0) {
            ok = fail(name, s);
            break;
        }
        double sec = secondsSince(t);
        printf("%-8s filter %-3s  %.0f MB message: %.2f s  (%.0f MB/s)\n", name, vfy ? "on" : "off",
               big.size() / 1e6, sec, big.size() / 1e6 / sec);
        smtp_quit(s);
        for (const char* auth : {"0", "1"}) {
            if (smtp_open(s, server.c_str(), auth, "", 0) < 0) {
                ok = fail(name, s);
                break;
            }
            t = Clock::now();
            for (int i = 0; i < messages && ok; ++i)
                if (relay(&rs, small, rcpt) < 0) ok = fail(name, s);
            sec = secondsSince(t);
            printf("%-8s filter %-3s  %s, %d messages of 4 KB: %.2f s  (%.0f messages/s)\n", name,
                   vfy ? "on" : "off", *auth == '0' ? "HELO" : "EHLO+PIPELINING", messages, sec,
                   messages / sec);
            smtp_quit(s);
        }
    }
    SendMsgFree(&rs);
    smtp_free(s);
    return ok;
}

// A message whose To header is `bytes` long: one address per continuation
// line, the whole list well formed, then a short body.
std::string makeFoldedHeader(size_t bytes) {
    std::string m = "From: Sender Name <sender@example.org>\r\nTo: first@test.example";
    char line[64];
    for (unsigned i = 0; m.size() < bytes; ++i) {
        snprintf(line, sizeof line, ",\r\n rcpt%08u@test.example", i);
        m += line;
    }
    m += "\r\nSubject: folded\r\n\r\nbody\r\n";
    return m;
}

// Filter on: the held header grows by one continuation line at a time.
int foldedRuns(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(size_t(atol(argv[i])));
    if (sizes.empty()) sizes = {6, 12, 50};
    FastSink sink;
    std::string server = "127.0.0.1:" + std::to_string(sink.port());
    for (size_t mb : sizes) {
        std::string msg = makeFoldedHeader(mb * 1000 * 1000);
        SmtpSession* s = smtp_new();
        RelayState rs{};
        rs.smtpSession = s;
        globals.prefs_smtpVfy = 1;
        if (smtp_open(s, server.c_str(), "0", "", 0) < 0) return fail("sink", s), 1;
        auto t = Clock::now();
        if (relay(&rs, msg, "rcpt@test.example") < 0) return fail("sink", s), 1;
        double sec = secondsSince(t);
        printf("sink     filter on   %.0f MB folded header: %.2f s  (%.1f MB/s)\n", msg.size() / 1e6, sec,
               msg.size() / 1e6 / sec);
        fflush(stdout);
        smtp_quit(s);
        SendMsgFree(&rs);
        smtp_free(s);
    }
    return 0;
}

}   // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "folded") == 0) {
        traceOn = 0;
        return foldedRuns(argc, argv);
    }
    size_t mb = argc > 1 ? size_t(atol(argv[1])) : 50;
    int messages = argc > 2 ? atoi(argv[2]) : 2000;
    traceOn = 0;
    std::string big = makeMessage(mb * 1000 * 1000, 0);

    {
        FastSink sink;
        std::string server = "127.0.0.1:" + std::to_string(sink.port());
        if (!runAgainst("sink", server, "rcpt@test.example", big, messages)) return 1;

        // No CR LF at all: the filter holds everything for the final flush;
        // the time must still grow only linearly.
        std::string oneLine(big.size(), 'x');
        SmtpSession* s = smtp_new();
        RelayState rs{};
        rs.smtpSession = s;
        globals.prefs_smtpVfy = 1;
        if (smtp_open(s, server.c_str(), "0", "", 0) < 0) return fail("sink", s), 1;
        auto t = Clock::now();
        if (relay(&rs, oneLine, "rcpt@test.example") < 0) return fail("sink", s), 1;
        double sec = secondsSince(t);
        printf("sink     filter on   %.0f MB without a line end: %.2f s  (%.0f MB/s)\n", oneLine.size() / 1e6,
               sec, oneLine.size() / 1e6 / sec);
        smtp_quit(s);
        SendMsgFree(&rs);
        smtp_free(s);
    }

    if (argc > 3 && strcmp(argv[3], "sink") == 0) return 0;
    if (geteuid() != 0) {
        printf("postfix: skipped (needs root)\n");
        return 0;
    }
    SmtpSink postfix;
    if (!postfix.start()) {
        printf("postfix: did not start: %s\n", postfix.error.c_str());
        return 1;
    }
    if (!runAgainst("postfix", SmtpSink::server(postfix.port), "alice@test.example", big, messages)) return 1;
    // Deliveries finish after the 250; count them so a dropped message shows.
    size_t want = 2 * (1 + 2 * size_t(messages));
    bool all = postfix.waitFor("alice", want, 600000);
    printf("postfix: %zu of %zu messages delivered to the Maildir\n", postfix.messages("alice").size(), want);
    return all ? 0 : 1;
}
