// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocols/smtp.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "protocols/session.h"

namespace {

// Message data is written once this much has gathered: big enough that a
// large message costs few system calls, small enough to stream.
constexpr size_t kDataFlush = 64 * 1024;

// Running out of memory is told in the socket layer's words, as the relay
// filter tells it too.
constexpr const char* kCommError = "An error occurred while communicating with the SMTP server.";

// The setting a bad port is corrected in.
constexpr const char* kServerSetting = "Outgoing Mail Server (SMTP) in the Preferences";
// Where the security and authentication settings are.
constexpr const char* kSmtpOptions = "the SMTP options of the Preferences";

int32_t failOutOfMemory(bSocket* so) { return session_fail(so, "SMTP", kCommError, "Out of memory."); }

// A failure found before anything was sent.
int refuse(SmtpSession* s, const char* msg, const char* cause) {
    return session_fail(s->socket, "SMTP", msg, cause);
}

// A hyphen after the code means more lines of the reply follow.
bool endOfReply(const void*, const char* line, int n) { return n < 4 || line[3] != '-'; }

constexpr LineDialogue kSmtp = {"SMTP", endOfReply, failOutOfMemory};

// A line that does not begin with code ends the dialogue with the server's
// error; -1 then.
int32_t checkCode(SmtpSession* s, const char* line, const char* code) {
    if (strncmp(line, code, 3) == 0) return 0;
    bSocket_serverError(s->socket);
    return -1;
}

// Reads a reply to its last line and checks that each line begins with
// code. Reading every line, not just the first, keeps pipelined replies in
// step.
int readReply(SmtpSession* s, const char* code) {
    return session_readReply(s->socket, kSmtp, nullptr,
                             [&](const char* line, int, bool) { return checkCode(s, line, code); });
}

// Sends head + text (traced with shown in place of text when given) and
// reads a reply that must begin with code.
int command(SmtpSession* s, const char* head, const char* text, const char* code,
            const char* shown = nullptr) {
    if (session_sendLine(s->socket, kSmtp, head, text, shown) < 0) return -1;
    return readReply(s, code);
}

// One line of the AUTH LOGIN exchange: text in Base64, never traced.
int loginLine(SmtpSession* s, const char* text, const char* code) {
    char* b64 = base64_encode(text, strlen(text), nullptr);
    if (!b64) return failOutOfMemory(s->socket);
    int rc = command(s, "", b64, code, "****");
    mem_free(b64);
    return rc;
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

// What an EHLO reply announced.
struct SmtpCaps {
    bool auth = false;   // an AUTH line, whatever it lists
    uint32_t sasl = 0;   // SaslMech bits of the mechanisms listed
    bool startTls = false;
    bool pipelining = false;
    bool eightBitMime = false;
};

// Said before the connection is dropped on a refusal (not inside message data).
constexpr const char* kQuit = "QUIT\r\n";

// The keyword of an EHLO line after its code and separator; true when it is
// word, with *args at what follows it.
bool keyword(const char* line, int len, const char* word, const char** args) {
    size_t n = strlen(word);
    if (len < int(4 + n) || str_ncmpi(line + 4, word, n) != 0) return false;
    char c = line[4 + n];
    *args = line + 4 + n;
    return c == '\r' || c == ' ' || c == '=' || c == 0;
}

// HELO, or EHLO with its extensions read into *caps. With heloNext, a 5xx
// reply to EHLO (a server that only knows HELO) is read whole and gives 1;
// otherwise a reply other than 250 is the server's error. 0 or -1.
int hello(SmtpSession* s, bool ehlo, const char* lit, SmtpCaps* caps, bool heloNext = false) {
    if (session_sendLine(s->socket, kSmtp, ehlo ? "EHLO " : "HELO ", lit) < 0) return -1;
    bool refused = false;
    int rc = session_readReply(s->socket, kSmtp, nullptr, [&](const char* line, int len, bool) {
        if (refused || (ehlo && heloNext && line[0] == '5')) {
            refused = true;
            return 0;
        }
        if (checkCode(s, line, "250") < 0) return -1;
        const char* args;
        // "AUTH PLAIN LOGIN", or "AUTH=LOGIN" from servers of old.
        if (keyword(line, len, "AUTH", &args)) {
            caps->auth = true;
            if (*args == '=') ++args;
            session_saslAddList(args, &caps->sasl);
        }
        if (keyword(line, len, "STARTTLS", &args)) caps->startTls = true;
        if (keyword(line, len, "PIPELINING", &args) && *args != '=') caps->pipelining = true;
        if (keyword(line, len, "8BITMIME", &args) && *args != '=') caps->eightBitMime = true;
        return 0;
    });
    if (rc < 0) return -1;
    return refused ? 1 : 0;
}

// STARTTLS (RFC 3207): offered, answered 220, then the TLS handshake.
int startTls(SmtpSession* s, bool offered) {
    constexpr const char* withheld = "neither the login nor any mail was sent";
    if (!offered) return session_failStartTls(s->socket, "SMTP", nullptr, withheld, kSmtpOptions);
    if (session_sendLine(s->socket, kSmtp, "", "STARTTLS") < 0) return -1;
    if (session_readReply(s->socket, kSmtp, nullptr, [](const char*, int, bool) { return 0; }) < 0) return -1;
    if (strncmp(s->socket->lastLine, "220", 3) != 0)
        return session_failStartTls(s->socket, "SMTP", s->socket->lastLine, withheld, kSmtpOptions);
    return bSocket_startTls(s->socket);
}

// AUTH LOGIN: user name and password each after a 334.
int authLogin(SmtpSession* s, const char* user, const char* pass) {
    if (command(s, "", "AUTH LOGIN", "334", "AUTH ****") < 0) return -1;
    if (loginLine(s, user, "334") < 0) return -1;
    return loginLine(s, pass, "235");
}

// AUTH mech (RFC 4954), the response on the command line when the line stays
// within SMTP's 512 bytes, else after the 334.
int authenticate(SmtpSession* s, uint32_t mech, const char* user, const char* secret) {
    if ((mech & kSaslBearer) && session_saslCheckBearer(s->socket, "SMTP", user, secret) < 0) return -1;
    char* response = session_saslResponse(mech, user, secret, s->socket->host, s->port);
    if (!response) return failOutOfMemory(s->socket);
    const char* name = session_saslName(mech);
    bool initial = strlen("AUTH ") + strlen(name) + 1 + strlen(response) + 2 <= 512;
    char* text = initial ? str_concat("AUTH ", name, " ", response) : str_concat("AUTH ", name);
    int rc = text ? session_sendLine(s->socket, kSmtp, "", text, "AUTH ****") : failOutOfMemory(s->socket);
    session_freeSecret(text);
    if (rc == 0) {
        rc = session_saslRun(s->socket, kSmtp, "SMTP", mech, response, initial, [&] {
            if (session_readReply(s->socket, kSmtp, nullptr, [](const char*, int, bool) { return 0; }) < 0)
                return SaslReply::Failed;
            const char* line = s->socket->lastLine;
            if (strncmp(line, "235", 3) == 0) return SaslReply::Success;
            if (strncmp(line, "334", 3) == 0) return SaslReply::Challenge;
            return SaslReply::Refused;
        });
    }
    session_freeSecret(response);
    return rc;
}

int flushData(SmtpSession* s) {
    if (s->data.len == 0) return 0;
    return session_sendQueued(s->socket, &s->data);
}

// Reads one reply to its last line: 1 when it begins with code, 0 when it
// does not (lastLine holds it; nothing reported yet), -1 after a failure.
int readCode(SmtpSession* s, const char* code) {
    bool match = true;
    int rc = session_readReply(s->socket, kSmtp, nullptr, [&](const char* line, int, bool) {
        if (strncmp(line, code, 3) != 0) match = false;
        return 0;
    });
    return rc < 0 ? -1 : match ? 1 : 0;
}

// The answer to an end of data, when one is owed: 1 for 250, 0 for a
// refusal (in lastLine), -1 after a failure. A stop request leaves it
// kSettleMs to arrive: the message went out and its answer decides whether
// it is forwarded.
int readOwed(SmtpSession* s) {
    constexpr int kSettleMs = 2000;
    s->owed = 0;
    s->socket->stopGraceMs = kSettleMs;
    int rc = readCode(s, "250");
    s->socket->stopGraceMs = 0;
    return rc;
}

// 354: the message's data follows; a refusal now would be taken for data.
void enterData(SmtpSession* s) { s->socket->farewell = nullptr; }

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

// The pipelined group: the answer owed to the previous end of data, then
// MAIL, the n RCPT and DATA, all read even after a refusal (the replies are
// on their way; DATA's says whether the server now takes data). The first
// refusal is the error.
int readGroup(SmtpSession* s, bool owed, int n, int* earlier) {
    char* refused = nullptr;
    int rc = 0;
    int data = 0;
    for (int i = owed ? -1 : 0; i <= n + 1 && rc >= 0; ++i) {
        const char* code = i == n + 1 ? "354" : "250";
        rc = i < 0 ? readOwed(s) : readCode(s, code);
        if (i < 0 && rc == 1) *earlier = 1;
        if (i == n + 1) data = rc;
        if (rc == 0 && !refused) {
            refused = str_concat(s->socket->lastLine);
            if (!refused) rc = failOutOfMemory(s->socket);
        }
    }
    // A server that closes after its refusal still has it shown.
    if (refused) {
        if (data == 1) enterData(s);   // taking data for a refused envelope: drop it
        bSocket_serverError(s->socket, refused);
        rc = -1;
    }
    if (refused) mem_free(refused);
    return rc < 0 ? -1 : 0;
}

// MAIL FROM, the n RCPT TO and DATA. With PIPELINING they leave in one
// write (through the data buffer, empty here) and the replies, which come
// back in order, are checked afterwards; otherwise each waits for its reply.
// An owed end-of-data answer is read first, or with PIPELINING first of the
// group.
int sendEnvelope(SmtpSession* s, const char* from, char** rcpts, int n, int* earlier) {
    bool owed = s->owed != 0;
    int rc = 0;
    if (s->pipelining) {
        buf_clear(&s->data);
        rc = session_queueLine(s->socket, kSmtp, &s->data, "", from);
        for (int i = 0; i < n && rc == 0; ++i) {
            char* to = str_concat("RCPT TO:<", rcpts[i], ">");
            rc = to ? session_queueLine(s->socket, kSmtp, &s->data, "", to) : failOutOfMemory(s->socket);
            if (to) mem_free(to);
        }
        if (rc == 0) rc = session_queueLine(s->socket, kSmtp, &s->data, "", "DATA");
        if (rc == 0) rc = session_sendQueued(s->socket, &s->data);
        if (rc == 0) rc = readGroup(s, owed, n, earlier);
    } else {
        if (owed) {
            rc = readOwed(s);
            if (rc == 1) *earlier = 1;
            if (rc == 0) bSocket_serverError(s->socket);
            rc = rc == 1 ? 0 : -1;
        }
        if (rc == 0) rc = command(s, "", from, "250");
        for (int i = 0; i < n && rc == 0; ++i) {
            char* to = str_concat("RCPT TO:<", rcpts[i], ">");
            rc = to ? command(s, "", to, "250") : failOutOfMemory(s->socket);
            if (to) mem_free(to);
        }
        if (rc == 0) rc = command(s, "", "DATA", "354");
    }
    if (rc == 0) enterData(s);
    return rc < 0 ? -1 : 0;
}

}   // namespace

const char* const kAddressRule = "An address may not contain spaces, \"<\", \">\" or control characters.";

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

SmtpSession* smtp_new() { return session_new<SmtpSession>(); }

void smtp_free(SmtpSession* s) { session_delete(s); }

int smtp_open(SmtpSession* s, const char* server, const char* auth, const char* login, int secure,
              bool bearer) {
    traceLabel = "SMTP.smtp_open";
    s->pipelining = 0;
    s->eightBitMime = 0;
    s->owed = 0;
    s->dataTail[0] = 0;
    buf_clear(&s->data);
    int port = secure == kSecureTls ? 465 : secure == kSecureStartTls ? 587 : 25;
    if (session_init(s, server, port, "SMTP", secure, "SMTP", kServerSetting) < 0) return -1;

    bool useAuth = bearer || (auth && strtol(auth, nullptr, 10) != 0);
    if (useAuth && session_hasLineBreak(login)) {
        return refuse(s, "The SMTP login cannot be sent.",
                      "The SMTP user name or password contains a line break (CR or LF).");
    }

    if (bSocket_open(s->socket) < 0) return -1;
    s->socket->farewell = kQuit;

    traceLabel = "SMTP.smtp_open.Greeting";
    if (readReply(s, "220") < 0) return -1;

    traceLabel = "SMTP.smtp_open.Hello";
    char* lit = localLiteral(s->socket->sock);
    if (!lit) return failOutOfMemory(s->socket);
    SmtpCaps caps;
    // EHLO shows PIPELINING and 8BITMIME. A server that knows only HELO
    // gets it, unless the login or STARTTLS needs the extensions.
    int rc = hello(s, true, lit, &caps, !useAuth && secure != kSecureStartTls);
    if (rc == 1) {
        trace("SMTP EHLO refused; saying HELO");
        rc = hello(s, false, lit, &caps);
    }
    if (rc == 0 && secure == kSecureStartTls) {
        traceLabel = "SMTP.smtp_open.StartTls";
        rc = startTls(s, caps.startTls);
        // What the server said in plain text may have been forged.
        caps = SmtpCaps{};
        if (rc == 0) rc = hello(s, true, lit, &caps);
    }
    mem_free(lit);
    if (rc < 0) return -1;
    s->pipelining = caps.pipelining ? 1 : 0;
    s->eightBitMime = caps.eightBitMime ? 1 : 0;

    traceLabel = "SMTP.smtp_open.Reset";
    if (command(s, "", "RSET", "250") < 0) return -1;
    // A server without AUTH (a local relay) takes mail without a login.
    if (!useAuth || !caps.auth) return 0;

    traceLabel = "SMTP.smtp_open.Authenticate";
    uint32_t mech = session_saslChoose("SMTP", caps.sasl, bearer, true);
    if (!mech) return session_failNoMechanism(s->socket, "SMTP", bearer, kSmtpOptions);
    const char* pass = "";
    char* user = session_loginUser(login ? login : "", &pass);
    if (!user) return failOutOfMemory(s->socket);
    rc = mech == kSaslLogin ? authLogin(s, user, pass) : authenticate(s, mech, user, pass);
    mem_free(user);
    return rc;
}

int smtp_startMsg(SmtpSession* s, const char* sender, const char* rcptList, bool eightBit, int* earlier) {
    traceLabel = "SMTP.smtp_startMsg";
    int ignored = 0;
    if (!earlier) earlier = &ignored;
    *earlier = 0;
    if (!sender) sender = "";
    if (!rcptList) rcptList = "";
    // Refused before anything is sent; the answer still owed to the last
    // message is taken first, so that message counts if it went through.
    auto refuseMsg = [&](const char* msg, const char* cause) {
        if (s->owed && readOwed(s) == 1) *earlier = 1;
        return refuse(s, msg, cause);
    };

    if (session_hasLineBreak(sender)) {
        return refuseMsg("The message cannot be sent to the SMTP server.",
                         "The sender address contains a line break (CR or LF).");
    }
    if (session_hasLineBreak(rcptList)) {
        return refuseMsg("The message cannot be sent to the SMTP server.",
                         "A recipient address contains a line break (CR or LF).");
    }
    const char* bad;
    size_t badLen;
    if (smtp_findBadAddress(rcptList, &bad, &badLen)) {
        char* shown = str_left(bad, static_cast<int>(badLen));
        char* msg = str_concat("The forward-to address \"", shown ? shown : "", "\" cannot be used.");
        char* cause = str_concat(kAddressRule,
                                 " Correct the Forward To address in the "
                                 "Preferences or in the account's settings.");
        int rc = refuseMsg(msg ? msg : "", cause ? cause : kAddressRule);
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
            return failOutOfMemory(s->socket);
        }
        strList_add(&rcpts, f);
        mem_free(f);
        ++n;
    }
    if (n == 0) {
        return refuseMsg("The message has no forward-to address.",
                         "Enter a Default Forward To address in the Preferences, or a Forward To "
                         "address in the account's settings.");
    }

