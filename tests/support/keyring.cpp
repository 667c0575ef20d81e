// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>

#include "platform/secrets.h"
#include "support/peerscript.h"

namespace {

// Controls the keyring peer through keyring.sh verbs (start, lock, unlock, stop), each run on the
// peer's temporary folder. start() records the caller's DBUS_SESSION_BUS_ADDRESS, arms a watchdog,
// runs the script and points the variable at the bus address the script wrote to its env file. The
// destructor stops everything and restores the recorded value. secrets_disconnect() is called
// after each change of the variable.
const std::string kScript = std::string(CONVEYO_SOURCE_DIR) + "/tests/peers/keyring.sh";

}   // namespace

KeyringPeer::~KeyringPeer() {
    stop();
    if (hadAddress_)
        setenv("DBUS_SESSION_BUS_ADDRESS", formerAddress_.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    secrets_disconnect();
}

bool KeyringPeer::start() {
    const char* former = getenv("DBUS_SESSION_BUS_ADDRESS");
    hadAddress_ = former != nullptr;
    formerAddress_ = former ? former : "";
    // The watchdog is started only once, so a second start() reuses it.
    if (watchdog_ <= 0) watchdog_ = startPeerWatchdog(kScript, tmp_.path);
    std::string log = tmp_.path + "/script.log";
    int rc = runPeerScript(kScript, {"start", tmp_.path}, log);
    // running_ is set even when start fails, so that stop() still runs the script's stop verb.
    running_ = true;
    address = readKeyValues(tmp_.path + "/env")["DBUS_SESSION_BUS_ADDRESS"];
    if (rc != 0 || address.empty()) {
        error = "keyring.sh start failed (" + std::to_string(rc) + "):\n" + readFile(log) +
                readFile(tmp_.path + "/keyring.log");
        return false;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    secrets_disconnect();
    return true;
}

bool KeyringPeer::lock() { return command("lock"); }

bool KeyringPeer::unlock() { return command("unlock"); }

bool KeyringPeer::command(const char* cmd) {
    std::string log = tmp_.path + "/script.log";
    if (runPeerScript(kScript, {cmd, tmp_.path}, log) != 0) {
        error = std::string("keyring.sh ") + cmd + " failed:\n" + fileTail(log, 5);
        return false;
    }
    return true;
}

void KeyringPeer::stop() {
    if (!running_) return;
    runPeerScript(kScript, {"stop", tmp_.path}, tmp_.path + "/script.log");
    running_ = false;
    if (watchdog_ > 0) {
        kill(watchdog_, SIGKILL);
        waitpid(watchdog_, nullptr, 0);
        watchdog_ = -1;
    }
}
