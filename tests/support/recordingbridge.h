// SPDX-License-Identifier: GPL-3.0-or-later
// A window bridge that records every call, for tests of the engine.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/bridge.h"

// Every recording method takes m before it touches a list or counter, so the readers statuses()
// and saw() can run while calls are still arriving.
struct RecordingBridge : WindowBridge {
    std::mutex m;
    // Each entry is a prefix naming the method, then its argument; resetButtons() records the bare
    // word "reset".
    std::vector<std::string> calls;    // "status:Initializing", "account:a@b", ...
    std::vector<std::string> logs;     // log window entries
    std::vector<std::string> alerts;   // "Caution|Next Account, -1, Retry Account|text|expl"
    // alert() uses these in order by advancing nextReply; once they run out, every later alert()
    // returns 1.
    std::vector<int> replies;          // answers given to alert(), in order; then 1
    size_t nextReply = 0;
    // Counts rearmTimer() calls and is kept apart from calls.
    int rearmed = 0;

    void add(std::string s) {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(std::move(s));
    }
    void accountLabel(const char* t) override { add(std::string("account:") + t); }
    void statusLabel(const char* t) override { add(std::string("status:") + t); }
    void progressRange(int max) override { add("range:" + std::to_string(max)); }
    void progressPos(int pos) override { add("pos:" + std::to_string(pos)); }
    void resetButtons() override { add("reset"); }
    void trayTip(const char* t) override { add(std::string("tray:") + t); }
    int alert(const char* type, const char* buttons, const char* text, const char* expl) override {
        std::lock_guard<std::mutex> l(m);
        alerts.push_back(std::string(type) + "|" + buttons + "|" + text + "|" + expl);
        return nextReply < replies.size() ? replies[nextReply++] : 1;
    }
    void logEntry(const char* t) override {
        std::lock_guard<std::mutex> l(m);
        logs.push_back(t);
    }
    void rearmTimer() override {
        std::lock_guard<std::mutex> l(m);
        ++rearmed;
    }

    // Status texts in call order with the 7-character "status:" prefix cut off, e.g.
    // "status:Initializing" gives "Initializing".
    std::vector<std::string> statuses() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> r;
        for (auto& c : calls)
            if (c.rfind("status:", 0) == 0) r.push_back(c.substr(7));
        return r;
    }
    // True only for an exact whole-entry match, e.g. "range:5"; a prefix such as "range:" alone
    // matches nothing.
    bool saw(const std::string& call) {
        std::lock_guard<std::mutex> l(m);
        for (auto& c : calls)
            if (c == call) return true;
        return false;
    }
};
