// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/str.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/trace.h"

namespace {

// ASCII letters only; bytes from 0x80 up stay as they are, so case-insensitive matching compares
// UTF-8 letters exactly.
inline unsigned char lowerByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
inline unsigned char upperByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}
inline bool isWhite(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

char* freshCopy(const char* s, size_t n) {
    char* r = static_cast<char*>(mem_alloc(n + 1));
    if (!r) return nullptr;
    memcpy(r, s, n);
    r[n] = 0;
    return r;
}

// Grows *var to hold newLen bytes plus the NUL; null when the heap is out.
char* growTo(char** var, size_t newLen) {
    // realloc of a null *var allocates, which lets str_concatList start from a null variable; on
    // failure *var keeps its old block.
    char* p = static_cast<char*>(mem_realloc(*var, newLen + 1));
    if (p) *var = p;
    return p;
}

// Turns a 1-based position into an index within 0..len: with len 5, pos 3 gives 2, pos 6 gives 5
// (an append), pos 0 gives 0 and pos 9 gives 5.
size_t clampPos(int pos, size_t len) {
    if (pos < 1) return 0;
    if (static_cast<size_t>(pos) > len + 1) return len;
    return static_cast<size_t>(pos) - 1;
}

}   // namespace

// Compares lower-cased bytes as unsigned values and stops at the first difference or where both
// strings end together, giving a strcmp-style sign.
int str_cmpi(const char* a, const char* b) {
    if (a == b) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (;; ++p, ++q) {
        int d = lowerByte(*p) - lowerByte(*q);
        if (d != 0 || *p == 0) return d;
    }
}

int str_ncmpi(const char* a, const char* b, size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++p, ++q) {
        int d = lowerByte(*p) - lowerByte(*q);
        if (d != 0 || *p == 0) return d;
    }
    return 0;
}

char* str_stri(const char* haystack, const char* needle) {
    if (!*needle) return const_cast<char*>(haystack);
    unsigned char first = lowerByte(static_cast<unsigned char>(*needle));
    size_t rest = strlen(needle + 1);
    for (const char* h = haystack; *h; ++h) {
        // The rest of the needle is compared with str_ncmpi, which stops with a mismatch at the
        // haystack's NUL, so no match runs past its end.
        if (lowerByte(static_cast<unsigned char>(*h)) == first && str_ncmpi(h + 1, needle + 1, rest) == 0)
            return const_cast<char*>(h);
    }
    return nullptr;
}

int str_instr(int start, const char* s, const char* find) {
    // start 3 in "abcabc" for "AB" searches "cabc" and returns 4; a start beyond strlen + 1
    // returns 0.
    size_t from = start > 1 ? static_cast<size_t>(start - 1) : 0;
    if (from > strlen(s)) return 0;
    const char* hit = str_stri(s + from, find);
    return hit ? static_cast<int>(hit - s) + 1 : 0;
}

char* str_copyN(const char* p, size_t n) {
    char* r = static_cast<char*>(mem_alloc(n + 1));
    if (!r) return nullptr;
    memcpy(r, p, n);
    r[n] = 0;
    return r;
}

char* str_left(const char* s, int n) {
    if (n < 0) n = 0;
    // The block always has n + 1 zero-filled bytes, even when s is shorter: "ab" with n 5 gives
    // "ab" in 6 bytes.
    size_t len = strnlen(s, static_cast<size_t>(n));
    char* r = static_cast<char*>(mem_alloc(static_cast<size_t>(n) + 1));
    if (!r) return nullptr;
    memset(r, 0, static_cast<size_t>(n) + 1);
    memcpy(r, s, len);
    return r;
}

const char* str_right(const char* s, int n) {
    size_t len = strlen(s);
    if (n < 0) n = 0;
    return static_cast<size_t>(n) >= len ? s : s + len - static_cast<size_t>(n);
}

char* str_mid(const char* s, int start, int len) {
    size_t slen = strlen(s);
    size_t from = start > 1 ? static_cast<size_t>(start - 1) : 0;
    if (from >= slen) return freshCopy("", 0);
    size_t avail = slen - from;
    // "hello" with start 2 and len 3 gives "ell", with len -1 "ello", and a start past the end
    // gives "".
    size_t n = (len < 0 || static_cast<size_t>(len) > avail) ? avail : static_cast<size_t>(len);
    return freshCopy(s + from, n);
}

char* str_ltrim(char* s) {
    size_t skip = 0;
    while (s[skip] && isWhite(static_cast<unsigned char>(s[skip]))) ++skip;
    if (skip) memmove(s, s + skip, strlen(s + skip) + 1);
    return s;
}

