#include "support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <sys/wait.h>

extern char** environ;

bool Xvfb::start(int first, int last, const char* screen) {
    for (int n = first; n < last; ++n) {
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        if (access(lock.c_str(), F_OK) == 0 || access(sock.c_str(), F_OK) == 0) continue;
        std::string disp = ":" + std::to_string(n);
        // -noreset: without it the server resets whenever its last client
        // leaves, and a test connecting in that moment is refused.
        const char* argv[] = {"Xvfb",      disp.c_str(), "-screen",  "0",    screen,
                              "-nolisten", "tcp",        "-noreset", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        display = n;
        // Up once its socket is there; gone when another server won the number.
        for (int i = 0; i < 400; ++i) {
            if (access(sock.c_str(), F_OK) == 0) return true;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            usleep(50 * 1000);
        }
        stop();
    }
    return false;
}

void Xvfb::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    pid = -1;
}
