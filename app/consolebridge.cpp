#include "app/consolebridge.h"

#include <cstring>
#include <ctime>

namespace {

// A progress update of the current status: "<status>  (<n>K sent)".
bool isProgressOf(const std::string& status, const char* text) {
    if (status.empty() || strncmp(text, status.c_str(), status.size()) != 0) return false;
    const char* rest = text + status.size();
    size_t len = strlen(rest);
    return len >= 11 && strncmp(rest, "  (", 3) == 0 && strcmp(rest + len - 7, "K sent)") == 0;
}

}   // namespace

std::string console_logEntryText(const char* message) {
    char date[64] = "", clock[64] = "";
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    strftime(date, sizeof date, "%x", &lt);
    strftime(clock, sizeof clock, "%X", &lt);
    return std::string("Date: ") + date + " " + clock + "\r\n" + message + "\r\n-----\r\n";
}

void ConsoleBridge::printText(const char* text) {
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\r' && p[1] == '\n') continue;
        fputc(*p, out_);
    }
    size_t n = strlen(text);
    if (n == 0 || text[n - 1] != '\n') fputc('\n', out_);
    fflush(out_);
}

void ConsoleBridge::flush() {
    if (!pendingProgress_.empty()) {
        printText(("  " + pendingProgress_).c_str());
        pendingProgress_.clear();
    }
}

void ConsoleBridge::accountLabel(const char* text) {
    flush();
    if (strcmp(text, "None") == 0) return;
    std::string line = std::string("Account: ") + text;
    printText(line.c_str());
}

void ConsoleBridge::statusLabel(const char* text) {
    if (isProgressOf(lastStatus_, text)) {
        pendingProgress_ = text;
        return;
    }
    flush();
    lastStatus_ = text;
    std::string line = std::string("  ") + text;
    printText(line.c_str());
}

int ConsoleBridge::alert(const char* type, const char* buttons, const char* text, const char* explanation) {
    flush();
    std::string line = std::string(type) + ": " + text;
    if (explanation && *explanation) line += std::string("\n") + explanation;
    (void)buttons;
    printText(line.c_str());
    return 1;
}

void ConsoleBridge::logEntry(const char* text) {
    flush();
    ++entries_;
    printText(console_logEntryText(text).c_str());
}
