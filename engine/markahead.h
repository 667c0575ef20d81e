// An index mark made durable off the worker thread, so that the journal sync
// for one forwarded message overlaps the network work of the next. The
// module waits for it before the next message's end of data (so at most one
// message the SMTP server accepted is ever without its mark on disk) and
// before it returns (the destructor waits too).
#pragma once

#include <thread>

struct MailIndex;

struct MarkAhead {
    std::thread thread;
    MailIndex* idx = nullptr;
    char* uid = nullptr;
    char status = 0;
    int rc = 0;   // mailIndex_setStatus's result, -1 when the journal failed
    MarkAhead() = default;
    MarkAhead(const MarkAhead&) = delete;
    MarkAhead& operator=(const MarkAhead&) = delete;
    ~MarkAhead();
};

// Waits for the previous mark, then sets uid's status in a thread of its own
// (synchronously when no thread can be made). Callers wait (markAhead_wait)
// and report a failure before they start the next mark.
void markAhead_start(MarkAhead* a, MailIndex* idx, const char* uid, char status);
// Waits for the mark under way. 0, or -1 when it could not be made durable
// (the index's error says why); -1 is reported once.
int markAhead_wait(MarkAhead* a);
