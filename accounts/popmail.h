// SPDX-License-Identifier: GPL-3.0-or-later
// POP account module: the types whose row names it ("POP", "Gmail") and any
// type no row names.
//
// OpenAccount lists the server's unique identifiers and compares them with
// the account's index: an unknown message is added as "N" and queued, a
// forwarded one still there ("E") is kept as "F", a deletion sent earlier
// and not yet confirmed ("C") is sent again. ProcessMsg forwards the queued
// messages in server order: it marks one "F" only after the SMTP server
// accepted its end of data, and when mail is not left on the server marks it
// "D" and deletes it right after. CloseAccount sends QUIT; only a clean QUIT
// makes POP3 carry the deletions out, so only then are they confirmed.
//
// msgList holds one "number uid" line per queued message.
#pragma once

#include <cstdint>

struct AccountModule;

void PopMail_Init(AccountModule* m);
int32_t PopMail_OpenAccount(AccountModule* m);
int32_t PopMail_ProcessMsg(AccountModule* m);
int32_t PopMail_CloseAccount(AccountModule* m);
// Alert with the POP3 socket's texts (the shared handler pattern); -1.
int32_t PopError(AccountModule* m);
