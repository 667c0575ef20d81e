// The HTTP client's cookie jar: what Set-Cookie headers leave, and the
// Cookie header for a host.
#include <cstring>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/httpinternal.h"

using namespace http_impl;

namespace {

// The cookie's domain covers the host: the same name, or the host ends with
// "." and the domain (a leading dot on the domain is that dot).
bool domainMatches(const char* host, const char* domain) {
    size_t hl = strlen(host), dl = strlen(domain);
    if (dl == 0) return false;
    if (str_cmpi(host, domain) == 0) return true;
    if (hl <= dl) return false;
    if (str_cmpi(host + hl - dl, domain) != 0) return false;
    return domain[0] == '.' || host[hl - dl - 1] == '.';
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
    // Without "=" (or with no name) there is nothing to keep.
    if (eq) name = trimmedN(first, size_t(eq - first));
    if (!name || !*name) {
        str_freeLocals(locals);
        return;
    }
    val = dup(eq + 1);
    domain = dup("");
    path = dup("");
    for (const char* p = value + firstLen; *p == ';';) {
        ++p;
        size_t n = strcspn(p, ";");
        mem_free(part);
        part = trimmedN(p, n);
        if (str_ncmpi(part, "domain=", 7) == 0) {
            mem_free(domain);
            domain = trimmedN(part + 7, strlen(part + 7));
        } else if (str_ncmpi(part, "path=", 5) == 0) {
            mem_free(path);
            path = trimmedN(part + 5, strlen(part + 5));
        }
        p += n;
    }
    if (!*domain) setCopy(&domain, h->serverHost);
    if (!*path) setCopy(&path, "/");
    updateCookie(h, name, domain, path, val);
    str_freeLocals(locals);
}

}   // namespace http_impl

void updateCookie(HttpSocket* h, const char* name, const char* domain, const char* path, const char* value) {
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i) {
        if (str_cmpi(h->cookieNames[i], name) == 0 && str_cmpi(h->cookieDomains[i], domain) == 0 &&
            str_cmpi(h->cookiePaths[i], path) == 0) {
            strList_set(&h->cookieValues, value, i);
            return;
        }
    }
    strList_add(&h->cookieNames, name);
    strList_add(&h->cookieDomains, domain);
    strList_add(&h->cookiePaths, path);
    strList_add(&h->cookieValues, value);
}

char* cookieStr(HttpSocket* h) {
    size_t total = 0;
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i)
        if (domainMatches(h->serverHost, h->cookieDomains[i]))
            total += strlen(h->cookieNames[i]) + strlen(h->cookieValues[i]) + 3;
    char* out = static_cast<char*>(mem_alloc(total + 1));
    char* o = out;
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i) {
        if (!domainMatches(h->serverHost, h->cookieDomains[i])) continue;
        o = stpcpy(o, h->cookieNames[i]);
        *o++ = '=';
        o = stpcpy(o, h->cookieValues[i]);
        o = stpcpy(o, "; ");
    }
    *o = 0;
    return out;
}

char* getCookie(HttpSocket* h, const char* name) {
    for (int i = 0; h->cookieNames && h->cookieNames[i]; ++i)
        if (str_cmpi(h->cookieNames[i], name) == 0) return dup(h->cookieValues[i]);
    return dup("");
}
