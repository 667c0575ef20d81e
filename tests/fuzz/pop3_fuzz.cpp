// POP3 replies: the input is the server's side of UIDL, RETR (message read
// piece by piece), DELE and QUIT, one reply per NUL-separated part.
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
    if (size > kFuzzMaxInput) return 0;
    PopSession* s = pop_new();
    {
        PeerPair peer(s->socket, "POP", fuzz_script(data, size));
        check(peer.ok());
        int32_t rc = pop_uidl(s);
        if (rc == 0) {
            check(s->data.len >= 0 && size_t(s->data.len) == strlen(s->data.text));
            rc = pop_retr(s, "1");
        }
        if (rc == 0) {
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
        }
        if (rc == 0) rc = pop_dele(s, "1");
        if (rc == 0) rc = pop_quit(s);
        if (rc < 0) failedClearly(s);
    }
    pop_delete(s);
    return 0;
}
