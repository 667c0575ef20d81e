#include "support/dovecot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scriptserver.h"

namespace fs = std::filesystem;

namespace {

const std::string kScript = std::string(CONVEYO_SOURCE_DIR) + "/tests/peers/dovecot.sh";

// In a child: closes every descriptor above stderr but keep, so the
// server started from it holds none of the test's sockets.
void closeOthers(int keep) {
    if (keep < 0) {
        close_range(3, ~0U, 0);
        return;
    }
    if (keep > 3) close_range(3, static_cast<unsigned>(keep - 1), 0);
    close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

// Runs the script with these arguments (no shell in between, so passwords
// need no quoting); output goes to logFile. Exit status, or -1.
int runScript(const std::vector<std::string>& args, const std::string& logFile) {
    // Everything the child needs is built before the fork.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("bash"));
    argv.push_back(const_cast<char*>(kScript.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        closeOthers(-1);
        int out = open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
            close(out);
        }
        execvp("bash", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tail(const std::string& path, size_t lines) {
    std::string text = readFile(path);
    size_t pos = text.size();
    for (size_t n = 0; n <= lines && pos > 0;) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) return text;
        ++n;
    }
    return text.substr(pos);
}

// A child that waits for this process to end (its pipe closes) and then
// stops the server, so a crashed test leaves no Dovecot behind.
pid_t startWatchdog(const std::string& dir, const std::string& logFile) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        closeOthers(fds[0]);
        char c;
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {}
        int out = open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execlp("bash", "bash", kScript.c_str(), "stop", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    return pid;
}

}  // namespace

DovecotPeer::DovecotPeer() { dir = tmp_.path; }

DovecotPeer::~DovecotPeer() { stop(); }

bool DovecotPeer::start(const std::string& mechs) {
    std::string ca = testCaDir();
    if (ca.empty()) {
        error = "tests/peers/testca.sh failed";
        return false;
    }
    caFile = ca + "/ca.pem";
    if (watchdog_ <= 0) watchdog_ = startWatchdog(dir, dir + "/script.log");
    int rc = runScript({"start", dir, ca, mechs}, dir + "/script.log");
    running_ = true;  // a half-started instance is still stopped by stop()
    std::ifstream ports(dir + "/ports");
    std::string line;
    while (std::getline(ports, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        int v = atoi(line.c_str() + eq + 1);
        std::string k = line.substr(0, eq);
        if (k == "pop3") pop3 = v;
        else if (k == "pop3s") pop3s = v;
        else if (k == "imap") imap = v;
        else if (k == "imaps") imaps = v;
    }
    std::ifstream owner(dir + "/mailuser");
    owner >> uid_ >> gid_;
    if (rc != 0 || !pop3 || !pop3s || !imap || !imaps || uid_ < 0) {
        error = "dovecot.sh start failed (" + std::to_string(rc) + "):\n" +
                readFile(dir + "/script.log") + logTail();
        return false;
    }
    return true;
}

void DovecotPeer::stop() {
    if (!running_) return;
    runScript({"stop", dir}, dir + "/script.log");
    running_ = false;
    if (watchdog_ > 0) {
        kill(watchdog_, SIGKILL);
        waitpid(watchdog_, nullptr, 0);
        watchdog_ = -1;
    }
}

bool DovecotPeer::addUser(const std::string& user, const std::string& password) {
    if (runScript({"adduser", dir, user, password}, dir + "/script.log") != 0) {
        error = "adduser failed: " + tail(dir + "/script.log", 5);
        return false;
    }
    return true;
}

std::string DovecotPeer::deliver(const std::string& user, const std::string& bytes) {
    std::string md = dir + "/mail/" + user + "/Maildir";
    std::error_code ec;
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
        fs::create_directories(md + sub, ec);
        if (chown((md + sub).c_str(), uid_, gid_) != 0) {
            error = "chown " + md + sub + " failed";
            return "";
        }
    }
    if (chown((dir + "/mail/" + user).c_str(), uid_, gid_) != 0) return "";
    // Dovecot numbers new mail in file-name order, so names rise with each delivery.
    char name[64];
    snprintf(name, sizeof name, "%u.M%uP%d.conveyo", 1700000000u + seq_, seq_, static_cast<int>(getpid()));
    ++seq_;
    std::string tmpPath = md + "/tmp/" + name, newPath = md + "/new/" + name;
    writeFile(tmpPath, bytes);
    if (chown(tmpPath.c_str(), uid_, gid_) != 0 || chmod(tmpPath.c_str(), 0600) != 0 ||
        rename(tmpPath.c_str(), newPath.c_str()) != 0) {
        error = "cannot deliver into " + md;
        return "";
    }
    return name;
}

std::vector<std::string> DovecotPeer::messages(const std::string& user) const {
    std::string md = dir + "/mail/" + user + "/Maildir";
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(md + sub, ec))
            if (e.is_regular_file()) files.emplace_back(e.path().filename().string(), e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(readFile(f.second));
    return out;
}

std::string DovecotPeer::logTail() const { return tail(dir + "/dovecot.log", 20); }
