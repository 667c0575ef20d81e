// SPDX-License-Identifier: GPL-3.0-or-later
// Text codecs shared by the settings, the index, the protocols and the web
// modules. Results called "fresh" are heap strings the caller frees.
#pragma once

#include <cstddef>

// RFC 4648 Base64, no line breaks. len 0 = strlen(bytes). out null = allocate.
char* base64_encode(const char* bytes, size_t len, char* out);
// Decoded bytes, NUL-terminated; null on invalid input (an allocated buffer
// is freed). outLen, when given, receives the decoded length.
char* base64_decode(const char* text, size_t len, char* out, size_t* outLen = nullptr);

// RFC 1321 digest of text's bytes as 32 lower-case hex digits; fresh.
char* md5_hex(const char* text);

char* url_encode(const char* text);   // fresh; letters and digits kept, rest %xx
char* url_decode(const char* text);   // fresh; "+" -> blank, %xx -> byte

void HTMLText_decode(char** var);     // &lt; &gt; &quot; &amp; &#n; &#xn;, one pass
void EscapeText_decode(char** var);   // \xHH and \DD
void xmlText_decode(char** var);      // &#xA; &lt; &gt; &quot; &amp;

// NUL bytes inside len become 0x7F, so the buffer can be handled as text.
void replaceNulls(char* buf, size_t len);
// The value of a hexadecimal digit (either case); -1 for any other byte.
int hexValue(unsigned char c);
