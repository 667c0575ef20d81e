// SPDX-License-Identifier: GPL-3.0-or-later
// What the account modules share: small text helpers, the envelope of the
// current account, the comparison of a server listing with the account's
// index, and the forwarding loop. A module supplies its part as an
// AcctMsgOps: how it names a listed message and how it fetches, reads and
// removes one.
//
// The life of a message across visits: the listing compares each message
// with the index: unknown ("X") -> added as "N" and queued; forwarded before
// and still there ("E") -> "F"; a deletion sent before and not confirmed
// ("C") -> sent again before anything is forwarded. A queued message is
// marked "F" only after the SMTP server accepted its end of data, or "D"
// when mail is not left on the server (then removed at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "foundation/buffer.h"

struct AccountModule;
struct AcctContext;
struct MailIndex;

// Wipes a text that held a password, then frees it (null is fine).
void acct_freeSecret(char* s);
// Fresh login text "user:secret" of the account, for its own server only:
// the one way the account's secret reaches a client. Free with
// acct_freeSecret.
char* acct_loginText(const AcctContext& a);
// True when s is a decimal number from 1 to max (no sign, no blanks).
bool acct_isNumber(const char* s, uint64_t max);

// The current account's type and address ("" when not set).
const char* acct_type();
const char* acct_address();

// The forwarding envelope of the current account: the "From Account" when
// set, else the account's own address; the account's forward-to address, or
// the default one when it is empty or "(default)". Constant or borrowed text.
const char* acct_sender();
const char* acct_recipient();

// Shows and logs "Connecting to <label> Server".
void acct_showConnecting(const char* label);

// A module's part in the shared steps. The operations that talk to the
// server return 0 (read: a byte count), or the result of the module's error
// handler (-1) once it has shown the failure.
struct AcctMsgOps {
    // Splits a listing or queue line (n bytes) into fresh texts: the server's
    // handle for the message (POP3 number, IMAP or web uid) and its
    // identifier in the index. 0, or -1 when the line names no message.
    int (*split)(const char* line, size_t n, char** handle, char** uid);
    // Why the server would refuse handle ("not a message number"), or null.
    const char* (*refuse)(const char* handle);
    // Traces a queued message before it is forwarded; may be null.
    void (*traceQueued)(const char* handle, const char* uid);
    // Starts fetching the message (RETR, UID FETCH, its page).
    int32_t (*fetch)(AccountModule* m, const char* handle, const char* uid);
    // The next piece of the message into *data: its byte count, 0 at the end.
    int32_t (*read)(AccountModule* m, const char** data);
    // Deletes it on the server (DELE, \Deleted, to the Trash); the index
    // already holds "D".
    int32_t (*remove)(AccountModule* m, const char* handle, const char* uid);
    // For a message left on the server (mark it read there); may be null.
    int32_t (*keep)(AccountModule* m, const char* handle, const char* uid);
    // Trace labels of the steps ("PopMail.OpenAccount.Compare with the index").
    const char* compareLabel;
    const char* cleanupLabel;
    const char* processLabel;
    const char* fetchLabel;
    const char* envelopeLabel;
    const char* relayLabel;
    const char* markLabel;
    // remove and keep set index statuses of their own (a web module turns
    // "D" into "X" once the message is in the Trash): the "F"/"D" mark made
    // ahead on its own thread must be in before they run.
    bool marksIndex;
    // Asks for a message ahead of its turn (a pipelined RETR or UID FETCH):
    // 1 when asked, 0 when the session takes no more now, or the result of
    // the error handler. May be null: then each message is fetched in its
    // turn and relayed, answered, marked and removed before the next one.
    // With it the next message is fetched while the SMTP server answers the
    // last, and a message is removed (or kept) once its mark is on disk.
    int32_t (*ahead)(AccountModule* m, const char* handle, const char* uid);
};

// The bookkeeping while a server listing is compared with the index.
struct AcctListing {
    bool leave = false;   // the account leaves mail on the server
    // Entries loaded from the file (E, C) that the listing has not shown yet:
    // when it shows them all and brings nothing new, the file stays as it is.
    int unseen = 0;
    // Messages to delete before any forwarding, one entry a line.
    Buffer cleanup;
    int32_t cleanupCount = 0;
    std::unordered_set<std::string> cleanupIds;
    // Entries left out (not a number, an identifier listed twice): the first
    // one and why, for the one notice of the visit.
    int skipped = 0;
    std::string firstSkipped;
};

// "Getting mail list": empties the queue and starts the bookkeeping.
void acct_startListing(AccountModule* m, MailIndex* idx, AcctListing* l);
// One listed message: queues entry (n bytes) in msgList when uid is new (the
// queue is written at its end, so entry may lie in the listing being walked
// as long as the queue never overtakes it; an entry from elsewhere, such as
// a web page, is appended), or in the cleanup list when it is due for
// deletion. A uid listed a second time is left out.
void acct_compareEntry(AccountModule* m, MailIndex* idx, AcctListing* l, const char* uid, const char* entry,
                       size_t n);
// Turns the queue around: for services that list the newest message first,
// so that the oldest is forwarded first. 0, or -1 when out of memory (the
// queue is unchanged).
int acct_reverseQueue(AccountModule* m);
// Leaves out a listing entry that cannot be forwarded (n bytes; why says
// what is wrong with it), so that it does not stop the rest of the account.
void acct_skipEntry(AcctListing* l, const char* entry, size_t n, const char* why);
// Flags the index for rewriting when the listing changed anything, and shows
// one "Caution" notice when entries were left out (the account goes on).
// When there is anything to forward or delete, the index must be able to
// take the marks first, or every message would go out again at the next
// run. 0, or the result of indexError.
int32_t acct_endListing(AccountModule* m, MailIndex* idx, const AcctListing* l);
// "Performing message cleanup": the deletions left pending by earlier visits
// sent again (index "D", then ops->remove), with a progress bar. 0 or -1.
int32_t acct_cleanup(AccountModule* m, MailIndex* idx, const AcctListing* l, const AcctMsgOps* ops);
void acct_freeListing(AcctListing* l);

// The rest of a protocol module's OpenAccount once the server's listing is
// in listing (the session's data, taken over as the queue, so a listing of a
// million messages is held once): every line split, checked and compared,
// the listing ended, the cleanup run. Frees l's lists. 0 or -1.
int32_t acct_compareListing(AccountModule* m, MailIndex* idx, AcctListing* l, const AcctMsgOps* ops,
                            Buffer* listing);

// ProcessMsg: forwards the queued messages in order ("Forwarding message i
// of count"): fetch, envelope, relay, end of data, mark "F", or "D" and
// remove when mail is not left on the server. A message is marked only
// after the SMTP server's 250 to its own end of data; a stop or a failure
// still takes that answer for the message sent last (a stop waits up to 2 s
// for it), so nothing is left half-marked. When the SMTP server offers
// 8BITMIME, up to kEightBitScan bytes of a message are read before its
// envelope: 8-bit bytes in them, or a message longer than that, declare
// BODY=8BITMIME. 0 when all are done, negative to abandon the account (-1
// without an alert on a stop request).
int32_t acct_forwardQueue(AccountModule* m, const AcctMsgOps* ops);
inline constexpr int32_t kEightBitScan = 1024 * 1024;
