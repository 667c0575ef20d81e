// A list of lines in one heap text, each line followed by CR LF: the queue of
// messages to forward (msgList) and the account modules' cleanup lists.
#pragma once

#include <cstddef>
#include <cstdint>

struct LineList {
    char* text = nullptr;   // owned, NUL-terminated once anything was appended
    int32_t len = 0;        // bytes used
    int32_t cap = 0;        // bytes allocated
};

// Appends n bytes of s and CR LF. 0, or -1 when out of memory (the list is
// unchanged). The block doubles as it grows, so long lists stay linear.
int lineList_append(LineList* l, const char* s, size_t n);
// Empties the list; its storage is kept for the next lines.
void lineList_clear(LineList* l);
// Frees the storage.
void lineList_free(LineList* l);
// Takes over a heap text of len bytes in a block of cap bytes as the list's
// storage (what it held is freed); the caller keeps no pointer to it.
void lineList_adopt(LineList* l, char* text, int32_t len, int32_t cap);

// Walks lines from *cursor up to end: the next line (without its CR LF)
// through *line and *n, *cursor moved past it; 0 at the end.
int lines_next(const char** cursor, const char* end, const char** line, size_t* n);
