// SPDX-License-Identifier: GPL-3.0-or-later
// One instance per user: the first process holds a lock file and listens on
// a local socket; a second one sends it the wake-up (the first then shows its
// windows) and ends.
#pragma once

#include <QString>

// 1 when another instance runs (after waking it), 0 when this process is now
// the only one. wake is called, on the user-interface thread, for each
// wake-up that arrives later.
int CkAppRunning(void (*wake)());
// Releases the lock and stops listening (at the end of the program).
void Instance_release();
// Where the lock and the socket live: $XDG_RUNTIME_DIR, else the temporary
// folder; the names carry the user id.
QString Instance_lockPath();
QString Instance_serverName();
