// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/mailindex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "foundation/codec.h"
#include "foundation/seqfile.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/folders.h"
#include "prefs/globals.h"

namespace {

constexpr const char* kIndexName = "Conveyo Index";
constexpr const char* kCopyName = "Conveyo Index Copy";
constexpr const char* kJournalName = "Conveyo Index Journal";

inline unsigned char lowerByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

std::string lowerAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(lowerByte(static_cast<unsigned char>(c)));
    return r;
}

void freeText(char** s) {
    if (*s) mem_free(*s);
    *s = nullptr;
}

std::string folderOf(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

std::string sibling(const char* indexPath, const char* name) { return folderOf(indexPath) + "/" + name; }

// Makes a rename or a new file in dir durable.
void syncDir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The address named by a header record ("[" + Base64 + "]"), or false when
// the record is not a header or does not decode; such a header matches no
// account.
bool headerAddress(const char* rec, std::string* addr) {
    size_t len = strlen(rec);
    if (len < 2 || rec[0] != '[') return false;
    size_t n = 0;
    char* dec = base64_decode(rec + 1, len - 2, nullptr, &n);
    if (!dec) return false;
    addr->assign(dec, strlen(dec));
    mem_free(dec);
    return !addr->empty();
}

std::string headerFor(const char* address) {
    std::string h = "[";
    if (*address) {
        char* enc = base64_encode(address, 0, nullptr);
        if (enc) {
            h += enc;
            mem_free(enc);
        }
    }
    return h + "]";
}

// An identifier is written as it is unless it could not be read back that
// way: one holding a control byte (a line end or TAB would break the record)
// or starting with "[" (it would read as a header) or a blank. Those are
// written as a blank followed by the identifier with such bytes and "%" as
// %XX. No identifier written plainly starts with a blank (servers' lists are
// split on blanks), so files written before this form read the same.
bool plainId(std::string_view id) {
    if (id.empty() || id[0] == '[' || id[0] == ' ') return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string idField(std::string_view id) {
    if (plainId(id)) return std::string(id);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string f = " ";
    for (unsigned char c : id) {
        if (c <= 0x20 || c == 0x7F || c == '%' || c == '[') {
            f += '%';
            f += hex[c >> 4];
            f += hex[c & 15];
        } else {
            f += static_cast<char>(c);
        }
    }
    return f;
}

// The identifier an entry's first field stands for; false when the field is
// damaged.
bool idFromField(std::string_view f, std::string* id) {
    id->clear();
    if (f.empty()) return false;
    if (f[0] != ' ') {
        id->assign(f);
        return true;
    }
    for (size_t i = 1; i < f.size(); ++i) {
        if (f[i] != '%') {
            *id += f[i];
            continue;
        }
        int hi = i + 2 < f.size() ? hexValue(f[i + 1]) : -1;
        int lo = hi >= 0 ? hexValue(f[i + 2]) : -1;
        if (lo < 0) return false;
        *id += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return !id->empty() && id->find('\0') == std::string::npos;
}

// A section's extra line: TAB "UIDVALIDITY" TAB number. Readers that do not
// know it skip it as a damaged entry (an entry never starts with a TAB).
constexpr std::string_view kValidityTag = "\tUIDVALIDITY\t";

bool readValidity(std::string_view rec, uint32_t* v) {
    if (rec.substr(0, kValidityTag.size()) != kValidityTag) return false;
    std::string_view num = rec.substr(kValidityTag.size());
    if (num.empty() || num.size() > 10) return false;
    uint64_t n = 0;
    for (char c : num) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0 || n > UINT32_MAX) return false;
    *v = static_cast<uint32_t>(n);
    return true;
}

// ---- the journal ----

struct JournalRec {
    std::string field;   // the identifier as written (see idField)
    char letter;         // 'F' or 'D'
};

struct JournalAcct {
    std::string address;   // as first written
    std::vector<JournalRec> recs;
    bool used = false;   // folded into a section already
};

struct Journal {
    std::vector<std::string> order;   // lower-cased addresses, in order of first record
    std::unordered_map<std::string, JournalAcct> byAddr;
    JournalAcct* find(const std::string& address) {
        auto it = byAddr.find(lowerAscii(address));
        return it == byAddr.end() ? nullptr : &it->second;
    }
    // The account's records when they are not folded into a section yet;
    // from now on they count as folded.
    JournalAcct* claim(const std::string& address) {
        JournalAcct* acct = find(address);
        if (!acct || acct->used) return nullptr;
        acct->used = true;
        return acct;
    }
};

// Reads every complete record. A last line without its line end is a write
// cut short by a crash and is ignored, as is any damaged line.
Journal readJournal(const std::string& path) {
    Journal j;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return j;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t at = 0;
    int skipped = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            trace("MailIndex journal: incomplete last record ignored");
            break;
        }
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        std::string addr;
        if (t2 == std::string_view::npos || line.size() != t2 + 2 ||
            (line[t2 + 1] != 'F' && line[t2 + 1] != 'D') || t2 == t1 + 1 ||
            !headerAddress(std::string(line.substr(0, t1)).c_str(), &addr) ||
            memchr(line.data(), 0, line.size())) {
            ++skipped;
            continue;
        }
        std::string key = lowerAscii(addr);
        auto [it, fresh] = j.byAddr.try_emplace(key);
        if (fresh) {
            it->second.address = addr;
            j.order.push_back(key);
        }
        it->second.recs.push_back({std::string(line.substr(t1 + 1, t2 - t1 - 1)), line[t2 + 1]});
    }
    if (skipped) trace("MailIndex journal: %i damaged records skipped", skipped);
    return j;
}

