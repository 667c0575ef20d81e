// SPDX-License-Identifier: GPL-3.0-or-later
// conveyo-fetch --watch: how soon a message delivered into a watched
// mailbox is forwarded, and what an idle watch costs.
//
//   watch_bench [--count N] [--idle-seconds S] [--accounts N]
//
// A private Dovecot (IMAP with IDLE) holds the mail, a private Postfix takes
// it; both on loopback, both need root. The watch runs over --accounts IMAP
// accounts (default 2); then
//   latency: --count messages (default 20) are delivered one by one into
//     the first account's Maildir, each once the one before was forwarded;
//     for each, the time from the delivery to the runner's line saying the
//     SMTP server took it (its output is read every 20 ms), and to the
//     message in Postfix's Maildir;
//   idle: the runner's user + system CPU seconds (/proc/PID/stat) over
//     --idle-seconds (default 600) with nothing arriving.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dovecot.h"
#include "support/fetchhome.h"
#include "support/smtpsink.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User + system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3 on; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = atoll(field.c_str());
        if (i == 15) stime = atoll(field.c_str());
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

void report(const char* what, std::vector<double> s) {
    std::sort(s.begin(), s.end());
    if (s.empty()) return;
    printf("%s: median %.3f s, worst %.3f s, best %.3f s (%zu messages)\n", what, s[s.size() / 2], s.back(),
           s.front(), s.size());
}

}   // namespace

int main(int argc, char** argv) {
    int messages = 20, idleSeconds = 600, accounts = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--count") == 0) messages = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--accounts") == 0) accounts = atoi(argv[i + 1]);
    }
    DovecotPeer dc;
    SmtpSink sink;
    if (!dc.start() || !sink.start()) {
        fprintf(stderr, "servers did not start: %s %s\n", dc.error.c_str(), sink.error.c_str());
        return 1;
    }
    FetchHome home;
    FetchSettings set;
    set.smtpHost = SmtpSink::server(sink.port);
    set.dftFwd = "alice@test.example";
    set.caFile = dc.caFile;
    for (int a = 0; a < accounts; ++a) {
        FetchAccount acct;
        acct.user = "watch" + std::to_string(a);
        acct.addr = acct.user + "@example.net";
        acct.pass = "pw";
        acct.server = DovecotPeer::server(dc.imap);
        acct.type = "IMAP";
        if (!dc.addUser(acct.user, acct.pass)) return 1;
        set.accounts.push_back(acct);
    }
    home.write(set);

    std::vector<double> toRunner, toSink;
    double idleCpu = -1;
    int phase = 0, sent = 0;
    Clock::time_point deliveredAt, idleFrom;
    double cpuFrom = 0;
    std::string tag;
    auto r = home.runWatching(
        [&](const std::string& out, pid_t pid) {
            if (phase == 0) {   // the first pass is over, the watchers are in IDLE
                if (out.find("Forwarded ") == std::string::npos) return true;
                std::this_thread::sleep_for(std::chrono::seconds(2));
                phase = 1;
            }
            if (phase == 1) {
                if (sent > 0 && count(out, "sample " + tag + "\n") == 0) return true;
                if (sent > 0) {
                    toRunner.push_back(since(deliveredAt));
                    while (sink.messages("alice").size() < size_t(sent)) usleep(2000);
                    toSink.push_back(since(deliveredAt));
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                if (sent == messages) {
                    phase = 2;
                    idleFrom = Clock::now();
                    cpuFrom = cpuSeconds(pid);
                    return true;
                }
                tag = "watch-" + std::to_string(++sent);
                deliveredAt = Clock::now();
                dc.deliver("watch0", sampleMessage(tag, 4000));
                return true;
            }
            if (since(idleFrom) < idleSeconds) return true;
            idleCpu = cpuSeconds(pid) - cpuFrom;
            kill(pid, SIGTERM);
            return false;
        },
        (idleSeconds + 300) * 1000, {"--watch"});
    report("delivery to forwarded (runner's line)", toRunner);
    report("delivery to the SMTP server's Maildir", toSink);
    printf("idle: %.3f CPU seconds over %d s with %d accounts watched\n", idleCpu, idleSeconds, accounts);
    printf("exit status %d\n", r.status);
    return r.status == 0 && int(toRunner.size()) == messages ? 0 : 1;
}
