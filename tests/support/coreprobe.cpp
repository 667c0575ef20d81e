// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/coreprobe.h"

#include <cstdlib>

std::vector<std::pair<std::string, std::string>> CoreProbe::env() const {
    // The probe comes before the sanitizer's runtime in the library list.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asanOptions =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    return {{"LD_PRELOAD", CONVEYO_COREPROBE},
            {"CONVEYO_COREPROBE_OUT", dir.file("probe")},
            {"ASAN_OPTIONS", asanOptions}};
}

std::string CoreProbe::result() const { return readFile(dir.file("probe")); }
