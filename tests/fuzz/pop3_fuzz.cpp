// SPDX-License-Identifier: GPL-3.0-or-later
// POP3 replies: the input's first byte picks a server without pipelining
// (even) or with it (odd); the rest is the server's side of UIDL (with LIST
// when pipelining), then per message RETR (read piece by piece) and DELE,
// then QUIT, one reply per NUL-separated part. Pipelining asks for three
// messages, their RETRs sent ahead and the DELEs queued; else one.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/trace.h"
#include "fuzzpeer.h"
#include "net/bsocket.h"
#include "protocols/pop3.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A failure leaves a clear error and a closed connection.
void failedClearly(PopSession* s) {
    check(s->socket->errMsg && s->socket->errMsg[0] && s->socket->errText);
    check(s->socket->sock == -1);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        traceOn = 0;
        return true;
    }();
    (void)once;
    if (size < 1 || size > kFuzzMaxInput) return 0;
    PopSession* s = pop_new();
    {
        PeerPair peer(s->socket, "POP", fuzz_script(data + 1, size - 1));
        check(peer.ok());
        s->pipelining = data[0] & 1;
        const char* nums[] = {"1", "2", "3"};
        const int msgs = s->pipelining ? 3 : 1;
        int32_t rc = pop_uidl(s);
        if (rc == 0) check(s->data.len >= 0 && size_t(s->data.len) == strlen(s->data.text));
        for (int i = 0; i < msgs && rc == 0; ++i) {
            // The window may take fewer (LIST sizes from the input).
            rc = pop_retrAhead(s, nums[i]);
            check(rc >= 0 && rc <= s->pipelining);
            rc = 0;
        }
        for (int i = 0; i < msgs && rc == 0; ++i) {
            rc = pop_retr(s, nums[i]);
            if (rc < 0) break;
            int32_t n;
            int pieces = 0;
            while ((n = pop_readData(s)) > 0) {
                check(n == s->data.len);
                ++pieces;
                check(pieces < 100000);
            }
            rc = n;
            // After the end, every further call gives 0 again.
            if (rc == 0) check(pop_readData(s) == 0);
            if (rc == 0) rc = pop_dele(s, nums[i]);
        }
        if (rc == 0) rc = pop_quit(s);
        if (rc < 0) failedClearly(s);
    }
    pop_delete(s);
    return 0;
}
