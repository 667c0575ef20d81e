// SPDX-License-Identifier: GPL-3.0-or-later
// The history: what runs forwarded, one line per message and one per account
// that failed, in "Conveyo History" beside the index. Both programs write it
// (the worker does); the History window reads it.
//
// A line is six fields joined by TAB and ended by LF: local time
// ("YYYY-MM-DD HH:MM:SS"), account address, sender, subject, size in bytes
// (empty for an account) and result. No password and no message text beyond
// sender and subject is written; a field goes through the filter of text
// from outside (str_shown: control and format characters become blanks), so
// a header cannot break the line format or reach a terminal. The file keeps the last
// kHistoryLinesKept lines (history_trim) and is created mode 0600.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kHistoryLinesKept = 10000;
// Longest sender or subject kept, in bytes (never cut inside a character).
inline constexpr size_t kHistoryFieldMax = 300;

struct HistoryEntry {
    std::string time;
    std::string account;
    std::string sender;
    std::string subject;
    std::string size;   // decimal bytes; empty for an account line
    std::string result;
};

// The local time now, as the time field.
std::string history_now();
// Encoded words of a header (RFC 2047, "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=") in
// UTF-8, US-ASCII or ISO-8859-1 decoded to UTF-8; words in other character
// sets, and broken ones, stay as they are.
std::string history_decodeWords(std::string_view text);
// A field as written: through str_shown (TAB, CR, LF become blanks too),
// runs of blanks one, blanks at both ends dropped, cut at max bytes.
std::string history_clean(std::string_view text, size_t max = kHistoryFieldMax);
// The line for e, LF included.
std::string history_line(const HistoryEntry& e);
// One line (without its LF) back into e, its fields through str_shown:
// false when it is damaged (not six fields, no time, a size that is not a
// number).
bool history_parse(std::string_view line, HistoryEntry* e);

// Opens the file at path for appending (created mode 0600), kept open for a
// run's lines. A last line left unfinished (a crash while writing) is ended
// first, so it does not damage the next one. The descriptor, or -1 (errno
// set).
int history_open(const std::string& path);
// Appends e in one write. 0 or -1 (errno set).
int history_write(int fd, const HistoryEntry& e);
// Keeps the last keep lines: the file is rewritten through a copy beside it
// only when it holds more. 0 or -1 (errno set; the file stays as it was).
int history_trim(const std::string& path, int keep = kHistoryLinesKept);

struct HistoryRead {
    std::vector<HistoryEntry> entries;   // oldest first
    int damaged = 0;                     // lines left out
    std::string error;                   // why the file could not be read; "" when it could (or is absent)
};
HistoryRead history_read(const std::string& path);
