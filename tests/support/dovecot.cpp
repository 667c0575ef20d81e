// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/dovecot.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/peerscript.h"
#include "support/scriptserver.h"

namespace fs = std::filesystem;

namespace {

// Built from the CONVEYO_SOURCE_DIR compile definition, so the script is found in the source tree
// whatever the working directory.
const std::string kScript = std::string(CONVEYO_SOURCE_DIR) + "/tests/peers/dovecot.sh";

int runScript(const std::vector<std::string>& args, const std::string& logFile) {
    return runPeerScript(kScript, args, logFile);
}

}   // namespace

// dir is the temporary folder itself; tmp_ removes it when the peer is destroyed.
DovecotPeer::DovecotPeer() { dir = tmp_.path; }

DovecotPeer::~DovecotPeer() { stop(); }

bool DovecotPeer::start(const std::string& mechs) {
    // An empty path means the test CA could not be made.
    std::string ca = testCaDir();
    if (ca.empty()) {
        error = "tests/peers/testca.sh failed";
        return false;
    }
    caFile = ca + "/ca.pem";
    // Started at most once per running instance; stop resets watchdog_ to -1, so a later start
    // makes a new one.
    if (watchdog_ <= 0) watchdog_ = startPeerWatchdog(kScript, dir, dir + "/script.log");
    std::vector<std::string> args = {"start", dir, ca, mechs};
    // The script gets the introspection address as a fifth argument only when one is set.
    if (!oauthUrl.empty()) args.push_back(oauthUrl);
    int rc = runScript(args, dir + "/script.log");
    running_ = true;   // a half-started instance is still stopped by stop()
    // Ports come from the key=value file the script writes; a missing key reads as atoi("") = 0,
    // which the check below treats as failure.
    std::map<std::string, std::string> ports = readKeyValues(dir + "/ports");
    pop3 = atoi(ports["pop3"].c_str());
    pop3s = atoi(ports["pop3s"].c_str());
    imap = atoi(ports["imap"].c_str());
    imaps = atoi(ports["imaps"].c_str());
    std::ifstream owner(dir + "/mailuser");
    // uid_ stays -1 when the file is missing or unreadable, which also counts as failure.
    owner >> uid_ >> gid_;
    if (rc != 0 || !pop3 || !pop3s || !imap || !imaps || uid_ < 0) {
        error = "dovecot.sh start failed (" + std::to_string(rc) + "):\n" + readFile(dir + "/script.log") +
                logTail();
        return false;
    }
    return true;
}

// running_ makes a second call, including the destructor's, do nothing.
void DovecotPeer::stop() {
    if (!running_) return;
    runScript({"stop", dir}, dir + "/script.log");
    running_ = false;
    // Killed only after the script has stopped the server, then reaped so no zombie is left.
    if (watchdog_ > 0) {
        kill(watchdog_, SIGKILL);
        waitpid(watchdog_, nullptr, 0);
        watchdog_ = -1;
    }
}

// The halt result is not checked; only a failing resume reports an error.
bool DovecotPeer::restart(const std::function<void()>& meanwhile) {
    runScript({"halt", dir}, dir + "/script.log");
    meanwhile();
    if (runScript({"resume", dir}, dir + "/script.log") == 0) return true;
    error = "dovecot.sh resume failed:\n" + fileTail(dir + "/script.log", 5) + logTail();
    return false;
}

bool DovecotPeer::addUser(const std::string& user, const std::string& password) {
    if (runScript({"adduser", dir, user, password}, dir + "/script.log") != 0) {
        error = "adduser failed: " + fileTail(dir + "/script.log", 5);
        return false;
    }
    return true;
}

std::string DovecotPeer::deliver(const std::string& user, const std::string& bytes) {
    std::string md = dir + "/mail/" + user + "/Maildir";
    std::error_code ec;
    // The empty entry is the Maildir itself; creation errors go to ec, and a missing folder then
    // shows up as a chown failure.
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
        fs::create_directories(md + sub, ec);
        if (chown((md + sub).c_str(), uid_, gid_) != 0) {
            error = "chown " + md + sub + " failed";
            return "";
        }
    }
    // The user's folder above the Maildir must belong to the mail user too; this failure returns
    // "" without setting error.
    if (chown((dir + "/mail/" + user).c_str(), uid_, gid_) != 0) return "";
    // Dovecot numbers new mail in file-name order, so names rise with each delivery.
    char name[64];
    // The leading number grows by one per delivery, so names sort in delivery order while its
    // digit count stays the same; seq_ and the PID keep names distinct across deliveries and
    // processes.
    snprintf(name, sizeof name, "%u.M%uP%d.conveyo", 1700000000u + seq_, seq_, static_cast<int>(getpid()));
    ++seq_;
    std::string tmpPath = md + "/tmp/" + name, newPath = md + "/new/" + name;
    // Written under tmp/ and renamed into new/, so the server never lists a half-written file.
    writeFile(tmpPath, bytes);
    if (chown(tmpPath.c_str(), uid_, gid_) != 0 || chmod(tmpPath.c_str(), 0600) != 0 ||
        rename(tmpPath.c_str(), newPath.c_str()) != 0) {
        error = "cannot deliver into " + md;
        return "";
    }
    return name;
}

// A message not yet seen by a session is still in new/ and moves to cur/ with the flags field
// ":2,T".
bool DovecotPeer::flagDeleted(const std::string& user, const std::string& fileName) {
    std::string md = dir + "/mail/" + user + "/Maildir";
    if (rename((md + "/new/" + fileName).c_str(), (md + "/cur/" + fileName + ":2,T").c_str()) == 0)
        return true;
    // Seen by a session already: in cur/ with its flags, which stay in ASCII order.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(md + "/cur", ec)) {
        std::string name = e.path().filename().string();
        // Matches only names that start with the delivered name followed by ":2,"; for "X:2,S" the
        // flags become "S" plus 'T', sorted to "ST", giving "X:2,ST".
        if (name.rfind(fileName + ":2,", 0) != 0) continue;
        std::string flags = name.substr(fileName.size() + 3);
        if (flags.find('T') == std::string::npos) flags += 'T';
        std::sort(flags.begin(), flags.end());
        return rename(e.path().c_str(), (md + "/cur/" + fileName + ":2," + flags).c_str()) == 0;
    }
    // False when neither new/ nor any name in cur/ matches.
    return false;
}

std::vector<std::string> DovecotPeer::messages(const std::string& user) const {
    std::string md = dir + "/mail/" + user + "/Maildir";
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code ec;
        // A missing new/ or cur/ only sets ec and adds nothing.
        for (auto& e : fs::directory_iterator(md + sub, ec))
            if (e.is_regular_file()) files.emplace_back(e.path().filename().string(), e.path().string());
    }
    // Pairs compare by file name first, so the order does not depend on whether a file sits in
    // new/ or cur/.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(readFile(f.second));
    return out;
}

std::string DovecotPeer::logTail() const { return fileTail(dir + "/dovecot.log", 20); }
