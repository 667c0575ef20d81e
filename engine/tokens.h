// SPDX-License-Identifier: GPL-3.0-or-later
// Access tokens of the accounts and the SMTP server that sign in with
// OAuth 2.0 instead of a password.
//
// Before an OAuth account's module opens, tokens_forAccount gives the
// account's access token, which the worker hands the module as the
// account's secret, so the login text "user:secret" carries it: the token kept from before (until shortly
// before it expires) or a fresh one from the refresh token, read again from its store first
// (prefs_reloadToken: another run may have renewed it). A refresh token the provider rotated is saved at once
// (prefs_saveToken). tokens_smtpLogin does the same for the SMTP server's login. Access tokens live in memory
// only.
//
// A sign-in that no longer works (no refresh token yet, the provider answers
// invalid_grant, or the server refuses a token even after one renewal) gets
// one alert "The sign-in for account <addr> has expired or was revoked.":
//   - a run the user started: buttons "Next Account, -1, Sign In..."; Sign
//     In... runs the browser sign-in through the bridge and, when it worked,
//     tries the account again;
//   - a timer run (and conveyo-fetch): a log entry that says how to sign in
//     again, once as long as the stored refresh token stays the same, so a
//     timer does not repeat it every few minutes.
// Either way the account is not tried again in that run.
#pragma once

#include <cstdint>

#include "engine/acctmodule.h"

inline constexpr int kSmtpTokenSlot = -1;

// The access token for slot, the account's secret for its server (valid
// until the next call for the slot), or null after the alert (or silently,
// when this run reported the slot already) with *next what the run does.
const char* tokens_forAccount(int slot, RunNext* next);

// "user:access token" for the SMTP login (valid until the next call), or
// null as tokens_forAccount.
const char* tokens_smtpLogin(const char* user, RunNext* next);

// The server refused the access token of slot (the account in progress, or
// -1: the SMTP server; why: its error texts): the first time in a run the
// token is dropped and the account tried again with a fresh one (Retry);
// after that, the expired sign-in alert.
RunNext tokens_refused(int slot, const char* why);

// At the start of a run: forgets which sign-ins this run found expired.
void tokens_runStart();
// Forgets everything, tokens included (tests).
void tokens_reset();