// "<system message>: <path>", the cause shown when an index file can't be written.
std::string failText(int err, const std::string& path) { return std::string(strerror(err)) + ": " + path; }

void journalClose(MailIndex* idx) {
    if (idx->journalFd >= 0) close(idx->journalFd);
    idx->journalFd = -1;
}

// Appends text to the journal and syncs it. 0, or -1 with idx->error saying
// why. The journal stays open for the visit's next records: one write and
// one sync each.
int journalWrite(MailIndex* idx, const std::string& text) {
    std::string path = sibling(idx->path, kJournalName);
    std::string rec;
    if (idx->journalFd < 0) {
        // Read access too: the last byte is checked for a torn record.
        int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        bool created = false;
        if (fd < 0 && errno == ENOENT) {
            fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            created = fd >= 0;
        }
        if (fd < 0) {
            idx->error = failText(errno, path);
            trace("MailIndex journal open error: %s", idx->error.c_str());
            return -1;
        }
        if (created) syncDir(folderOf(path.c_str()));
        // After a torn record, start on a line of our own so this one stays whole.
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            char last = 0;
            if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') rec = "\r\n";
        }
        idx->journalFd = fd;
    }
    int fd = idx->journalFd;
    rec += text;
    const char* p = rec.data();
    size_t left = rec.size();
    int rc = 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            rc = -1;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (rc == 0 && fdatasync(fd) != 0) rc = -1;
    if (rc != 0) {
        idx->error = failText(errno, path);
        trace("MailIndex journal write error: %s", idx->error.c_str());
        // Opened afresh next time, so a record torn here is seen.
        journalClose(idx);
    }
    return rc;
}

void journalEmpty(const std::string& path) {
    if (truncate(path.c_str(), 0) != 0 && errno != ENOENT)
        trace("MailIndex journal could not be emptied: %i-%s", errno, strerror(errno));
}

// ---- entries ----

void clearEntries(MailIndex* idx) {
    idx->slots.clear();
    idx->used = 0;
    idx->durable.clear();
    for (char* block : idx->blocks) mem_free(block);
    idx->blocks.clear();
    idx->blockLeft = 0;
    if (idx->ids) {
        mem_free(idx->ids);
        mem_free(idx->stats);
    }
    idx->ids = nullptr;
    idx->stats = nullptr;
    idx->count = 0;
    idx->capacity = 0;
}

