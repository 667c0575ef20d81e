// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a whole message from a protocol client that hands it out piece
// by piece in its session's data (pop_readData, imap_readData).
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Every piece's size into sizes and its text onto text, each piece checked
// to be what the session's data holds. 0 at the end of the message, or the
// read call's failure (< 0).
template <typename Session>
int32_t readAll(Session* s, int32_t (*read)(Session*), std::vector<int32_t>* sizes, std::string* text) {
    for (;;) {
        int32_t n = read(s);
        if (n < 0) return n;
        EXPECT_EQ(n, s->data.len);
        if (n == 0) return 0;
        sizes->push_back(n);
        text->append(s->data.text, static_cast<size_t>(n));
    }
}
