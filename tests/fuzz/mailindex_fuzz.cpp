// SPDX-License-Identifier: GPL-3.0-or-later
// Mail index with its journal: the input, split where its first byte says,
// is the index file and the journal. Whatever they hold, a message marked
// forwarded is still known as forwarded after the account is written back
// and after a reorganisation.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/mailindex.h"
#include "foundation/trace.h"
#include "fuzzpeer.h"
#include "prefs/globals.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

const char* const kAddr = "joe@example.org";

// Status of id after loading the account afresh.
char reloaded(const std::string& path, const char* id) {
    MailIndex* idx = MailIndex_new();
    GetAcctIndex(idx, path.c_str(), kAddr);
    char st = mailIndex_status(idx, id);
    MailIndex_delete(idx);
    return st;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        traceOn = 0;
        return fuzz_tempDir();
    }();
    if (size < 1 || size > kFuzzMaxInput) return 0;
    const std::string path = dir + "/Conveyo Index";
    size_t split = 1 + fuzz_splitAt(data, size);
    check(fuzz_writeFile(path, data + 1, split - 1));
    check(fuzz_writeFile(dir + "/Conveyo Index Journal", data + split, size - split));

    MailIndex* idx = MailIndex_new();
    GetAcctIndex(idx, path.c_str(), kAddr);
    // The first few known messages are forwarded again, one is deleted, and
    // a new one is forwarded.
    std::vector<std::string> forwarded;
    for (int i = 0; i < idx->count && i < 4; ++i) {
        std::string id = idx->ids[i];
        if (i == 3) {
            if (mailIndex_status(idx, id.c_str()) != 'F') mailIndex_setStatus(idx, id.c_str(), 'D');
            continue;
        }
        // Every id is remembered, whatever bytes it holds (escaped on file).
        if (mailIndex_setStatus(idx, id.c_str(), 'F') == 0) forwarded.push_back(id);
    }
    // New ids a hostile server may send: plain, and ones only the escaped form can hold.
    for (const char* id : {"fuzz-new-id", "[fuzz\tnew]", " fuzz\r\nnew%"}) {
        check(mailIndex_add(idx, id) == 0);
        check(mailIndex_setStatus(idx, id, 'F') == 0);
        forwarded.push_back(id);
    }
    for (const std::string& id : forwarded) check(mailIndex_status(idx, id.c_str()) == 'F');
    int put = PutAcctIndex(idx);
    MailIndex_delete(idx);
    // Written back or not, the journal keeps what was forwarded.
    for (const std::string& id : forwarded) check(reloaded(path, id.c_str()) == 'E');

    char* saved = globals.prefs_acctAddr[0];
    globals.prefs_acctAddr[0] = const_cast<char*>(kAddr);
    MailIndex* reorg = MailIndex_new();
    ReorgIndex(reorg, path.c_str());
    MailIndex_delete(reorg);
    globals.prefs_acctAddr[0] = saved;
    for (const std::string& id : forwarded) check(reloaded(path, id.c_str()) == 'E');
    (void)put;
    return 0;
}
