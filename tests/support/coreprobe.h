// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a program runs without core dumps, as the kernel sees it: the
// program is started with a small library preloaded (support/probe/), which
// writes prctl(PR_GET_DUMPABLE) and the core size limit when it ends.
//
//   CoreProbe probe;
//   home.env = probe.env();  home.run(60000, {"--version"});
//   EXPECT_EQ(probe.result(), "dumpable=0 core=0/0");
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

struct CoreProbe {
    TempDir dir;
    // The environment to add to the program's.
    std::vector<std::pair<std::string, std::string>> env() const;
    // What the ended program left ("" when it wrote nothing).
    std::string result() const;
};
