// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/history.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sys/stat.h>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"

namespace {

// The fields of a history line, in order: time, account, sender, subject, size and result, joined
// by tabs.
constexpr size_t kFields = 6;

// Loops until all bytes are written and retries an interrupted call. Any other failure, or a write
// of zero bytes, returns false.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Lines of the file: its LF count, plus one for an unfinished last line.
long countLines(FILE* f) {
    char buf[65536];
    long lines = 0;
    size_t got;
    // Because last starts as a line feed, an empty file counts 0 lines, and "a\nb" counts 2.
    char last = '\n';
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < got; ++i)
            if (buf[i] == '\n') ++lines;
        last = buf[got - 1];
    }
    return lines + (last != '\n' ? 1 : 0);
}

// One encoded word's text decoded into out; false when it cannot be.
bool decodeWord(std::string_view charset, char encoding, std::string_view text, std::string* out) {
    std::string cs(charset.substr(0, charset.find('*')));   // "*lang" of RFC 2231
    bool latin1 = strcasecmp(cs.c_str(), "iso-8859-1") == 0;
    // Only these three charsets are decoded; a word in any other charset stays in the text as
    // written.
    if (!latin1 && strcasecmp(cs.c_str(), "utf-8") != 0 && strcasecmp(cs.c_str(), "us-ascii") != 0)
        return false;
    std::string bytes;
    if (encoding == 'B' || encoding == 'b') {
        size_t n = 0;
        char* raw = base64_decode(text.data(), text.size(), nullptr, &n);
        if (!raw) return false;
        bytes.assign(raw, n);
        mem_free(raw);
    } else if (encoding == 'Q' || encoding == 'q') {
        // In Q encoding, "_" is a space and "=" followed by two hex digits is that byte; an "="
        // without them is kept as it is.
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '_') {
                bytes += ' ';
            } else if (c == '=' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                       hexValue(text[i + 2]) >= 0) {
                bytes += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
                i += 2;
            } else {
                bytes += c;
            }
        }
    } else {
        return false;
    }
    // UTF-8 and US-ASCII bytes are kept as they are. Each Latin-1 byte of 0x80 or above becomes
    // two UTF-8 bytes, so 0xE9 becomes 0xC3 0xA9.
    if (!latin1) {
        *out += bytes;
        return true;
    }
    for (char c : bytes) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            *out += c;
        } else {
            *out += static_cast<char>(0xC0 | (u >> 6));
            *out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return true;
}

}   // namespace

// Decodes a header's encoded words into UTF-8 and keeps the rest. A malformed or undecodable word
// stays as written, and the search resumes right after its "=?".
std::string history_decodeWords(std::string_view text) {
    std::string out;
    size_t pos = 0;
    size_t afterWord = std::string_view::npos;   // where the last decoded word ended in out
    while (pos < text.size()) {
        size_t start = text.find("=?", pos);
        if (start == std::string_view::npos) break;
        // =?charset?encoding?text?=
        size_t q1 = text.find('?', start + 2);
        size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
        size_t end = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
        std::string_view gap = text.substr(pos, start - pos);
        bool onlyBlanks = gap.find_first_not_of(" \t\r\n") == std::string_view::npos;
        std::string word;
        // The encoding must be the one character between the second and third "?". So
        // "=?iso-8859-1?Q?caf=E9?=" passes and gives "café".
        if (end == std::string_view::npos || q2 != q1 + 2 ||
            !decodeWord(text.substr(start + 2, q1 - start - 2), text[q1 + 1],
                        text.substr(q2 + 1, end - q2 - 1), &word)) {
            out += gap;
            out += "=?";
            pos = start + 2;
            afterWord = std::string_view::npos;
            continue;
        }
        // Blanks between two encoded words belong to neither.
        if (!(onlyBlanks && afterWord == out.size())) out += gap;
        out += word;
        // afterWord marks where this word ended, so a next word with only blanks before it is
        // joined directly: "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab".
        afterWord = out.size();
        pos = end + 2;
    }
    if (pos < text.size()) out += text.substr(pos);
    return out;
}

std::string history_now() {
    char text[32] = "";
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &lt);
    return text;
}

