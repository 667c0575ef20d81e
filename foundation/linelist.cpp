/*
 * Stores lines, each ended by CR LF, in one growable NUL-terminated heap block, and walks any CR
 * LF text through a cursor. Clearing keeps the block; freeing or adopting releases it.
 */
#include "foundation/linelist.h"

#include <cstring>

#include "foundation/trace.h"

int lineList_append(LineList* l, const char* s, size_t n) {
    // The line plus CR, LF and the NUL: len 10 and n 5 need 18 bytes.
    size_t need = static_cast<size_t>(l->len) + n + 3;
    if (!l->text || need > static_cast<size_t>(l->cap)) {
        size_t cap = l->cap > 0 ? static_cast<size_t>(l->cap) : 1024;
        while (cap < need) cap *= 2;
        if (cap > 0x7fffffff) return -1;
        char* p = static_cast<char*>(mem_realloc(l->text, cap));
        if (!p) return -1;
        l->text = p;
        l->cap = static_cast<int32_t>(cap);
    }
    memcpy(l->text + l->len, s, n);
    l->len += static_cast<int32_t>(n);
    l->text[l->len++] = '\r';
    l->text[l->len++] = '\n';
    l->text[l->len] = 0;
    return 0;
}

void lineList_clear(LineList* l) {
    l->len = 0;
    if (l->text) l->text[0] = 0;
}

void lineList_free(LineList* l) {
    if (l->text) mem_free(l->text);
    *l = LineList{};
}

void lineList_adopt(LineList* l, char* text, int32_t len, int32_t cap) {
    if (l->text) mem_free(l->text);
    l->text = text;
    l->len = len;
    l->cap = cap;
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
