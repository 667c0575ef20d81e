#include "accounts/modules.h"

#include "accounts/hotmail.h"
#include "accounts/imapmail.h"
#include "accounts/popmail.h"
#include "accounts/yahoo.h"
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

}   // namespace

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

const ImapPreset* imapPreset(const char* type) {
    for (const ImapPreset& p : kImapPresets)
        if (str_cmpi(p.type, orEmpty(type)) == 0) return &p;
    return nullptr;
}

const ModuleEntry moduleTable[] = {
    {"AOL", Aol_Init},          {"Gmail", Gmail_Init},         {"Hotmail", Hotmail_Init},
    {"MSN", Hotmail_Init},      {"Netscape", Aim_Init},        {"Yahoo", Yahoo_Init},
    {"Outlook", ImapMail_Init}, {"Gmail IMAP", ImapMail_Init}, {"Yahoo IMAP", ImapMail_Init},
    {"iCloud", ImapMail_Init},  {"IMAP", ImapMail_Init},       {"\xff", PopMail_Init},
};
