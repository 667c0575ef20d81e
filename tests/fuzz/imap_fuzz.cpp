// SPDX-License-Identifier: GPL-3.0-or-later
// IMAP responses: the input's first byte is the EXISTS count; the rest is
// the server's side of the uid listing, UID FETCH (the literal read piece by
// piece), STORE, CLOSE and LOGOUT, one reply per NUL-separated part.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/trace.h"
#include "fuzzpeer.h"
#include "net/bsocket.h"
#include "protocols/imap.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void failedClearly(ImapSession* s) {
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
    ImapSession* s = imap_new();
    s->exists = data[0];
    {
        PeerPair peer(s->socket, "IMAP", fuzz_script(data + 1, size - 1));
        check(peer.ok());
        int32_t rc = imap_uidList(s);
        if (rc == 0) {
            check(s->data.len >= 0 && size_t(s->data.len) == strlen(s->data.text));
            rc = imap_fetch(s, "7");
        }
        if (rc == 0) {
            check(s->msgLen >= 0);
            int64_t total = 0;
            int32_t n;
            while ((n = imap_readData(s)) > 0) {
                check(n == s->data.len);
                total += n;
                check(total <= s->msgLen);
            }
            rc = n;
            // A literal read to its end gave exactly the announced bytes.
            if (rc == 0) check(total == s->msgLen && imap_readData(s) == 0);
        }
        if (rc == 0) rc = imap_storeDeleted(s, "7");
        if (rc == 0) rc = imap_close(s);
        if (rc < 0) failedClearly(s);
    }
    imap_delete(s);
    return 0;
}
