#include "protocols/session.h"

#include "foundation/str.h"

int session_bodyLen(const char* line, int len) {
    if (len >= 2 && line[len - 2] == '\r' && line[len - 1] == '\n') return len - 2;
    return len;
}

int32_t session_queueLine(bSocket* so, const LineDialogue& d, Buffer* out, const char* head, const char* text,
                          const char* shown) {
    size_t hn = strlen(head), tn = strlen(text);
    if (!buf_reserve(out, int64_t(out->len) + int64_t(hn + tn + 2))) return d.failOutOfMemory(so);
    buf_append(out, head, hn);
    buf_append(out, text, tn);
    buf_append(out, "\r\n", 2);
    trace("%s<-%s%s", d.name, head, shown ? shown : text);
    return 0;
}

int32_t session_sendQueued(bSocket* so, Buffer* out) {
    int rc = bSocket_writeBytes(so, out->text ? out->text : "", size_t(out->len));
    buf_clear(out);
    return rc < 0 ? -1 : 0;
}

int32_t session_sendLine(bSocket* so, const LineDialogue& d, const char* head, const char* text,
                         const char* shown) {
    Buffer line;
    int32_t rc = session_queueLine(so, d, &line, head, text, shown);
    if (rc == 0) rc = session_sendQueued(so, &line);
    buf_free(&line);
    return rc;
}

int session_readLine(bSocket* so, const LineDialogue& d) {
    int n = bSocket_readSocket(so);
    if (n < 0) return -1;
    session_traceReceived(d, so->lastLine, n);
    return n;
}

void session_traceReceived(const LineDialogue& d, const char* text, int n) {
    trace("%s->%.*s", d.name, session_bodyLen(text, n), text);
}

bool session_hasLineBreak(const char* text) { return text && strpbrk(text, "\r\n"); }

char* session_loginUser(const char* login, const char** pass) {
    const char* colon = strchr(login, ':');
    size_t userLen = colon ? static_cast<size_t>(colon - login) : strlen(login);
    *pass = colon ? colon + 1 : "";
    return str_left(login, static_cast<int>(userLen));
}

int32_t session_fail(bSocket* so, const char* label, const char* msg, const char* text) {
    if (so->errMsg) mem_free(so->errMsg);
    if (so->errText) mem_free(so->errText);
    so->errMsg = str_concat(msg);
    so->errText = str_concat(text);
    trace("%s %s %s", label, msg, text);
    bSocket_close(so);
    return -1;
}

int32_t session_failPort(bSocket* so, const char* label, const char* server, const char* setting) {
    char* msg =
        str_concat("The ", label, " server setting \"", server ? server : "", "\" has an invalid port.");
    char* text = str_concat("A port is a number from 1 to 65535. Correct the ", setting,
                            ", or leave the port out to use the usual one.");
    int32_t rc = session_fail(so, label, msg ? msg : "", text ? text : "");
    if (msg) mem_free(msg);
    if (text) mem_free(text);
    return rc;
}

int32_t session_failOutOfMemory(bSocket* so, const char* label) {
    return session_fail(so, label, "Out of memory.", "The message text could not be stored.");
}

int32_t session_failListTooLarge(bSocket* so, const char* label) {
    char* msg = str_concat("The ", label, " server lists more messages than can be handled.");
    int32_t rc =
        session_fail(so, label, msg ? msg : "",
                     "Its list of messages is larger than 256 MB. Move old messages out of the inbox "
                     "(or delete them), then get mail again.");
    if (msg) mem_free(msg);
    return rc;
}

int32_t session_failServerData(bSocket* so, const char* label, const char* text) {
    char* msg = str_concat("Error found in ", label, " server data:");
    int32_t rc = session_fail(so, label, msg ? msg : "", text);
    if (msg) mem_free(msg);
    return rc;
}

int32_t session_splitLogin(bSocket* so, const char* label, const char* login, char** user,
                           const char** pass) {
    *user = session_loginUser(login, pass);
    if (!*user) return session_failOutOfMemory(so, label);
    if (!session_hasLineBreak(*user) && !session_hasLineBreak(*pass)) return 0;
    mem_free(*user);
    *user = nullptr;
    char* msg = str_concat("The ", label, " user name or password cannot be sent.");
    int32_t rc = session_fail(so, label, msg ? msg : "", "It contains a line break (CR or LF).");
    if (msg) mem_free(msg);
    return rc;
}
