// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: Yahoo classic pages and downloads. The first byte picks the
// download part (HEADER or TEXT), the piece size and the next page number;
// the rest is a page (scanned for the crumb, the next-page link, the login
// error texts and a message key's index form) and then a download, fed in
// pieces: every line of the rebuilt text ends in CR LF but the last.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/yahoo.h"
#include "foundation/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool header = (data[0] & 1) != 0;
    const size_t step = 1 + ((data[0] >> 1) & 15) * 271;
    std::string page(reinterpret_cast<const char*>(data) + 1, size - 1);

    yahoo_crumb(page.c_str());
    yahoo_hasNextPage(page.c_str(), data[0] >> 5);
    yahoo_loginErrorText(page.c_str(), "default");
    char* id = YahooMsgID(page.c_str());
    if (id) mem_free(id);

    YahooDownload d;
    yahooDownload_start(&d, header, "From a@b Sat Jan  1 00:00:00 2005\r\n");
    std::string out;
    const char* why = nullptr;
    int rc = 0;
    for (size_t i = 0; i < page.size() && rc == 0; i += step)
        rc = yahooDownload_feed(&d, page.data() + i, step < page.size() - i ? step : page.size() - i, &out,
                                &why);
    if (rc == 0) rc = yahooDownload_end(&d, &out, &why);
    if (rc < 0 && why == nullptr) __builtin_trap();
    for (size_t i = 0; rc == 0 && i < out.size(); ++i)
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) __builtin_trap();
    return 0;
}
