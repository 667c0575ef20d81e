#include "protocols/smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/session.h"

namespace {

// Message data is written once this much has gathered: big enough that a
// large message costs few system calls, small enough to stream.
constexpr size_t kDataFlush = 64 * 1024;

// Sets the socket's error texts for a failure found before anything was sent.
int refuse(SmtpSession* s, const char* msg, const char* cause) {
    bSocket* so = s->socket;
    str_set(&so->errMsg, msg);
    str_set(&so->errText, cause);
    trace("SMTP refused: %s", cause);
    bSocket_close(so);
    return -1;
}

// Sends one command line; traceText (without CR LF) replaces the line in the
// trace when the line carries a secret.
int sendCmd(SmtpSession* s, const char* line, const char* traceText = nullptr) {
    char* cmd = str_concat(line, "\r\n");
    if (traceText)
        trace("SMTP<-%s\r\n", traceText);
    else
        trace("SMTP<-%s", cmd);
    int rc = bSocket_write(s->socket, cmd);
    mem_free(cmd);
    return rc;
}

// Reads a reply to its last line (a hyphen after the code means more lines
// follow) and checks that each line begins with code. Reading every line,
// not just the first, keeps pipelined replies in step.
int readReply(SmtpSession* s, const char* code) {
    for (;;) {
        if (bSocket_readSocket(s->socket) < 0) return -1;
        const char* line = s->socket->lastLine;
        trace("SMTP->%s", line);
        if (strncmp(line, code, 3) != 0) {
            bSocket_serverError(s->socket);
            return -1;
        }
        if (line[3] != '-') return 0;
    }
}

// The local end of the connection as an address literal: "[192.0.2.1]" or
// "[IPv6:2001:db8::1]". A HELO name that is neither a host name nor a
// literal is refused by strict servers.
char* localLiteral(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "127.0.0.1";
    bool v6 = false;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
        } else if (ss.ss_family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
            if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
                inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text);
            } else {
                inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
                v6 = true;
            }
        }
    }
    return str_concat("[", v6 ? "IPv6:" : "", text, "]");
}

bool reserve(SmtpSession* s, size_t need) {
    if (need <= s->outCap) return true;
    size_t cap = s->outCap ? s->outCap : kDataFlush + 1024;
    while (cap < need) cap *= 2;
    char* b = static_cast<char*>(mem_realloc(s->outBuf, cap));
    if (!b) return false;
    s->outBuf = b;
    s->outCap = cap;
    return true;
}

int flushData(SmtpSession* s) {
    if (s->outLen == 0) return 0;
    size_t n = s->outLen;
    s->outLen = 0;
    return bSocket_writeBytes(s->socket, s->outBuf, n);
}

// Next non-empty comma-separated field of a forward-to list, trimmed of
// blanks and tabs; *at moves past it. False at the end of the list.
bool addressNext(const char** at, const char** field, size_t* len) {
    const char* p = *at;
    while (*p) {
        const char* end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        const char* a = p;
        const char* b = end;
        while (a < b && (*a == ' ' || *a == '\t')) ++a;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t')) --b;
        p = *end ? end + 1 : end;
        if (a < b) {
            *at = p;
            *field = a;
            *len = static_cast<size_t>(b - a);
            return true;
        }
    }
    *at = p;
    return false;
}

}  // namespace

const char* const kAddressRule =
    "An address may not contain spaces, \"<\", \">\" or control characters.";

bool smtp_findBadAddress(const char* list, const char** bad, size_t* len) {
    const char* at = list ? list : "";
    const char* field;
    size_t n;
    while (addressNext(&at, &field, &n)) {
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(field[i]);
            if (c < 0x20 || c == 0x7f || c == ' ' || c == '<' || c == '>') {
                *bad = field;
                *len = n;
                return true;
            }
        }
    }
    return false;
}

SmtpSession* smtp_new() {
    auto* s = static_cast<SmtpSession*>(mem_alloc(sizeof(SmtpSession)));
    if (!s) return nullptr;
    memset(s, 0, sizeof *s);
    s->socket = bSocket_new();
    return s;
}

void smtp_free(SmtpSession* s) {
    if (!s) return;
    if (s->socket) bSocket_free(s->socket);
    if (s->outBuf) mem_free(s->outBuf);
    mem_free(s);
}