// Identifiers are case-sensitive: a POP3 server may list "abcDEF" and
// "ABCdef" for two messages.
uint64_t hashId(std::string_view s) {
    uint64_t h = 1469598103934665603ull;   // FNV-1a
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h ^ (h >> 29);
}

bool sameId(const char* a, std::string_view b) {
    return strncmp(a, b.data(), b.size()) == 0 && a[b.size()] == 0;
}

// Slot holding id, or the free slot where it would go.
size_t probe(const MailIndex* idx, std::string_view id, uint64_t h) {
    size_t mask = idx->slots.size() - 1;
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
        const MailIndexSlot& s = idx->slots[i];
        if (s.pos < 0 || (s.tag == tag && sameId(idx->ids[s.pos], id))) return i;
    }
}

int findEntry(const MailIndex* idx, std::string_view id) {
    if (idx->slots.empty()) return -1;
    return idx->slots[probe(idx, id, hashId(id))].pos;
}

// Records entry pos under its identifier unless an earlier entry has it.
void indexEntry(MailIndex* idx, int pos) {
    // At most three quarters full: short probes, and a million entries in 16 MB.
    if (static_cast<size_t>(idx->used + 1) * 4 > idx->slots.size() * 3) {
        std::vector<MailIndexSlot> old;
        old.swap(idx->slots);
        idx->slots.assign(old.empty() ? 128 : old.size() * 2, MailIndexSlot{0, -1});
        size_t mask = idx->slots.size() - 1;
        for (const auto& s : old) {
            if (s.pos < 0) continue;
            uint64_t h = hashId(idx->ids[s.pos]);
            size_t i = static_cast<size_t>(h) & mask;
            while (idx->slots[i].pos >= 0) i = (i + 1) & mask;
            idx->slots[i] = s;
        }
    }
    std::string_view id(idx->ids[pos]);
    uint64_t h = hashId(id);
    MailIndexSlot& s = idx->slots[probe(idx, id, h)];
    if (s.pos >= 0) return;   // the first one wins
    s = MailIndexSlot{static_cast<uint32_t>(h >> 32), pos};
    ++idx->used;
}

// Room for n bytes of entry text. Entries live in large blocks: a listing of
// a million messages would otherwise cost two heap blocks per message.
char* entryText(MailIndex* idx, size_t n) {
    constexpr size_t kBlock = 256 * 1024;
    if (n > idx->blockLeft) {
        size_t size = n > kBlock / 4 ? n : kBlock;   // a long id gets a block of its own
        char* block = static_cast<char*>(mem_alloc(size));
        if (!block) return nullptr;
        idx->blocks.push_back(block);
        if (size == n) return block;   // the current block keeps its room
        idx->blockNext = block;
        idx->blockLeft = size;
    }
    char* p = idx->blockNext;
    idx->blockNext += n;
    idx->blockLeft -= n;
    return p;
}

// Appends one entry; the lists double when full so adding stays cheap.
int appendEntry(MailIndex* idx, std::string_view id, char status, char durable) {
    if (idx->count + 1 >= idx->capacity) {
        int cap = idx->capacity < 64 ? 64 : idx->capacity * 2;
        auto** ids = static_cast<char**>(mem_realloc(idx->ids, sizeof(char*) * static_cast<size_t>(cap)));
        if (!ids) return -1;
        idx->ids = ids;
        auto** stats = static_cast<char**>(mem_realloc(idx->stats, sizeof(char*) * static_cast<size_t>(cap)));
        if (!stats) return -1;
        idx->stats = stats;
        idx->capacity = cap;
    }
    char* stat = entryText(idx, id.size() + 3);
    if (!stat) return -1;
    char* idCopy = stat + 2;
    memcpy(idCopy, id.data(), id.size());
    idCopy[id.size()] = 0;
    stat[0] = status;
    stat[1] = 0;
    int i = idx->count++;
    idx->ids[i] = idCopy;
    idx->stats[i] = stat;
    idx->ids[i + 1] = nullptr;
    idx->stats[i + 1] = nullptr;
    idx->durable.push_back(durable);
    indexEntry(idx, i);
    return 0;
}

