// SPDX-License-Identifier: GPL-3.0-or-later
// The window bridge of the headless runner: status texts and log-window
// entries go to a stream, one line each.
//
// A message is one line: "  Forwarding message 1 of 3 ..." goes out when the
// message starts (so a message that hangs shows), and its outcome ends the
// line: " forwarded (12K) from <sender>: <subject>". The relay's progress
// ("<status>  (<n>K sent)") and "Clearing message" statuses belong to that
// line and are not printed. Quiet: only alerts and log entries (errors).
#pragma once

#include <cstdio>
#include <string>

#include "engine/bridge.h"

struct ConsoleBridge : WindowBridge {
    ConsoleBridge(FILE* out, bool quiet) : out_(out), quiet_(quiet) {}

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
    void forwarded(const HistoryEntry& e, int msgNo, int msgCount) override;

    // Ends a message line left open.
    void flush();

    // Log entries written so far.
    int entries() const { return entries_; }

private:
    void printText(const char* text);   // CR LF -> LF, then a final LF
    FILE* out_;
    bool quiet_;
    bool lineOpen_ = false;   // a message line waits for its outcome
    int entries_ = 0;
};

// "Date: <date> <time>\r\n<message>\r\n-----\r\n" as the log window shows
// an entry, with the local date and time of now.
std::string console_logEntryText(const char* message);

// "12K", or "512 bytes" below 1K.
std::string console_sizeText(long long bytes);
