// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/runlock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <thread>

int runLock_take(const char* path, int waitMs, const std::atomic<int32_t>* stop) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Non-blocking tries, polled every 100 ms, let the loop check the deadline and *stop
        // between attempts; EINTR counts as busy, not as failure.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int err = errno;
            close(fd);
            // close may overwrite errno, so the flock error is put back for the caller.
            errno = err;
            return -2;
        }
        // Checked after a failed try: waitMs 0 gives exactly one attempt, then -1.
        if (std::chrono::steady_clock::now() >= deadline || (stop && stop->load() == 1)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(fd);
    return -1;
}

void runLock_release(int fd) {
    if (fd >= 0) close(fd);   // closing the last descriptor drops the flock
}