char* str_rtrim(char* s) {
    size_t len = strlen(s);
    while (len > 0 && isWhite(static_cast<unsigned char>(s[len - 1]))) --len;
    s[len] = 0;
    return s;
}

char* str_trim(char* s) { return str_ltrim(str_rtrim(s)); }

char* str_lower(char* s) {
    for (char* p = s; *p; ++p) *p = static_cast<char>(lowerByte(static_cast<unsigned char>(*p)));
    return s;
}

char* str_upper(char* s) {
    for (char* p = s; *p; ++p) *p = static_cast<char>(upperByte(static_cast<unsigned char>(*p)));
    return s;
}

// A run starts after any white-space byte only, so "hELLO wORLD" becomes "Hello World" while
// "o'neil" becomes "O'neil".
char* str_proper(char* s) {
    bool startOfRun = true;
    for (char* p = s; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isWhite(c)) {
            startOfRun = true;
            continue;
        }
        *p = static_cast<char>(startOfRun ? upperByte(c) : lowerByte(c));
        startOfRun = false;
    }
    return s;
}

char* str_replaceAll(char** var, const char* find, const char* repl) {
    size_t f = strlen(find), r = strlen(repl);
    if (f == 0) return *var;
    size_t p = 0;
    size_t len = strlen(*var);
    while (p < len) {
        char* hit = str_stri(*var + p, find);
        if (!hit) break;
        size_t at = static_cast<size_t>(hit - *var);
        // The block grows by r - f per hit and never shrinks: "aXa" with "a" -> "bb" becomes
        // "bbXa" and then "bbXbb"; a failed growth returns the text replaced so far.
        if (r > f && !growTo(var, len + (r - f))) return *var;
        if (r != f) memmove(*var + at + r, *var + at + f, len - at - f + 1);
        memcpy(*var + at, repl, r);
        len = len + r - f;
        // Searching resumes after the inserted text, so a repl that contains find cannot loop.
        p = at + r;
    }
    return *var;
}

char* str_field(const char* s, const char* delim, int n) {
    size_t d = strlen(delim);
    if (n < 1 || d == 0) return freshCopy("", 0);
    const char* fieldStart = s;
    int counter = 1;
    const char* cur = s;
    while (*cur) {
        if (strncmp(cur, delim, d) == 0) {
            if (counter == n) break;
            cur += d;
            fieldStart = cur;
            ++counter;
        } else {
            ++cur;
        }
    }
    // "a,,b" split on "," gives "b" for n 3, an empty field for n 2, and "" again for n 5 because
    // there are only three fields.
    if (counter != n) return freshCopy("", 0);
    return freshCopy(fieldStart, static_cast<size_t>(cur - fieldStart));
}

// An empty s has no fields; otherwise the count is the delimiters plus one, so "a,b," counts 3
// with an empty last field.
int str_fieldCount(const char* s, const char* delim) {
    size_t d = strlen(delim);
    if (!*s) return 0;
    if (d == 0) return 1;
    int count = 1;
    for (const char* p = strstr(s, delim); p; p = strstr(p + d, delim)) ++count;
    return count;
}

// Only the leading decimal integer counts: "-1" and "12x" give 1, "0" and "abc" give 0.
int str_toBool(const char* s) { return strtol(s, nullptr, 10) != 0 ? 1 : 0; }

char* str_fromBool(int flag) { return flag ? freshCopy("-1", 2) : freshCopy("0", 1); }

char* str_orEmpty(char* s) { return s ? s : freshCopy("", 0); }

char* str_concatList(std::initializer_list<const char*> parts) {
    char* r = nullptr;
    return str_setList(&r, parts);
}

char* str_setList(char** var, std::initializer_list<const char*> parts) {
    size_t total = 0;
    for (const char* p : parts) total += strlen(p);
    // Lengths are measured before growTo may move *var; if it fails, null is returned and *var is
    // unchanged.
    if (!growTo(var, total)) return nullptr;
    char* out = *var;
    for (const char* p : parts) {
        size_t n = strlen(p);
        memcpy(out, p, n);
        out += n;
    }
    *out = 0;
    return *var;
}

char* str_append(char** var, const char* s) {
    size_t len = strlen(*var), n = strlen(s);
    if (!growTo(var, len + n)) return *var;
    memcpy(*var + len, s, n + 1);
    return *var;
}

char* str_insert(char** var, int pos, const char* s) { return str_midReplace(var, pos, 0, s); }

