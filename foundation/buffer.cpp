// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/buffer.h"

#include <cstring>

#include "foundation/trace.h"

// Returns without allocating when need bytes plus the NUL already fit. Otherwise the size doubles
// from cap, or from 1024 on a first call, until it passes need: need 1500 on an empty buffer gives
// 2048.
bool buf_reserve(Buffer* b, int64_t need) {
    if (need < 0) return false;
    if (b->text && need < b->cap) return true;
    int64_t cap = b->cap > 0 ? b->cap : 1024;
    while (cap <= need) cap *= 2;
    if (cap > INT32_MAX) {
        if (need >= INT32_MAX) return false;
        cap = INT32_MAX;
    }
    char* p = static_cast<char*>(mem_realloc(b->text, static_cast<size_t>(cap)));
    if (!p) return false;
    // A fresh block starts as the empty string.
    if (!b->text) p[0] = 0;
    b->text = p;
    b->cap = static_cast<int32_t>(cap);
    return true;
}

bool buf_append(Buffer* b, const char* bytes, size_t n) {
    if (!buf_reserve(b, int64_t(b->len) + int64_t(n))) return false;
    memcpy(b->text + b->len, bytes, n);
    b->len += static_cast<int32_t>(n);
    b->text[b->len] = 0;
    return true;
}

void buf_clear(Buffer* b) {
    b->len = 0;
    if (b->text) b->text[0] = 0;
}

char* buf_take(Buffer* b) {
    char* t = b->text;
    *b = Buffer{};
    return t;
}

void buf_free(Buffer* b) {
    if (b->text) mem_free(b->text);
    *b = Buffer{};
}

int lines_append(Buffer* b, const char* s, size_t n) {
    // Reserving for the text and CR LF together means neither append below can fail, so no half
    // line is left behind.
    if (!buf_reserve(b, int64_t(b->len) + int64_t(n) + 2)) return -1;
    buf_append(b, s, n);
    buf_append(b, "\r\n", 2);
    return 0;
}

int lines_next(const char** cursor, const char* end, const char** line, size_t* n) {
    const char* p = *cursor;
    if (!p || p >= end) return 0;
    const char* e = p;
    while (e < end && !(e[0] == '\r' && e + 1 < end && e[1] == '\n')) ++e;
    *line = p;
    *n = static_cast<size_t>(e - p);
    *cursor = e < end ? e + 2 : end;
    return 1;
}