// Filters the text, turns each run of spaces into one and drops leading and trailing spaces, then
// cuts the result to at most max bytes.
std::string history_clean(std::string_view text, size_t max) {
    std::string shown(text);
    shown.resize(str_shown(shown.data(), shown.size(), false));
    std::string r;
    for (char c : shown) {
        if (c == ' ') {
            if (!r.empty() && r.back() != ' ') r += ' ';
            continue;
        }
        r += c;
    }
    if (!r.empty() && r.back() == ' ') r.pop_back();
    if (r.size() > max) {
        // If r[cut], the first byte dropped, continues a character, the cut moves back to that
        // character's start: "abcdé" with max 5 keeps "abcd".
        size_t cut = max;
        // Back to the first byte of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;
        r.resize(cut);
        while (!r.empty() && r.back() == ' ') r.pop_back();
    }
    return r;
}

// Only the result is cut at 1000 bytes; the other fields use history_clean's default length.
std::string history_line(const HistoryEntry& e) {
    // The time and size are ours; the rest may come from servers or headers.
    const std::string fields[kFields] = {history_clean(e.time),   history_clean(e.account),
                                         history_clean(e.sender), history_clean(e.subject),
                                         history_clean(e.size),   history_clean(e.result, 1000)};
    std::string line;
    for (size_t i = 0; i < kFields; ++i) line += (i ? "\t" : "") + fields[i];
    return line + "\n";
}

bool history_parse(std::string_view line, HistoryEntry* e) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string parts[kFields];
    size_t n = 0;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // A seventh field marks the line as damaged; this check runs before that field would be
        // stored.
        if (n == kFields) return false;
        parts[n++] = std::string(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // The time must not be empty, and the size may hold only digits; an empty size passes.
    if (n != kFields || parts[0].empty()) return false;
    for (char c : parts[4])
        if (c < '0' || c > '9') return false;
    // Lines an older version wrote may still hold what the filter takes out.
    for (std::string& p : parts) p.resize(str_shown(p.data(), p.size(), false));
    *e = HistoryEntry{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
    return true;
}

// Opens the file for appending and creates it with mode 0600. If the file does not end in a line
// feed, one is written first, so the next entry starts its own line.
int history_open(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' &&
        !writeAll(fd, "\n", 1)) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int history_write(int fd, const HistoryEntry& e) {
    std::string line = history_line(e);
    return writeAll(fd, line.data(), line.size()) ? 0 : -1;
}

// Copies the last keep lines to "<path> Copy", syncs the copy and renames it over the file. A
// missing file, or one with keep lines or fewer, is left untouched and gives 0.
int history_trim(const std::string& path, int keep) {
    FILE* in = fopen(path.c_str(), "rbe");
    if (!in) return errno == ENOENT ? 0 : -1;
    long lines = countLines(in);
    if (ferror(in) || lines <= keep) {
        int rc = ferror(in) ? -1 : 0;
        fclose(in);
        return rc;
    }
    rewind(in);
    // With 120 lines and keep 100, the first 20 line feeds are skipped.
    long skip = lines - keep;
    std::string copy = path + " Copy";
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    char buf[65536];
    size_t got;
    while (ok && (got = fread(buf, 1, sizeof buf, in)) > 0) {
        size_t from = 0;
        // skip carries over from one read to the next, so a skipped line may end in a later
        // buffer. Bytes are written only once all skipped lines are passed.
        while (skip > 0 && from < got) {
            const char* lf = static_cast<const char*>(memchr(buf + from, '\n', got - from));
            if (!lf) {
                from = got;
                break;
            }
            from = static_cast<size_t>(lf - buf) + 1;
            --skip;
        }
        if (skip == 0 && from < got) ok = writeAll(fd, buf + from, got - from);
    }
    ok = ok && !ferror(in) && fsync(fd) == 0;
    int err = errno;
    fclose(in);
    if (fd >= 0) close(fd);
    if (ok && rename(copy.c_str(), path.c_str()) == 0) return 0;
    // On any failure the copy is removed, and errno is set back to the error of the step that
    // failed.
    if (ok) err = errno;
    unlink(copy.c_str());
    errno = err;
    return -1;
}

// A missing file gives an empty result with no error. Blank lines are skipped, and each line that
// history_parse rejects adds one to damaged.
HistoryRead history_read(const std::string& path) {
    HistoryRead r;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno != ENOENT) r.error = strerror(errno);
        return r;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        HistoryEntry e;
        if (history_parse(line, &e))
            r.entries.push_back(std::move(e));
        else
            ++r.damaged;
    }
    if (in.bad()) r.error = strerror(errno);
    return r;
}
