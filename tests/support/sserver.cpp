// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/sserver.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

// Spawns openssl s_server with its standard input fed by one pipe and its standard output and
// error collected through another. The constructor then reads the listening port from that output.
// readSome() appends everything it reads to out_, and both the constructor's port wait and
// waitFor() call it. toClient() writes to the input pipe. The destructor terminates and reaps the
// child, then closes both pipe ends.
extern char** environ;

SServer::SServer(const std::string& cert, const std::string& key, const std::vector<std::string>& extra) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's ends out of the child. The dup2 onto 0, 1 and 2 gives the child
    // copies without the flag.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Standard error shares the output pipe, so s_server's error messages show up in output().
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert",   cert,       "-key",    key};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // posix_spawnp takes non-const char*, and args stays alive until after the call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // If the spawn fails, the pipe ends are still stored below and closed by the destructor.
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // The parent closes the child's write end, so a read sees end of file once s_server exits.
    close(out[1]);
    in_ = in[1];
    outFd_ = out[0];
    if (pid_ <= 0) return;
    // It prints "ACCEPT 127.0.0.1:PORT" once it listens.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        size_t at = out_.find("ACCEPT ");
        size_t eol = at == std::string::npos ? at : out_.find('\n', at);
        if (eol != std::string::npos) {
            size_t colon = out_.rfind(':', eol);
            port_ = colon != std::string::npos && colon > at ? atoi(out_.c_str() + colon + 1) : 0;
            break;
        }
        readSome(100);
        // If the child exits before it reports a port, pid_ becomes -1 and port_ stays 0, so the
        // destructor does not signal it.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
    }
}

SServer::~SServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // The blocking wait reaps the child after SIGTERM.
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (outFd_ >= 0) close(outFd_);
}

void SServer::toClient(const std::string& bytes) {
    size_t at = 0;
    // Loops over partial writes and stops on an error or a zero-byte write.
    while (in_ >= 0 && at < bytes.size()) {
        ssize_t n = write(in_, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += size_t(n);
    }
}

void SServer::readSome(int ms) {
    pollfd p{outFd_, POLLIN, 0};
    // Waits up to ms for data, then does at most one read of 4096 bytes. End of file or an error
    // adds nothing.
    if (outFd_ < 0 || poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n > 0) out_.append(buf, size_t(n));
}

bool SServer::waitFor(const std::string& text, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Searches all output gathered so far, so text that arrived before this call also counts.
    while (out_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        readSome(50);
    }
    return true;
}
