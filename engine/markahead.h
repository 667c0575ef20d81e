// SPDX-License-Identifier: GPL-3.0-or-later
// An index mark made durable off the worker thread, so that the journal sync
// for one forwarded message overlaps the network work of the next. The
// module waits for it before the next message's end of data (so at most one
// message the SMTP server accepted is ever without its mark on disk) and
// before it returns (the destructor waits too).
//
// One thread serves every mark of the object's life: a thread per message
// would cost more than the mark at the speed of a local link.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

struct MailIndex;

struct MarkAhead {
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;   // a mark is under way (set by start, cleared by the thread)
    bool quit = false;   // the thread ends
    MailIndex* idx = nullptr;
    char* uid = nullptr;
    char status = 0;
    int rc = 0;   // mailIndex_setStatus's result, -1 when the journal failed
    MarkAhead() = default;
    MarkAhead(const MarkAhead&) = delete;
    MarkAhead& operator=(const MarkAhead&) = delete;
    ~MarkAhead();
};

// Waits for the previous mark, then sets uid's status on the object's
// thread (here and now when no thread can be made). Callers wait
// (markAhead_wait) and report a failure before they start the next mark.
void markAhead_start(MarkAhead* a, MailIndex* idx, const char* uid, char status);
// Waits for the mark under way. 0, or -1 when it could not be made durable
// (the index's error says why); -1 is reported once.
int markAhead_wait(MarkAhead* a);
