// SPDX-License-Identifier: GPL-3.0-or-later
// The web session's text search, which both web-mail modules use on pages,
// message sources and service answers.
#include "accounts/websession.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(WebSession, FindCiFindsWithoutRegardToCaseFromAPosition) {
    const std::string withNul("ab\0<PRE>x", 9);
    const size_t npos = std::string::npos;
    struct Case {
        std::string text;
        const char* needle;
        size_t from;
        size_t want;
    } cases[] = {
        {"xx<Pre>yy", "<pre>", 0, 2},
        {"xx<pre>yy<PRE>", "<PrE>", 3, 9},   // from skips the first
        {"HM.__24(", "hm.__24(", 0, 0},
        {"a{b}c", "{B}", 0, 1},   // a first byte that is no letter
        {"A[b]", "a[", 0, 0},
        {"abc", "abc", 1, npos},   // the rest is too short
        {"abc", "c", 3, npos},     // from at the end
        {"abc", "c", 9, npos},     // from past the end
        {"abc", "", 0, npos},
        {withNul, "<pre>", 0, 3},   // a NUL does not end the text
        {"@@@", "@", 1, 1},
        {"Zz", "z", 0, 0},
        {"[{", "{", 0, 1},   // '[' is '{' with a case bit, not a letter
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_findCi(c.text, c.needle, c.from), c.want) << c.text << " / " << c.needle;
}

}   // namespace
