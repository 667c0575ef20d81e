// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP client's cookie jar, by the domain, path and Secure rules of
// RFC 6265: what Set-Cookie headers leave, and the Cookie header of a hop.
#include <algorithm>
#include <cstring>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/httpinternal.h"

using namespace http_impl;

namespace {

// An IP address is never matched by a suffix (RFC 6265 5.1.3).
bool isAddress(const char* host) {
    if (strchr(host, ':') || host[0] == '[') return true;
    return strspn(host, "0123456789.") == strlen(host);
}

// The host is the domain or a subdomain of it.
bool domainMatches(const char* host, const char* domain) {
    size_t hl = strlen(host), dl = strlen(domain);
    if (dl == 0) return false;
    if (str_cmpi(host, domain) == 0) return true;
    return hl > dl && host[hl - dl - 1] == '.' && str_cmpi(host + hl - dl, domain) == 0 && !isAddress(host);
}

// The request path (the target up to its query) is the cookie's path or
// below it.
bool pathMatches(const char* target, const char* path) {
    size_t tl = strcspn(target, "?#"), pl = strlen(path);
    if (tl == 0) {
        target = "/";
        tl = 1;
    }
    if (pl > tl || strncmp(target, path, pl) != 0) return false;
    return pl == tl || (pl > 0 && path[pl - 1] == '/') || target[pl] == '/';
}

// The path a cookie without a Path attribute gets: the request path up to
// its last "/", or "/" (RFC 6265 5.1.4).
char* defaultPath(const char* target) {
    size_t tl = strcspn(target, "?#");
    if (tl == 0 || target[0] != '/') return dup("/");
    size_t last = tl - 1;
    while (last > 0 && target[last] != '/') --last;
    return last == 0 ? dup("/") : str_copyN(target, last);
}

// A control byte other than TAB (RFC 6265bis 5.6).
bool hasControl(const char* s) {
    for (; *s; ++s)
        if ((static_cast<unsigned char>(*s) < 0x20 && *s != '\t') || *s == 0x7f) return true;
    return false;
}

// The domain part of a stored cookie domain (a Domain cookie's leading dot dropped).
const char* bareDomain(const char* stored) { return stored[0] == '.' ? stored + 1 : stored; }

// Whether cookie i goes with the current hop.
bool cookieFits(const HttpSocket* h, int i) {
    const char* d = h->cookieDomains[i];
    bool domainOk = d[0] == '.' ? domainMatches(h->serverHost, d + 1) : str_cmpi(h->serverHost, d) == 0;
    return domainOk && pathMatches(h->path, h->cookiePaths[i]) &&
           (h->secure || strcmp(h->cookieSecure[i], "1") != 0);
}

}   // namespace

