// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/tokens.h"

#include <chrono>
#include <string>

#include "engine/alert.h"
#include "engine/bridge.h"
#include "engine/errors.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/oauth.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SlotToken {
    std::string access;
    Clock::time_point renewBy{};   // renewed from then on
    std::string refreshUsed;       // the refresh token the access token came from
    bool deadThisRun = false;      // reported expired in this run: not tried again
    bool refusedOnce = false;      // this run renewed it once after a refusal
    std::string reportedFor;       // timer runs: the refresh token already reported
};

// Slots 0-19, then the SMTP server.
SlotToken slots[kMaxAccounts + 1];
std::string smtpLogin;

SlotToken& slotOf(int slot) { return slots[slot == kSmtpTokenSlot ? kMaxAccounts : slot]; }

const char* refreshOf(int slot) {
    return orEmpty(slot == kSmtpTokenSlot ? globals.prefs_smtpToken : globals.prefs_acctToken[slot]);
}
const char* providerOf(int slot) {
    return orEmpty(slot == kSmtpTokenSlot ? globals.prefs_smtpOAuth : globals.prefs_acctOAuth[slot]);
}

std::string whoText(int slot) {
    return slot == kSmtpTokenSlot ? std::string("the SMTP server")
                                  : std::string("account ") + orEmpty(globals.prefs_acctAddr[slot]);
}

// The slot's refresh token has a new text: the account in progress (every
// account slot asked about is that one) borrows it.
void tokenReplaced(int slot) {
    if (slot >= 0) globals.curAcctToken = refreshOf(slot);
}

// The one report of a sign-in that no longer works.
RunNext expired(int slot, const std::string& cause) {
    SlotToken& t = slotOf(slot);
    t.deadThisRun = true;
    t.access.clear();
    if (globals.stopRequest.load() == 1) return RunNext::Stop;
    std::string text = "The sign-in for " + whoText(slot) + " has expired or was revoked.";
    acctFailure = text;
    WindowBridge* b = bridge();
    bool desktop = b && b->canSignIn();
    std::string again =
        slot == kSmtpTokenSlot ? std::string("SMTP") : std::string(orEmpty(globals.prefs_acctAddr[slot]));
    std::string expl = cause.empty() ? "" : cause + "\r\n";
    if (globals.autoRun.load() == 1) {
        // Unattended: a log entry, once for this refresh token, never a retry.
        std::string refresh = refreshOf(slot);
        if (!t.reportedFor.empty() && t.reportedFor == refresh + "\n") {
            trace("%s: sign-in expired, reported before", text.c_str());
            return RunNext::NextAccount;
        }
        t.reportedFor = refresh + "\n";
        expl += desktop ? "Sign in again: choose Get Mail, then Sign In... in the alert."
                        : "Sign in again with: conveyo-fetch --sign-in " + again;
        alert_logEntry(text.c_str(), expl.c_str(), "Skip to next account");
        return RunNext::NextAccount;
    }
    if (!desktop) {
        expl += "Sign in again with: conveyo-fetch --sign-in " + again;
        ShowAlert("Caution", "-1", text.c_str(), expl.c_str());
        return RunNext::NextAccount;
    }
    expl += "Choose Sign In... to sign in again in your web browser.";
    int reply = ShowAlert("Caution", "Next Account, -1, Sign In...", text.c_str(), expl.c_str());
    if (reply == 2) return RunNext::Cancel;
    if (reply == 3 && b->signIn(slot)) {
        // A new sign-in: the account gets its turn again with it.
        t = SlotToken{};
        tokenReplaced(slot);
        return RunNext::Retry;
    }
    return RunNext::NextAccount;
}

