// SPDX-License-Identifier: GPL-3.0-or-later
// Forwarding throughput of conveyo-fetch, and of fetchmail and mpop on the
// same servers for comparison: a private Dovecot (POP3/IMAP, plain and TLS)
// as the mail server and a private Postfix as the SMTP server, both on
// loopback.
//
//   forward_bench [--fetchmail] [--mpop] [--runs N] [--wrap "CMD ARGS"]
//                 [--wrap-fetchmail "CMD ARGS"] [--noop-count N]
//                 [--delays MS,MS...] [--count N] [SCENARIO...]
//
// --wrap runs conveyo-fetch under a tool (strace -c, perf record) to see
// where the time goes.
//
// Scenarios (default: all but link and raw):
//   pop 1000 messages of ~4 KB over POP3        poptls  the same over POP3 TLS
//   imap the same over IMAP                      imaptls the same over IMAP TLS
//   big  one 50 MB message over POP3 (time and peak RSS; a 5 MB one for scale)
//   noop a run over 20,000 messages already forwarded (leave on server;
//        --noop-count N changes the number)
//   link a distant mail server: a delay proxy (tests/support/delayproxy.h)
//        holds every chunk for the one-way delay (--delays, default 0,10,25
//        ms) in front of Dovecot; --count messages of 4 KB (default 300)
//        over POP3 and IMAP, leaving them on the server and deleting them;
//        fetchmail (POP3, --fetchmail) and mpop (POP3, retrieving into a
//        Maildir, --mpop) beside. The SMTP server stays local. Each run gets
//        a fresh mailbox, listed once beforehand so Dovecot's index of it
//        is built outside the timing.
//   raw  500 messages of 4 KB over POP3 at no delay: conveyo-fetch beside a
//        raw POP3 -> SMTP pipe in this process (each RETR, its text passed
//        on as it is, each SMTP reply waited for; no index, no history),
//        one RETR at a time and with the RETRs pipelined
//
// Each run is timed from the start of the process to its exit (the SMTP
// server's later delivery into the Maildir is not counted); peak RSS is the
// child's ru_maxrss, cpu its user + system time (median). Needs root (the servers) and fetchmail for
// --fetchmail.
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "engine/mailindex.h"
#include "net/bsocket.h"
#include "protocols/pop3.h"
#include "support/delayproxy.h"
#include "support/dovecot.h"
#include "support/fetchhome.h"
#include "support/smtpsink.h"
#include "support/tempdir.h"

