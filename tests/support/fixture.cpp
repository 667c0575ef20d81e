// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fixture.h"

#include <cstdlib>

#include "foundation/trace.h"
#include "net/bsocket.h"
#include "platform/folders.h"
#include "prefs/globals.h"

// Sets up the environment that traced tests need and reads back what they leave. The constructor
// points HOME and the two XDG folders into the temporary folder, then sets the trace folders,
// switches tracing on and clears any stop request. The destructor only switches tracing off.
TracedHome::TracedHome() {
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", file("data").c_str(), 1);
    trace_setFolders(folders_desktop(), folders_appData());
    traceOn = 1;
    globals.stopRequest = 0;
}

TracedHome::~TracedHome() { traceOn = 0; }

std::string traceLog() { return readFile(trace_path()); }

std::string socketErrors(const bSocket* so) {
    // A null text becomes empty, so "|" alone means neither text is set.
    return std::string(so->errMsg ? so->errMsg : "") + "|" + (so->errText ? so->errText : "");
}

std::string loopbackServer(int port) { return "127.0.0.1:" + std::to_string(port); }