int smtp_open(SmtpSession* s, const char* server, const char* auth, const char* login, int secure) {
    traceLabel = "SMTP.smtp_open";
    char* host = nullptr;
    char* cmd = nullptr;
    char* user = nullptr;
    char* b64 = nullptr;
    char** locals[5];
    str_initLocals(locals, &host, &cmd, &user, &b64);
    int rc = -1;

    int port = 0;
    int portRc = bSocket_splitServer(server ? server : "", secure ? 465 : 25, &host, &port);
    s->port = port;
    s->outLen = 0;
    s->pipelining = 0;
    s->dataTail[0] = 0;
    bSocket_init(s->socket, host ? host : "", port, "SMTP", secure ? 1 : 0);
    if (portRc < 0) {
        char* msg = str_concat("The SMTP server setting \"", server, "\" has an invalid port.");
        refuse(s, msg ? msg : "",
               "A port is a number from 1 to 65535. Correct the Outgoing Mail Server (SMTP) in "
               "the Preferences, or leave the port out to use the usual one.");
        if (msg) mem_free(msg);
        str_freeLocals(locals);
        return -1;
    }

    bool useAuth = auth && strtol(auth, nullptr, 10) != 0;
    const char* pass = "";
    if (useAuth && session_hasLineBreak(login)) {
        refuse(s, "The SMTP login cannot be sent.",
               "The SMTP user name or password contains a line break (CR or LF).");
        str_freeLocals(locals);
        return -1;
    }

    trace("SMTP address is %s, port is %i", host, port);
    if (bSocket_open(s->socket) < 0) {
        str_freeLocals(locals);
        return -1;
    }

    traceLabel = "SMTP.smtp_open.Greeting";
    if (readReply(s, "220") < 0) goto done;

    {
        traceLabel = "SMTP.smtp_open.Hello";
        char* lit = localLiteral(s->socket->sock);
        str_set(&cmd, useAuth ? "EHLO " : "HELO ", lit);
        mem_free(lit);
        if (sendCmd(s, cmd) < 0) goto done;
        bool authOffered = false;
        for (;;) {
            if (bSocket_readSocket(s->socket) < 0) goto done;
            const char* line = s->socket->lastLine;
            trace("SMTP->%s", line);
            if (strncmp(line, "250", 3) != 0) {
                bSocket_serverError(s->socket);
                goto done;
            }
            size_t len = strlen(line);
            if (len >= 8 && str_ncmpi(line + 4, "AUTH", 4) == 0) authOffered = true;
            if (len >= 14 && str_ncmpi(line + 4, "PIPELINING", 10) == 0 &&
                (line[14] == '\r' || line[14] == ' '))
                s->pipelining = 1;
            if (line[3] != '-') break;
        }
        if (!authOffered) useAuth = false;
    }

    traceLabel = "SMTP.smtp_open.Reset";
    if (sendCmd(s, "RSET") < 0 || readReply(s, "250") < 0) goto done;
    if (!useAuth) {
        rc = 0;
        goto done;
    }

    traceLabel = "SMTP.smtp_open.Authenticate";
    if (sendCmd(s, "AUTH LOGIN", "AUTH ****") < 0 || readReply(s, "334") < 0) goto done;
    user = session_loginUser(login ? login : "", &pass);
    b64 = user ? base64_encode(user, strlen(user), nullptr) : nullptr;
    if (!b64) goto outOfMemory;
    if (sendCmd(s, b64, "****") < 0 || readReply(s, "334") < 0) goto done;
    mem_free(b64);
    b64 = base64_encode(pass, strlen(pass), nullptr);
    if (!b64) goto outOfMemory;
    if (sendCmd(s, b64, "****") < 0 || readReply(s, "235") < 0) goto done;
    rc = 0;
    goto done;

outOfMemory:
    refuse(s, "An error occurred while communicating with the SMTP server.", "Out of memory.");
done:
    str_freeLocals(locals);
    return rc;
}

int smtp_startMsg(SmtpSession* s, const char* sender, const char* rcptList) {
    traceLabel = "SMTP.smtp_startMsg";
    if (!sender) sender = "";
    if (!rcptList) rcptList = "";

    if (session_hasLineBreak(sender)) {
        return refuse(s, "The message cannot be sent to the SMTP server.",
                      "The sender address contains a line break (CR or LF).");
    }
    if (session_hasLineBreak(rcptList)) {
        return refuse(s, "The message cannot be sent to the SMTP server.",
                      "A recipient address contains a line break (CR or LF).");
    }
    const char* bad;
    size_t badLen;
    if (smtp_findBadAddress(rcptList, &bad, &badLen)) {
        char* shown = str_left(bad, static_cast<int>(badLen));
        char* msg = str_concat("The forward-to address \"", shown ? shown : "", "\" cannot be used.");
        char* cause = str_concat(kAddressRule, " Correct the Forward To address in the "
                                               "Preferences or in the account's settings.");
        int rc = refuse(s, msg ? msg : "", cause ? cause : kAddressRule);
        if (cause) mem_free(cause);
        if (shown) mem_free(shown);
        if (msg) mem_free(msg);
        return rc;
    }

    // Empty fields (a trailing or doubled comma) are left out: "RCPT TO:<>"
    // is refused by real servers, and that would stop the account for good.
    char** rcpts = nullptr;
    int n = 0;
    const char* at = rcptList;
    const char* field;
    size_t fieldLen;
    while (addressNext(&at, &field, &fieldLen)) {
        char* f = str_left(field, static_cast<int>(fieldLen));
        if (!f) {
            strList_free(&rcpts);
            return refuse(s, "An error occurred while communicating with the SMTP server.",
                          "Out of memory.");
        }
        strList_add(&rcpts, f);
        mem_free(f);
        ++n;
    }
    if (n == 0) {
        return refuse(s, "The message has no forward-to address.",
                      "Enter a Default Forward To address in the Preferences, or a Forward To "
                      "address in the account's settings.");
    }

    int rc = -1;
    char* cmd = str_concat("MAIL FROM:<", sender, ">");
    if (s->pipelining) {
        // One write for the whole envelope; the replies come back in order.
        char* all = str_concat(cmd, "\r\n");
        trace("SMTP<-%s", all);
        for (int i = 0; i < n; ++i) {
            char* line = str_concat("RCPT TO:<", rcpts[i], ">\r\n");
            trace("SMTP<-%s", line);
            str_append(&all, line);
            mem_free(line);
        }
        trace("SMTP<-DATA\r\n");
        str_append(&all, "DATA\r\n");
        int wr = bSocket_write(s->socket, all);
        mem_free(all);
        if (wr == 0 && readReply(s, "250") == 0) {
            int i = 0;
            while (i < n && readReply(s, "250") == 0) ++i;
            if (i == n && readReply(s, "354") == 0) rc = 0;
        }
    } else if (sendCmd(s, cmd) == 0 && readReply(s, "250") == 0) {
        int i = 0;
        for (; i < n; ++i) {
            str_set(&cmd, "RCPT TO:<", rcpts[i], ">");
            if (sendCmd(s, cmd) < 0 || readReply(s, "250") < 0) break;
        }
        if (i == n && sendCmd(s, "DATA") == 0 && readReply(s, "354") == 0) rc = 0;
    }
    mem_free(cmd);
    strList_free(&rcpts);

    // The start of the data counts as the start of a line, so a leading "."
    // is stuffed.
    memcpy(s->dataTail, "\r\n", 3);
    s->outLen = 0;
    return rc;
}

