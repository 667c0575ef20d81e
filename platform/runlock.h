// SPDX-License-Identifier: GPL-3.0-or-later
// One forwarding run at a time per data folder: the desktop program's timer
// and conveyo-fetch from cron share the settings and the index, and two runs
// at once would forward every message twice.
//
// The lock is an flock on a file in the data folder. The kernel drops it when
// its holder ends, so a killed run never blocks the next one.
#pragma once

#include <atomic>
#include <cstdint>

// Takes the lock on the file at path (created 0600 when missing), waiting up
// to waitMs while another process holds it; *stop set to 1 ends the wait.
// The open descriptor (>= 0) that holds it; -1 when the wait ran out or was
// stopped; -2 when the file cannot be opened (errno says why).
int runLock_take(const char* path, int waitMs, const std::atomic<int32_t>* stop);

// Releases a lock taken by runLock_take (a negative fd is ignored).
void runLock_release(int fd);
