#include "engine/markahead.h"

#include <system_error>

#include "engine/mailindex.h"
#include "foundation/str.h"
#include "foundation/trace.h"

int markAhead_wait(MarkAhead* a) {
    if (a->thread.joinable()) a->thread.join();
    if (a->uid) mem_free(a->uid);
    a->uid = nullptr;
    int rc = a->rc < 0 ? -1 : 0;
    a->rc = 0;
    return rc;
}

MarkAhead::~MarkAhead() { markAhead_wait(this); }

void markAhead_start(MarkAhead* a, MailIndex* idx, const char* uid, char status) {
    markAhead_wait(a);
    a->idx = idx;
    a->status = status;
    a->uid = str_concat(uid);
    if (a->uid) {
        try {
            a->thread = std::thread([a] { a->rc = mailIndex_setStatus(a->idx, a->uid, a->status); });
            return;
        } catch (const std::system_error&) {
            // No thread to be had: mark here and now.
        }
    }
    markAhead_wait(a);
    a->rc = mailIndex_setStatus(idx, uid, status);
}
