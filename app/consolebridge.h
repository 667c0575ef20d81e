// The window bridge of the headless runner: status texts and log-window
// entries go to a stream, one line each.
//
// The relay reports progress as "<status>  (<n>K sent)" for every piece of a
// message; printing each would flood the output, so the runner prints the
// status once and, when the next status comes, the last progress line of the
// message (one progress line per message).
#pragma once

#include <cstdio>
#include <string>

#include "engine/bridge.h"

struct ConsoleBridge : WindowBridge {
    explicit ConsoleBridge(FILE* out) : out_(out) {}

    void accountLabel(const char* text) override;
    void statusLabel(const char* text) override;
    void progressRange(int) override {}
    void progressPos(int) override {}
    void resetButtons() override {}
    void trayTip(const char*) override {}
    // Runs are timer-started, so alerts answer themselves; an alert that
    // still arrives is printed and answered with its first button.
    int alert(const char* type, const char* buttons, const char* text, const char* explanation) override;
    void logEntry(const char* text) override;
    void rearmTimer() override {}

    // Prints a progress line still held back.
    void flush();

    // Log entries written so far.
    int entries() const { return entries_; }

private:
    void printText(const char* text);   // CR LF -> LF, then a final LF
    FILE* out_;
    std::string lastStatus_;
    std::string pendingProgress_;
    int entries_ = 0;
};

// "Date: <date> <time>\r\n<message>\r\n-----\r\n" as the log window shows
// an entry, with the local date and time of now.
std::string console_logEntryText(const char* message);