// Applies journal records the way file entries load: "F" -> "E", "D" -> "C".
void applyJournal(MailIndex* idx, const JournalAcct& acct) {
    std::string id;
    for (const auto& r : acct.recs) {
        if (!idFromField(r.field, &id)) continue;
        char status = r.letter == 'F' ? 'E' : 'C';
        int i = findEntry(idx, id);
        if (i < 0) {
            appendEntry(idx, id, status, r.letter);
        } else {
            idx->stats[i][0] = status;
            idx->durable[static_cast<size_t>(i)] = r.letter;
        }
    }
}

// ---- rewriting the file ----

int putRec(SeqFile* f, std::string_view text) { return seqFile_writeText(f, text.data(), text.size()); }

// An account's section held back so that its journal records can be folded in.
struct Section {
    std::string header;
    std::vector<std::string> lines;
};

// The canonical written form of an entry's identifier field, so that a
// journal record finds the entry however an older version wrote it.
std::string canonicalField(std::string_view field) {
    std::string id;
    return idFromField(field, &id) ? idField(id) : std::string(field);
}

void foldRecords(Section& s, const JournalAcct& acct) {
    std::unordered_map<std::string, size_t> first;
    for (size_t i = 0; i < s.lines.size(); ++i) {
        size_t tab = s.lines[i].find('\t');
        if (tab != std::string::npos && tab > 0)
            first.try_emplace(canonicalField(std::string_view(s.lines[i]).substr(0, tab)), i);
    }
    for (const auto& r : acct.recs) {
        std::string field = canonicalField(r.field);
        auto it = first.find(field);
        if (it == first.end()) {
            first.emplace(field, s.lines.size());
            s.lines.push_back(field + '\t' + r.letter);
        } else {
            std::string& line = s.lines[it->second];
            line = line.substr(0, line.find('\t')) + '\t' + r.letter;
        }
    }
}

int writeSection(SeqFile* out, const Section& s) {
    if (putRec(out, s.header) != 0) return -1;
    for (const auto& l : s.lines)
        if (putRec(out, l) != 0) return -1;
    return 0;
}

// The section with the account's journal records folded in.
int writeFolded(SeqFile* out, Section& s, const JournalAcct& acct) {
    foldRecords(s, acct);
    return writeSection(out, s);
}

// Copies the index's sections from in to out as keep decides (given the
// address a section header names, null for a header that names none): a
// kept section with journal records is written folded with them, which
// claims the records. keepLead: the lines before the first header are kept.
// 0; -1 when a write failed (errno set); -2 when reading in failed.
int copySections(SeqFile* in, SeqFile* out, Journal& j, bool keepLead,
                 const std::function<bool(const std::string*)>& keep) {
    int rc = 0;
    enum { Drop, Copy, Hold } mode = keepLead ? Copy : Drop;
    Section held;
    JournalAcct* heldAcct = nullptr;
    std::string addr;
    while (rc == 0 && !in->eof) {
        if (seqFile_readRec(in) != 0) break;
        std::string_view rec(in->rec);
        if (!rec.empty() && rec[0] == '[') {
            if (mode == Hold && writeFolded(out, held, *heldAcct) != 0) return -1;
            bool named = headerAddress(in->rec, &addr);
            mode = keep(named ? &addr : nullptr) ? Copy : Drop;
            if (mode == Drop) continue;
            if (JournalAcct* acct = named ? j.claim(addr) : nullptr) {
                mode = Hold;
                heldAcct = acct;
                held = Section{std::string(rec), {}};
                continue;
            }
        }
        if (mode == Drop) continue;
        if (mode == Hold) {
            held.lines.emplace_back(rec);
            continue;
        }
        rc = putRec(out, rec);
    }
    if (rc != 0) return -1;
    if (ferror(in->stream)) return -2;
    if (mode == Hold && writeFolded(out, held, *heldAcct) != 0) return -1;
    return 0;
}

