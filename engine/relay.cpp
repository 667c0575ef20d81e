// SPDX-License-Identifier: GPL-3.0-or-later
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
constexpr size_t kMaxLine = 1000;   // bytes of one physical line with its CR LF

int outOfMemory(RelayState* rs) {
    bSocket* so = rs->smtpSession->socket;
    str_set(&so->errMsg, "An error occurred while communicating with the SMTP server.");
    str_set(&so->errText, "Out of memory.");
    trace("WebMail.SendMsgText out of memory");
    bSocket_close(so);
    return -1;
}

// The held header as a heap string ("" when none), heldHdr left empty.
char* takeHeld(RelayState* rs) {
    char* h = buf_take(&rs->heldHdr);
    return h ? h : str_concat("");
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
    char* line = str_copyN(p, n);
    if (!line) return outOfMemory(rs);
    vfyLineLen(&line);
    int rc = smtp_sendData(rs->smtpSession, line, strlen(line));
    mem_free(line);
    return rc;
}

// Moves the unsplit rest of pendBuf to its start: once per piece, and the
// rest is at most the text after the piece's last CR LF.
void compact(RelayState* rs, int32_t ofs, int32_t scan) {
    Buffer& p = rs->pendBuf;
    if (ofs > 0) {
        memmove(p.text, p.text + ofs, static_cast<size_t>(p.len - ofs));
        p.len -= ofs;
    }
    rs->pendScan = scan - ofs;
    p.text[p.len] = 0;
}

}   // namespace

void SendMsgReset(RelayState* rs) {
    traceLabel = "WebMail.SendMsgReset";
    SendMsgFree(rs);
    rs->msgBytes = 0;
    rs->peek = HeaderPeek{};
    buf_reserve(&rs->pendBuf, kPendStart - 1);
    rs->inBody = 0;
}

namespace {

enum PeekMode : int32_t { AtLineStart = 0, InName, Capturing, Skipping, PeekDone };
// A header that runs on this long is not one to read a sender from.
constexpr int32_t kPeekHeaderMax = 1 << 20;

void peekAppend(HeaderPeek* hp, char c) {
    if (*hp->fieldLen >= kPeekMax - 1) return;
    hp->field[(*hp->fieldLen)++] = c;
    hp->field[*hp->fieldLen] = 0;
}

void peekNameEnd(HeaderPeek* hp) {
    hp->name[hp->nameLen] = 0;
    hp->field = nullptr;
    if (str_cmpi(hp->name, "From") == 0 && hp->fromLen == 0) {
        hp->field = hp->from;
        hp->fieldLen = &hp->fromLen;
    } else if (str_cmpi(hp->name, "Subject") == 0 && hp->subjectLen == 0) {
        hp->field = hp->subject;
        hp->fieldLen = &hp->subjectLen;
    }
    hp->mode = hp->field ? Capturing : Skipping;
}

}   // namespace

void headerPeek_add(HeaderPeek* hp, const char* data, size_t n) {
    for (size_t i = 0; i < n && hp->mode != PeekDone; ++i) {
        char c = data[i];
        if (++hp->seen > kPeekHeaderMax) {
            hp->mode = PeekDone;
            break;
        }
        switch (hp->mode) {
            case AtLineStart:
                if (c == '\r' || c == '\n') {
                    hp->mode = PeekDone;   // the empty line: the body begins
                } else if (c == ' ' || c == '\t') {
                    // A folded line continues the header before it.
                    hp->mode = hp->field ? Capturing : Skipping;
                    if (hp->field && *hp->fieldLen > 0) peekAppend(hp, ' ');
                } else {
                    hp->field = nullptr;
                    hp->nameLen = 0;
                    hp->name[hp->nameLen++] = c;
                    hp->mode = InName;
                }
                break;
            case InName:
                if (c == ':') {
                    peekNameEnd(hp);
                } else if (c == '\n') {
                    hp->mode = AtLineStart;
                } else if (hp->nameLen < static_cast<int32_t>(sizeof hp->name) - 1) {
                    hp->name[hp->nameLen++] = c;
                } else {
                    hp->mode = Skipping;
                }
                break;
            case Capturing:
                if (c == '\n') {
                    hp->mode = AtLineStart;
                } else if (c != '\r' && !((c == ' ' || c == '\t') && *hp->fieldLen == 0)) {
                    peekAppend(hp, c == '\t' ? ' ' : c);
                }
                break;
            case Skipping:
                if (c == '\n') hp->mode = AtLineStart;
                break;
        }
    }
}

void SendMsgFree(RelayState* rs) {
    buf_free(&rs->pendBuf);
    buf_free(&rs->heldHdr);
    rs->pendScan = 0;
}

