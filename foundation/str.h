// SPDX-License-Identifier: GPL-3.0-or-later
// Heap strings: NUL-terminated byte strings on the tracked heap.
//
// Positions are 1-based and 0 means "not found"; searches and comparisons
// ignore ASCII letter case. "Fresh" results are new heap strings the caller
// frees with mem_free. Operations that take the address of a string variable
// may move its block and store the new address back.
#pragma once

#include <cstddef>
#include <initializer_list>

int str_cmpi(const char* a, const char* b);
int str_ncmpi(const char* a, const char* b, size_t n);
// Pointer to the first case-insensitive match of needle in haystack, or null.
char* str_stri(const char* haystack, const char* needle);
// 1-based position of find in s searching from position start (0 or 1 = start).
int str_instr(int start, const char* s, const char* find);

char* str_left(const char* s, int n);               // fresh
char* str_copyN(const char* p, size_t n);           // fresh copy of exactly n bytes (not measured)
const char* str_right(const char* s, int n);        // points into s
char* str_mid(const char* s, int start, int len);   // fresh; len < 0 = rest

char* str_ltrim(char* s);   // in place; the six white-space bytes HT LF VT FF CR SP
char* str_rtrim(char* s);
char* str_trim(char* s);
char* str_lower(char* s);
char* str_upper(char* s);
char* str_proper(char* s);

// Replaces every occurrence of find (case-insensitive) by repl; text put in by
// a replacement is never searched again.
char* str_replaceAll(char** var, const char* find, const char* repl);

// n-th field (1-based) of s split on delim (case-sensitive); fresh, empty
// when n is out of range.
char* str_field(const char* s, const char* delim, int n);
int str_fieldCount(const char* s, const char* delim);

// Text from outside (server replies, page text, mail headers) made safe to
// show on a terminal or in a window and to store, in place over its len
// bytes: C0 and C1 controls, DEL, the bidi overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators
// (U+2028, U+2029) become a blank, each byte that is not part of UTF-8 a
// "?". With lines, TAB and line ends (LF, CR LF) stay. Returns the new
// length (never more than len); the caller ends the text there.
size_t str_shown(char* text, size_t len, bool lines);

int str_toBool(const char* s);                                     // leading integer non-zero -> 1
char* str_fromBool(int flag);                                      // fresh "-1" or "0"
char* str_orEmpty(char* s);                                        // s, or a fresh "" when s is null
inline const char* orEmpty(const char* s) { return s ? s : ""; }   // s, or "" when null

char* str_concatList(std::initializer_list<const char*> parts);
char* str_setList(char** var, std::initializer_list<const char*> parts);

// Fresh concatenation of all parts.
template <class... T>
char* str_concat(const T*... parts) {
    return str_concatList({parts...});
}

// Sets *var to the concatenation of the parts, reusing its block. No part may
// point into the variable's current block.
template <class... T>
char* str_set(char** var, const T*... parts) {
    return str_setList(var, {parts...});
}

char* str_append(char** var, const char* s);
char* str_insert(char** var, int pos, const char* s);
char* str_midReplace(char** var, int pos, int len, const char* s);

// String lists: heap arrays of heap strings ending in a null entry.
void strList_clear(char*** list);
void strList_add(char*** list, const char* s);
void strList_set(char*** list, const char* s, int i);
void strList_free(char*** list);
int strList_last(char** list);   // count - 1

// Local-string tables: a function registers its string variables once and
// frees them all on every exit. The table needs one entry per variable plus
// one for the closing null.
void str_initLocalsList(char*** table, std::initializer_list<char**> vars);
template <class... T>
void str_initLocals(char*** table, T... vars) {
    str_initLocalsList(table, {vars...});
}
void str_freeLocals(char*** table);