// The sections of accounts that have journal records but no section in the
// file yet (a crash on the account's first visit). skip: the lower-cased
// address not to write, or empty.
int writeJournalOnlySections(SeqFile* out, Journal& j, const std::string& skip,
                             const std::unordered_set<std::string>* keepOnly) {
    for (const auto& key : j.order) {
        JournalAcct& acct = j.byAddr[key];
        if (acct.used || key == skip) continue;
        if (keepOnly && !keepOnly->count(key)) continue;
        acct.used = true;
        Section s{headerFor(acct.address.c_str()), {}};
        if (writeFolded(out, s, acct) != 0) return -1;
    }
    return 0;
}

// Flushes the working copy to disk, closes it and renames it over the
// index. The rename replaces the file in one step: there is no moment
// without an index. 0 or -1 (the working copy is then removed).
int commitCopy(SeqFile* out, const std::string& copyPath, const char* indexPath) {
    bool ok = fflush(out->stream) == 0 && fsync(fileno(out->stream)) == 0;
    if (seqFile_close(out) != 0) ok = false;
    if (ok && rename(copyPath.c_str(), indexPath) != 0) ok = false;
    if (!ok) {
        int err = errno;
        trace("MailIndex rewrite failed: %i-%s  path: %s", err, strerror(err), indexPath);
        unlink(copyPath.c_str());
        errno = err;
        return -1;
    }
    syncDir(folderOf(indexPath));
    return 0;
}

// Closes and removes a working copy that will not replace the index.
void discardCopy(SeqFile* out, const std::string& copyPath) {
    seqFile_close(out);
    unlink(copyPath.c_str());
    seqFile_delete(out);
}

// Opens the index for reading. 1 = open, 0 = there is no index, -1 = it
// exists but cannot be read (rewriting now would lose the other accounts).
int openIndex(SeqFile* in, const char* path) {
    if (seqFile_openInput(in, path) == 0) return 1;
    struct stat st;
    return (stat(path, &st) != 0 && errno == ENOENT) ? 0 : -1;
}

void closeAndDelete(SeqFile* f) {
    if (f->stream) seqFile_close(f);
    seqFile_delete(f);
}

}   // namespace

char* MailIndex_path() {
    traceLabel = "MailIndex.path";
    std::string p = folders_appData() + "/" + kIndexName;
    trace("Index path is: %s", p.c_str());
    return str_concat(p.c_str());
}

MailIndex* MailIndex_new() {
    traceLabel = "MailIndex Constructor";
    auto* idx = new MailIndex{};
    return idx;
}

void MailIndex_delete(MailIndex* idx) {
    if (!idx) return;
    traceLabel = "MailIndex Destructor";
    clearEntries(idx);
    journalClose(idx);
    freeText(&idx->acctAddr);
    freeText(&idx->path);
    delete idx;
}

namespace {

// Loads the section of key from the file; false when the file has none.
bool loadSection(MailIndex* idx, SeqFile* in, const char* path, const char* key) {
    if (seqFile_openInput(in, path) != 0) return false;
    bool inSection = false, found = false;
    int damaged = 0;
    std::string addr, id;
    while (!in->eof) {
        if (seqFile_readRec(in) != 0) break;
        const char* rec = in->rec;
        if (rec[0] == '[') {
            if (inSection) break;   // the next account's section
            inSection = headerAddress(rec, &addr) && str_cmpi(addr.c_str(), key) == 0;
            found = found || inSection;
            continue;
        }
        if (!inSection) continue;
        if (rec[0] == '\t' && readValidity(rec, &idx->uidValidity)) continue;
        const char* tab = strrchr(rec, '\t');
        if (!tab || tab == rec || (tab[1] != 'F' && tab[1] != 'D') || tab[2] != 0 ||
            !idFromField(std::string_view(rec, static_cast<size_t>(tab - rec)), &id)) {
            ++damaged;
            continue;
        }
        appendEntry(idx, id, tab[1] == 'F' ? 'E' : 'C', tab[1]);
    }
    seqFile_close(in);
    traceLabel = "MailIndex.GetAcctIndex";
    if (damaged) trace("MailIndex.GetAcctIndex %i damaged lines skipped", damaged);
    return found;
}

}   // namespace

