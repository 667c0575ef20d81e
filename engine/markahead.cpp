// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/markahead.h"

#include <system_error>

#include "engine/mailindex.h"
#include "foundation/str.h"
#include "foundation/trace.h"

namespace {

// Sleeps until a mark is posted or quit is set; because it returns only when busy is false, a
// posted mark is still made before the thread ends.
void serve(MarkAhead* a) {
    std::unique_lock<std::mutex> lock(a->mu);
    for (;;) {
        a->cv.wait(lock, [a] { return a->busy || a->quit; });
        if (!a->busy) return;
        // Unlocked during the sync so markAhead_wait can check busy meanwhile.
        lock.unlock();
        int rc = mailIndex_setStatus(a->idx, a->uid, a->status);
        lock.lock();
        a->rc = rc;
        a->busy = false;
        a->cv.notify_all();
    }
}

}   // namespace

int markAhead_wait(MarkAhead* a) {
    {
        std::unique_lock<std::mutex> lock(a->mu);
        a->cv.wait(lock, [a] { return !a->busy; });
    }
    if (a->uid) mem_free(a->uid);
    a->uid = nullptr;
    // Only a negative rc fails (1, id not indexed, counts as 0); resetting rc reports a failure
    // once.
    int rc = a->rc < 0 ? -1 : 0;
    a->rc = 0;
    return rc;
}

MarkAhead::~MarkAhead() {
    markAhead_wait(this);
    {
        std::lock_guard<std::mutex> lock(mu);
        quit = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
}

void markAhead_start(MarkAhead* a, MailIndex* idx, const char* uid, char status) {
    markAhead_wait(a);
    a->uid = str_concat(uid);
    // Made on the first mark and kept for the object's life.
    if (a->uid && !a->thread.joinable()) {
        try {
            a->thread = std::thread(serve, a);
        } catch (const std::system_error&) {
            // No thread to be had: marks are made here and now.
        }
    }
    // Without a uid copy or a thread, the mark is made here; its rc still waits for
    // markAhead_wait.
    if (!a->uid || !a->thread.joinable()) {
        a->rc = mailIndex_setStatus(idx, uid, status);
        return;
    }
    std::lock_guard<std::mutex> lock(a->mu);
    a->idx = idx;
    a->status = status;
    // Set under the lock, so serve sees idx and status filled in.
    a->busy = true;
    a->cv.notify_all();
}
