// The account modules of this build: the table the worker picks a module
// from by the account's type, and the presets (Gmail, AOL, Netscape) that
// run the POP or IMAP module with a fixed server and security.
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

// Server hosts the presets put in place of the stored server.
inline constexpr const char* kGmailPopHost = "pop.gmail.com";   // TLS, port 995
inline constexpr const char* kAolImapHost = "imap.aol.com";     // TLS, port 993
inline constexpr const char* kAimImapHost = "imap.aim.com";     // TLS, port 993
