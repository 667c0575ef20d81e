// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/codec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/str.h"
#include "foundation/trace.h"

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for bytes outside the alphabet.
int b64Value(unsigned char c) {
    // Maps A-Z to 0-25, a-z to 26-51 and digits to 52-61 by ranges, so decoding needs no search of
    // kB64.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

char* freshBuffer(size_t size) { return static_cast<char*>(mem_alloc(size)); }

// Frees *var and stores the new buffer in its place.
void adopt(char** var, char* buf) {
    // The old text is freed before the pointer is replaced, so *var must be a block from the
    // tracked heap.
    mem_free(*var);
    *var = buf;
}

// One case-insensitive pass replacing every find by a single byte. The
// result is never longer than the input, so it is built in place.
void replaceByByte(char* s, const char* find, char repl) {
    size_t f = strlen(find);
    char* out = s;
    const char* in = s;
    while (*in) {
        // Matches are case-insensitive: "&LT;" is replaced just as "&lt;" is. Each match only
        // shrinks the text, so out never overtakes in.
        if (str_ncmpi(in, find, f) == 0) {
            *out++ = repl;
            in += f;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

// ---- MD5 (RFC 1321) ----

struct Md5 {
    uint32_t a, b, c, d;
};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kMd5S[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

void md5Block(Md5& st, const unsigned char* p) {
    uint32_t x[16];
    // The 64-byte block is read as 16 little-endian 32-bit words.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
               uint32_t(p[i * 4 + 3]) << 24;
    uint32_t a = st.a, b = st.b, c = st.c, d = st.d;
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each of the four 16-step rounds has its own mixing function and word order: in the
        // second round, step 17 uses word (5*17+1)%16 = 6.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The registers rotate: only b takes a new value, and the others shift down one place.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kMd5K[i] + x[g], kMd5S[i]);
        a = t;
    }
    // The block's result is added to the running state, which carries over to the next block.
    st.a += a;
    st.b += b;
    st.c += c;
    st.d += d;
}

}   // namespace

// Either case of hex letter is accepted; -1 tells callers where the digits stop.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char* base64_encode(const char* bytes, size_t len, char* out) {
    // A len of 0 means bytes is read up to its NUL.
    if (len == 0) len = strlen(bytes);
    if (!out) {
        // Four characters for each started group of three bytes, plus the NUL: 5 bytes need
        // (5+2)/3*4+1 = 9.
        out = freshBuffer((len + 2) / 3 * 4 + 1);
        if (!out) return nullptr;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *o++ = kB64[v >> 18];
        *o++ = kB64[(v >> 12) & 63];
        *o++ = kB64[(v >> 6) & 63];
        *o++ = kB64[v & 63];
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=": "Ma" encodes as "TWE=".
    if (len - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        *o++ = kB64[v >> 18];
        *o++ = kB64[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        *o++ = kB64[v >> 18];
        *o++ = kB64[(v >> 12) & 63];
        *o++ = kB64[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = 0;
    return out;
}

char* base64_decode(const char* text, size_t len, char* out, size_t* outLen) {
    if (outLen) *outLen = 0;
    if (len == 0) len = strlen(text);
    // Up to two trailing "=" are dropped, and only when the length is a whole number of groups:
    // "TWE=" leaves three characters.
    if (len % 4 == 0 && len > 0 && text[len - 1] == '=') {
        --len;
        if (len > 0 && text[len - 1] == '=') --len;
    }
    bool allocated = false;
    if (!out) {
        // Room for three bytes per four characters plus the NUL: three characters give 3*3/4+1 =
        // 3.
        out = freshBuffer(len * 3 / 4 + 1);
        if (!out) return nullptr;
        allocated = true;
    }
    // A failure frees only a buffer allocated here; a caller's buffer stays with the caller.
    auto fail = [&]() -> char* {
        if (allocated) mem_free(out);
        return nullptr;
    };
    // A single character carries only six bits, too few for a byte, so such a length is rejected.
    if (len % 4 == 1) return fail();
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    char* o = out;
    for (size_t i = 0; i < len; i += 4) {
        // A short last group is padded with zero bits and yields n-1 bytes: "TWE" gives 0x4D 0x61,
        // that is "Ma".
        size_t n = len - i < 4 ? len - i : 4;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int d = 0;
            if (k < n) {
                d = b64Value(in[i + k]);
                // Any character outside the alphabet fails the whole decode, a stray "=" or
                // whitespace included.
                if (d < 0) return fail();
            }
            v = v << 6 | uint32_t(d);
        }
        *o++ = char(v >> 16);
        if (n > 2) *o++ = char((v >> 8) & 0xff);
        if (n > 3) *o++ = char(v & 0xff);
    }
    *o = 0;
    if (outLen) *outLen = size_t(o - out);
    return out;
}

char* md5_hex(const char* text) {
    Md5 st{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // The text is hashed up to its NUL, so it cannot hold NUL bytes.
    size_t len = strlen(text);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t full = len / 64 * 64;
    for (size_t i = 0; i < full; i += 64) md5Block(st, p + i);

    // Padding: 0x80, zeros, then the bit count as a little-endian 64-bit word.
    unsigned char tail[128] = {};
    size_t rest = len - full;
    memcpy(tail, p + full, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length fit after at most 55 bytes; a longer rest needs a second
    // block, so 60 bytes left give 128.
    size_t tailLen = rest < 56 ? 64 : 128;
    uint64_t bits = uint64_t(len) * 8;
    for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t i = 0; i < tailLen; i += 64) md5Block(st, tail + i);

    char* out = freshBuffer(33);
    if (!out) return nullptr;
    uint32_t words[4] = {st.a, st.b, st.c, st.d};
    // Each word is written lowest byte first, giving the 32 lowercase hex digits of the digest in
    // its byte order.
    for (int w = 0; w < 4; ++w)
        for (int k = 0; k < 4; ++k)
            snprintf(out + w * 8 + k * 2, 3, "%02x", unsigned((words[w] >> (8 * k)) & 0xff));
    return out;
}

char* url_encode(const char* text) {
    size_t len = strlen(text);
    char* out = freshBuffer(len * 3 + 1);
    if (!out) return nullptr;
    static constexpr char hex[] = "0123456789abcdef";
    char* o = out;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        // Only ASCII letters and digits pass unchanged; everything else, a space included, becomes
        // %XX with lowercase hex.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            *o++ = char(c);
        } else {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
    *o = 0;
    return out;
}

char* url_decode(const char* text) {
    traceLabel = "Main.url_decode";
    size_t len = strlen(text);
    char* out = freshBuffer(len + 1);
    if (!out) return nullptr;
    char* o = out;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '+') {
            *o++ = ' ';
        } else if (c == '%' && i + 2 < len && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            // A "%" decodes only when two hex digits follow it; otherwise it is copied as it
            // stands.
            int v = hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]);
            if (v == 0) {
                // A NUL would silently cut the text short; keep "%00" as written.
                *o++ = char(c);
                // Only the "%" is written here; the "00" is then copied as plain characters by the
                // next steps.
                continue;
            }
            *o++ = char(v);
            i += 2;
        } else {
            *o++ = char(c);
        }
    }
    *o = 0;
    return out;
}

void HTMLText_decode(char** var) {
    traceLabel = "Main.HTMLText_decode";
    const char* s = *var;
    size_t len = strlen(s);
    // Text without "&" is left in place and nothing is allocated.
    if (!memchr(s, '&', len)) return;
    // Built into a new buffer in one walk: rewriting in place would move the
    // tail of a large page once per entity.
    char* out = freshBuffer(len + 1);
    // When the allocation fails, *var is left undecoded.
    if (!out) return;
    char* o = out;
    const char* semi = nullptr;   // next ";" at or after the current "&", cached
    size_t i = 0;
    while (i < len) {
        if (s[i] != '&') {
            *o++ = s[i++];
            continue;
        }
        // A ";" found for one entity is kept until the walk passes it, so a run of "&" without
        // their own ";" does not search the same tail again.
        if (!semi || semi <= s + i) semi = static_cast<const char*>(memchr(s + i + 1, ';', len - i - 1));
        if (!semi) break;   // no ";" after it: the rest stays as it is
        const char* name = s + i + 1;
        size_t nlen = size_t(semi - name);
        int repl = -1;
        // Names compare case-insensitively and must fill the whole span up to the ";".
        auto is = [&](const char* w) { return nlen == strlen(w) && str_ncmpi(name, w, nlen) == 0; };
        if (is("lt")) {
            repl = '<';
        } else if (is("gt")) {
            repl = '>';
        } else if (is("quot")) {
            repl = '"';
        } else if (is("amp")) {
            repl = '&';
        } else if (nlen >= 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X')) {
            unsigned v = 0;
            // Hex digits are read up to the first non-hex character, keeping the low byte:
            // "&#x41;" gives 'A'.
            for (size_t k = 2; k < nlen && hexValue(name[k]) >= 0; ++k)
                v = (v << 4 | unsigned(hexValue(name[k]))) & 0xff;
            if (v) repl = int(v);
        } else if (nlen >= 1 && name[0] == '#') {
            unsigned v = 0;
            // Decimal digits keep the low byte at each step: "&#321;" goes 3, 32, 321 & 255 = 65,
            // giving 'A'.
            for (size_t k = 1; k < nlen && name[k] >= '0' && name[k] <= '9'; ++k)
                v = (v * 10 + unsigned(name[k] - '0')) & 0xff;
            if (v) repl = int(v);
        }
        // An unknown name or a value of 0 writes the "&" as it stands and resumes just after it,
        // so the name is copied as text.
        if (repl >= 0) {
            *o++ = char(repl);
            i = size_t(semi - s) + 1;
        } else {
            *o++ = '&';
            ++i;
        }
    }
    // Copy what is left after an early stop.
    memcpy(o, s + i, len - i);
    o += len - i;
    *o = 0;
    adopt(var, out);
}

void EscapeText_decode(char** var) {
    traceLabel = "Main.EscapeText_decode";
    const char* s = *var;
    size_t len = strlen(s);
    if (!memchr(s, '\\', len)) return;
    char* out = freshBuffer(len + 1);
    if (!out) return;
    char* o = out;
    size_t i = 0;
    while (i < len) {
        if (s[i] != '\\') {
            *o++ = s[i++];
            continue;
        }
        unsigned v = 0;
        size_t take;   // characters after the backslash that the escape covers
        // After "\x", up to two hex digits are read, and the escape covers three characters after
        // the backslash: "\x41" gives 'A'.
        if (i + 1 < len && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            take = 3;
            for (size_t k = i + 2; k < i + 4 && k < len && hexValue(s[k]) >= 0; ++k)
                v = v << 4 | unsigned(hexValue(s[k]));
        } else {
            take = 2;
            // Otherwise up to two decimal digits follow: "\65" gives 'A'.
            for (size_t k = i + 1; k < i + 3 && k < len && s[k] >= '0' && s[k] <= '9'; ++k)
                v = v * 10 + unsigned(s[k] - '0');
        }
        v &= 0xff;
        // A value of 0 keeps the backslash and moves on by one, so "\0" or a backslash before a
        // letter stays as written.
        if (v) {
            *o++ = char(v);
            size_t avail = len - i - 1;
            // The step is capped at the end of the text when an escape is cut short.
            i += 1 + (take < avail ? take : avail);
        } else {
            *o++ = s[i++];
        }
    }
    *o = 0;
    adopt(var, out);
}

void xmlText_decode(char** var) {
    traceLabel = "Main.xmlText_decode";
    // Five passes in this order, so "&amp;lt;" ends as "&lt;".
    replaceByByte(*var, "&#xA;", '\n');
    replaceByByte(*var, "&lt;", '<');
    replaceByByte(*var, "&gt;", '>');
    replaceByByte(*var, "&quot;", '"');
    replaceByByte(*var, "&amp;", '&');
}

void replaceNulls(char* buf, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] == 0) {
            // Replacing NUL by 0x7f lets string functions that stop at NUL see the whole buffer;
            // each replacement is traced.
            buf[i] = 0x7f;
            trace("buffer null character replaced");
        }
    }
}
