// SPDX-License-Identifier: GPL-3.0-or-later
// IMAP account module: the types whose row names it ("IMAP", the presets).
//
// Works like the POP module over the IMAP client: OpenAccount lists the
// inbox's uids (messages already flagged \Deleted are left out) and compares
// them with the index; ProcessMsg forwards each queued message, marks it "F"
// once the SMTP server accepted its end of data and, when mail is not left on
// the server, marks it "D" and flags it \Deleted; CloseAccount sends CLOSE
// (which expunges the flagged messages) and LOGOUT, and only when both
// succeed are the deletions confirmed.
//
// msgList holds one uid per line.
#pragma once

#include <cstdint>

struct AccountModule;

void ImapMail_Init(AccountModule* m);
int32_t ImapMail_OpenAccount(AccountModule* m);
int32_t ImapMail_ProcessMsg(AccountModule* m);
int32_t ImapMail_CloseAccount(AccountModule* m);
// Alert with the IMAP socket's texts (the shared handler pattern); -1.
int32_t ImapError(AccountModule* m);
