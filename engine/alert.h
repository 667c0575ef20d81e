// SPDX-License-Identifier: GPL-3.0-or-later
// The one way the program shows a message to the user.
//
// ShowAlert(type, buttons, text, explanation) returns the number (1, 2, 3) of
// the button chosen. type is "Stop", "Note", "Caution" (any case) or anything
// else for a plain alert; buttons is up to three labels separated by ","
// ("-1" in field 1 reads "OK", in field 2 "Cancel", in field 3 "Don't Save").
//
// In a run started by the timer (globals.autoRun == 1) no dialog is shown:
// the alert is written to the log window and answered by itself, so an
// unattended program never waits for a click:
//   "Note"         -> action "Continue", reply 1 (alertCount untouched)
//   anything else  -> alertCount + 1; then 0: "Cancel", reply 1;
//                     1: "Retry account", reply 3; 2 or more: "Skip to next
//                     account", reply 1.
// So a failing account is retried once, then skipped; an error before the
// first account (alertCount -1) never retries.
#pragma once

int ShowAlert(const char* type, const char* buttons, const char* text, const char* explanation);

// Writes one log window entry for the current account:
// "Account: <addr>" / "Message: <text>" / <explanation> / "Action: <action>".
void alert_logEntry(const char* text, const char* explanation, const char* action);

// The unattended decision alone, for a given alertCount before the alert:
// stores the action text (constant) and returns the reply; *newCount
// receives the alertCount after it.
int alert_autoAnswer(const char* type, int countBefore, int* newCount, const char** action);
