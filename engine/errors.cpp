// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/errors.h"

#include <string>

#include "engine/alert.h"
#include "engine/mailindex.h"
// A circle with tokens: a refused token is for tokens to answer, and tokens
// alerts through these handlers.
#include "engine/tokens.h"
#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "net/http.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"

std::string acctFailure;

RunNext acctError(const char* errMsg, const char* errText) {
    if (globals.stopRequest.load() == 1) return RunNext::Stop;
    acctFailure = std::string(orEmpty(errMsg)) + " " + orEmpty(errText);
    int reply = ShowAlert("Caution", "Next Account, -1, Retry Account", orEmpty(errMsg), orEmpty(errText));
    if (reply == 2) return RunNext::Cancel;
    if (reply == 3) return RunNext::Retry;
    return RunNext::NextAccount;
}

RunNext connError(bSocket* s, int slot) {
    if (s && s->tokenRefused) {
        s->tokenRefused = 0;
        if (globals.stopRequest.load() != 1) return tokens_refused(slot, s->errText);
    }
    // A server that allows a login only every so often refuses a retry too:
    // a timer run skips the account instead (its one retry counts as used).
    if (s && s->loginDelayed && globals.autoRun.load() == 1 && globals.alertCount.load() < 1)
        globals.alertCount = 1;
    return acctError(s ? s->errMsg : "", s ? s->errText : "");
}

void acctNotice(const char* text, const char* explanation) {
    ShowAlert(globals.autoRun.load() == 1 ? "Note" : "Caution", "-1", orEmpty(text), orEmpty(explanation));
}

RunNext indexError(MailIndex* idx) {
    idx->errorShown = true;
    std::string cause = (idx->error.empty() ? std::string(orEmpty(idx->path)) : idx->error) +
                        "\r\nForwarding from this account stops, or its messages would be forwarded again. "
                        "Free disk space or make the folder writable, then get mail again.";
    return acctError("The index of forwarded messages could not be written.", cause.c_str());
}

RunNext secretError(int why, bool smtp) {
    const char* cause =
        why == kSecretLocked
            ? "The keyring is locked. Unlock it (it opens with your login password), then get mail again."
            : "No desktop keyring answered on this session. Log in to the desktop (or start its keyring "
              "service), then get mail again.";
    if (!smtp) {
        bool oauth = *orEmpty(globals.curAcctOAuth);
        return acctError(oauth
                             ? "The sign-in token of this account could not be read from the desktop keyring."
                             : "The password of this account could not be read from the desktop keyring.",
                         cause);
    }
    const char* msg = "The SMTP server's password could not be read from the desktop keyring.";
    std::string text = std::string(cause) + "\r\nNo mail can be forwarded until then.";
    acctFailure = std::string(msg) + " " + cause;
    // The run ends here: an unattended one logs it as cancelled, not as a
    // retry it will never make.
    globals.alertCount = -1;
    if (globals.stopRequest.load() != 1) ShowAlert("Stop", "-1", msg, text.c_str());
    return RunNext::Stop;
}

int32_t webError(AccountModule* m) {
    HttpSocket* h = m ? m->httpSession : nullptr;
    return acctModule_fail(m, acctError(h ? h->errTitle : "", h ? h->errText : ""));
}

char* webErrorSummary() {
    // The report goes to a file the user may send to someone: the secrets
    // stay out of it, Base64 being no protection.
    const char* hidden = "****";
    return str_concat("{", orEmpty(globals.curAcctAddr), ":", orEmpty(globals.curAcctUser), ":", hidden, ":",
                      orEmpty(globals.curAcctServer), ":", orEmpty(globals.curAcctFwd), ":",
                      orEmpty(globals.curAcctLeave), ":", orEmpty(globals.curAcctSecure), ":",
                      orEmpty(globals.curAcctType), "} {", orEmpty(globals.prefs_SMTPHost), ":",
                      prefs_secureText(globals.prefs_smtpSecure), ":", orEmpty(globals.prefs_smtpAuth), ":",
                      (globals.prefs_smtpLogin && *globals.prefs_smtpLogin) ? hidden : "", ":",
                      globals.prefs_smtpVfy ? "-1" : "0", ":", orEmpty(globals.prefs_smtpFrom), "} {",
                      orEmpty(globals.prefs_dftFwd), "} {", orEmpty(globals.prefs_autoFwd), ":",
                      orEmpty(globals.prefs_autoTime), "}");
}

void webErrorDump(AccountModule* m) {
    HttpSocket* h = m ? m->httpSession : nullptr;
    char* summary = webErrorSummary();
    char* encoded = summary ? base64_encode(summary, 0, nullptr) : nullptr;
    // The request and the response headers with their cookie values hidden;
    // the error log hides the session's values wherever else they are.
    char* req = h ? http_masked(h, h->reqHeaders) : nullptr;
    char* url = h ? http_masked(h, h->url) : nullptr;
    char* hdrs = h ? http_masked(h, h->hdrBuf) : nullptr;
    errorLog(
        "---------- %s ----------\r\n%s\r\n%s\r\n%s\r\n------------------------\r\n"
        "Req:\r\n%s\r\nRcv:\r\n%s\r\n%s%s",
        orEmpty(globals.curAcctAddr), h ? orEmpty(h->errTitle) : "", h ? orEmpty(h->errText) : "",
        orEmpty(encoded), orEmpty(req), orEmpty(url), orEmpty(hdrs), h ? orEmpty(h->data.text) : "");
    for (char* p : {encoded, summary, req, url, hdrs})
        if (p) mem_free(p);
}
