// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <map>
#include <sys/wait.h>

// Starts Xvfb on the first display number that has no lock file or socket, and starts X client
// programs with an environment built from the current one. Both use spawnQuiet, which discards the
// child's output, and stopChild, which sends SIGTERM, reaps the child and resets the stored pid to
// -1 so that a repeated stop does nothing.
extern char** environ;

namespace {
pid_t spawnQuiet(const char* const* argv, char* const* envp) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output and error go to /dev/null in the child; standard input is inherited.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]. The const_cast only matches the API's parameter
    // type. On failure the function returns -1.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), envp);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The pid is taken by reference so that the caller's field ends up at -1.
void stopChild(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    pid = -1;
}
}   // namespace

bool Xvfb::start(int first, int last, const char* screen) {
    // With first 90 and last 100, displays :90 to :99 are tried.
    for (int n = first; n < last; ++n) {
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        if (access(lock.c_str(), F_OK) == 0 || access(sock.c_str(), F_OK) == 0) continue;
        std::string disp = ":" + std::to_string(n);
        // -noreset: without it the server resets whenever its last client
        // leaves, and a test connecting in that moment is refused.
        const char* argv[] = {"Xvfb",      disp.c_str(), "-screen",  "0",    screen,
                              "-nolisten", "tcp",        "-noreset", nullptr};
        pid = spawnQuiet(argv, environ);
        // A failed spawn ends the search instead of trying the next number.
        if (pid <= 0) return false;
        display = n;
        // Up once its socket is there; gone when another server won the number.
        for (int i = 0; i < 400; ++i) {
            if (access(sock.c_str(), F_OK) == 0) return true;
            int status = 0;
            // If the child exits early, another server probably took the number; pid is cleared
            // and the next number is tried.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            usleep(50 * 1000);
        }
        // Kills a server whose socket never appeared, or only resets pid if it was already reaped.
        stop();
    }
    return false;
}

void Xvfb::stop() { stopChild(pid); }

bool XClient::start(const std::string& display, const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& env) {
    // Starting again first stops any program started before.
    stop();
    // The map keeps one value per name. DISPLAY overrides the inherited value, and env overrides
    // both, including DISPLAY.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        size_t eq = var.find('=');
        if (eq != std::string::npos) vars[var.substr(0, eq)] = var.substr(eq + 1);
    }
    vars["DISPLAY"] = display;
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> lines;
    for (const auto& [k, v] : vars) lines.push_back(k + "=" + v);
    std::vector<char*> envp;
    // lines keeps the strings that envp points into alive until the spawn.
    for (std::string& v : lines) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<const char*> args;
    for (const std::string& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    pid = spawnQuiet(args.data(), envp.data());
    return pid > 0;
}

void XClient::stop() { stopChild(pid); }
