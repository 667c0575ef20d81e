// SPDX-License-Identifier: GPL-3.0-or-later
// The account a module works for: one record the worker builds from the
// settings at the start of each visit and hands to the module, which hands
// each client only its part (the login text to the mail client, the address
// and login to the HTTP client, the CA file to each connection). The texts
// are borrowed from globals for the visit.
#pragma once

#include <atomic>
#include <cstdint>

#include "prefs/globals.h"

struct AcctContext {
    int slot = -1;   // 0-19
    const char* addr = "";
    const char* user = "";
    // The password, or for a sign-in the access token made from its refresh
    // token. It goes to this account's own server and nowhere else: in the
    // login text (acct_loginText) the module hands its mail client, or the
    // web module's login to the configured login host.
    const char* secret = "";
    const char* server = "";   // a fixed preset's own server, whatever the slot holds
    const char* secure = "";   // stored security choice: "0", "-1", "2"
    const char* type = "";     // "" reads as "POP"
    const char* oauth = "";    // the sign-in provider; "" signs in with the password
    const char* caFile = "";   // extra trusted CAs (PEM) for its TLS and HTTPS connections
    const std::atomic<int32_t>* stop = &globals.stopRequest;   // 1: the run is asked to stop
};
