// SPDX-License-Identifier: GPL-3.0-or-later
// Error reports of the account modules and the worker.
//
// Every handler follows one pattern and returns what the run does next
// (RunNext), which a module keeps with acctModule_fail:
//   - a stop request is pending: Stop, nothing shown (the failure was caused
//     by the stop);
//   - otherwise a "Caution" alert "Next Account, -1, Retry Account" with the
//     failing layer's sentence and cause. Reply 2 (Cancel) is Cancel, reply 3
//     Retry, reply 1 NextAccount.
// In a timer-started run the alert answers itself (engine/alert.h): retry the
// account once, then skip it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/acctmodule.h"

struct bSocket;
struct MailIndex;

// The current account's last error, for its line in the history.
extern std::string acctFailure;

// The shared pattern with the two texts of the failing layer.
RunNext acctError(const char* errMsg, const char* errText);

// A mail connection's failure (POP3, IMAP, SMTP), with the socket's texts.
// When the server refused an OAuth access token, tokens_refused for slot
// (-1: the SMTP server) decides instead: a renewal first, then the sign-in
// alert. A login refused for coming too soon (POP3 LOGIN-DELAY) is not
// retried at once by a timer-started run: it skips the account.
RunNext connError(bSocket* s, int slot);

// A problem that does not stop the account: a "Caution" alert with only OK.
// A timer-started run logs it with the action "Continue", so it neither
// counts as the account's failure nor uses up its retry.
void acctNotice(const char* text, const char* explanation);

// The index could not be written (idx->error says why): the shared pattern
// with "The index of forwarded messages could not be written.", and
// idx->errorShown set so that the visit shows it once.
RunNext indexError(MailIndex* idx);

// The secret of the current account (smtp false) or of the SMTP server could
// not be read from the desktop keyring; why is a PrefsSecret (prefs/prefs.h).
// An account's is the shared pattern. Without the SMTP server's nothing can
// be sent: a "Stop" alert, and the run ends (Stop).
RunNext secretError(int why, bool smtp);

// Web-mail modules: the HTTP session's errTitle and errText, the decision
// kept in m. -1.
int32_t webError(AccountModule* m);

// Replaces the error log with one report of a web page that did not look as
// expected: the account, the two error texts, a Base64 summary of the
// settings, the last request's headers and URL, the raw response headers and
// the body received last. Passwords, the SMTP login, cookie values and the
// web-mail session's values are written as "****".
void webErrorDump(AccountModule* m);

// The settings summary of the report, before Base64 (fresh).
char* webErrorSummary();