void GetAcctIndex(MailIndex* idx, const char* path, const char* address, const char* former) {
    traceLabel = "MailIndex.GetAcctIndex";
    clearEntries(idx);
    freeText(&idx->acctAddr);
    freeText(&idx->path);
    idx->acctAddr = str_concat(address);
    idx->path = str_concat(path);
    idx->former.clear();
    idx->uidValidity = 0;
    trace("MailIndex.GetAcctIndex File path: %s", path);

    SeqFile* in = seqFile_new();
    if (in && !loadSection(idx, in, path, address) && former && *former &&
        loadSection(idx, in, path, former)) {
        idx->former = former;
        trace("MailIndex.GetAcctIndex taking over the section of %s", former);
    }
    seqFile_delete(in);

    if (*path) {
        Journal j = readJournal(sibling(path, kJournalName));
        if (!idx->former.empty())
            if (JournalAcct* acct = j.find(idx->former)) applyJournal(idx, *acct);
        if (JournalAcct* acct = j.find(address)) applyJournal(idx, *acct);
    }
    trace("MailIndex.GetAcctIndex %i entries", idx->count);
}

int PutAcctIndex(MailIndex* idx) {
    traceLabel = "MailIndex.PutAcctIndex";
    if (!idx->path || !*idx->path || !idx->acctAddr) return -1;
    std::string copyPath = sibling(idx->path, kCopyName);
    std::string journalPath = sibling(idx->path, kJournalName);
    trace("MailIndex.PutAcctIndex File path: %s", copyPath.c_str());

    SeqFile* in = seqFile_new();
    SeqFile* out = seqFile_new();
    if (!in || !out) {
        if (in) seqFile_delete(in);
        if (out) seqFile_delete(out);
        return -1;
    }
    int opened = openIndex(in, idx->path);
    if (opened < 0) {
        idx->error = failText(errno, idx->path);
    } else if (seqFile_openOutput(out, copyPath.c_str()) != 0) {
        idx->error = failText(errno, copyPath);
        opened = -1;
    }
    if (opened < 0) {
        trace("MailIndex.PutAcctIndex index left unchanged: %s", idx->error.c_str());
        closeAndDelete(in);
        closeAndDelete(out);
        return -1;
    }

    Journal j = readJournal(journalPath);
    const std::string self = lowerAscii(idx->acctAddr);
    // This account's records are already in memory; memory is what counts.
    j.claim(idx->acctAddr);
    if (!idx->former.empty()) j.claim(idx->former);

    // This account's own section (and the one it takes over) is written anew below.
    auto keep = [idx](const std::string* addr) {
        return !addr || (str_cmpi(addr->c_str(), idx->acctAddr) != 0 &&
                         (idx->former.empty() || str_cmpi(addr->c_str(), idx->former.c_str()) != 0));
    };
    int rc = opened > 0 ? copySections(in, out, j, true, keep) : 0;
    int err = rc == -1 ? errno : 0;   // a write to the working copy failed
    if (rc == -2) {
        trace("MailIndex.PutAcctIndex read error: %s", idx->path);
        idx->error = failText(EIO, idx->path);
        rc = -1;
    }
    traceLabel = "MailIndex.PutAcctIndex";
    if (rc == 0) rc = writeJournalOnlySections(out, j, self, nullptr);

    // This account's section goes last, a bare header when it has no entries.
    if (rc == 0) rc = putRec(out, headerFor(idx->acctAddr));
    if (rc == 0 && idx->uidValidity)
        rc = putRec(out, std::string(kValidityTag) + std::to_string(idx->uidValidity));
    for (int i = 0; rc == 0 && i < idx->count; ++i) {
        char s = idx->stats[i][0];
        if (s != 'F' && s != 'D') continue;
        std::string line = idField(idx->ids[i]) + '\t' + s;
        trace("Write MailIndex rec: %s", line.c_str());
        rc = putRec(out, line);
    }
    if (in->stream) seqFile_close(in);
    seqFile_delete(in);
    if (rc != 0 && err == 0) err = errno;
    if (rc != 0) {
        if (err) idx->error = failText(err, copyPath);
        discardCopy(out, copyPath);
        trace("MailIndex.PutAcctIndex write failed, index left unchanged");
        return -1;
    }
    rc = commitCopy(out, copyPath, idx->path);
    seqFile_delete(out);
    if (rc != 0) {
        idx->error = failText(errno, idx->path);
        return -1;
    }
    journalClose(idx);
    journalEmpty(journalPath);
    idx->former.clear();   // its section is gone now
    // What is on file now is durable; no need to journal it again.
    for (int i = 0; i < idx->count; ++i) {
        char s = idx->stats[i][0];
        idx->durable[static_cast<size_t>(i)] = (s == 'F' || s == 'D') ? s : 0;
    }
    return 0;
}

