#include "engine/relay.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/bridge.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/smtp.h"

namespace {

constexpr int32_t kPendStart = 4096;
constexpr size_t kHeldStart = 256;
constexpr size_t kMaxLine = 1000;   // bytes of one physical line with its CR LF

char* fresh(const char* p, size_t n) {
    char* s = static_cast<char*>(mem_alloc(n + 1));
    if (!s) return nullptr;
    memcpy(s, p, n);
    s[n] = 0;
    return s;
}

int outOfMemory(RelayState* rs) {
    bSocket* so = rs->smtpSession->socket;
    str_set(&so->errMsg, "An error occurred while communicating with the SMTP server.");
    str_set(&so->errText, "Out of memory.");
    trace("WebMail.SendMsgText out of memory");
    bSocket_close(so);
    return -1;
}

// heldHdr becomes the heap string h (null: a fresh empty one) of len bytes in
// a block of cap bytes.
void setHeld(RelayState* rs, char* h, size_t len, size_t cap) {
    if (!h) {
        h = static_cast<char*>(mem_alloc(kHeldStart));
        len = 0;
        cap = h ? kHeldStart : 0;
        if (h) h[0] = 0;
    }
    rs->heldHdr = h;
    rs->heldLen = len;
    rs->heldCap = cap;
}

// Appends a continuation line of n bytes to heldHdr. False when out of
// memory (heldHdr is then unchanged).
bool appendHeld(RelayState* rs, const char* l, size_t n) {
    if (rs->heldLen + n + 1 > rs->heldCap) {
        size_t cap = rs->heldCap ? rs->heldCap : kHeldStart;
        while (cap < rs->heldLen + n + 1) cap *= 2;
        char* p = static_cast<char*>(mem_realloc(rs->heldHdr, cap));
        if (!p) return false;
        rs->heldHdr = p;
        rs->heldCap = cap;
    }
    memcpy(rs->heldHdr + rs->heldLen, l, n + 1);
    rs->heldLen += n;
    return true;
}

// The header is complete: an address header whose list is malformed gets
// the prefix "X-Original-", continuation lines included.
void judgeHeader(char** hdr) {
    const char* h = *hdr;
    const char* colon = strchr(h, ':');
    if (!colon) return;
    size_t n = static_cast<size_t>(colon - h);
    static constexpr const char* names[] = {"From", "To", "Cc", "Reply-To"};
    for (const char* name : names) {
        if (strlen(name) == n && str_ncmpi(h, name, n) == 0) {
            if (!vfyHdrAddr(h)) {
                str_insert(hdr, 1, "X-Original-");
                trace("vfyMailHdr Header modified: %s", *hdr);
            }
            return;
        }
    }
}

// Sends a line that vfyLineLen may have to break (a fresh copy is made only
// when it does).
int sendLine(RelayState* rs, const char* p, size_t n) {
    traceLabel = "WebMail.SendMsgText.Send line";
    if (n <= kMaxLine) return smtp_sendData(rs->smtpSession, p, n);
    char* line = fresh(p, n);
    if (!line) return outOfMemory(rs);
    vfyLineLen(&line);
    int rc = smtp_sendData(rs->smtpSession, line, strlen(line));
    mem_free(line);
    return rc;
}

// Moves the unsplit rest of pendBuf to its start: once per piece, and the
// rest is at most the text after the piece's last CR LF.
void compact(RelayState* rs, int32_t ofs, int32_t scan) {
    if (ofs > 0) {
        memmove(rs->pendBuf, rs->pendBuf + ofs, static_cast<size_t>(rs->pendLen - ofs));
        rs->pendLen -= ofs;
    }
    rs->pendScan = scan - ofs;
    rs->pendBuf[rs->pendLen] = 0;
}

}  // namespace

void SendMsgReset(RelayState* rs) {
    traceLabel = "WebMail.SendMsgReset";
    if (rs->pendBuf) mem_free(rs->pendBuf);
    if (rs->heldHdr) mem_free(rs->heldHdr);
    rs->msgBytes = 0;
    rs->pendBuf = static_cast<char*>(mem_alloc(kPendStart));
    rs->pendSz = rs->pendBuf ? kPendStart : 0;
    if (rs->pendBuf) rs->pendBuf[0] = 0;
    rs->pendLen = 0;
    rs->pendScan = 0;
    rs->inBody = 0;
    setHeld(rs, nullptr, 0, 0);
}

void SendMsgFree(RelayState* rs) {
    if (rs->pendBuf) mem_free(rs->pendBuf);
    if (rs->heldHdr) mem_free(rs->heldHdr);
    rs->pendBuf = nullptr;
    rs->heldHdr = nullptr;
    rs->heldLen = rs->heldCap = 0;
    rs->pendSz = rs->pendLen = rs->pendScan = 0;
}

