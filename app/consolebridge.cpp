// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/consolebridge.h"

#include <cstring>
#include <ctime>

#include "engine/history.h"

namespace {

// Compares only as many bytes as the prefix holds, so an empty prefix matches any text.
bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The relay's progress of a piece: "<status>  (<n>K sent)".
bool isProgress(const char* text) {
    // Checks the length first, so text + len - 7 never points before the start; "Sending  (12K
    // sent)" passes, while "12K sent)" alone lacks the "  (" and fails.
    size_t len = strlen(text);
    return len >= 7 && strcmp(text + len - 7, "K sent)") == 0 && strstr(text, "  (") != nullptr;
}

}   // namespace

std::string console_logEntryText(const char* message) {
    char date[64] = "", clock[64] = "";
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    // %x and %X follow the locale that main sets with setlocale, so the date format is the user's.
    strftime(date, sizeof date, "%x", &lt);
    strftime(clock, sizeof clock, "%X", &lt);
    return std::string("Date: ") + date + " " + clock + "\r\n" + message + "\r\n-----\r\n";
}

std::string console_sizeText(long long bytes) {
    // Integer division truncates: 1023 gives "1023 bytes", 1536 gives "1K", 2047 still "1K".
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    return std::to_string(bytes / 1024) + "K";
}

void ConsoleBridge::printText(const char* text) {
    // Ends an open "Forwarding message" line first, so the text starts on a line of its own.
    flush();
    for (const char* p = text; *p; ++p) {
        // Drops a CR only when an LF follows; a lone CR is written as it is.
        if (p[0] == '\r' && p[1] == '\n') continue;
        fputc(*p, out_);
    }
    size_t n = strlen(text);
    // An empty text still yields one empty line.
    if (n == 0 || text[n - 1] != '\n') fputc('\n', out_);
    fflush(out_);
}

void ConsoleBridge::flush() {
    if (!lineOpen_) return;
    lineOpen_ = false;
    fputc('\n', out_);
    fflush(out_);
}

void ConsoleBridge::accountLabel(const char* text) {
    if (quiet_ || strcmp(text, "None") == 0) return;
    printText((std::string("Account: ") + text).c_str());
}

void ConsoleBridge::statusLabel(const char* text) {
    // A "Clearing message" status is hidden only while a message line waits for its outcome;
    // otherwise it prints as an ordinary status.
    if (quiet_ || isProgress(text) || (lineOpen_ && startsWith(text, "Clearing message "))) return;
    if (startsWith(text, "Forwarding message ")) {
        flush();
        fprintf(out_, "  %s ...", text);
        fflush(out_);
        // Left without a newline: forwarded() appends the outcome to this line.
        lineOpen_ = true;
        return;
    }
    printText((std::string("  ") + text).c_str());
}

void ConsoleBridge::forwarded(const HistoryEntry& e, int msgNo, int msgCount) {
    if (quiet_) return;
    std::string outcome = " forwarded (" + console_sizeText(atoll(e.size.c_str())) + ")";
    if (!e.sender.empty()) outcome += " from " + e.sender;
    if (!e.subject.empty()) outcome += ": " + e.subject;
    // With the line open, the outcome continues "  Forwarding message ... ..."; otherwise the
    // message number is written first. A size that is not a number reads as 0, giving "0 bytes".
    if (!lineOpen_) fprintf(out_, "  Message %d of %d", msgNo, msgCount);
    fprintf(out_, "%s\n", outcome.c_str());
    fflush(out_);
    lineOpen_ = false;
}

int ConsoleBridge::alert(const char* type, const char* buttons, const char* text, const char* explanation) {
    // Not held back by quiet: alerts always print.
    std::string line = std::string(type) + ": " + text;
    if (explanation && *explanation) line += std::string("\n") + explanation;
    (void)buttons;
    printText(line.c_str());
    return 1;
}

void ConsoleBridge::logEntry(const char* text) {
    // Counted and printed in quiet mode too.
    ++entries_;
    printText(console_logEntryText(text).c_str());
}
