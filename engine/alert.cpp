// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/alert.h"

#include <string>

#include "engine/bridge.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "prefs/globals.h"

// A "Note" leaves the count as it was and replies 1. Any other type first adds one to the count,
// then picks by the result: from 0 the count becomes 1, giving "Retry account" and reply 3; a
// second failure makes it 2, giving "Skip to next account" and reply 1; from -1 it becomes 0,
// giving "Cancel" and reply 1.
int alert_autoAnswer(const char* type, int countBefore, int* newCount, const char** action) {
    if (str_cmpi(type ? type : "", "Note") == 0) {
        *newCount = countBefore;
        *action = "Continue";
        return 1;
    }
    int count = countBefore + 1;
    *newCount = count;
    if (count == 0)
        *action = "Cancel";
    else if (count == 1)
        *action = "Retry account";
    else
        *action = "Skip to next account";
    return count == 1 ? 3 : 1;
}

namespace {

// Alert texts carry servers' words: shown only through the one filter.
std::string shown(std::string s) {
    // str_shown filters the bytes in place and returns the length it kept, so the string is cut to
    // that length.
    s.resize(str_shown(s.data(), s.size(), true));
    return s;
}

}   // namespace

void alert_logEntry(const char* text, const char* explanation, const char* action) {
    const char* acct = globals.curAcctAddr ? globals.curAcctAddr : "";
    std::string entry = shown(std::string("Account: ") + acct + "\r\nMessage: " + orEmpty(text) + "\r\n" +
                              orEmpty(explanation) + "\r\nAction: " + orEmpty(action));
    if (WindowBridge* b = bridge()) b->logEntry(entry.c_str());
}

int ShowAlert(const char* type, const char* buttons, const char* text, const char* explanation) {
    if (!type) type = "";
    if (!buttons) buttons = "";
    if (!text) text = "";
    if (!explanation) explanation = "";
    traceLabel = "AlertDialog.ShowAlert";
    trace("Error: %s\r\nExpl: %s", text, explanation);

    WindowBridge* b = bridge();
    // In a timer-started run, the new count is stored back in alertCount, so the run's next alert
    // goes on from it.
    if (globals.autoRun.load() == 1) {
        traceLabel = "AlertDialog.ShowAlert.log error message";
        const char* action = "";
        int count = 0;
        int reply = alert_autoAnswer(type, globals.alertCount.load(), &count, &action);
        globals.alertCount.store(count);
        alert_logEntry(text, explanation, action);
        return reply;
    }

    traceLabel = "AlertDialog.ShowAlert.Show the alert dialog";
    // Without windows there is nobody to ask; the first button is the
    // default answer, as Enter would give.
    int reply = b ? b->alert(type, buttons, shown(text).c_str(), shown(explanation).c_str()) : 1;
    // A bridge reply outside 1-3 is read as the first button, so callers only ever see 1, 2 or 3.
    if (reply < 1 || reply > 3) reply = 1;
    trace("AlertDialog reply is %i", reply);
    return reply;
}
