// SPDX-License-Identifier: GPL-3.0-or-later
// Relay filter: the input, cut into pieces whose sizes its first byte picks,
// goes through SendMsgText into an SMTP session whose peer records the DATA.
// With the filter on, every line that went through it is at most 1000 bytes
// with its CR LF, and taking out the added CR LFs and "X-Original-" prefixes
// gives the input back; with it off, the data is the input.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/relay.h"
#include "foundation/trace.h"
#include "fuzzpeer.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/smtp.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// An SMTP step that must succeed: the peer answers everything with success.
void mustSucceed(int rc, SmtpSession* smtp) {
    if (rc == 0) return;
    fprintf(stderr, "SMTP failed: %s / %s\n", smtp->socket->errMsg ? smtp->socket->errMsg : "",
            smtp->socket->errText ? smtp->socket->errText : "");
    __builtin_trap();
}

// The DATA the client sent, dot-unstuffed, without the terminating line.
std::string dataOf(const std::string& wire) {
    size_t at = wire.find("DATA\r\n");
    check(at != std::string::npos);
    std::string d = wire.substr(at + 6);
    check(d.size() >= 3 && d.compare(d.size() - 3, 3, ".\r\n") == 0);
    d.resize(d.size() - 3);
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < d.size(); ++i) {
        if (lineStart && d[i] == '.') {
            lineStart = false;
            continue;
        }
        out += d[i];
        lineStart = d[i] == '\n';
    }
    return out;
}

std::string withoutCrLf(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            ++i;
            continue;
        }
        r += s[i];
    }
    return r;
}

// out is in with "X-Original-" put before some of its parts.
bool sameBesidesPrefixes(const std::string& in, const std::string& out) {
    static const std::string prefix = "X-Original-";
    size_t i = 0, j = 0;
    while (j < out.size()) {
        if (in.compare(i, prefix.size(), prefix) != 0 && out.compare(j, prefix.size(), prefix) == 0) {
            j += prefix.size();   // an added prefix
            continue;
        }
        if (i >= in.size() || in[i] != out[j]) return false;
        ++i;
        ++j;
    }
    return i == in.size();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        traceOn = 0;
        return true;
    }();
    (void)once;
    if (size < 1 || size > kFuzzMaxInput) return 0;
    static const size_t sizes[] = {0, 1, 2, 3, 7, 64, 1000, 4096};
    const int filter = data[0] & 1;
    const size_t pieceA = sizes[(data[0] >> 1) & 7], pieceB = sizes[(data[0] >> 4) & 7];
    // Message text is handed on as C strings: a NUL arrives as byte 127.
    std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    for (char& c : in)
        if (c == 0) c = 127;

    globals.prefs_smtpVfy = filter;
    SmtpSession* smtp = smtp_new();
    RelayState rs{};
    rs.smtpSession = smtp;
    std::string wire;
    {
        // One reply per command line; the one for the end of data waits in
        // the socket until smtp_endReply reads it.
        PeerPair peer(smtp->socket, "SMTP", {"250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 ok\r\n"}, false);
        check(peer.ok());
        SendMsgReset(&rs);
        mustSucceed(smtp_startMsg(smtp, "s@x", "a@y"), smtp);
        size_t k = 0;
        for (size_t i = 0; i < in.size(); ++k) {
            size_t step = (k & 1) ? pieceB : pieceA;
            if (step == 0) step = in.size();
            std::string piece = in.substr(i, step);
            i += piece.size();
            rs.msgBytes += int32_t(piece.size());
            mustSucceed(SendMsgText(&rs, piece.c_str(), 0), smtp);
        }
        mustSucceed(SendMsgFlush(&rs), smtp);
        mustSucceed(smtp_endMsg(smtp), smtp);
        mustSucceed(smtp_endReply(smtp), smtp);
        wire = peer.received();
    }
    SendMsgFree(&rs);
    smtp_free(smtp);
    globals.prefs_smtpVfy = 0;

    std::string got = dataOf(wire);
    if (in.empty()) {
        check(got.empty());
        return 0;
    }
    bool endsWithLine = in.size() >= 2 && in.compare(in.size() - 2, 2, "\r\n") == 0;
    if (!filter) {
        check(got == (endsWithLine ? in : in + "\r\n"));
        return 0;
    }
    // The text after the last CR LF goes out last and as it is.
    size_t last = in.rfind("\r\n");
    std::string tail = last == std::string::npos ? in : in.substr(last + 2);
    std::string filtered = got;
    if (!tail.empty()) {
        check(got.size() >= tail.size() + 2 &&
              got.compare(got.size() - tail.size() - 2, std::string::npos, tail + "\r\n") == 0);
        filtered.resize(got.size() - tail.size() - 2);
    }
    size_t start = 0;
    while (start < filtered.size()) {
        size_t crlf = filtered.find("\r\n", start);
        check(crlf != std::string::npos);
        check(crlf + 2 - start <= 1000);
        start = crlf + 2;
    }
    check(sameBesidesPrefixes(withoutCrLf(in), withoutCrLf(got)));
    return 0;
}
