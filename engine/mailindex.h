// SPDX-License-Identifier: GPL-3.0-or-later
// The index of handled messages: which messages of each account have been
// forwarded or are being deleted, so each message is forwarded once.
//
// File "Conveyo Index" (CR LF lines): per account a header "[" + Base64 of
// the address + "]", then "identifier TAB status" lines with status "F"
// (forwarded, still on the server) or "D" (delete sent, not yet confirmed).
// The file is only ever replaced whole: a working copy "Conveyo Index Copy"
// in the same folder is written, synced and renamed over it.
//
// Beside it, the journal "Conveyo Index Journal" makes each forwarding and
// deletion durable at once: mailIndex_setStatus appends
// "[Base64 address] TAB id TAB F|D" and syncs it before returning, so a crash
// in the middle of an account does not forward that visit's messages again.
// The journal stays open from the visit's first record to its rewrite.
// GetAcctIndex applies the journal; PutAcctIndex and ReorgIndex fold all of
// it into the file and then empty it.
//
// Statuses in memory: "N" new this visit, "F" forwarded (or seen again),
// "D" delete sent, "E" loaded from "F" and not yet seen this visit, "C"
// loaded from "D" and not yet seen, "X" not in the index / deletion
// confirmed. Only "F" and "D" are written back.
//
// Identifiers compare exactly (servers' unique ids are case-sensitive),
// account keys without regard to ASCII letter case; the first matching entry
// wins. An identifier that could not be read back as it is (a control byte,
// a leading "[" or blank) is written as a blank followed by its %XX-escaped
// form. An IMAP account's section may hold the line TAB "UIDVALIDITY" TAB n.
//
// A section's key is the account's address; where two configured accounts
// share an address, each uses address TAB server TAB user instead
// (MailIndex_acctKey), taking over the section of its former key on its
// first visit (MailIndex_formerKey).
//
// Only the worker thread (and, outside runs, start-up and shut-down) touches
// these files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One slot of the identifier hash table (open addressing).
struct MailIndexSlot {
    uint32_t tag;   // high bits of the identifier's hash, checked before the text
    int32_t pos;    // entry position, -1 = free slot
};

struct MailIndex {
    char* acctAddr;   // owned; the account the entries belong to
    char* path;       // owned; the index file
    char** ids;       // owned, null-terminated: file order, then order of addition
    char** stats;     // owned, parallel to ids: one status letter each
    int count;        // entries in ids and stats
    int capacity;     // slots in ids and stats, the closing null included

    // Identifier (ASCII letter case ignored) -> first position holding it,
    // so a lookup does not walk the list. Power-of-two size, at most 3/4 full.
    std::vector<MailIndexSlot> slots;
    int used;   // slots taken
    // Per entry: the letter the file or the journal already holds for it
    // ('F', 'D' or 0), so that re-marking a known message costs no disk sync.
    std::vector<char> durable;
    // The texts that ids and stats point into: large blocks, freed together.
    std::vector<char*> blocks;
    char* blockNext = nullptr;
    size_t blockLeft = 0;

    std::string former;         // key of a section taken over; dropped at the next rewrite
    uint32_t uidValidity = 0;   // IMAP: the mailbox's UIDVALIDITY at the last visit; 0 = unknown
    std::string error;          // why the last write failed: "<system message>: <path>"
    bool errorShown = false;    // the user was told this visit (indexError)
    int journalFd = -1;         // the journal, open for the visit's records
};

// The index key of configured account slot (0-based): its address, or
// address TAB server TAB user when another configured account has the same
// address, so that each keeps its own section.
std::string MailIndex_acctKey(int slot);
// The key whose section slot takes over when it has none of its own yet:
// after its address became shared, the address (first slot holding it
// only); after it became unique again, its shared-address key. Else empty.
std::string MailIndex_formerKey(int slot);

// Fresh full path of the index file: the AppData folder + "/Conveyo Index".
// The shell stores it in globals.indexPath at start-up.
char* MailIndex_path();

MailIndex* MailIndex_new();              // all fields empty
void MailIndex_delete(MailIndex* idx);   // frees both texts and both lists; null is fine

// Loads the section of address (an account key) from the index file at
// path, then the journal's records for it. When the file has no such
// section, the section of former (if given) is taken instead. A missing or
// unreadable file leaves it empty; damaged lines are skipped.
void GetAcctIndex(MailIndex* idx, const char* path, const char* address, const char* former = nullptr);

// Rewrites the index file with this account's section (moved to the end)
// holding its "F" and "D" entries, the other sections kept and the whole
// journal folded in; then empties the journal. 0, or -1 when the file could
// not be rewritten (the old file and the journal are then left as they were;
// idx->error says why).
int PutAcctIndex(MailIndex* idx);

// Keeps only the sections of accounts configured in globals.prefs_acctAddr
// (slots up to the first empty one), drops lines before the first header,
// folds in the journal. Stores path in idx. 0, or -1 when nothing was done.
int ReorgIndex(MailIndex* idx, const char* path);

// Moves an index left in the program folder to globals.indexPath, unless an
// index already exists there.
void RelocateOldIndex();

// Appends id with status "N". 0, or -1 when out of memory.
int mailIndex_add(MailIndex* idx, const char* id);
// Fresh copy of id's status, or "X" when it is not in the index.
char* mailIndex_lookup(MailIndex* idx, const char* id);
// The same as one letter, without an allocation.
char mailIndex_status(const MailIndex* idx, const char* id);
// Sets the status of the first entry for id. A change to 'F' or 'D' that the
// files do not hold yet is journalled and synced before the call returns.
// 0 when set, 1 when id is not in the index (nothing done), -1 when the
// status was set but the journal could not be written (idx->error says why).
int mailIndex_setStatus(MailIndex* idx, const char* id, char status);
// Appends to the journal and syncs it, so that a folder that cannot take the
// marks is found before anything is forwarded. 0, or -1 (idx->error says why).
int mailIndex_checkWritable(MailIndex* idx);
// Drops every entry (the account's mailbox was re-created: its identifiers
// now name other messages). The next PutAcctIndex writes the empty section.
void mailIndex_forgetAll(MailIndex* idx);
// Every "D" becomes "X": the server confirmed the deletions.
void mailIndex_confirmDeletes(MailIndex* idx);