int ReorgIndex(MailIndex* idx, const char* path) {
    traceLabel = "MailIndex.ReorgIndex";
    if (!*path) return -1;
    freeText(&idx->path);
    idx->path = str_concat(path);
    trace("MailIndex.ReorgIndex File path: %s", path);

    // A section an account has yet to take over counts as its own.
    std::unordered_set<std::string> configured;
    for (int i = 0; i < kMaxAccounts && globals.prefs_acctAddr[i] && globals.prefs_acctAddr[i][0]; ++i) {
        configured.insert(lowerAscii(MailIndex_acctKey(i)));
        std::string former = MailIndex_formerKey(i);
        if (!former.empty()) configured.insert(lowerAscii(former));
    }

    std::string copyPath = sibling(path, kCopyName);
    std::string journalPath = sibling(path, kJournalName);
    SeqFile* in = seqFile_new();
    SeqFile* out = seqFile_new();
    if (!in || !out || seqFile_openInput(in, path) != 0 || seqFile_openOutput(out, copyPath.c_str()) != 0) {
        if (in) closeAndDelete(in);
        if (out) closeAndDelete(out);
        return -1;
    }
    Journal j = readJournal(journalPath);

    // Lines before the first header, and sections no account owns, are dropped.
    int dropped = 0;
    auto keep = [&configured, &dropped](const std::string* addr) {
        bool owned = addr && configured.count(lowerAscii(*addr));
        if (!owned) ++dropped;
        return owned;
    };
    int rc = copySections(in, out, j, false, keep);
    traceLabel = "MailIndex.ReorgIndex";
    if (rc == 0) rc = writeJournalOnlySections(out, j, std::string(), &configured);
    closeAndDelete(in);
    if (rc != 0) {
        discardCopy(out, copyPath);
        trace("MailIndex.ReorgIndex failed, index left unchanged");
        return -1;
    }
    rc = commitCopy(out, copyPath, path);
    seqFile_delete(out);
    if (rc != 0) return -1;
    journalClose(idx);
    journalEmpty(journalPath);
    trace("MailIndex.ReorgIndex %i sections dropped", dropped);
    return 0;
}

void RelocateOldIndex() {
    traceLabel = "MailIndex.RelocateOldIndex";
    if (!globals.indexPath || !*globals.indexPath) return;
    std::string old = folders_programDir() + "/" + kIndexName;
    if (str_cmpi(old.c_str(), globals.indexPath) == 0 || access(old.c_str(), F_OK) != 0) return;

    // Never onto an existing index: both stay as they are.
    int rc = renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, globals.indexPath, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS)) {
        // Another file system (or no no-replace rename): copy, then link the
        // copy in place, which also refuses an existing index.
        std::string copyPath = sibling(globals.indexPath, kCopyName);
        rc = -1;
        int src = open(old.c_str(), O_RDONLY | O_CLOEXEC);
        int dst = src < 0 ? -1 : open(copyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (dst >= 0) {
            char buf[65536];
            ssize_t n;
            bool ok = true;
            while ((n = read(src, buf, sizeof buf)) > 0)
                if (write(dst, buf, static_cast<size_t>(n)) != n) ok = false;
            if (n < 0) ok = false;
            if (fsync(dst) != 0) ok = false;
            close(dst);
            if (ok && link(copyPath.c_str(), globals.indexPath) == 0) {
                rc = 0;
                unlink(old.c_str());
            }
            int keep = errno;
            unlink(copyPath.c_str());
            errno = keep;
        }
        if (src >= 0) close(src);
    }
    if (rc != 0) {
        char msg[65];
        snprintf(msg, sizeof msg, "%s", strerror(errno));
        trace("Old index file relocation error: %s", msg);
        return;
    }
    syncDir(folderOf(globals.indexPath));
    trace("Old index file relocated");
}

