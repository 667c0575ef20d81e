// SPDX-License-Identifier: GPL-3.0-or-later
// conveyo-fetch holds passwords and tokens in memory: it runs non-dumpable
// and without core files, as the kernel sees the process.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "support/coreprobe.h"
#include "support/fetchhome.h"

namespace {

TEST(CoreDumps, ConveyoFetchIsNotDumpable) {
    // The probe tells a program that leaves the defaults apart.
    CoreProbe control;
    std::string cmd;
    for (const auto& [name, value] : control.env()) cmd += name + "='" + value + "' ";
    ASSERT_EQ(std::system((cmd + "/bin/true").c_str()), 0);
    EXPECT_EQ(control.result().rfind("dumpable=1 ", 0), 0u) << control.result();

    // Turned off before anything else: a run without settings ends at once.
    FetchHome home;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--version"}}) {
        CoreProbe probe;
        home.env = probe.env();
        FetchHome::Result r = home.run(60000, args);
        EXPECT_EQ(probe.result(), "dumpable=0 core=0/0") << r.out << r.err;
    }
}

}   // namespace