int smtp_sendData(SmtpSession* s, const char* text) {
    return smtp_sendData(s, text, text ? strlen(text) : 0);
}

int smtp_sendData(SmtpSession* s, const char* text, size_t len) {
    traceLabel = "SMTP.smtp_sendData";
    if (len == 0) return 0;

    // A "." that begins a line gets a second one. A line begins after every
    // LF, also a bare one: servers that end lines at a bare LF would
    // otherwise take "LF . CR LF" inside a message for its end and read the
    // rest as commands.
    bool atLineStart = s->dataTail[0] ? s->dataTail[strlen(s->dataTail) - 1] == '\n' : true;
    size_t added = 0;
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
        size_t room = end - p < static_cast<ptrdiff_t>(kDataFlush) ? end - p : kDataFlush;
        const char* nl = static_cast<const char*>(memchr(p, '\n', room));
        const char* segEnd = nl ? nl + 1 : p + room;
        size_t segLen = segEnd - p;
        if (!reserve(s, s->outLen + segLen + 2)) {
            s->outLen = 0;
            return refuse(s, "An error occurred while communicating with the SMTP server.",
                          "Out of memory.");
        }
        if (atLineStart && *p == '.') {
            s->outBuf[s->outLen++] = '.';
            ++added;
        }
        memcpy(s->outBuf + s->outLen, p, segLen);
        s->outLen += segLen;
        added += segLen;
        atLineStart = segEnd[-1] == '\n';
        p = segEnd;
        if (s->outLen >= kDataFlush && flushData(s) < 0) return -1;
    }
    trace("SMTP<-%i bytes of message data", static_cast<int>(added));

    // Last two bytes of the data so far (one may come from the previous piece).
    if (len >= 2) {
        s->dataTail[0] = text[len - 2];
        s->dataTail[1] = text[len - 1];
    } else {
        size_t t = strlen(s->dataTail);
        s->dataTail[0] = t ? s->dataTail[t - 1] : text[0];
        s->dataTail[1] = t ? text[0] : 0;
    }
    s->dataTail[2] = 0;
    return 0;
}

int smtp_endMsg(SmtpSession* s) {
    traceLabel = "SMTP.smtp_endMsg";
    const char* eom = strcmp(s->dataTail, "\r\n") == 0 ? ".\r\n" : "\r\n.\r\n";
    if (!reserve(s, s->outLen + 6)) {
        s->outLen = 0;
        return refuse(s, "An error occurred while communicating with the SMTP server.",
                      "Out of memory.");
    }
    memcpy(s->outBuf + s->outLen, eom, strlen(eom));
    s->outLen += strlen(eom);
    trace("SMTP<-EOM");
    if (flushData(s) < 0) return -1;
    memcpy(s->dataTail, "\r\n", 3);
    return readReply(s, "250");
}

int smtp_quit(SmtpSession* s) {
    traceLabel = "SMTP.smtp_quit";
    s->outLen = 0;
    if (sendCmd(s, "QUIT") < 0 || readReply(s, "221") < 0) return -1;
    bSocket_close(s->socket);
    return 0;
}

char* acct_loginText(int selector) {
    const char* name = selector == 0 ? globals.curAcctUser : globals.curAcctAddr;
    return str_concat(name ? name : "", ":", globals.curAcctPass ? globals.curAcctPass : "");
}
