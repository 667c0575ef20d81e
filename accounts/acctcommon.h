// What the POP and IMAP account modules share: small text helpers, the
// envelope of the current account, the comparison of a server listing with
// the account's index, and the steps of forwarding one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

struct AccountModule;
struct MailIndex;
struct MarkAhead;

const char* acct_orEmpty(const char* s);
// A fresh string of the n bytes at p; null when out of memory.
char* acct_freshBytes(const char* p, size_t n);
// Wipes a text that held a password, then frees it (null is fine).
void acct_freeSecret(char* s);

// The forwarding envelope of the current account: the "From Account" when
// set, else the account's own address; the account's forward-to address, or
// the default one when it is empty or "(default)". Constant or borrowed text.
const char* acct_sender();
const char* acct_recipient();

// Shows and logs "Connecting to <label> Server".
void acct_showConnecting(const char* label);

// The bookkeeping while a server listing is compared with the index.
struct AcctListing {
    bool leave = false;   // the account leaves mail on the server
    // Entries loaded from the file (E, C) that the listing has not shown yet:
    // when it shows them all and brings nothing new, the file stays as it is.
    int unseen = 0;
    // Messages to delete before any forwarding, one entry a line.
    char* cleanup = nullptr;
    int32_t cleanupLen = 0, cleanupCap = 0, cleanupCount = 0;
    std::unordered_set<std::string> cleanupIds;
    // Entries left out (not a number, an identifier listed twice): the first
    // one and why, for the one notice of the visit.
    int skipped = 0;
    std::string firstSkipped;
};
// "Getting mail list": empties the queue and starts the bookkeeping.
void acct_startListing(AccountModule* m, MailIndex* idx, AcctListing* l);
// The session's listing text (data, len, cap; taken over, *data becomes null)
// becomes msgList: the queue is built in place over the lines already
// compared, so a listing of a million messages is held once. Returns the end
// of the listing text; walk it from m->msgList.
const char* acct_takeListing(AccountModule* m, char** data, int32_t* len, int32_t* cap);
// Logs how many lines the listing has.
void acct_traceListingSize(const char* data, int32_t len);
// One listed message: queues entry (n bytes; within the line being walked,
// or a copy of part of it) in msgList when uid is new, or
// in the cleanup list when it is due for deletion. A uid listed a second time
// is left out (acct_skipEntry): it names another message.
void acct_compareEntry(AccountModule* m, MailIndex* idx, AcctListing* l, const char* uid,
                       const char* entry, size_t n);
// Leaves out a listing entry that cannot be forwarded (n bytes; why says
// what is wrong with it), so that it does not stop the rest of the account.
void acct_skipEntry(AcctListing* l, const char* entry, size_t n, const char* why);
// True when s is a decimal number from 1 to max (no sign, no blanks).
bool acct_isNumber(const char* s, uint64_t max);
// Flags the index for rewriting when the listing changed anything, and shows
// one "Caution" notice when entries were left out (the account goes on).
// When there is anything to forward or delete, the index must be able to
// take the marks first, or every message would go out again at the next
// run. 0, or the result of indexError.
int32_t acct_endListing(AccountModule* m, MailIndex* idx, const AcctListing* l);
// "Performing message cleanup" with a progress range over the cleanup list.
void acct_showCleanup(const AcctListing* l);
void acct_freeListing(AcctListing* l);

// "Forwarding message i of count" into status (shown) and the progress bar.
void acct_showForwarding(char* status, size_t size, int i, int count);

// Resets the relay and sends the current account's envelope, tracing under
// envelopeLabel. 0, or the result of SmtpError.
int32_t acct_startMsg(AccountModule* m, const char* envelopeLabel);
// Relays one piece of the message (got bytes). 0, or the result of SmtpError.
int32_t acct_relayPiece(AccountModule* m, const char* data, int32_t got, const char* status);
// Waits for the previous mark, then ends the data. 0, or the result of
// SmtpError or indexError.
int32_t acct_endMsg(AccountModule* m, MarkAhead* mark);
// Waits for the last mark of the visit. 0, or the result of indexError.
int32_t acct_endMarks(MarkAhead* mark);
// Marks the accepted message "F", or "D" when it is not left on the server
// (the module deletes it next).
void acct_markForwarded(MarkAhead* mark, const char* uid, int i, int count, bool leave);
