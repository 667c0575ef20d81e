// SPDX-License-Identifier: GPL-3.0-or-later
// A growable byte block on the tracked heap: received text, listings, pages,
// queues. Growing doubles the block, so appending stays linear however large
// the text gets; the text is kept NUL-terminated once it has a block.
#pragma once

#include <cstddef>
#include <cstdint>

struct Buffer {
    char* text = nullptr;   // owned
    int32_t len = 0;        // bytes held
    int32_t cap = 0;        // bytes allocated
};

// Room for need bytes plus the NUL. false when out of memory or past 2 GB
// (the buffer is unchanged).
bool buf_reserve(Buffer* b, int64_t need);
// Appends n bytes (which may hold NUL bytes). false as buf_reserve.
bool buf_append(Buffer* b, const char* bytes, size_t n);
// Empties it; the block is kept for what comes next.
void buf_clear(Buffer* b);
// Hands the block to the caller (null when there is none): the buffer is
// left empty.
char* buf_take(Buffer* b);
void buf_free(Buffer* b);

// Line lists: a buffer of lines, each followed by CR LF (the queue of
// messages to forward, the modules' cleanup lists).
// Appends n bytes of s and CR LF. 0, or -1 when out of memory (unchanged).
int lines_append(Buffer* b, const char* s, size_t n);
// Walks lines from *cursor up to end: the next line (without its CR LF)
// through *line and *n, *cursor moved past it; 0 at the end.
int lines_next(const char** cursor, const char* end, const char** line, size_t* n);
