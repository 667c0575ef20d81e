// SPDX-License-Identifier: GPL-3.0-or-later
// The account modules of this build, bound to the module kinds the type
// rows name (prefs/accttypes.h): the worker picks an account's module from
// here by its type.
#pragma once

#include "engine/worker.h"
#include "prefs/accttypes.h"

// The initialiser of each module kind, indexed by AcctModuleKind. Each
// program hands it to worker_setModules before its first run.
extern const ModuleInit kModules[kAcctModuleKinds];
