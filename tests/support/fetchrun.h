// SPDX-License-Identifier: GPL-3.0-or-later
// An end-to-end test of conveyo-fetch: a mail peer (a Dovecot, or a web-mail
// stand-in) and the SMTP sink started side by side, a throwaway home, and
// settings that point at both. Tests add accounts to `set` and run `home`.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "support/fetchhome.h"
#include "support/smtpsink.h"

template <class Peer>
struct FetchRunTest : ::testing::Test {
    Peer peer;
    SmtpSink sink;
    FetchHome home;
    FetchSettings set;

    void SetUp() override {
        // Both take seconds to come up.
        bool peerUp = false;
        std::thread t([&] { peerUp = peer.start(); });
        bool sinkUp = sink.start();
        t.join();
        ASSERT_TRUE(peerUp) << peer.error;
        ASSERT_TRUE(sinkUp) << sink.error;
        set.smtpHost = SmtpSink::server(sink.port);
        set.dftFwd = "alice@test.example";
        set.caFile = peer.caFile;
    }
};

// The assertions' text tests: part occurs in text; how often.
inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
// The first of parts that text does not hold after the ones before it; ""
// when it holds them all, in this order.
inline std::string missingInOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts)
        if ((at = text.find(part, at)) == std::string::npos) return part;
    return "";
}
inline int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}