int SendMsgText(RelayState* rs, const char* text, int flush) {
    traceLabel = "WebMail.SendMsgText";
    if (!text) text = "";
    size_t tlen = strlen(text);
    if (!globals.prefs_smtpVfy) return smtp_sendData(rs->smtpSession, text, tlen);

    traceLabel = "WebMail.SendMsgText.Line at a time send";
    if (!rs->pendBuf || !rs->heldHdr) {
        int32_t counted = rs->msgBytes;   // the caller has already added this piece
        SendMsgReset(rs);
        rs->msgBytes = counted;
        if (!rs->pendBuf || !rs->heldHdr) return outOfMemory(rs);
    }
    if (static_cast<size_t>(rs->pendLen) + tlen + 1 > static_cast<size_t>(rs->pendSz)) {
        // At least the piece or 1024 bytes, and at least half again, so a
        // message that is one endless line still costs linear time.
        size_t grow = tlen > 1024 ? tlen : 1024;
        if (grow < static_cast<size_t>(rs->pendSz) / 2) grow = static_cast<size_t>(rs->pendSz) / 2;
        size_t need = static_cast<size_t>(rs->pendSz) + grow;
        if (need > INT32_MAX) return outOfMemory(rs);
        char* b = static_cast<char*>(mem_realloc(rs->pendBuf, need));
        if (!b) return outOfMemory(rs);
        rs->pendBuf = b;
        rs->pendSz = static_cast<int32_t>(need);
    }
    memcpy(rs->pendBuf + rs->pendLen, text, tlen);
    rs->pendLen += static_cast<int32_t>(tlen);
    rs->pendBuf[rs->pendLen] = 0;

    if (flush == 1) {
        traceLabel = "WebMail.SendMsgText.Flush remaining buffer";
        int rc = 0;
        // A message that ended inside its header (no empty line) still has
        // its last header held back; it goes first, judged like any other.
        if (rs->heldHdr[0]) {
            char* h = rs->heldHdr;
            setHeld(rs, nullptr, 0, 0);
            judgeHeader(&h);
            vfyLineLen(&h);
            rc = smtp_sendData(rs->smtpSession, h, strlen(h));
            mem_free(h);
        }
        if (rc == 0) rc = smtp_sendData(rs->smtpSession, rs->pendBuf, static_cast<size_t>(rs->pendLen));
        rs->pendLen = 0;
        rs->pendScan = 0;
        rs->pendBuf[0] = 0;
        return rc;
    }

    traceLabel = "WebMail.SendMsgText.Loop to send message lines";
    char* buf = rs->pendBuf;
    int32_t ofs = 0;                 // start of the first line not yet handled
    int32_t scan = rs->pendScan;     // no LF before this point
    int32_t run = -1;                // start of body lines that go out as they are
    int rc = 0;
    for (;;) {
        int32_t from = scan > ofs ? scan : ofs;
        const char* lf = from < rs->pendLen
                             ? static_cast<const char*>(memchr(buf + from, '\n', static_cast<size_t>(rs->pendLen - from)))
                             : nullptr;
        if (!lf) {
            scan = rs->pendLen;
            break;
        }
        int32_t i = static_cast<int32_t>(lf - buf);
        scan = i + 1;
        if (i == ofs || buf[i - 1] != '\r') continue;   // a bare LF does not end a line
        int32_t end = i + 1;

        if (rs->inBody) {
            if (static_cast<size_t>(end - ofs) <= kMaxLine) {
                if (run < 0) run = ofs;   // gather: one smtp_sendData for many lines
            } else {
                if (run >= 0 && (rc = smtp_sendData(rs->smtpSession, buf + run, static_cast<size_t>(ofs - run))) < 0) break;
                run = -1;
                if ((rc = sendLine(rs, buf + ofs, static_cast<size_t>(end - ofs))) < 0) break;
            }
        } else {
            if (run >= 0 && (rc = smtp_sendData(rs->smtpSession, buf + run, static_cast<size_t>(ofs - run))) < 0) break;
            run = -1;
            char* line = fresh(buf + ofs, static_cast<size_t>(end - ofs));
            if (!line) {
                rc = outOfMemory(rs);
                break;
            }
            vfyMailHdr(rs, &line);
            if (!line) {
                rc = outOfMemory(rs);
                break;
            }
            if (line[0]) {
                traceLabel = "WebMail.SendMsgText.Send line";
                vfyLineLen(&line);
                rc = smtp_sendData(rs->smtpSession, line, strlen(line));
            }
            mem_free(line);
            traceLabel = "WebMail.SendMsgText.Loop to send message lines";
            if (rc < 0) break;
        }
        ofs = end;
    }
    if (rc == 0 && run >= 0) rc = smtp_sendData(rs->smtpSession, buf + run, static_cast<size_t>(ofs - run));
    compact(rs, ofs, scan);
    return rc;
}