namespace http_impl {

void parseSetCookie(HttpSocket* h, const char* value) {
    char *first = nullptr, *name = nullptr, *val = nullptr, *part = nullptr, *domain = nullptr,
         *path = nullptr;
    char** locals[7];
    str_initLocals(locals, &first, &name, &val, &part, &domain, &path);
    size_t firstLen = strcspn(value, ";");
    first = trimmedN(value, firstLen);
    const char* eq = strchr(first, '=');
    // Without "=" (or with no name) there is nothing to keep; nor with a
    // control byte, which would end the Cookie line and start another.
    if (eq) name = trimmedN(first, size_t(eq - first));
    if (!name || !*name || hasControl(first)) {
        if (name && *name) trace("HttpSocket.parseSetCookie %s refused: a control byte in it", name);
        str_freeLocals(locals);
        return;
    }
    val = dup(eq + 1);
    http_maskSessionValue(val);
    domain = dup("");
    path = dup("");
    bool secure = false;
    // Attributes: the name before "=" (any case), the last of a name counts.
    for (const char* p = value + firstLen; *p == ';';) {
        ++p;
        size_t n = strcspn(p, ";");
        mem_free(part);
        part = trimmedN(p, n);
        size_t nameLen = strcspn(part, "=");
        const char* after = part + nameLen + (part[nameLen] ? 1 : 0);
        char* attrValue = trimmedN(after, strlen(after));
        char* attr = trimmedN(part, nameLen);
        if (str_cmpi(attr, "domain") == 0 && *attrValue) {
            setCopy(&domain, bareDomain(attrValue));
        } else if (str_cmpi(attr, "path") == 0) {
            setCopy(&path, attrValue);
        } else if (str_cmpi(attr, "secure") == 0) {
            secure = true;
        }
        mem_free(attr);
        mem_free(attrValue);
        p += n;
    }
    // A host sets cookies for itself or a domain it belongs to, no other.
    if (*domain && !domainMatches(h->serverHost, domain)) {
        trace("HttpSocket.parseSetCookie %s refused: domain %s is not %s's", name, domain, h->serverHost);
        str_freeLocals(locals);
        return;
    }
    char* stored = *domain ? str_concat(".", const_cast<const char*>(domain)) : dup(h->serverHost);
    mem_free(domain);
    domain = stored;
    if (path[0] != '/') {
        mem_free(path);
        path = defaultPath(h->path);
    }
    updateCookie(h, name, domain, path, val, secure);
    str_freeLocals(locals);
}

char* cookiesFor(HttpSocket* h, bool masked) {
    size_t total = 0;
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i)
        if (cookieFits(h, i)) total += strlen(h->cookieNames[i]) + strlen(h->cookieValues[i]) + 7;
    char* out = static_cast<char*>(mem_alloc(total + 1));
    char* o = out;
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i) {
        if (!cookieFits(h, i)) continue;
        o = stpcpy(o, h->cookieNames[i]);
        *o++ = '=';
        o = stpcpy(o, masked ? "****" : h->cookieValues[i]);
        o = stpcpy(o, "; ");
    }
    *o = 0;
    return out;
}

std::string maskedCookieHeader(std::string_view value, bool setCookie) {
    std::string out;
    for (size_t at = 0;;) {
        size_t end = std::min(value.find(';', at), value.size());
        size_t eq = value.find('=', at);
        bool hide = eq < end && (!setCookie || at == 0);
        out.append(value, at, (hide ? eq + 1 : end) - at);
        if (hide) out += "****";
        if (end == value.size()) break;
        out += ';';
        at = end + 1;
    }
    return out;
}

}   // namespace http_impl

void updateCookie(HttpSocket* h, const char* name, const char* domain, const char* path, const char* value,
                  bool secure) {
    const char* flag = secure ? "1" : "0";
    // A Domain cookie and a host cookie of the same name, domain and path
    // are one cookie: the newer replaces the older.
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i) {
        if (str_cmpi(h->cookieNames[i], name) == 0 &&
            str_cmpi(bareDomain(h->cookieDomains[i]), bareDomain(domain)) == 0 &&
            str_cmpi(h->cookiePaths[i], path) == 0) {
            strList_set(&h->cookieDomains, domain, i);
            strList_set(&h->cookieValues, value, i);
            strList_set(&h->cookieSecure, flag, i);
            return;
        }
    }
    strList_add(&h->cookieNames, name);
    strList_add(&h->cookieDomains, domain);
    strList_add(&h->cookiePaths, path);
    strList_add(&h->cookieValues, value);
    strList_add(&h->cookieSecure, flag);
}

char* cookieStr(HttpSocket* h) { return cookiesFor(h, false); }

char* getCookie(HttpSocket* h, const char* name) {
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i)
        if (str_cmpi(h->cookieNames[i], name) == 0) return dup(h->cookieValues[i]);
    return dup("");
}

void http_maskSessionValue(const char* value) {
    trace_mask(value);
    char* enc = url_encode(value);
    if (enc && strcmp(enc, value) != 0) trace_mask(enc);
    if (enc) mem_free(enc);
}
