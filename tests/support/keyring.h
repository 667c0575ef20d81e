// SPDX-License-Identifier: GPL-3.0-or-later
// A private desktop keyring for a test (tests/peers/keyring.sh): its own
// session bus with GNOME Keyring on it, the login keyring unlocked. While it
// runs, DBUS_SESSION_BUS_ADDRESS of this process (and of the children it
// starts) points at it; stop() puts the former value back.
//
//   KeyringPeer kr;
//   ASSERT_TRUE(kr.start()) << kr.error;
//   ... save, load, run conveyo-fetch ...
//   kr.lock();   // the login keyring locked, as after a screen lock
#pragma once

#include <string>
#include <sys/types.h>

#include "support/tempdir.h"

struct KeyringPeer {
    std::string address;   // the private bus
    std::string error;     // why start() or lock() failed

    KeyringPeer() = default;
    ~KeyringPeer();   // stops the daemons, puts the former address back
    KeyringPeer(const KeyringPeer&) = delete;
    KeyringPeer& operator=(const KeyringPeer&) = delete;

    bool start();
    bool lock();
    // Restarts the keyring daemon with the password, as at the next login:
    // the login keyring is unlocked again, its entries as they were.
    bool unlock();
    // Stops the bus and the keyring daemon; the address stays set, as when
    // the desktop session has gone.
    void stop();

private:
    bool command(const char* cmd);
    TempDir tmp_;
    bool running_ = false;
    bool hadAddress_ = false;
    std::string formerAddress_;
    pid_t watchdog_ = -1;   // stops the daemons should this process die
};
