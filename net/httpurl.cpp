// SPDX-License-Identifier: GPL-3.0-or-later
// URLs of the HTTP client: the parts of a request URL, and a redirect
// target resolved against the URL it came from.
#include <cstdlib>
#include <cstring>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/httpinternal.h"

namespace {

using namespace http_impl;

bool hasScheme(const char* s) {
    if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z'))) return false;
    for (const char* p = s + 1; *p; ++p) {
        if (*p == ':') return true;
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                  *p == '+' || *p == '-' || *p == '.';
        if (!ok) return false;
    }
    return false;
}

// Drops the last segment (and its "/") written to out.
void cutLastSegment(char* out, size_t* o) {
    while (*o > 0 && out[*o - 1] != '/') --*o;
    if (*o > 0) --*o;
}

// Fresh copy of target with "." and ".." segments of its path resolved
// (RFC 3986 5.2.4); the query is left alone.
char* removeDotSegments(const char* target) {
    size_t pathLen = strcspn(target, "?");
    char* in = str_copyN(target, pathLen);
    char* out = static_cast<char*>(mem_alloc(strlen(target) + 1));
    size_t o = 0;
    char* p = in;
    while (*p) {
        if (strncmp(p, "../", 3) == 0) {
            p += 3;
        } else if (strncmp(p, "./", 2) == 0 || strncmp(p, "/./", 3) == 0) {
            p += 2;
        } else if (strcmp(p, "/.") == 0) {
            p[1] = 0;
        } else if (strncmp(p, "/../", 4) == 0) {
            p += 3;
            cutLastSegment(out, &o);
        } else if (strcmp(p, "/..") == 0) {
            p[1] = 0;
            cutLastSegment(out, &o);
        } else if (strcmp(p, ".") == 0 || strcmp(p, "..") == 0) {
            p += strlen(p);
        } else {
            size_t n = *p == '/' ? 1 : 0;
            n += strcspn(p + n, "/");
            memcpy(out + o, p, n);
            o += n;
            p += n;
        }
    }
    strcpy(out + o, target + pathLen);
    mem_free(in);
    return out;
}

}   // namespace

namespace http_impl {

// Splits url into scheme, host (with and without port), port and path.
void splitUrl(HttpSocket* h) {
    const char* u = h->url;
    const char* rest = u;
    if (str_ncmpi(u, "http://", 7) == 0) {
        rest = u + 7;
        h->secure = 0;
    } else if (str_ncmpi(u, "https://", 8) == 0) {
        rest = u + 8;
        h->secure = 1;
    }
    // The host ends at the path, or at a query or fragment written without one.
    size_t hostEnd = strcspn(rest, "/?#");
    setLen(&h->hostPort, rest, hostEnd);
    const char* p = rest + hostEnd;
    if (!*p)
        setCopy(&h->path, "/");
    else if (*p == '/')
        setCopy(&h->path, p);
    else
        str_set(&h->path, "/", p);

    const char* colon = strchr(h->hostPort, ':');
    if (colon) {
        setLen(&h->serverHost, h->hostPort, size_t(colon - h->hostPort));
        char* end = nullptr;
        long port = strtol(colon + 1, &end, 10);
        // A port that is not a plain number makes the connect step fail.
        h->port = (colon[1] && !*end && port > 0 && port <= 65535) ? int32_t(port) : 0;
    } else {
        setCopy(&h->serverHost, h->hostPort);
        h->port = h->secure ? 443 : 80;
    }
}

// A location without a scheme is resolved against the current hop, keeping
// its scheme and port.
void completeLocation(HttpSocket* h) {
    const char* loc = h->location;
    if (!*loc || hasScheme(loc)) return;
    const char* scheme = h->secure ? "https:" : "http:";
    const char* path = h->path;
    char *merged = nullptr, *clean = nullptr, *full = nullptr;
    char** locals[4];
    str_initLocals(locals, &merged, &clean, &full);
    if (loc[0] == '/' && loc[1] == '/') {
        full = str_concat(scheme, loc);
    } else if (loc[0] == '/') {
        clean = removeDotSegments(loc);
        full = str_concat(scheme, "//", const_cast<const char*>(h->hostPort), const_cast<const char*>(clean));
    } else if (loc[0] == '?' || loc[0] == '#') {
        merged = str_copyN(path, strcspn(path, loc[0] == '?' ? "?#" : "#"));
        full = str_concat(scheme, "//", const_cast<const char*>(h->hostPort), const_cast<const char*>(merged),
                          loc);
    } else {
        size_t dirLen = strcspn(path, "?#");
        while (dirLen > 0 && path[dirLen - 1] != '/') --dirLen;
        merged = str_copyN(path, dirLen);
        str_append(&merged, loc);
        clean = removeDotSegments(merged);
        full = str_concat(scheme, "//", const_cast<const char*>(h->hostPort), const_cast<const char*>(clean));
    }
    setCopy(&h->location, full);
    str_freeLocals(locals);
    traceMasked(h, "Location fixed: %s", h->location);
}

}   // namespace http_impl
