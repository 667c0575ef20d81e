// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's only way to reach the windows.
//
// The desktop program carries each call over to the user-interface thread and
// waits for it to be done; the headless runner prints. Texts are borrowed for
// the length of the call.
#pragma once

#include <cstdint>

struct HistoryEntry;

// What a run did, told at its end.
struct RunTally {
    int32_t messages;   // forwarded
    int32_t accounts;   // that forwarded at least one message
    int32_t failed;     // accounts that failed and were not tried again
    bool unattended;    // started by the timer (or the headless runner)
    bool notRun;        // it could not start, or another run kept the data folder busy
};

inline constexpr int kProgressUnknown = -1;

struct WindowBridge {
    virtual ~WindowBridge() = default;
    virtual void accountLabel(const char* text) = 0;   // control 1501
    virtual void statusLabel(const char* text) = 0;    // control 1502
    // Range 0..max, position 0; kProgressUnknown: no count is known yet, the
    // bar moves to show that work goes on.
    virtual void progressRange(int max) = 0;
    virtual void progressPos(int pos) = 0;
    // End of run: Get Mail button and menu commands back to their idle state.
    virtual void resetButtons() = 0;
    virtual void trayTip(const char* text) = 0;
    // Shows the alert dialog and returns the reply (1, 2 or 3). Only called for
    // interactive runs; timer-started runs are answered without a dialog.
    virtual int alert(const char* type, const char* buttons, const char* text, const char* explanation) = 0;
    virtual void logEntry(const char* text) = 0;   // log window
    virtual void rearmTimer() = 0;                 // run ended with autoFwd on
    // The worker has waited this many milliseconds for the server it calls
    // label ("POP", "SMTP", ...) to answer; 0: that wait is over.
    virtual void waiting(const char* label, int ms) { (void)label, (void)ms; }
    // Message msgNo of msgCount was forwarded (its history line is e).
    virtual void forwarded(const HistoryEntry& e, int msgNo, int msgCount) {
        (void)e, (void)msgNo, (void)msgCount;
    }
    // The run is over (before the buttons are reset).
    virtual void runEnded(const RunTally& t) { (void)t; }
    // Whether signIn can be offered: only where a web browser can be opened.
    virtual bool canSignIn() { return false; }
    // Signs slot (0-19; -1 the SMTP server) in again in the web browser and
    // stores the new refresh token (prefs_saveToken). True when it did.
    virtual bool signIn(int slot) {
        (void)slot;
        return false;
    }
};

// The bridge in use; set once by the program before the first run.
WindowBridge* bridge();
void bridge_set(WindowBridge* b);

// The worker's window updates through the bridge (nothing when none is set).
void win_account(const char* text);
void win_status(const char* text);
void win_progressRange(int max);
void win_progressPos(int pos);
void win_trayTip(const char* text);
void win_waiting(const char* label, int ms);