// Makes slotOf(slot).access a usable access token. 0, or -1 after a report,
// with *next what the run does.
int32_t ensureToken(int slot, RunNext* next) {
    SlotToken& t = slotOf(slot);
    *next = RunNext::NextAccount;
    if (t.deadThisRun) {
        trace("%s: sign-in expired earlier in this run", whoText(slot).c_str());
        acctFailure = "The sign-in for " + whoText(slot) + " has expired or was revoked.";
        return -1;
    }
    std::string refresh = refreshOf(slot);
    if (!t.access.empty() && t.refreshUsed == refresh && Clock::now() < t.renewBy) return 0;
    t.access.clear();

    const OAuthProvider* p = prefs_oauthProvider(providerOf(slot));
    std::string title = "The sign-in for " + whoText(slot) + " could not be renewed.";
    if (!p) {
        std::string cause =
            std::string("Conveyo does not know the sign-in provider \"") + providerOf(slot) + "\".";
        *next = acctError(title.c_str(), cause.c_str());
        return -1;
    }
    // Under the run lock: the token another run renewed (and the provider
    // may have rotated) since this process loaded the settings.
    if (prefs_reloadToken(slot) == 0) {
        refresh = refreshOf(slot);
        tokenReplaced(slot);
    }
    if (refresh.empty()) {
        *next = expired(slot, std::string("Conveyo has not signed in to ") + p->name + " yet.");
        return -1;
    }
    win_status("Renewing the sign-in");
    OAuthTokens got;
    std::string err;
    int rc = oauth_refresh(*p, refresh, &globals.stopRequest, &got, &err);
    if (rc < 0) {
        *next = rc == kOAuthExpired ? expired(slot, err) : acctError(title.c_str(), err.c_str());
        return -1;
    }
    if (!got.refreshToken.empty() && got.refreshToken != refresh) {
        // Rotated: the old one stops working, so the new one must be kept now.
        if (prefs_saveToken(slot, got.refreshToken.c_str()) < 0)
            acctNotice("The renewed sign-in could not be saved.",
                       "The settings file could not be written. Forwarding goes on, but the next start "
                       "may have to sign in again.");
        refresh = got.refreshToken;
        tokenReplaced(slot);
    }
    long life = got.expiresIn > 0 ? got.expiresIn : 300;
    // Renewed a minute early, so a token does not run out in mid-account.
    t.renewBy = Clock::now() + std::chrono::seconds(life > 120 ? life - 60 : life / 2);
    t.refreshUsed = refresh;
    t.access = got.accessToken;
    trace("%s: access token renewed (****), valid %ld s", whoText(slot).c_str(), life);
    return 0;
}

}   // namespace

const char* tokens_forAccount(int slot, RunNext* next) {
    traceLabel = "MainThread.Tokens.forAccount";
    *next = RunNext::NextAccount;
    if (slot < 0 || slot >= kMaxAccounts) return nullptr;
    if (ensureToken(slot, next) < 0) return nullptr;
    return slotOf(slot).access.c_str();
}

const char* tokens_smtpLogin(const char* user, RunNext* next) {
    traceLabel = "MainThread.Tokens.smtpLogin";
    if (ensureToken(kSmtpTokenSlot, next) < 0) return nullptr;
    smtpLogin = std::string(orEmpty(user)) + ":" + slotOf(kSmtpTokenSlot).access;
    return smtpLogin.c_str();
}

RunNext tokens_refused(int slot, const char* why) {
    traceLabel = "MainThread.Tokens.refused";
    SlotToken& t = slotOf(slot);
    t.access.clear();
    if (!t.refusedOnce) {
        // A token the provider revoked early, or a clock that is off: one
        // fresh token decides.
        t.refusedOnce = true;
        trace("%s: token refused; renewing once", whoText(slot).c_str());
        return RunNext::Retry;
    }
    std::string cause = orEmpty(why);
    return expired(slot, (cause.empty() ? "" : cause + "\r\n") +
                             std::string("The server refused the sign-in even with a renewed token."));
}

void tokens_runStart() {
    for (SlotToken& t : slots) {
        t.deadThisRun = false;
        t.refusedOnce = false;
    }
}

void tokens_reset() {
    for (SlotToken& t : slots) t = SlotToken{};
    smtpLogin.clear();
}
