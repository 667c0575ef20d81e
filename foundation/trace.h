// SPDX-License-Identifier: GPL-3.0-or-later
// Trace log, tracked heap and error log.
//
// The trace log is off unless switched on at start-up (traceOn = 1); then each
// trace() call appends one line to "Conveyo Log.txt" in the Desktop folder and
// every block from the tracked heap is recorded with the trace label that was
// current when it was allocated, so mem_report() at exit names each leak by
// the step that made it.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

inline constexpr const char* productName = "Conveyo";
inline constexpr const char* productVersion = CONVEYO_VERSION;

// 1 when tracing is on; set once at start-up, before any other thread runs.
extern int traceOn;

// Names the step in progress ("MainThread.DoNextAccount.Open the account").
// Always points at constant text. Both threads write it; the last write wins.
extern std::atomic<const char*> traceLabel;

// Appends one formatted line (cut at 8188 bytes, then CR LF) when tracing is on.
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tracked heap. mem_alloc/mem_realloc return null on failure (traced with the
// label); mem_free(null) frees nothing and traces "Freeing null pointer - ".
void* mem_alloc(size_t size);
void* mem_realloc(void* block, size_t size);
void mem_free(void* block);

// Traces "Memory allocation count: %i" and one line per block still held.
void mem_report();

// Number of blocks currently recorded (0 when tracing is off).
int mem_count();

// Replaces the error log ("Conveyo Error Log.txt" in the AppData folder) with
// one formatted report (cut at 12284 bytes, then CR LF).
void errorLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Values of the web-mail session in progress (cookie values, tokens found
// in its pages) that trace() and errorLog() write as "****" wherever they
// turn up: in URLs, headers, pages. A value shorter than kTraceMaskMin
// bytes is not taken: too short to be a secret, too common to replace
// everywhere. trace_unmaskAll() forgets them when the next session begins.
inline constexpr size_t kTraceMaskMin = 8;
void trace_mask(const char* value);
void trace_unmaskAll();

// Where the two logs go: the trace log in desktop, the error log in appData
// (both folders exist). Each program sets them at start-up, before tracing
// is switched on; until then nothing is written.
void trace_setFolders(const std::string& desktop, const std::string& appData);

// Full paths of the two log files ("" before trace_setFolders).
std::string trace_path();
std::string errorLog_path();
