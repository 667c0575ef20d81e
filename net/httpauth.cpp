// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP client's answers to authentication challenges: Basic and
// Digest (RFC 2617, qop "auth", MD5), per host.
#include <cstdio>
#include <cstring>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/httpinternal.h"

using namespace http_impl;

namespace {

// Fixed client nonce text (15 bytes, 20 once Base64-encoded).
constexpr const char* kCnonceText = "ConveyoMailFwd1";

// Fresh text between the first pair of double quotes, or the whole text
// trimmed when it is not quoted.
char* unquote(const char* v) {
    const char* a = strchr(v, '"');
    const char* b = a ? strchr(a + 1, '"') : nullptr;
    if (b) return str_copyN(a + 1, size_t(b - a - 1));
    return trimmedN(v, strlen(v));
}

// Fresh copy in double quotes (a value sent quoted stays as it was).
char* quoted(const char* v) { return v[0] == '"' ? dup(v) : str_concat("\"", v, "\""); }

// Fresh copy with a backslash before '"' and '\', so a user name stays one
// quoted string.
char* quotedStringBody(const char* s) {
    char* out = static_cast<char*>(mem_alloc(strlen(s) * 2 + 1));
    char* o = out;
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\') *o++ = '\\';
        *o++ = *s;
    }
    *o = 0;
    return out;
}

}   // namespace

namespace http_impl {

// The password part of credentials ("" when there is none); points into it.
const char* passwordOf(const HttpSocket* h) {
    const char* colon = strchr(h->credentials, ':');
    return colon ? colon + 1 : "";
}

char* authLineFor(HttpSocket* h, int idx) {
    if (str_cmpi(h->authSchemes[idx], "digest") != 0) {
        char* b64 = base64_encode(h->credentials, strlen(h->credentials), nullptr);
        char* line = str_concat("Authorization: Basic ", orEmpty(b64), "\r\n");
        mem_free(b64);
        return line;
    }
    char *user = nullptr, *realm = nullptr, *nonce = nullptr, *cnonce = nullptr, *response = nullptr,
         *userQ = nullptr, *realmQ = nullptr, *nonceQ = nullptr;
    char** locals[9];
    str_initLocals(locals, &user, &realm, &nonce, &cnonce, &response, &userQ, &realmQ, &nonceQ);
    user = str_copyN(h->credentials, strcspn(h->credentials, ":"));
    realm = unquote(h->authRealms[idx]);
    nonce = unquote(h->authNonces[idx]);
    cnonce = base64_encode(kCnonceText, strlen(kCnonceText), nullptr);
    // The digest URI is the request target, as RFC 2617 asks; servers compare
    // it with the request line.
    const char* method = h->method[0] ? h->method : "GET";
    response = http_digestResponse(user, realm, passwordOf(h), method, h->path, nonce, orEmpty(cnonce));
    userQ = quotedStringBody(user);
    realmQ = quoted(h->authRealms[idx]);
    nonceQ = quoted(h->authNonces[idx]);
    char* line = str_concat("Authorization: Digest username=\"", userQ, "\", realm=", realmQ,
                            ", qop=\"auth\", algorithm=\"MD5\", nc=00000001, cnonce=\"", orEmpty(cnonce),
                            "\", nonce=", nonceQ, ", uri=\"", const_cast<const char*>(h->path),
                            "\", response=\"", orEmpty(response), "\"\r\n");
    str_freeLocals(locals);
    return line;
}

// Fresh value of a challenge parameter ("realm=", "nonce="): a quoted
// string with its quotes, or the text up to the next ",". Without the
// parameter, the challenge up to its first ",".
char* challengeParam(const char* v, const char* key) {
    size_t klen = strlen(key);
    const char* p = v;
    while ((p = str_stri(p, key)) != nullptr) {
        if (p == v || isSpace(p[-1]) || p[-1] == ',') break;
        p += klen;
    }
    if (!p) return str_copyN(v, strcspn(v, ","));
    p += klen;
    if (*p != '"') return trimmedN(p, strcspn(p, ","));
    const char* e = p + 1;
    while (*e && *e != '"') e += (*e == '\\' && e[1]) ? 2 : 1;
    return str_copyN(p, size_t(e - p) + (*e == '"' ? 1 : 0));
}

}   // namespace http_impl

int findAuthHost(HttpSocket* h, const char* host) {
    for (int i = 0; h->authHosts && h->authHosts[i]; ++i)
        if (str_cmpi(h->authHosts[i], host) == 0) return i;
    return -1;
}

void setAuthHost(HttpSocket* h, const char* host, const char* scheme, const char* realm, const char* nonce) {
    int i = findAuthHost(h, host);
    if (i >= 0) {
        strList_set(&h->authSchemes, scheme, i);
        strList_set(&h->authRealms, realm, i);
        strList_set(&h->authNonces, nonce, i);
        return;
    }
    strList_add(&h->authHosts, host);
    strList_add(&h->authSchemes, scheme);
    strList_add(&h->authRealms, realm);
    strList_add(&h->authNonces, nonce);
}

char* http_digestResponse(const char* user, const char* realm, const char* password, const char* method,
                          const char* uri, const char* nonce, const char* cnonce) {
    char* a1 = str_concat(user, ":", realm, ":", password);
    char* ha1 = md5_hex(a1);
    char* a2 = str_concat(method, ":", uri);
    char* ha2 = md5_hex(a2);
    char* all = str_concat(ha1, ":", nonce, ":00000001:", cnonce, ":auth:", ha2);
    char* response = md5_hex(all);
    for (char* p : {a1, ha1, a2, ha2, all}) mem_free(p);
    return response;
}
