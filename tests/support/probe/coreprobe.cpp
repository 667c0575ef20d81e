// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into a program by the tests (LD_PRELOAD, see support/coreprobe.h):
// when the program ends, it writes what the kernel says of the process to the
// file CONVEYO_COREPROBE_OUT names, as "dumpable=D core=SOFT/HARD" (-1 for
// no limit).
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/resource.h>

__attribute__((destructor)) static void coreProbe_report() {
    const char* out = getenv("CONVEYO_COREPROBE_OUT");
    if (!out) return;
    struct rlimit core = {};
    getrlimit(RLIMIT_CORE, &core);
    FILE* f = fopen(out, "w");
    if (!f) return;
    fprintf(f, "dumpable=%d core=%lld/%lld", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
            static_cast<long long>(core.rlim_cur), static_cast<long long>(core.rlim_max));
    fclose(f);
}
