// SPDX-License-Identifier: GPL-3.0-or-later
// SMTP replies: the input's first byte picks no login or AUTH (with
// bit 4, an access token and its SASL exchange), one or two recipients;
// the rest is the server's side of the whole dialogue (greeting, EHLO,
// AUTH, envelope, DATA, end of message, QUIT), one reply per NUL-separated
// part, over a loopback connection the client opens itself.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/trace.h"
#include "fuzzpeer.h"
#include "net/bsocket.h"
#include "protocols/smtp.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static LoopbackPeer* peer = [] {
        traceOn = 0;
        return new LoopbackPeer();
    }();
    if (size < 1 || size > kFuzzMaxInput) return 0;
    const char* auth = (data[0] & 1) ? "1" : "0";
    const char* rcpts = (data[0] & 2) ? "a@y, b@z" : "a@y";
    bool bearer = (data[0] & 4) != 0;
    peer->serve(fuzz_script(data + 1, size - 1));
    std::string server = "127.0.0.1:" + std::to_string(peer->port());
    SmtpSession* s = smtp_new();
    int rc = smtp_open(s, server.c_str(), auth, "user:pass", 0, bearer);
    if (rc == 0) rc = smtp_startMsg(s, "s@x", rcpts);
    if (rc == 0) rc = smtp_sendData(s, "Subject: x\r\n\r\n.body\r\n");
    if (rc == 0) rc = smtp_endMsg(s);
    if (rc == 0) rc = smtp_endReply(s);
    if (rc == 0) rc = smtp_quit(s);
    if (rc < 0) {
        check(s->socket->errMsg && s->socket->errMsg[0] && s->socket->errText);
        check(s->socket->sock == -1);
    }
    if (s->socket->sock != -1) bSocket_close(s->socket);
    smtp_free(s);
    peer->wait();
    return 0;
}
