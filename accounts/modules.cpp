#include "accounts/modules.h"

#include "accounts/hotmail.h"
#include "accounts/imapmail.h"
#include "accounts/popmail.h"
#include "engine/errors.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "prefs/globals.h"

namespace {

// ---- presets: a fixed server and security for a type, then the base module.

struct BaseOps {
    AccountOp open, process, close;
};

// The base module's operations, taken once when the preset's initialiser runs.
BaseOps takeOps(ModuleInit init) {
    AccountModule scratch{};
    init(&scratch);
    return {scratch.OpenAccount, scratch.ProcessMsg, scratch.CloseAccount};
}

BaseOps gmailBase, aolBase, aimBase;

int32_t Gmail_OpenAccount(AccountModule* m) {
    globals.curAcctServer = kGmailPopHost;
    globals.curAcctSecure = "-1";
    globals.curAcctLeave = "-1";
    return gmailBase.open(m);
}
int32_t Gmail_ProcessMsg(AccountModule* m) { return gmailBase.process(m); }
int32_t Gmail_CloseAccount(AccountModule* m) { return gmailBase.close(m); }

// AOL and AIM take IMAP logins over TLS; a plain connection would put the
// password on the wire in the clear.
int32_t Aol_OpenAccount(AccountModule* m) {
    globals.curAcctServer = kAolImapHost;
    globals.curAcctSecure = "-1";
    return aolBase.open(m);
}
int32_t Aol_ProcessMsg(AccountModule* m) { return aolBase.process(m); }
int32_t Aol_CloseAccount(AccountModule* m) { return aolBase.close(m); }

int32_t Aim_OpenAccount(AccountModule* m) {
    globals.curAcctServer = kAimImapHost;
    globals.curAcctSecure = "-1";
    return aimBase.open(m);
}
int32_t Aim_ProcessMsg(AccountModule* m) { return aimBase.process(m); }
int32_t Aim_CloseAccount(AccountModule* m) { return aimBase.close(m); }

}  // namespace

void Gmail_Init(AccountModule* m) {
    gmailBase = takeOps(FindModule("POP"));
    m->OpenAccount = Gmail_OpenAccount;
    m->ProcessMsg = Gmail_ProcessMsg;
    m->CloseAccount = Gmail_CloseAccount;
}

void Aol_Init(AccountModule* m) {
    aolBase = takeOps(FindModule("IMAP"));
    m->OpenAccount = Aol_OpenAccount;
    m->ProcessMsg = Aol_ProcessMsg;
    m->CloseAccount = Aol_CloseAccount;
}

void Aim_Init(AccountModule* m) {
    aimBase = takeOps(FindModule("IMAP"));
    m->OpenAccount = Aim_OpenAccount;
    m->ProcessMsg = Aim_ProcessMsg;
    m->CloseAccount = Aim_CloseAccount;
}

namespace {

// ---- web-mail types whose modules are not part of this build (Yahoo): the account
// fails with a clear reason instead of being read as POP.

int32_t WebMailMissing_OpenAccount(AccountModule*) {
    traceLabel = "WebMail.OpenAccount";
    char* text = str_concat("Accounts of type ", globals.curAcctType,
                            " are not supported by this version.");
    trace("%s", text);
    int32_t rc = acctError(text, "The account was skipped.");
    mem_free(text);
    return rc;
}
int32_t WebMailMissing_Other(AccountModule*) { return 0; }
void WebMailMissing_Init(AccountModule* m) {
    m->OpenAccount = WebMailMissing_OpenAccount;
    m->ProcessMsg = WebMailMissing_Other;
    m->CloseAccount = WebMailMissing_Other;
}

}  // namespace

const ModuleEntry moduleTable[] = {
    {"AOL", Aol_Init},
    {"Gmail", Gmail_Init},
    {"Hotmail", Hotmail_Init},
    {"MSN", Hotmail_Init},
    {"Netscape", Aim_Init},
    {"Yahoo", WebMailMissing_Init},
    {"IMAP", ImapMail_Init},
    {"\xff", PopMail_Init},
};