char* str_midReplace(char** var, int pos, int len, const char* s) {
    size_t total = strlen(*var);
    size_t at = clampPos(pos, total);
    size_t span = len < 0 ? 0 : static_cast<size_t>(len);
    // span is clipped to the text after at: "hello", pos 2, len 3 with "EY" gives "hEYo", and the
    // block grows only when s is longer than span.
    if (span > total - at) span = total - at;
    size_t n = strlen(s);
    size_t newLen = total - span + n;
    if (n > span && !growTo(var, newLen)) return *var;
    memmove(*var + at + n, *var + at + span, total - at - span + 1);
    memcpy(*var + at, s, n);
    return *var;
}

void strList_clear(char*** list) {
    if (*list)
        for (char** p = *list; *p; ++p) mem_free(*p);
    // Leaves a one-slot array holding only the closing null; a null list becomes an empty list
    // this way.
    char** arr = static_cast<char**>(mem_realloc(*list, sizeof(char*)));
    if (!arr) return;
    arr[0] = nullptr;
    *list = arr;
}

void strList_add(char*** list, const char* s) {
    if (!*list) strList_clear(list);
    if (!*list) return;
    // count + 2 slots hold the entries, the new one and the closing null; an empty list (last -1)
    // gets 2.
    int count = strList_last(*list) + 1;
    char** arr = static_cast<char**>(mem_realloc(*list, sizeof(char*) * static_cast<size_t>(count + 2)));
    if (!arr) return;
    arr[count] = freshCopy(s, strlen(s));
    arr[count + 1] = nullptr;
    *list = arr;
}

// i must index an existing entry; its old string is freed and replaced by a fresh copy of s.
void strList_set(char*** list, const char* s, int i) {
    char** arr = *list;
    if (arr[i]) mem_free(arr[i]);
    arr[i] = freshCopy(s, strlen(s));
}

void strList_free(char*** list) {
    if (!*list) return;
    for (char** p = *list; *p; ++p) mem_free(*p);
    mem_free(*list);
    *list = nullptr;
}

int strList_last(char** list) {
    int n = 0;
    if (list)
        while (list[n]) ++n;
    return n - 1;
}

// Each variable is set to null and its address stored in order, with a null entry closing the
// table.
void str_initLocalsList(char*** table, std::initializer_list<char**> vars) {
    size_t i = 0;
    for (char** v : vars) {
        *v = nullptr;
        table[i++] = v;
    }
    table[i] = nullptr;
}

// Frees every registered string and sets both the variable and its slot to null, so a second call
// finds an empty table and does nothing.
void str_freeLocals(char*** table) {
    for (size_t i = 0; table[i]; ++i) {
        if (*table[i]) {
            mem_free(*table[i]);
            *table[i] = nullptr;
        }
        table[i] = nullptr;
    }
}

namespace {

// Length of the UTF-8 sequence at p (at most n bytes) and its code point;
// 0 when the bytes are not UTF-8 (overlong forms and surrogates included).
size_t utf8At(const unsigned char* p, size_t n, uint32_t* cp) {
    unsigned char c = p[0];
    // The lead byte fixes the length; 0x80 to 0xC1 and 0xF5 up are never lead bytes here (C0 and
    // C1 could only start overlong forms).
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    // The second byte's range narrows for E0, ED, F0 and F4.
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi) return 0;
    // Keeps the lead byte's payload bits (0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes): C3 A9 gives
    // 0x03 << 6 | 0x29 = U+00E9.
    uint32_t v = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    *cp = v;
    return len;
}

}   // namespace

// Writes in place with o never past i, since each replacement is no longer than what it replaces:
// one "?" per bad byte, one blank per whole sequence.
size_t str_shown(char* text, size_t len, bool lines) {
    auto* p = reinterpret_cast<unsigned char*>(text);
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = p[i];
        if (c >= 0x80) {
            uint32_t cp = 0;
            size_t n = utf8At(p + i, len - i, &cp);
            if (n == 0) {
                p[o++] = '?';
                ++i;
            } else if (cp <= 0x9F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
                       cp == 0x2028 || cp == 0x2029) {
                p[o++] = ' ';
                i += n;
            } else {
                memmove(p + o, p + i, n);
                o += n;
                i += n;
            }
            continue;
        }
        // A CR is a line end only before a LF, so a lone CR becomes a blank even with lines set.
        bool lineEnd = c == '\n' || (c == '\r' && i + 1 < len && p[i + 1] == '\n');
        bool keep = c >= 0x20 && c != 0x7F;
        if (lines && (c == '\t' || lineEnd)) keep = true;
        p[o++] = keep ? c : ' ';
        ++i;
    }
    return o;
}
