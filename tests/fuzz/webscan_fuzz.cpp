// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the web-mail page scanners on any page text. The first byte
// picks the keyword and sets of one of the scans the modules make; the rest
// is the page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/hotmail.h"
#include "accounts/webscan.h"
#include "foundation/trace.h"

namespace {

void drop(char* s) {
    if (s) mem_free(s);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const struct {
        const char *keyword, *sep, *precede, *stop;
    } kScans[] = {
        {"\"version\"", ":", " ,{\n\r\t", " ,"},
        {"g_QS", "=", "", ";"},
        {"srf_sFT", "=", "", ";"},
        {"value", "=", "", ""},
        {"n", "=", "&?", "&"},
        {"error", "=", "?", "&"},
        {"\"errorTitle\"", ">", "=", "<"},
        {"boundary", "=", "", " >"},
    };
    const auto& s = kScans[data[0] % (sizeof kScans / sizeof kScans[0])];
    std::string page(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* text = page.c_str();   // stops at a NUL, as the pages do
    drop(getKwdVal(s.keyword, s.sep, s.precede, s.stop, text));
    int32_t pos = static_cast<int32_t>(data[0]) + 1;
    drop(getVal(pos, s.stop, text));
    drop(webFormParseUrl(pos, text, "'\"", "'\""));
    drop(HotmailMsgID(pos, text, 1));
    WebForm f;
    webFormReset(&f);
    webFormParse(&f, text);
    drop(webFormParmStr(&f));
    if (f.formPos > 0) {
        f.formPos += f.formLen;
        webFormParse(&f, text);
    }
    webFormFree(&f);
    return 0;
}
