// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/peerscript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sys/wait.h>

#include "support/tempdir.h"

// Runs the peer shell scripts as child processes. runPeerScript forks bash on a script, closes
// inherited descriptors above 2, appends output to a log and waits for the exit status.
// startPeerWatchdog forks a child that blocks on a pipe whose write end stays in this process;
// when that end closes, as it does when this process ends, the child runs the script's stop verb.
// fileTail and readKeyValues read back what the scripts leave.
void closeInheritedFds(int keep) {
    if (keep < 0) {
        close_range(3, ~0U, 0);
        return;
    }
    // Closes 3 to keep-1 and keep+1 upward, leaving 0-2 and keep open: with keep 5, descriptors
    // 3-4 and 6 on are closed, and keep 3 skips the first range.
    if (keep > 3) close_range(3, static_cast<unsigned>(keep - 1), 0);
    close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

pid_t startPeerWatchdog(const std::string& script, const std::string& dir, const std::string& logFile) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        closeInheritedFds(fds[0]);
        char c;
        // Returns once the read gives a byte or end of file; only a signal interruption repeats
        // it.
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        int out = logFile.empty() ? -1 : open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execlp("bash", "bash", script.c_str(), "stop", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    return pid;
}

int runPeerScript(const std::string& script, const std::vector<std::string>& args,
                  const std::string& outFile) {
    // Everything the child needs is built before the fork: peers may be
    // started from two threads at once.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("bash"));
    argv.push_back(const_cast<char*>(script.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        closeInheritedFds(-1);
        int out = open(outFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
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

std::string fileTail(const std::string& path, size_t lines) {
    std::string text = readFile(path);
    size_t pos = text.size();
    for (size_t n = 0; n <= lines && pos > 0;) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) return text;
        ++n;
    }
    return text.substr(pos);
}

std::map<std::string, std::string> readKeyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        // Lines without = are skipped, a later duplicate key replaces the earlier value, and the
        // value may itself contain =.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}