int mailIndex_add(MailIndex* idx, const char* id) {
    traceLabel = "MailIndex.add";
    return appendEntry(idx, id, 'N', 0);
}

char mailIndex_status(const MailIndex* idx, const char* id) {
    int i = findEntry(idx, id);
    return i < 0 ? 'X' : idx->stats[i][0];
}

char* mailIndex_lookup(MailIndex* idx, const char* id) {
    traceLabel = "MailIndex.lookup";
    char* r = static_cast<char*>(mem_alloc(2));
    if (!r) return nullptr;
    r[0] = mailIndex_status(idx, id);
    r[1] = 0;
    return r;
}

int mailIndex_setStatus(MailIndex* idx, const char* id, char status) {
    traceLabel = "MailIndex.setStatus";
    int i = findEntry(idx, id);
    if (i < 0) return 1;
    idx->stats[i][0] = status;
    char& durable = idx->durable[static_cast<size_t>(i)];
    if ((status != 'F' && status != 'D') || durable == status || !idx->path || !*idx->path || !idx->acctAddr)
        return 0;
    if (journalWrite(idx, headerFor(idx->acctAddr) + '\t' + idField(idx->ids[i]) + '\t' + status + "\r\n") !=
        0)
        return -1;
    durable = status;
    return 0;
}

void mailIndex_forgetAll(MailIndex* idx) {
    traceLabel = "MailIndex.forgetAll";
    clearEntries(idx);
}

int mailIndex_checkWritable(MailIndex* idx) {
    traceLabel = "MailIndex.checkWritable";
    if (!idx->path || !*idx->path) return 0;
    // An empty line: readers skip it, and the next rewrite empties the journal.
    return journalWrite(idx, "\r\n");
}

namespace {

bool sameText(const char* a, const char* b) { return str_cmpi(a ? a : "", b ? b : "") == 0; }

// First configured slot that holds address.
int firstSlotOf(const char* address) {
    for (int i = 0; i < kMaxAccounts && globals.prefs_acctAddr[i] && globals.prefs_acctAddr[i][0]; ++i)
        if (sameText(globals.prefs_acctAddr[i], address)) return i;
    return -1;
}

bool addressShared(int slot) {
    const char* address = globals.prefs_acctAddr[slot];
    for (int i = 0; i < kMaxAccounts && globals.prefs_acctAddr[i] && globals.prefs_acctAddr[i][0]; ++i)
        if (i != slot && sameText(globals.prefs_acctAddr[i], address)) return true;
    return false;
}

std::string extendedKey(int slot) {
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    return text(globals.prefs_acctAddr[slot]) + '\t' + text(globals.prefs_acctPop[slot]) + '\t' +
           text(globals.prefs_acctUser[slot]);
}

}   // namespace

std::string MailIndex_acctKey(int slot) {
    if (!addressShared(slot)) return globals.prefs_acctAddr[slot];
    return extendedKey(slot);
}

std::string MailIndex_formerKey(int slot) {
    if (!addressShared(slot)) return extendedKey(slot);
    return firstSlotOf(globals.prefs_acctAddr[slot]) == slot ? std::string(globals.prefs_acctAddr[slot])
                                                             : std::string();
}

void mailIndex_confirmDeletes(MailIndex* idx) {
    traceLabel = "MailIndex.confirmDeletes";
    int n = 0;
    for (int i = 0; i < idx->count; ++i)
        if (idx->stats[i][0] == 'D') {
            idx->stats[i][0] = 'X';
            ++n;
        }
    trace("MailIndex.confirmDeletes %i deletions confirmed", n);
}
