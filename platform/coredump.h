// SPDX-License-Identifier: GPL-3.0-or-later
// A core dump of either program would hold the account passwords and the
// sign-in tokens in the clear, and so would its memory read through /proc or
// a debugger by another process of the user. Both programs close these ways
// first thing at start-up.
#pragma once

// Marks the process non-dumpable (no core file, no /proc/<pid>/mem or ptrace
// for the user's other processes) and sets its core size limit to 0. 0, or
// -1 when either failed (errno says why).
int coreDumps_off();
