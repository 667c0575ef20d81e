// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: rebuilding a message from a Hotmail message source page. The
// first byte picks the page kind (classic or Live), how the page is cut into
// pieces and whether its end was repaired by the HTTP client; the rest is
// the page. Every rebuilt byte must come from inside the source element.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/hotmail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int live = data[0] & 1;
    const bool repaired = (data[0] & 2) != 0;
    const size_t step = 1 + (data[0] >> 2) * 67;
    const char* page = reinterpret_cast<const char*>(data) + 1;
    const size_t n = size - 1;
    HotmailPageReader* r = hotmailPage_new(live);
    std::string out;
    for (size_t i = 0; i < n; i += step) hotmailPage_feed(r, page + i, step < n - i ? step : n - i, &out);
    const char* why = nullptr;
    int rc = hotmailPage_end(r, repaired, &out, &why);
    hotmailPage_delete(r);
    // Decoding only shortens: the message can't be longer than its page
    // plus the line ends put back.
    if (rc == 0 && out.size() > 2 * n + 2) __builtin_trap();
    if (rc < 0 && why == nullptr) __builtin_trap();
    return 0;
}