    // RFC 6152: 8-bit text is declared, or a strict server may refuse or mangle it.
    char* from = str_concat("MAIL FROM:<", sender, ">", eightBit && s->eightBitMime ? " BODY=8BITMIME" : "");
    int rc = from ? sendEnvelope(s, from, rcpts, n, earlier) : failOutOfMemory(s->socket);
    if (from) mem_free(from);
    strList_free(&rcpts);

    // The start of the data counts as the start of a line, so a leading "."
    // is stuffed.
    memcpy(s->dataTail, "\r\n", 3);
    buf_clear(&s->data);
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
        // Room for the segment and a stuffed dot, so the appends cannot fail.
        if (!buf_reserve(&s->data, int64_t(s->data.len) + int64_t(segLen) + 1)) {
            buf_clear(&s->data);
            return failOutOfMemory(s->socket);
        }
        if (atLineStart && *p == '.') {
            buf_append(&s->data, ".", 1);
            ++added;
        }
        buf_append(&s->data, p, segLen);
        added += segLen;
        atLineStart = segEnd[-1] == '\n';
        p = segEnd;
        if (size_t(s->data.len) >= kDataFlush && flushData(s) < 0) return -1;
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
    if (!buf_append(&s->data, eom, strlen(eom))) {
        buf_clear(&s->data);
        return failOutOfMemory(s->socket);
    }
    trace("SMTP<-EOM");
    if (flushData(s) < 0) return -1;
    memcpy(s->dataTail, "\r\n", 3);
    s->owed = 1;
    s->socket->farewell = kQuit;
    return 0;
}

int smtp_endReply(SmtpSession* s) {
    traceLabel = "SMTP.smtp_endReply";
    if (!s->owed) return 0;
    int rc = readOwed(s);
    if (rc == 0) bSocket_serverError(s->socket);
    return rc == 1 ? 0 : -1;
}

int smtp_quit(SmtpSession* s) {
    traceLabel = "SMTP.smtp_quit";
    buf_clear(&s->data);
    s->socket->farewell = nullptr;
    if (command(s, "", "QUIT", "221") < 0) return -1;
    bSocket_close(s->socket);
    return 0;
}
