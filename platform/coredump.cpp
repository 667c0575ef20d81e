// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/coredump.h"

#include <sys/prctl.h>
#include <sys/resource.h>

int coreDumps_off() {
    // The limit as well: it holds even if something makes the process
    // dumpable again.
    const struct rlimit none = {0, 0};
    int rc = setrlimit(RLIMIT_CORE, &none);
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) rc = -1;
    return rc;
}
