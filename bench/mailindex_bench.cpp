// SPDX-License-Identifier: GPL-3.0-or-later
// Mail index: loading and comparing a large account, rewriting it, and the
// cost of one journalled status change.
//
// Usage: mailindex_bench [folder]   (default: a temporary folder)
#include <chrono>
#include <cstdio>
#include <string>

#include "engine/mailindex.h"
#include "foundation/codec.h"
#include "foundation/trace.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string hdr(const char* address) {
    char* enc = base64_encode(address, 0, nullptr);
    std::string h = std::string("[") + enc + "]\r\n";
    mem_free(enc);
    return h;
}

// A POP3-style unique identifier.
std::string uid(int i) {
    char buf[64];
    snprintf(buf, sizeof buf, "UID%08d-1a2b3c4d5e6f%04d", i, i % 9973);
    return buf;
}

}   // namespace

int main(int argc, char** argv) {
    TempDir tmp;
    std::string folder = argc > 1 ? argv[1] : tmp.path;
    std::string index = folder + "/Conveyo Index";
    const int kEntries = 100000;
    const int kNew = 1000;   // listed by the server, not yet in the index

    // Other accounts before and after, so the rewrite has sections to carry.
    std::string file = hdr("first@example.org");
    for (int i = 0; i < 2000; ++i) file += "f" + std::to_string(i) + "\tF\r\n";
    file += hdr("big@example.org");
    for (int i = 0; i < kEntries; ++i) file += uid(i) + (i % 50 ? "\tF\r\n" : "\tD\r\n");
    file += hdr("last@example.org");
    for (int i = 0; i < 2000; ++i) file += "l" + std::to_string(i) + "\tF\r\n";
    writeFile(index, file);
    printf("index file: %zu bytes, %d entries in the account\n", file.size(), kEntries);

    // Load, then compare the server's listing as an account module does.
    auto t = Clock::now();
    MailIndex* idx = MailIndex_new();
    GetAcctIndex(idx, index.c_str(), "BIG@example.org");
    double load = msSince(t);

    t = Clock::now();
    int fresh = 0, again = 0, cleanup = 0;
    for (int i = kNew; i < kEntries + kNew; ++i) {   // the oldest kNew are gone from the server
        std::string id = uid(i);
        char* st = mailIndex_lookup(idx, id.c_str());
        if (st[0] == 'X') {
            mailIndex_add(idx, id.c_str());
            ++fresh;
        } else if (st[0] == 'E') {
            mailIndex_setStatus(idx, id.c_str(), 'F');
            ++again;
        } else if (st[0] == 'C') {
            ++cleanup;
        }
        mem_free(st);
    }
    double compare = msSince(t);
    printf("GetAcctIndex of %d entries:          %8.1f ms\n", idx->count - fresh, load);
    printf("compare %d listed identifiers:      %8.1f ms  (%d new, %d seen again, %d to delete again)\n",
           kEntries, compare, fresh, again, cleanup);

    // Journalled marks: the new messages forwarded one by one.
    const int kMarks = 200;
    t = Clock::now();
    for (int i = kEntries; i < kEntries + kMarks; ++i) mailIndex_setStatus(idx, uid(i).c_str(), 'F');
    double marks = msSince(t);
    printf("journalled status change (fdatasync): %8.3f ms each (%d changes)\n", marks / kMarks, kMarks);

    t = Clock::now();
    int rc = PutAcctIndex(idx);
    double put = msSince(t);
    printf("PutAcctIndex of %d entries:          %8.1f ms  (result %d)\n", idx->count, put, rc);

    MailIndex_delete(idx);
    return rc == 0 ? 0 : 1;
}
