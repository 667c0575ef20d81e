// SPDX-License-Identifier: GPL-3.0-or-later
// Small pieces the test fixtures share.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "support/tempdir.h"

struct bSocket;

// A test's own home with tracing on: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME
// point into a fresh temporary folder, so the trace log and anything the
// code under test writes land there, and no stop request is pending.
// Tracing goes off again when it goes.
struct TracedHome : TempDir {
    TracedHome();
    ~TracedHome();
};

// The trace log so far.
std::string traceLog();

// The socket's two error texts as "errMsg|errText" ("" for a missing one).
std::string socketErrors(const bSocket* so);

// "127.0.0.1:port", the form of a server setting.
std::string loopbackServer(int port);

// Starts a private peer server (DovecotPeer, SmtpSink) for a test suite;
// null, with the reason as a test failure, when it did not come up.
template <class Peer>
Peer* startPeer() {
    auto* peer = new Peer();
    if (peer->start()) return peer;
    ADD_FAILURE() << peer->error;
    delete peer;
    return nullptr;
}
