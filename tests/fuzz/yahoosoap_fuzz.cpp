// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: a Yahoo SOAP answer as the module reads it. The first byte
// picks the single-part body's encoding and the piece size of an attachment
// fed to the Base64 line writer; the rest is the answer: its fault, raw
// header and part list are read, every part tag's attributes parsed and
// its parameters quoted. Base64 lines are 76 characters, and a walk ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/yahoo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* kEnc[] = {"", "quoted-printable", "base64", "7bit"};
    const std::string enc = kEnc[data[0] & 3];
    const size_t step = 1 + (data[0] >> 2) * 97;
    std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string text;
    yahoo_soapFault(answer.c_str(), &text);
    std::string header;
    if (yahoo_rawHeader(answer.c_str(), &header) == 0 &&
        header.compare(header.size() - 4, 4, "\r\n\r\n") != 0)
        __builtin_trap();
    yahoo_headerEncoding(header);
    YahooAttrs attrs;
    parsePartInfo(answer, &attrs);
    for (const auto& a : attrs) quoteParams(a.second);

    YahooWalk w;
    yahooWalk_start(&w, answer, enc);
    std::string out, part;
    const char* why = nullptr;
    for (size_t i = 0;; ++i) {
        YahooStep s = yahooWalk_next(&w, &out, &part, &why);
        if (s == YahooStep::Done || s == YahooStep::Error) break;
        // Each step takes a part tag or ends: never more steps than bytes.
        if (i > answer.size() + 1) __builtin_trap();
        if (s == YahooStep::Download) {
            YahooB64 b;
            std::string lines;
            for (size_t k = 0; k < answer.size(); k += step)
                yahooB64_feed(&b, answer.data() + k, step < answer.size() - k ? step : answer.size() - k,
                              &lines);
            yahooB64_end(&b, &lines);
            for (size_t at = 0; at < lines.size();) {
                size_t e = lines.find("\r\n", at);
                if (e == std::string::npos || e - at > 76) __builtin_trap();
                at = e + 2;
            }
        }
    }
    return 0;
}
