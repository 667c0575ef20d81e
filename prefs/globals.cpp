// SPDX-License-Identifier: GPL-3.0-or-later
#include "prefs/globals.h"

#include "foundation/trace.h"

// Zero-initialised at static start-up; InitGlobals then sets each field again, and FreeGlobals
// frees the owned texts.
Globals globals{};

namespace {

// Every owned text field outside the slots.
char** ownedTexts[] = {
    &globals.indexPath,         &globals.prefs_SMTPHost,    &globals.prefs_smtpAuth,
    &globals.prefs_smtpLogin,   &globals.prefs_smtpFrom,    &globals.prefs_dftFwd,
    &globals.prefs_autoFwd,     &globals.prefs_autoTime,    &globals.prefs_mainPos,
    &globals.prefs_logPos,      &globals.prefs_caFile,      &globals.prefs_connectTo,
    &globals.prefs_hmStartHost, &globals.prefs_hmLoginHost, &globals.prefs_yStartHost,
    &globals.prefs_yLoginHost,  &globals.prefs_smtpOAuth,   &globals.prefs_smtpToken,
};

// Each entry is one of the per-account arrays of kMaxAccounts pointers; InitGlobals nulls and
// FreeGlobals releases every slot of each.
char** slotArrays[] = {
    globals.prefs_acctAddr, globals.prefs_acctPass,  globals.prefs_acctPop,    globals.prefs_acctFwd,
    globals.prefs_acctUser, globals.prefs_acctLeave, globals.prefs_acctSecure, globals.prefs_acctEnable,
    globals.prefs_acctType, globals.prefs_acctOAuth, globals.prefs_acctToken,
};

// Every owned text of a provider.
template <class F>
void forProviderTexts(F f) {
    // Only the eight owned texts of each provider; its caFile and connectTo borrow the settings'
    // strings and are nulled by clearBorrowed instead.
    for (auto& p : globals.prefs_oauth)
        for (char** t : {&p.authorizeUrl, &p.tokenUrl, &p.deviceUrl, &p.clientId, &p.clientSecret, &p.scopes,
                         &p.clientAuth, &p.authorizeExtra})
            f(t);
}

// Nulling after the free makes a second release of the same field do nothing.
void release(char** field) {
    if (*field) mem_free(*field);
    *field = nullptr;
}

// These pointers borrow slot texts, settings strings or constant text, so they are only nulled,
// never freed.
void clearBorrowed() {
    for (auto& p : globals.prefs_oauth) p.caFile = p.connectTo = nullptr;
    globals.curAcctAddr = globals.curAcctUser = globals.curAcctPass = globals.curAcctServer = nullptr;
    globals.curAcctFwd = globals.curAcctLeave = globals.curAcctSecure = globals.curAcctType = nullptr;
    globals.curAcctOAuth = globals.curAcctToken = nullptr;
}

}   // namespace

// No text is allocated here: this runs before the trace switch, and blocks
// made before it would be reported as unknown when freed with tracing on.
void InitGlobals() {
    globals.appEnding = 0;
    globals.stopRequest = 0;
    globals.acctFormMode = 0;
    globals.threadRunning = 0;
    globals.autoRun = 0;
    globals.alertCount = 0;
    globals.timerSet = 0;
    globals.lastCheckTicks = 0;
    globals.tlsOk = 0;
    clearBorrowed();
    // Plain assignment, not release: InitGlobals assumes nothing has been allocated yet, so any
    // earlier block would leak.
    for (char** f : ownedTexts) *f = nullptr;
    for (char** arr : slotArrays)
        for (int i = 0; i < kMaxAccounts; ++i) arr[i] = nullptr;
    forProviderTexts([](char** t) { *t = nullptr; });
    globals.prefs_smtpSecure = 0;
    globals.prefs_smtpVfy = 0;
    globals.prefs_hideApp = 0;
    // The one setting that starts on; prefs_load also reads a missing "Notify" as on.
    globals.prefs_notify = 1;
    globals.prefs_watch = 0;
    globals.prefs_secretsKeyring = 0;
    globals.posChanged = 0;
    globals.prefsChanged = 0;
    globals.reorgIndex = 0;
}

void FreeGlobals() {
    traceLabel = "Main.FreeGlobals";
    trace("FreeGlobals");
    for (char** f : ownedTexts) release(f);
    // Runs after the owned texts are freed, so no borrowed pointer keeps pointing at a freed
    // block.
    clearBorrowed();
    trace("FreeGlobals.accounts");
    for (char** arr : slotArrays)
        for (int i = 0; i < kMaxAccounts; ++i) release(&arr[i]);
    forProviderTexts(release);
}