int SendMsgFlush(RelayState* rs) {
    if (!globals.prefs_smtpVfy) return 0;
    if (rs->pendLen == 0 && !(rs->heldHdr && rs->heldHdr[0])) return 0;
    return SendMsgText(rs, "", 1);
}

void vfyMailHdr(RelayState* rs, char** line) {
    traceLabel = "WebMail.vfyMailHdr";
    char* l = *line;
    size_t n = strlen(l);
    if (l[0] == ' ' || l[0] == '\t') {
        // Continuation of the held header: nothing to send yet.
        if (!appendHeld(rs, l, n)) {
            mem_free(l);
            *line = nullptr;
            return;
        }
        l[0] = 0;
        return;
    }
    char* out = rs->heldHdr;   // complete now
    setHeld(rs, l, n, n + 1);
    if (out[0]) judgeHeader(&out);
    if (n == 2 && l[0] == '\r' && l[1] == '\n') {
        str_append(&out, "\r\n");
        mem_free(l);
        setHeld(rs, nullptr, 0, 0);
        rs->inBody = 1;
    }
    *line = out;
}

int vfyHdrAddr(const char* header) {
    traceLabel = "WebMail.vfyHdrAddr";
    const char* colon = strchr(header, ':');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(colon ? colon + 1 : header);
    int local = 0, at = 0, domain = 0;
    bool quoted = false;
    unsigned char prev = 0;
    auto wellFormed = [&]() {
        if (at == 0 && local == 0 && domain == 0) return true;   // empty element
        return at == 1 && local > 0 && domain > 0;
    };
    for (; *p; ++p) {
        unsigned char c = *p;
        if (quoted) {
            if (c == '"') quoted = false;
            prev = c;
            continue;
        }
        if (c == ' ' || c == '\r' || c == '\n') continue;
        if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            if (!wellFormed()) return 0;
            local = at = domain = 0;
        } else if (c == '@') {
            ++at;
        } else if (c == '.' && prev == '.') {
            return 0;
        } else if (c == '<') {
            if (at > 0) return 0;
            local = domain = 0;   // what came before was a display name
        } else if (at == 0) {
            ++local;
        } else {
            ++domain;
        }
        prev = c;
    }
    return wellFormed() ? 1 : 0;
}

void vfyLineLen(char** line) {
    traceLabel = "WebMail.vfyLineLen";
    const char* in = *line;
    size_t n = strlen(in);
    if (n <= kMaxLine) return;

    // A break at a space can come after only a few bytes (the sender places
    // the spaces), so the block grows whenever a break would not fit; the
    // first size is enough for ordinary text.
    size_t cap = n + 2 * (n / 998 + 1) + 1;
    char* out = static_cast<char*>(mem_alloc(cap));
    if (!out) return;   // leave the line as it is rather than lose it
    size_t o = 0;
    size_t lineStart = 0;   // first byte of the current output line, in the input
    size_t col = 0;
    size_t cand = 0;        // break candidate: input index of a space, 0 = none
    bool broke = false;
    for (size_t i = 0; i < n;) {
        ++col;
        if (col == kMaxLine + 1) {
            // Before the last space in reach, else before the byte in column
            // 999 so the line keeps 998 bytes; the walk restarts on the new line.
            size_t brk = cand ? cand : lineStart + 998;
            // Room for this break and the rest of the input unbroken.
            size_t need = o + (brk - lineStart) + 2 + (n - brk) + 1;
            if (need > cap) {
                size_t grown = cap * 2 > need ? cap * 2 : need;
                char* p = static_cast<char*>(mem_realloc(out, grown));
                if (!p) {
                    mem_free(out);
                    return;
                }
                out = p;
                cap = grown;
            }
            memcpy(out + o, in + lineStart, brk - lineStart);
            o += brk - lineStart;
            out[o++] = '\r';
            out[o++] = '\n';
            lineStart = i = brk;
            col = 0;
            cand = 0;
            broke = true;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\n' && i > lineStart && in[i - 1] == '\r') {
            memcpy(out + o, in + lineStart, i + 1 - lineStart);
            o += i + 1 - lineStart;
            lineStart = i + 1;
            col = 0;
            cand = 0;
        } else if (c == ' ' && col >= 2 && col <= 999) {
            cand = i;
        }
        ++i;
    }
    memcpy(out + o, in + lineStart, n - lineStart);
    o += n - lineStart;
    out[o] = 0;
    mem_free(*line);
    *line = out;
    if (broke) trace("vfyLineLen line gtr then 1000: \r\n%s", out);
}

void sendProgress(const char* status, int32_t bytes) {
    traceLabel = "WebMail.sendProgress";
    if (!status) status = "";
    size_t n = strlen(status) + 32;
    char* text = static_cast<char*>(mem_alloc(n));
    if (!text) return;
    snprintf(text, n, "%s  (%iK sent)", status, static_cast<int>(bytes / 1024));
    if (WindowBridge* b = bridge()) b->statusLabel(text);
    mem_free(text);
}