namespace {

struct Measure {
    double seconds = 0;
    long maxRssKb = 0;
    double cpu = 0;   // user + system seconds of the process
    int status = -1;
};

// Runs argv with extra environment, output to logFile; wall time and peak RSS.
Measure runTimed(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& logFile) {
    Measure m;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = fopen(logFile.c_str(), "w");
        if (out) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.maxRssKb = ru.ru_maxrss;
    m.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

// A loopback connection with a line reader, for the raw pipe.
struct RawConn {
    int fd = -1;
    std::string in;
    ~RawConn() {
        if (fd >= 0) close(fd);
    }
    bool open(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool put(const std::string& s) {
        for (size_t at = 0; at < s.size();) {
            ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }
    // The next line, CR LF included; false when the connection ended.
    bool line(std::string* l) {
        size_t lf;
        while ((lf = in.find('\n')) == std::string::npos) {
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, size_t(n));
        }
        *l = in.substr(0, lf + 1);
        in.erase(0, lf + 1);
        return true;
    }
    // A reply that must begin with code.
    bool reply(const char* code) {
        std::string l;
        return line(&l) && l.compare(0, strlen(code), code) == 0;
    }
};

// The least a forwarder does: RETR each of the n messages (window of them
// asked for ahead; 1 = one at a time), pass the text on to SMTP as it came
// (it is dot-stuffed already), each SMTP reply waited for. Seconds, or -1
// when a server said no.
double rawPipe(int popPort, const std::string& user, int smtpPort, int n, int window) {
    auto t0 = std::chrono::steady_clock::now();
    RawConn pop, smtp;
    bool ok = pop.open(popPort) && pop.reply("+OK") && pop.put("USER " + user + "\r\n") && pop.reply("+OK") &&
              pop.put("PASS pw\r\n") && pop.reply("+OK") && smtp.open(smtpPort) && smtp.reply("220") &&
              smtp.put("HELO raw.example\r\n") && smtp.reply("250");
    int asked = 0;
    for (int i = 1; ok && i <= n; ++i) {
        std::string retrs;
        while (asked < n && asked < i - 1 + window) retrs += "RETR " + std::to_string(++asked) + "\r\n";
        ok = (retrs.empty() || pop.put(retrs)) && pop.reply("+OK");
        std::string msg, l;
        while (ok && (ok = pop.line(&l)) && l != ".\r\n") msg += l;
        ok = ok && smtp.put("MAIL FROM:<raw@example.org>\r\n") && smtp.reply("250") &&
             smtp.put("RCPT TO:<carol@test.example>\r\n") && smtp.reply("250") && smtp.put("DATA\r\n") &&
             smtp.reply("354") && smtp.put(msg + ".\r\n") && smtp.reply("250");
    }
    ok = ok && pop.put("QUIT\r\n") && pop.reply("+OK") && smtp.put("QUIT\r\n") && smtp.reply("221");
    if (!ok) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Bench {
    DovecotPeer dc;
    SmtpSink sink;
    TempDir work;
    bool withFetchmail = false;
    bool withMpop = false;
    std::vector<int> delays{0, 10, 25};
    int linkCount = 300;
    std::vector<std::string> wrap;   // e.g. strace -f -c -o FILE: prefixed to conveyo-fetch
    std::vector<std::string> wrapFetchmail;
    int runs = 3;
    int userNo = 0;
    int noopCount = 20000;

    bool start() {
        bool dcUp = false;
        std::thread t([&] { dcUp = dc.start(); });
        bool sinkUp = sink.start();
        t.join();
        if (!dcUp) fprintf(stderr, "dovecot: %s\n", dc.error.c_str());
        if (!sinkUp) fprintf(stderr, "postfix: %s\n", sink.error.c_str());
        return dcUp && sinkUp;
    }

    // A fresh mailbox with n messages of about size bytes.
    std::string fill(int n, size_t size) {
        std::string user = "bench" + std::to_string(++userNo);
        dc.addUser(user, "pw");
        for (int i = 1; i <= n; ++i) dc.deliver(user, sampleMessage(user + "-" + std::to_string(i), size));
        return user;
    }

    int port(const std::string& proto) const {
        if (proto == "pop") return dc.pop3;
        if (proto == "poptls") return dc.pop3s;
        if (proto == "imap") return dc.imap;
        return dc.imaps;
    }

    // A fresh mailbox of n messages of about size bytes, listed once so
    // that Dovecot's index of it is built before any timing.
    std::string freshMailbox(int n, size_t size) {
        std::string user = fill(n, size);
        PopSession* pop = pop_new();
        std::string login = user + ":pw";
        if (pop_open(pop, DovecotPeer::server(dc.pop3).c_str(), login.c_str(), "POP", 0) < 0 ||
            pop_uidl(pop) < 0 || pop_quit(pop) < 0)
            fprintf(stderr, "listing %s failed: %s %s\n", user.c_str(), pop->socket->errMsg,
                    pop->socket->errText);
        pop_delete(pop);
        return user;
    }

    Measure conveyo(FetchHome& home, const std::string& user, const std::string& proto, const char* leave) {
        return conveyoAt(home, user, proto.rfind("imap", 0) == 0 ? "IMAP" : "POP", port(proto),
                         proto.find("tls") != std::string::npos, leave);
    }

    // conveyo-fetch over one account of user (type "POP" or "IMAP") at port.
    Measure conveyoAt(FetchHome& home, const std::string& user, const char* type, int at, bool tls,
                      const char* leave) {
        FetchSettings set;
        set.smtpHost = SmtpSink::server(sink.port);
        set.dftFwd = "alice@test.example";
        set.caFile = dc.caFile;
        FetchAccount a;
        a.addr = user + "@example.net";
        a.pass = "pw";
        a.user = user;
        a.server = DovecotPeer::server(at);
        a.type = type;
        a.secure = tls ? "-1" : "0";
        a.leave = leave;
        set.accounts = {a};
        home.write(set);
        std::vector<std::string> cmd = wrap;
        cmd.push_back(fetchBinary());
        Measure m = runTimed(cmd, {"XDG_CONFIG_HOME=" + home.config, "XDG_DATA_HOME=" + home.data},
                             work.file("conveyo.log"));
        if (m.status != 0)
            fprintf(stderr, "conveyo-fetch exit %d:\n%s\n", m.status,
                    readFile(work.file("conveyo.log")).substr(0, 2000).c_str());
        return m;
    }

    // fetchmail forwarding the same mailbox to the same SMTP server.
    // keepState: remember what was fetched (POP3 UIDL list), like the index.
    // at: another port for the server (a delay proxy); leave false deletes.
    Measure fetchmail(const std::string& dir, const std::string& user, const std::string& proto,
                      bool keepState, int at = 0, bool leave = true) {
        mkdir(dir.c_str(), 0700);
        std::string rc = dir + "/fetchmailrc";
        bool tls = proto.find("tls") != std::string::npos;
        std::string text =
            "set no bouncemail\nset no syslog\n"
            // The test certificate names localhost (fetchmail does not check IP
            // names); plain runs must not try STARTTLS.
            "poll " +
            std::string(tls ? "localhost" : "127.0.0.1") + " port " + std::to_string(at ? at : port(proto)) +
            " protocol " + (proto.rfind("imap", 0) == 0 ? "IMAP" : "POP3") + (keepState ? " uidl" : "") +
            " auth password\n"
            "  user \"" +
            user +
            "\" there with password \"pw\" is \"bob\" here\n"
            "  smtphost 127.0.0.1/" +
            std::to_string(sink.port) +
            "\n"
            "  smtpname \"bob@test.example\"\n" +
            (leave ? "  keep " : "  ") + (keepState ? "" : "fetchall ") + "no mimedecode\n" +
            (tls ? "  ssl sslcertck sslcertfile \"" + dc.caFile + "\"\n" : "  sslproto ''\n");
        writeFile(rc, text);
        chmod(rc.c_str(), 0600);
        std::vector<std::string> cmd = wrapFetchmail;
        for (const char* a : {"fetchmail", "--nodetach", "--nosyslog", "-f"}) cmd.push_back(a);
        cmd.push_back(rc);
        Measure m = runTimed(cmd, {"FETCHMAILHOME=" + dir, "HOME=" + dir}, work.file("fetchmail.log"));
        // fetchmail exits 1 when there was no mail: not a failure for the no-op run.
        if (m.status == 1 && keepState) m.status = 0;
        if (m.status != 0)
            fprintf(stderr, "fetchmail exit %d:\n%s\n", m.status,
                    readFile(work.file("fetchmail.log")).substr(0, 2000).c_str());
        return m;
    }

    // mpop retrieving the mailbox at port into a Maildir of dir (it does
    // not forward: the most a retriever can do). leave false deletes.
    Measure mpop(const std::string& dir, const std::string& user, int at, bool leave) {
        for (const char* sub : {"", "/Maildir", "/Maildir/new", "/Maildir/cur", "/Maildir/tmp"})
            mkdir((dir + sub).c_str(), 0700);
        std::string rc = dir + "/mpoprc";
        writeFile(rc, "account bench\nhost 127.0.0.1\nport " + std::to_string(at) + "\nuser " + user +
                          "\npassword pw\nauth user\ntls off\ndelivery maildir " + dir + "/Maildir\nkeep " +
                          (leave ? "on" : "off") + "\nuidls_file " + dir + "/uidls\n");
        chmod(rc.c_str(), 0600);
        Measure m = runTimed({"mpop", "-C", rc, "bench"}, {"HOME=" + dir}, work.file("mpop.log"));
        if (m.status != 0)
            fprintf(stderr, "mpop exit %d:\n%s\n", m.status,
                    readFile(work.file("mpop.log")).substr(0, 2000).c_str());
        return m;
    }

    static void report(const char* tool, const char* what, const std::vector<Measure>& ms, int messages) {
        std::vector<double> s, cpu;
        long rss = 0;
        int bad = 0;
        for (const auto& m : ms) {
            s.push_back(m.seconds);
            cpu.push_back(m.cpu);
            rss = std::max(rss, m.maxRssKb);
            if (m.status != 0) ++bad;
        }
        std::sort(s.begin(), s.end());
        std::sort(cpu.begin(), cpu.end());
        double med = s[s.size() / 2];
        printf("%-10s %-34s runs %zu  min %8.3f s  median %8.3f s", tool, what, s.size(), s.front(), med);
        if (messages > 1) printf("  %8.1f msg/s", messages / med);
        if (rss > 0) printf("  cpu %6.3f s  peak RSS %6.1f MB", cpu[cpu.size() / 2], rss / 1024.0);
        if (bad) printf("  (%d runs failed)", bad);
        printf("\n");
        fflush(stdout);
    }

    void throughput(const std::string& proto) {
        const int n = 1000;
        std::string user = fill(n, 4096);
        std::vector<Measure> c, f;
        for (int r = 0; r < runs; ++r) {
            FetchHome home;   // a fresh index: every message is new
            c.push_back(conveyo(home, user, proto, "-1"));
            sink.waitFor("alice", size_t(n) * (r + 1));
        }
        report("conveyo", (std::to_string(n) + " x 4 KB " + proto).c_str(), c, n);
        if (!withFetchmail) return;
        for (int r = 0; r < runs; ++r) {
            f.push_back(fetchmail(work.file("fm-" + proto + std::to_string(r)), user, proto, false));
            sink.waitFor("bob", size_t(n) * (r + 1));
        }
        report("fetchmail", (std::to_string(n) + " x 4 KB " + proto).c_str(), f, n);
    }

    void big() {
        for (int mb : {5, 50}) {
            std::string user = fill(1, size_t(mb) * 1024 * 1024);
            std::vector<Measure> c, f;
            for (int r = 0; r < runs; ++r) {
                FetchHome home;
                c.push_back(conveyo(home, user, "pop", "-1"));
            }
            report("conveyo", (std::to_string(mb) + " MB message pop").c_str(), c, 1);
            if (withFetchmail) {
                for (int r = 0; r < runs; ++r)
                    f.push_back(fetchmail(work.file("fm-big" + std::to_string(mb) + "-" + std::to_string(r)),
                                          user, "pop", false));
                report("fetchmail", (std::to_string(mb) + " MB message pop").c_str(), f, 1);
            }
            sink.clear();
        }
    }

    // A distant mail server: each delay, each protocol and mode, fresh
    // mailboxes; fetchmail (once: its figures barely move) and mpop beside.
    void link() {
        const size_t size = 4096;
        for (int delay : delays) {
            DelayProxy popProxy(dc.pop3, delay), imapProxy(dc.imap, delay);
            if (!popProxy.start() || !imapProxy.start()) {
                fprintf(stderr, "delay proxy: cannot listen\n");
                return;
            }
            for (bool leave : {true, false}) {
                std::string what = std::to_string(linkCount) + " x 4 KB, " + std::to_string(delay) + " ms, " +
                                   (leave ? "leave" : "delete");
                for (const char* type : {"POP", "IMAP"}) {
                    std::vector<Measure> c;
                    for (int r = 0; r < runs; ++r) {
                        std::string user = freshMailbox(linkCount, size);
                        FetchHome home;
                        int at = type[0] == 'P' ? popProxy.port() : imapProxy.port();
                        c.push_back(conveyoAt(home, user, type, at, false, leave ? "-1" : "0"));
                        sink.waitFor("alice", size_t(linkCount) * (r + 1));
                    }
                    report("conveyo", (what + " " + type).c_str(), c, linkCount);
                    sink.clear();
                }
                if (withFetchmail) {
                    std::string user = freshMailbox(linkCount, size);
                    std::string dir = work.file("fm-link-" + user);
                    report("fetchmail", (what + " POP").c_str(),
                           {fetchmail(dir, user, "pop", false, popProxy.port(), leave)}, linkCount);
                    sink.waitFor("bob", size_t(linkCount));
                    sink.clear();
                }
                if (withMpop) {
                    std::vector<Measure> m;
                    for (int r = 0; r < runs; ++r) {
                        std::string user = freshMailbox(linkCount, size);
                        m.push_back(mpop(work.file("mpop-" + user), user, popProxy.port(), leave));
                    }
                    report("mpop", (what + " POP").c_str(), m, linkCount);
                }
            }
        }
    }

    // At no delay the forwarder's own cost shows: conveyo-fetch against a
    // raw pipe with one RETR at a time, and one with its RETRs pipelined.
    void raw() {
        const int n = 500;
        std::string user = freshMailbox(n, 4096);
        std::vector<Measure> c, seq, piped;
        for (int r = 0; r < runs; ++r) {
            FetchHome home;
            c.push_back(conveyo(home, user, "pop", "-1"));
            sink.waitFor("alice", size_t(n) * (r + 1));
        }
        size_t delivered = 0;
        for (int window : {1, 32}) {
            for (int r = 0; r < runs; ++r) {
                Measure m;
                m.seconds = rawPipe(dc.pop3, user, sink.port, n, window);
                m.status = m.seconds < 0 ? 1 : 0;
                (window == 1 ? seq : piped).push_back(m);
                sink.waitFor("carol", delivered += size_t(n));
            }
        }
        report("conveyo", "500 x 4 KB pop, no delay", c, n);
        report("raw pipe", "500 x 4 KB pop, one RETR at a time", seq, n);
        report("raw pipe", "500 x 4 KB pop, RETRs pipelined", piped, n);
        auto median = [](std::vector<Measure> ms) {
            std::sort(ms.begin(), ms.end(),
                      [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
            return ms[ms.size() / 2].seconds;
        };
        printf("conveyo / raw pipe (one RETR at a time): %.2f\n", median(c) / median(seq));
        sink.clear();
    }

    // The 20,000 messages are marked forwarded up front from the server's own
    // UIDL listing (our index, and fetchmail's UID list), so no first run of
    // 20,000 forwards is needed; the timed runs then find nothing to do.
    void noop() {
        const int n = noopCount;
        std::string user = fill(n, 1024);
        PopSession* pop = pop_new();
        std::string login = user + ":pw";
        if (pop_open(pop, DovecotPeer::server(dc.pop3).c_str(), login.c_str(), "POP", 0) < 0 ||
            pop_uidl(pop) < 0) {
            fprintf(stderr, "UIDL listing failed: %s %s\n", pop->socket->errMsg, pop->socket->errText);
            pop_delete(pop);
            return;
        }
        std::vector<std::string> uids;
        for (const char* p = pop->data.text; *p;) {
            const char* e = strstr(p, "\r\n");
            if (!e) break;
            std::string line(p, e);
            uids.push_back(line.substr(line.find(' ') + 1));
            p = e + 2;
        }
        pop_quit(pop);
        pop_delete(pop);

        FetchHome home;
        std::string addr = user + "@example.net";
        mkdir((home.data + "/Conveyo").c_str(), 0700);
        MailIndex* idx = MailIndex_new();
        GetAcctIndex(idx, home.indexFile().c_str(), addr.c_str());
        for (const auto& u : uids) {
            mailIndex_add(idx, u.c_str());
            mailIndex_setStatus(idx, u.c_str(), 'F');
        }
        PutAcctIndex(idx);
        MailIndex_delete(idx);

        std::vector<Measure> c, f;
        for (int r = 0; r < runs; ++r) c.push_back(conveyo(home, user, "pop", "-1"));
        report("conveyo", ("no-op run over " + std::to_string(n) + " forwarded").c_str(), c, 1);
        if (withFetchmail) {
            std::string dir = work.file("fm-noop");
            mkdir(dir.c_str(), 0700);
            std::string ids;
            for (const auto& u : uids) ids += user + "@127.0.0.1 " + u + "\n";
            writeFile(dir + "/.fetchids", ids);
            chmod((dir + "/.fetchids").c_str(), 0600);
            for (int r = 0; r < runs; ++r) f.push_back(fetchmail(dir, user, "pop", true));
            report("fetchmail", ("no-op run over " + std::to_string(n) + " forwarded").c_str(), f, 1);
        }
        sink.waitFor("alice", 1, 2000);
        sink.waitFor("bob", 1, 2000);
        size_t leaked = sink.messages("alice").size() + sink.messages("bob").size();
        if (leaked) printf("  (%zu messages were forwarded: the prepared state did not match)\n", leaked);
        sink.clear();
    }
};

}   // namespace

int main(int argc, char** argv) {
    Bench b;
    std::vector<std::string> scenarios;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--fetchmail")
            b.withFetchmail = true;
        else if (a == "--mpop")
            b.withMpop = true;
        else if (a == "--count" && i + 1 < argc)
            b.linkCount = std::max(1, atoi(argv[++i]));
        else if (a == "--delays" && i + 1 < argc) {
            b.delays.clear();
            for (const char* p = argv[++i]; *p;) {
                b.delays.push_back(atoi(p));
                while (*p && *p != ',') ++p;
                if (*p) ++p;
            }
        } else if (a == "--noop-count" && i + 1 < argc)
            b.noopCount = std::max(1, atoi(argv[++i]));
        else if (a == "--runs" && i + 1 < argc)
            b.runs = std::max(1, atoi(argv[++i]));
        else if ((a == "--wrap" || a == "--wrap-fetchmail") && i + 1 < argc) {
            std::string w = argv[++i];
            auto& into = a == "--wrap" ? b.wrap : b.wrapFetchmail;
            for (size_t p = 0; p < w.size();) {
                size_t e = w.find(' ', p);
                if (e == std::string::npos) e = w.size();
                if (e > p) into.push_back(w.substr(p, e - p));
                p = e + 1;
            }
        } else
            scenarios.push_back(a);
    }
    if (scenarios.empty()) scenarios = {"pop", "poptls", "imap", "imaptls", "big", "noop"};
    if (access(fetchBinary().c_str(), X_OK) != 0) {
        fprintf(stderr, "forward_bench: %s is missing (build the conveyo-fetch target)\n",
                fetchBinary().c_str());
        return 2;
    }
    if (!b.start()) return 1;
    for (const auto& s : scenarios) {
        if (s == "big")
            b.big();
        else if (s == "noop")
            b.noop();
        else if (s == "link")
            b.link();
        else if (s == "raw")
            b.raw();
        else
            b.throughput(s);
        b.sink.clear();
    }
    return 0;
}
