// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts/modules.h"

#include "accounts/hotmail.h"
#include "accounts/imapmail.h"
#include "accounts/popmail.h"
#include "accounts/yahoo.h"

const ModuleInit kModules[kAcctModuleKinds] = {PopMail_Init, ImapMail_Init, Hotmail_Init, Yahoo_Init};
// Yahoo must stay the last kind: a kind added after it changes kAcctModuleKinds and fails this
// check until it gets an initialiser.
static_assert(static_cast<int>(AcctModuleKind::Yahoo) == kAcctModuleKinds - 1, "one module per kind");
