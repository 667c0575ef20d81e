// The account modules of this build: the table the worker picks a module
// from by the account's type, the presets (Gmail, AOL, Netscape) that run
// the POP or IMAP module with a fixed server and security, and today's
// providers, which run the IMAP module with the stored server.
#pragma once

#include "engine/worker.h"

// Type name -> initialiser, ending in the catch-all (the POP module). Each
// program hands it to worker_setModules before its first run.
extern const ModuleEntry moduleTable[];

// The preset modules: Gmail (POP), AOL and Netscape (IMAP). Each points the
// current account's server and security (Gmail also leave-on-server) at
// fixed values for the visit, then runs the module that FindModule gives for
// "POP" or "IMAP". The stored slot is not changed.
void Gmail_Init(AccountModule* m);
void Aol_Init(AccountModule* m);
void Aim_Init(AccountModule* m);

// Today's providers: the IMAP module over TLS at the provider's server. The
// account dialog fills in server, security and sign-in when the type is
// chosen and stores them, so the user sees (and may change) what is used.
struct ImapPreset {
    const char* type;     // stored type, as the dialog shows it
    const char* server;   // the provider's IMAP host (TLS, port 993)
    const char* oauth;    // OAuth 2.0 provider the account starts with; "" = an app password
};
inline constexpr ImapPreset kImapPresets[] = {
    {"Outlook", "outlook.office365.com", "Microsoft"},
    {"Gmail IMAP", "imap.gmail.com", "Google"},
    {"Yahoo IMAP", "imap.mail.yahoo.com", ""},
    {"iCloud", "imap.mail.me.com", ""},
};
// The preset of that type (any case), or null.
const ImapPreset* imapPreset(const char* type);

// Server hosts the presets put in place of the stored server.
inline constexpr const char* kGmailPopHost = "pop.gmail.com";   // TLS, port 995
inline constexpr const char* kAolImapHost = "imap.aol.com";     // TLS, port 993
inline constexpr const char* kAimImapHost = "imap.aim.com";     // TLS, port 993