int SendMsgText(RelayState* rs, const char* text, int flush) {
    traceLabel = "WebMail.SendMsgText";
    if (!text) text = "";
    size_t tlen = strlen(text);
    if (!globals.prefs_smtpVfy) return smtp_sendData(rs->smtpSession, text, tlen);

    traceLabel = "WebMail.SendMsgText.Line at a time send";
    // The buffer doubles, so a message that is one endless line still costs
    // linear time.
    if (!buf_reserve(&rs->pendBuf, kPendStart - 1) || !buf_append(&rs->pendBuf, text, tlen))
        return outOfMemory(rs);

    if (flush == 1) {
        traceLabel = "WebMail.SendMsgText.Flush remaining buffer";
        int rc = 0;
        // A message that ended inside its header (no empty line) still has
        // its last header held back; it goes first, judged like any other.
        if (rs->heldHdr.len > 0) {
            char* h = takeHeld(rs);
            judgeHeader(&h);
            vfyLineLen(&h);
            rc = smtp_sendData(rs->smtpSession, h, strlen(h));
            mem_free(h);
        }
        if (rc == 0)
            rc = smtp_sendData(rs->smtpSession, rs->pendBuf.text, static_cast<size_t>(rs->pendBuf.len));
        buf_clear(&rs->pendBuf);
        rs->pendScan = 0;
        return rc;
    }

    traceLabel = "WebMail.SendMsgText.Loop to send message lines";
    char* buf = rs->pendBuf.text;
    const int32_t pendLen = rs->pendBuf.len;
    int32_t ofs = 0;               // start of the first line not yet handled
    int32_t scan = rs->pendScan;   // no LF before this point
    int32_t run = -1;              // start of body lines that go out as they are
    int rc = 0;
    for (;;) {
        int32_t from = scan > ofs ? scan : ofs;
        const char* lf =
            from < pendLen
                ? static_cast<const char*>(memchr(buf + from, '\n', static_cast<size_t>(pendLen - from)))
                : nullptr;
        if (!lf) {
            scan = pendLen;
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
                if (run >= 0 &&
                    (rc = smtp_sendData(rs->smtpSession, buf + run, static_cast<size_t>(ofs - run))) < 0)
                    break;
                run = -1;
                if ((rc = sendLine(rs, buf + ofs, static_cast<size_t>(end - ofs))) < 0) break;
            }
        } else {
            if (run >= 0 &&
                (rc = smtp_sendData(rs->smtpSession, buf + run, static_cast<size_t>(ofs - run))) < 0)
                break;
            run = -1;
            char* line = str_copyN(buf + ofs, static_cast<size_t>(end - ofs));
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
    if (rs->pendBuf.len == 0 && rs->heldHdr.len == 0) return 0;
    return SendMsgText(rs, "", 1);
}

void vfyMailHdr(RelayState* rs, char** line) {
    traceLabel = "WebMail.vfyMailHdr";
    char* l = *line;
    size_t n = strlen(l);
    if (l[0] == ' ' || l[0] == '\t') {
        // Continuation of the held header: nothing to send yet.
        if (!buf_append(&rs->heldHdr, l, n)) {
            mem_free(l);
            *line = nullptr;
            return;
        }
        l[0] = 0;
        return;
    }
    char* out = takeHeld(rs);   // complete now
    if (out[0]) judgeHeader(&out);
    if (n == 2 && l[0] == '\r' && l[1] == '\n') {
        str_append(&out, "\r\n");
        mem_free(l);
        rs->inBody = 1;
    } else {
        rs->heldHdr =
            Buffer{l, static_cast<int32_t>(n), static_cast<int32_t>(n + 1)};   // the new line is held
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
    // the spaces), so the block grows as breaks are added; the first size is
    // enough for ordinary text.
    Buffer out;
    if (!buf_reserve(&out, int64_t(n + 2 * (n / 998 + 1)))) return;   // the line stays as it is
    bool held = true;
    size_t lineStart = 0;   // first byte of the current output line, in the input
    size_t col = 0;
    size_t cand = 0;   // break candidate: input index of a space, 0 = none
    bool broke = false;
    for (size_t i = 0; i < n;) {
        ++col;
        if (col == kMaxLine + 1) {
            // Before the last space in reach, else before the byte in column
            // 999 so the line keeps 998 bytes; the walk restarts on the new line.
            size_t brk = cand ? cand : lineStart + 998;
            held = held && buf_append(&out, in + lineStart, brk - lineStart) && buf_append(&out, "\r\n", 2);
            lineStart = i = brk;
            col = 0;
            cand = 0;
            broke = true;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\n' && i > lineStart && in[i - 1] == '\r') {
            held = held && buf_append(&out, in + lineStart, i + 1 - lineStart);
            lineStart = i + 1;
            col = 0;
            cand = 0;
        } else if (c == ' ' && col >= 2 && col <= 999) {
            cand = i;
        }
        ++i;
    }
    held = held && buf_append(&out, in + lineStart, n - lineStart);
    if (!held) {
        buf_free(&out);   // the line stays as it is rather than being lost
        return;
    }
    mem_free(*line);
    *line = buf_take(&out);
    if (broke) trace("vfyLineLen line gtr then 1000: \r\n%s", *line);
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
