// SPDX-License-Identifier: GPL-3.0-or-later
// Memory and time of a POP3 server listing of many messages: the listing is
// read, compared with the index and the new messages queued (the account's
// OpenAccount), against an in-process scripted POP3 server.
//
//   listing_bench [count [id-length]]   # default 1,000,000 identifiers of 16
//                                       # characters (Dovecot's form)
//
// Two visits: the first (every message new: queued and added to the index)
// and the next (every message known). Peak memory is the growth of the
// process's peak resident size (VmHWM, reset before each visit) over what it
// held before; the listing's own size is what the server sent.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "accounts/popmail.h"
#include "engine/mailindex.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/scriptserver.h"
#include "support/tempdir.h"

namespace {

long statusKb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + strlen(field));
    return -1;
}

void resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

}   // namespace

int main(int argc, char** argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    int idLength = argc > 2 ? std::atoi(argv[2]) : 16;
    if (idLength < 8 || idLength > 200) idLength = 16;
    TempDir dir;
    InitGlobals();
    prefs_load();
    globals.indexPath = str_concat(dir.file("Conveyo Index").c_str());

    std::string listing;
    listing.reserve(static_cast<size_t>(count) * (static_cast<size_t>(idLength) + 12));
    const std::string pad(static_cast<size_t>(idLength - 8), 'c');
    char head[48];
    for (long i = 1; i <= count; ++i) {
        snprintf(head, sizeof head, "%ld %08lX", i, i);
        listing += head + pad + "\r\n";
    }
    printf("listing: %ld identifiers of %d characters, %.1f MB\n", count, idLength, listing.size() / 1e6);

    for (int visit = 1; visit <= 2; ++visit) {
        ScriptServer pop;
        pop.send("+OK ready\r\n")
            .expectLine("CAPA")
            .send("-ERR unknown command\r\n")
            .expectLine("USER joe")
            .send("+OK\r\n")
            .expectLine("PASS pw")
            .send("+OK\r\n")
            .expectLine("RSET")
            .send("+OK\r\n")
            .expectLine("UIDL")
            .send("+OK\r\n" + listing + ".\r\n")
            .expectLine("QUIT")
            .send("+OK\r\n")
            .close();
        pop.start();
        std::string server = "127.0.0.1:" + std::to_string(pop.port());
        globals.curAcctAddr = "me@example.net";
        globals.curAcctLeave = "-1";

        MailIndex* idx = MailIndex_new();
        GetAcctIndex(idx, globals.indexPath, "me@example.net");
        threadState.mailIndex = idx;
        threadState.indexChanged = 0;
        AccountModule m{};
        m.acct.addr = "me@example.net";
        m.acct.user = "joe";
        m.acct.secret = "pw";
        m.acct.server = server.c_str();
        m.acct.secure = "0";
        m.acct.type = "POP";
        PopMail_Init(&m);

        long before = statusKb("VmRSS:");
        resetPeak();
        auto t0 = std::chrono::steady_clock::now();
        int rc = m.OpenAccount(&m);
        auto t1 = std::chrono::steady_clock::now();
        long peak = statusKb("VmHWM:");
        m.CloseAccount(&m);
        pop.finish();
        double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        printf("visit %d (%s): rc %d, queued %d, %.0f ms, peak growth %.1f MB (%.2f x the listing)\n", visit,
               visit == 1 ? "all new" : "all known", rc, m.msgCount, ms, (peak - before) / 1024.0,
               (peak - before) * 1024.0 / listing.size());

        // What the first visit forwarded, so that the second finds them known.
        if (visit == 1)
            for (int i = 0; i < idx->count; ++i) idx->stats[i][0] = 'F';
        PutAcctIndex(idx);
        MailIndex_delete(idx);
        threadState.mailIndex = nullptr;
        buf_free(&m.msgList);
        m.freeState(m.state);
    }
    FreeGlobals();
    return 0;
}
