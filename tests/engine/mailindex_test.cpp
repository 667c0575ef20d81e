// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/mailindex.h"

#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/folders.h"
#include "prefs/globals.h"
#include "support/tempdir.h"

using namespace std::string_literals;

namespace {

std::string hdr(const char* address) {
    char* enc = base64_encode(address, 0, nullptr);
    std::string h = std::string("[") + enc + "]";
    mem_free(enc);
    return h;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class MailIndexTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string index = dir.file("Conveyo Index");
    std::string journal = dir.file("Conveyo Index Journal");
    std::vector<MailIndex*> open;

    void TearDown() override {
        for (auto* m : open) MailIndex_delete(m);
    }
    MailIndex* load(const char* address) {
        MailIndex* m = MailIndex_new();
        open.push_back(m);
        GetAcctIndex(m, index.c_str(), address);
        return m;
    }
    // Drops an index without writing it, as a crash would.
    void forget(MailIndex* m) {
        std::erase(open, m);
        MailIndex_delete(m);
    }
    static std::string status(MailIndex* m, const char* id) {
        char* s = mailIndex_lookup(m, id);
        std::string r = s;
        mem_free(s);
        return r;
    }
    // What an account module does with one server listing.
    static void list(MailIndex* m, std::initializer_list<const char*> ids) {
        for (const char* id : ids) {
            char s = mailIndex_status(m, id);
            if (s == 'X')
                mailIndex_add(m, id);
            else if (s == 'E')
                mailIndex_setStatus(m, id, 'F');
        }
    }
};

TEST_F(MailIndexTest, MessageLifeAcrossVisits) {
    std::string other = hdr("other@x.org") + "\r\nq1\tF\r\n";
    writeFile(index, other);

    // Visit 1: all new. m1 forwarded and kept; m2 forwarded, deleted and the
    // deletion confirmed; m3's forwarding did not complete.
    MailIndex* v1 = load("Me@Example.com");
    EXPECT_EQ(v1->count, 0);
    list(v1, {"m1", "m2", "m3"});
    EXPECT_EQ(status(v1, "m3"), "N");
    EXPECT_EQ(mailIndex_setStatus(v1, "m1", 'F'), 0);
    EXPECT_EQ(mailIndex_setStatus(v1, "m2", 'F'), 0);
    EXPECT_EQ(mailIndex_setStatus(v1, "m2", 'D'), 0);
    EXPECT_EQ(mailIndex_setStatus(v1, "nope", 'F'), 1);
    mailIndex_confirmDeletes(v1);
    EXPECT_EQ(status(v1, "m2"), "X");
    ASSERT_EQ(PutAcctIndex(v1), 0);
    EXPECT_EQ(readFile(index), other + hdr("Me@Example.com") + "\r\nm1\tF\r\n");
    EXPECT_EQ(modeOf(index), 0600u);

    // Visit 2, address in other letter case: m1 seen again, m3 forwarded at
    // last, m4 forwarded and deleted but the logout failed.
    MailIndex* v2 = load("me@EXAMPLE.com");
    EXPECT_EQ(status(v2, "m1"), "E");
    EXPECT_EQ(status(v2, "M1"), "X");   // identifiers are case-sensitive
    EXPECT_EQ(status(v2, "m3"), "X");
    list(v2, {"m1", "m3", "m4"});
    EXPECT_EQ(status(v2, "m1"), "F");
    mailIndex_setStatus(v2, "m3", 'F');
    mailIndex_setStatus(v2, "m4", 'F');
    mailIndex_setStatus(v2, "m4", 'D');
    ASSERT_EQ(PutAcctIndex(v2), 0);
    EXPECT_EQ(readFile(index), other + hdr("me@EXAMPLE.com") + "\r\nm1\tF\r\nm3\tF\r\nm4\tD\r\n");

    // Visit 3: m1 gone from the server, m4 still listed, so deleted again.
    MailIndex* v3 = load("me@example.com");
    EXPECT_EQ(status(v3, "m4"), "C");
    list(v3, {"m3", "m4"});
    EXPECT_EQ(status(v3, "m4"), "C");   // queued for a repeated deletion
    mailIndex_setStatus(v3, "m4", 'D');
    mailIndex_confirmDeletes(v3);
    ASSERT_EQ(PutAcctIndex(v3), 0);
    EXPECT_EQ(readFile(index), other + hdr("me@example.com") + "\r\nm3\tF\r\n");

    // The other account's section now moves to the end, a bare header.
    MailIndex* o = load("OTHER@x.org");
    EXPECT_EQ(status(o, "q1"), "E");
    ASSERT_EQ(PutAcctIndex(o), 0);
    EXPECT_EQ(readFile(index), hdr("me@example.com") + "\r\nm3\tF\r\n" + hdr("OTHER@x.org") + "\r\n");
}

TEST_F(MailIndexTest, RewriteKeepsOtherSectionsAndLeadingLines) {
    std::string a = hdr("a@x") + "\r\na1\tF\r\n";
    std::string b = hdr("b@x") + "\r\nb1\tD\r\nb2\tF\r\n";
    std::string c = hdr("c@x") + "\r\nc1\tF\r\n";
    writeFile(index, "stray line\r\n" + a + b + c);
    MailIndex* m = load("b@x");
    EXPECT_EQ(m->count, 2);
    mailIndex_add(m, "b3");
    ASSERT_EQ(PutAcctIndex(m), 0);
    // b1 and b2 were not listed this visit; b3 never forwarded: a bare header.
    EXPECT_EQ(readFile(index), "stray line\r\n" + a + c + hdr("b@x") + "\r\n");
    EXPECT_FALSE(exists(dir.file("Conveyo Index Copy")));
}

TEST_F(MailIndexTest, IdentifiersAreCaseSensitiveFirstOneWins) {
    // Two messages whose ids differ only in case (a POP3 server may do that).
    writeFile(index, hdr("a@x") + "\r\nabcDEF\tF\r\nabcDEF\tD\r\n");
    MailIndex* m = load("a@x");
    ASSERT_EQ(m->count, 2);
    EXPECT_EQ(status(m, "abcDEF"), "E");
    EXPECT_EQ(status(m, "ABCdef"), "X");
    mailIndex_setStatus(m, "abcDEF", 'F');
    EXPECT_STREQ(m->stats[0], "F");
    EXPECT_STREQ(m->stats[1], "C");
    mailIndex_add(m, "ABCdef");
    ASSERT_EQ(mailIndex_setStatus(m, "ABCdef", 'F'), 0);
    EXPECT_EQ(mailIndex_status(m, "abcdef"), 'X');

    // Many entries: file order kept, every one found.
    for (int i = 0; i < 3000; ++i) mailIndex_add(m, ("id" + std::to_string(i)).c_str());
    for (int i = 0; i < 3000; i += 7) mailIndex_setStatus(m, ("id" + std::to_string(i)).c_str(), 'F');
    ASSERT_EQ(PutAcctIndex(m), 0);
    MailIndex* again = load("A@X");
    ASSERT_EQ(again->count, 2 + 429);
    EXPECT_STREQ(again->ids[0], "abcDEF");
    EXPECT_STREQ(again->ids[1], "ABCdef");
    EXPECT_STREQ(again->ids[2], "id0");
    EXPECT_STREQ(again->ids[430], "id2996");
    EXPECT_EQ(again->ids[431], nullptr);
    for (int i = 0; i < 3000; ++i) {
        EXPECT_EQ(mailIndex_status(again, ("id" + std::to_string(i)).c_str()), i % 7 ? 'X' : 'E') << i;
        EXPECT_EQ(mailIndex_status(again, ("ID" + std::to_string(i)).c_str()), 'X') << i;
    }
}

TEST_F(MailIndexTest, EveryIdentifierIsStoredFaithfully) {
    // Ids a hostile server may send: each must come back as it went in, from
    // the file and from the journal, and must not end the section.
    const std::string ids[] = {"with\rcr", "with\nlf", "tab\there", "[starts-like-a-header]",
                               " lead",    "50%25",    "%zz",       "ctl\x01\x7f",
                               "plain-id", "[",        "x]\r\n[y"};
    writeFile(index, hdr("a@x") + "\r\nold\tF\r\n" + hdr("b@x") + "\r\nb1\tF\r\n");
    MailIndex* m = load("a@x");
    for (const auto& id : ids) {
        mailIndex_add(m, id.c_str());
        ASSERT_EQ(mailIndex_setStatus(m, id.c_str(), 'F'), 0) << id;
    }
    forget(m);   // a crash: only the journal has them
    MailIndex* fromJournal = load("a@x");
    for (const auto& id : ids) EXPECT_EQ(mailIndex_status(fromJournal, id.c_str()), 'E') << id;
    list(fromJournal, {"old"});
    for (const auto& id : ids) mailIndex_setStatus(fromJournal, id.c_str(), 'F');
    ASSERT_EQ(PutAcctIndex(fromJournal), 0);

    MailIndex* fromFile = load("a@x");
    EXPECT_EQ(fromFile->count, static_cast<int>(std::size(ids)) + 1);
    for (const auto& id : ids) EXPECT_EQ(mailIndex_status(fromFile, id.c_str()), 'E') << id;
    MailIndex* b = load("b@x");
    EXPECT_EQ(mailIndex_status(b, "b1"), 'E');
    // Plain ids stay plain, so files written before read the same.
    EXPECT_NE(readFile(index).find("\r\nplain-id\tF\r\n"), std::string::npos);
}

TEST_F(MailIndexTest, ReorgKeepsOnlyConfiguredAccounts) {
    char* saved[kMaxAccounts];
    for (int i = 0; i < kMaxAccounts; ++i) saved[i] = globals.prefs_acctAddr[i];
    char a[] = "A@x", c[] = "c@X", empty[] = "", b[] = "b@x";
    char* slots[kMaxAccounts] = {a, c, empty, b};   // b sits after the first free slot
    for (int i = 0; i < kMaxAccounts; ++i) globals.prefs_acctAddr[i] = slots[i];

    std::string secA = hdr("a@x") + "\r\na1\tF\r\n";
    std::string secC = hdr("C@x") + "\r\n";
    writeFile(index, "stray\r\n" + secA + hdr("b@x") + "\r\nb1\tF\r\n" + "[%%%]\r\nz\tF\r\n" + secC);
    MailIndex* m = MailIndex_new();
    open.push_back(m);
    EXPECT_EQ(ReorgIndex(m, index.c_str()), 0);
    EXPECT_EQ(readFile(index), secA + secC);

    for (int i = 0; i < kMaxAccounts; ++i) globals.prefs_acctAddr[i] = saved[i];
}

TEST_F(MailIndexTest, DamagedFileLoadsWhatItCanAndKeepsOthers) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i) garbage += char((i * 131 + 7) % 256);
    std::string binary = garbage;
    for (char& ch : binary)
        if (ch == '\n' || ch == '\r' || ch == '[') ch = 'g';
    std::string keepA = hdr("a@x") + "\r\na1\tF\r\na2\tD\r\n";
    struct {
        const char* name;
        std::string before, section;
        std::vector<std::pair<std::string, char>> want;
    } cases[] = {
        {"binary before any header", binary + "\r\n", "m1\tF\r\n", {{"m1", 'E'}}},
        {"NUL bytes and junk lines",
         "",
         "m1\tF\r\nbad\0line\r\nno tab\r\n\tF\r\nm2\tQ\r\nm3\tD"s,
         {{"m1", 'E'}, {"m3", 'C'}}},
        {"header that does not decode", "[!!!!]\r\nx\tF\r\n", "m1\tD\r\n", {{"m1", 'C'}}},
        {"very long line",
         std::string(100000, 'L') + "\r\n",
         std::string(70000, 'k') + "\tF\r\n",
         {{std::string(70000, 'k'), 'E'}}},
        {"raw garbage everywhere", garbage + "\r\n", "\r\n" + garbage + "\r\nm1\tF\r\n", {{"m1", 'E'}}},
    };
    for (auto& c : cases) {
        std::string file = c.before + keepA + hdr("b@x") + "\r\n" + c.section;
        if (c.section.back() != '\n') file += "\r\n";
        writeFile(index, file + hdr("c@x") + "\r\nc1\tF\r\n");
        MailIndex* m = load("b@x");
        std::vector<std::pair<std::string, char>> got;
        for (int i = 0; i < m->count; ++i) got.emplace_back(m->ids[i], m->stats[i][0]);
        if (std::string(c.name) != "raw garbage everywhere") {
            EXPECT_EQ(got, c.want) << c.name;
        }
        ASSERT_EQ(PutAcctIndex(m), 0) << c.name;

        // Other accounts survive, and the file can be read again.
        MailIndex* a = load("a@x");
        EXPECT_EQ(mailIndex_status(a, "a1"), 'E') << c.name;
        EXPECT_EQ(mailIndex_status(a, "a2"), 'C') << c.name;
        MailIndex* cc = load("c@x");
        EXPECT_EQ(mailIndex_status(cc, "c1"), 'E') << c.name;
        EXPECT_NE(readFile(index).find(keepA), std::string::npos) << c.name;
    }
}

TEST_F(MailIndexTest, FailedRewriteLeavesIndexAndJournal) {
    std::string before = hdr("a@x") + "\r\na1\tF\r\n";
    writeFile(index, before);
    MailIndex* m = load("a@x");
    mailIndex_add(m, "a2");
    ASSERT_EQ(mailIndex_setStatus(m, "a2", 'F'), 0);
    std::string journalBefore = readFile(journal);

    // The working copy cannot be created.
    ASSERT_EQ(mkdir(dir.file("Conveyo Index Copy").c_str(), 0700), 0);
    EXPECT_EQ(PutAcctIndex(m), -1);
    EXPECT_EQ(readFile(index), before);
    EXPECT_EQ(readFile(journal), journalBefore);
    rmdir(dir.file("Conveyo Index Copy").c_str());

    // The index cannot be read: writing now would lose the other sections.
    MailIndex* d = MailIndex_new();
    open.push_back(d);
    std::string dirIndex = dir.file("sub/Conveyo Index");
    ASSERT_EQ(folders_make(dirIndex), 0);   // a folder where the file should be
    GetAcctIndex(d, dirIndex.c_str(), "a@x");
    EXPECT_EQ(d->count, 0);
    EXPECT_EQ(PutAcctIndex(d), -1);
    EXPECT_FALSE(exists(dir.file("sub/Conveyo Index Copy")));

    // No index path at all: nothing is written anywhere, not even a journal.
    MailIndex* e = MailIndex_new();
    open.push_back(e);
    GetAcctIndex(e, "", "a@x");
    mailIndex_add(e, "z");
    EXPECT_EQ(mailIndex_setStatus(e, "z", 'F'), 0);
    EXPECT_FALSE(exists("Conveyo Index Journal"));
    EXPECT_EQ(PutAcctIndex(e), -1);
    EXPECT_FALSE(exists("Conveyo Index Copy"));

    ASSERT_EQ(PutAcctIndex(m), 0);
    EXPECT_EQ(readFile(index), hdr("a@x") + "\r\na2\tF\r\n");   // a1 was not listed
}

TEST_F(MailIndexTest, JournalSurvivesACrash) {
    writeFile(index, hdr("a@x") + "\r\nold\tF\r\n" + hdr("b@x") + "\r\nb1\tF\r\n");
    MailIndex* m = load("a@x");
    list(m, {"old", "n1", "n2", "n3"});
    // Re-marking a message the file already holds needs no journal record.
    EXPECT_FALSE(exists(journal));
    ASSERT_EQ(mailIndex_setStatus(m, "n1", 'F'), 0);
    ASSERT_EQ(mailIndex_setStatus(m, "n2", 'F'), 0);
    ASSERT_EQ(mailIndex_setStatus(m, "old", 'D'), 0);
    EXPECT_EQ(modeOf(journal), 0600u);
    forget(m);   // the program dies before PutAcctIndex

    MailIndex* again = load("A@X");
    EXPECT_EQ(status(again, "n1"), "E");
    EXPECT_EQ(status(again, "n2"), "E");
    EXPECT_EQ(status(again, "n3"), "X");    // never forwarded: forwarded again
    EXPECT_EQ(status(again, "old"), "C");   // its deletion is repeated

    forget(again);

    // A crash in the middle of a record leaves a torn line: it is ignored,
    // and a record appended after it stays whole.
    writeFile(journal, readFile(journal) + hdr("a@x") + "\tn3");
    MailIndex* torn = load("a@x");
    EXPECT_EQ(status(torn, "n3"), "X");
    EXPECT_EQ(status(torn, "n1"), "E");
    list(torn, {"n3"});
    ASSERT_EQ(mailIndex_setStatus(torn, "n3", 'D'), 0);
    forget(torn);
    MailIndex* third = load("a@x");
    EXPECT_EQ(status(third, "n3"), "C");

    // Another account's visit folds every record in and empties the journal.
    MailIndex* b = load("b@x");
    list(b, {"b1"});
    ASSERT_EQ(PutAcctIndex(b), 0);
    EXPECT_EQ(readFile(journal), "");
    EXPECT_EQ(readFile(index),
              hdr("a@x") + "\r\nold\tD\r\nn1\tF\r\nn2\tF\r\nn3\tD\r\n" + hdr("b@x") + "\r\nb1\tF\r\n");
}

TEST_F(MailIndexTest, JournalForAccountWithoutSection) {
    // First visit of a new account crashes; the next account written keeps it.
    MailIndex* m = load("new@x");
    list(m, {"n1"});
    mailIndex_setStatus(m, "n1", 'F');
    forget(m);
    MailIndex* other = load("other@x");
    ASSERT_EQ(PutAcctIndex(other), 0);
    EXPECT_EQ(readFile(index), hdr("new@x") + "\r\nn1\tF\r\n" + hdr("other@x") + "\r\n");
    EXPECT_EQ(readFile(journal), "");

    // The account's own rewrite takes memory as it is: the journal's "F"
    // for a message that has since been deleted does not come back.
    MailIndex* n = load("new@x");
    list(n, {"n1", "n2"});
    mailIndex_setStatus(n, "n2", 'F');
    mailIndex_setStatus(n, "n1", 'D');
    mailIndex_confirmDeletes(n);
    ASSERT_EQ(PutAcctIndex(n), 0);
    EXPECT_EQ(readFile(index), hdr("other@x") + "\r\n" + hdr("new@x") + "\r\nn2\tF\r\n");
}

// Configures account slots (address, server, user) for the test's duration.
class ConfiguredSlots {
public:
    explicit ConfiguredSlots(std::vector<std::vector<std::string>> slots) : texts_(std::move(slots)) {
        for (int i = 0; i < kMaxAccounts; ++i) {
            saved_[0][i] = globals.prefs_acctAddr[i];
            saved_[1][i] = globals.prefs_acctPop[i];
            saved_[2][i] = globals.prefs_acctUser[i];
            auto field = [&](size_t f) { return i < int(texts_.size()) ? texts_[i][f].data() : empty_; };
            globals.prefs_acctAddr[i] = field(0);
            globals.prefs_acctPop[i] = field(1);
            globals.prefs_acctUser[i] = field(2);
        }
    }
    ~ConfiguredSlots() {
        for (int i = 0; i < kMaxAccounts; ++i) {
            globals.prefs_acctAddr[i] = saved_[0][i];
            globals.prefs_acctPop[i] = saved_[1][i];
            globals.prefs_acctUser[i] = saved_[2][i];
        }
    }

private:
    std::vector<std::vector<std::string>> texts_;
    char empty_[1] = "";
    char* saved_[3][kMaxAccounts];
};

TEST_F(MailIndexTest, AccountsSharingAnAddressKeepTheirOwnSections) {
    // Before: one account, its section under its address.
    writeFile(index, hdr("me@x") + "\r\n1\tF\r\n2\tF\r\n");
    {
        ConfiguredSlots one({{"me@x", "pop.a", "me"}});
        EXPECT_EQ(MailIndex_acctKey(0), "me@x");
    }
    // A second account with the same address on another server (IMAP uids
    // there are small numbers too, so sharing would lose its mail).
    ConfiguredSlots two({{"me@x", "pop.a", "me"}, {"ME@x", "imap.b", "me"}});
    std::string keyA = MailIndex_acctKey(0), keyB = MailIndex_acctKey(1);
    EXPECT_EQ(keyA, "me@x\tpop.a\tme");
    EXPECT_EQ(keyB, "ME@x\timap.b\tme");
    EXPECT_EQ(MailIndex_formerKey(0), "me@x");   // the first takes the old section over
    EXPECT_EQ(MailIndex_formerKey(1), "");

    auto visit = [&](int slot, std::initializer_list<const char*> listing) {
        MailIndex* m = MailIndex_new();
        open.push_back(m);
        GetAcctIndex(m, index.c_str(), MailIndex_acctKey(slot).c_str(), MailIndex_formerKey(slot).c_str());
        std::vector<std::string> fresh;
        for (const char* id : listing)
            if (mailIndex_status(m, id) == 'X') fresh.push_back(id);
        list(m, listing);
        for (auto& id : fresh) mailIndex_setStatus(m, id.c_str(), 'F');
        EXPECT_EQ(PutAcctIndex(m), 0);
        return fresh;
    };
    EXPECT_EQ(visit(1, {"1", "2", "3"}), (std::vector<std::string>{"1", "2", "3"}));   // B: all new
    EXPECT_EQ(visit(0, {"1", "2", "4"}), (std::vector<std::string>{"4"}));             // A: its own
    EXPECT_EQ(visit(1, {"1", "2", "3"}), (std::vector<std::string>{}));
    EXPECT_EQ(visit(0, {"1", "2", "4"}), (std::vector<std::string>{}));
    EXPECT_EQ(readFile(index), hdr(keyB.c_str()) + "\r\n1\tF\r\n2\tF\r\n3\tF\r\n" + hdr(keyA.c_str()) +
                                   "\r\n1\tF\r\n2\tF\r\n4\tF\r\n");

    // B deleted: A's address is unique again and A keeps its record.
    ConfiguredSlots back({{"me@x", "pop.a", "me"}});
    MailIndex* r = MailIndex_new();
    open.push_back(r);
    ASSERT_EQ(ReorgIndex(r, index.c_str()), 0);
    EXPECT_EQ(readFile(index), hdr(keyA.c_str()) + "\r\n1\tF\r\n2\tF\r\n4\tF\r\n");
    EXPECT_EQ(visit(0, {"1", "2", "4", "5"}), (std::vector<std::string>{"5"}));
    EXPECT_EQ(readFile(index), hdr("me@x") + "\r\n1\tF\r\n2\tF\r\n4\tF\r\n5\tF\r\n");
}

TEST_F(MailIndexTest, UidValidityIsKeptWithTheSection) {
    // Files without the line load as before; the value is kept across rewrites
    // and after a journal fold of another account.
    writeFile(index, hdr("a@x") + "\r\n7\tF\r\n");
    MailIndex* m = load("a@x");
    EXPECT_EQ(m->uidValidity, 0u);
    list(m, {"7"});
    m->uidValidity = 4000000000u;
    ASSERT_EQ(PutAcctIndex(m), 0);
    EXPECT_EQ(readFile(index), hdr("a@x") + "\r\n\tUIDVALIDITY\t4000000000\r\n7\tF\r\n");
    MailIndex* again = load("a@x");
    EXPECT_EQ(again->uidValidity, 4000000000u);
    EXPECT_EQ(mailIndex_status(again, "7"), 'E');
    list(again, {"7", "8"});
    mailIndex_setStatus(again, "8", 'F');
    forget(again);
    MailIndex* other = load("b@x");
    ASSERT_EQ(PutAcctIndex(other), 0);
    MailIndex* third = load("a@x");
    EXPECT_EQ(third->uidValidity, 4000000000u);
    EXPECT_EQ(mailIndex_status(third, "8"), 'E');

    // A damaged value is skipped like any damaged line.
    writeFile(index, hdr("a@x") + "\r\n\tUIDVALIDITY\tx1\r\n\tUIDVALIDITY\t99999999999\r\n7\tF\r\n");
    MailIndex* bad = load("a@x");
    EXPECT_EQ(bad->uidValidity, 0u);
    EXPECT_EQ(bad->count, 1);
    mailIndex_forgetAll(bad);
    EXPECT_EQ(bad->count, 0);
    EXPECT_EQ(mailIndex_status(bad, "7"), 'X');
}

TEST_F(MailIndexTest, AFolderThatCannotBeWrittenIsReported) {
    // An index path below a plain file fails even for root.
    std::string blocker = dir.file("file");
    writeFile(blocker, "x");
    MailIndex* m = MailIndex_new();
    open.push_back(m);
    std::string path = blocker + "/Conveyo Index";
    GetAcctIndex(m, path.c_str(), "a@x");
    EXPECT_EQ(mailIndex_checkWritable(m), -1);
    EXPECT_EQ(m->error, "Not a directory: " + blocker + "/Conveyo Index Journal");
    mailIndex_add(m, "1");
    EXPECT_EQ(mailIndex_setStatus(m, "1", 'F'), -1);
    EXPECT_EQ(mailIndex_status(m, "1"), 'F');
    m->error.clear();
    EXPECT_EQ(PutAcctIndex(m), -1);
    EXPECT_NE(m->error.find("Not a directory: " + blocker), std::string::npos);

    // A folder that can: the probe leaves only an empty line behind.
    MailIndex* ok = load("a@x");
    EXPECT_EQ(mailIndex_checkWritable(ok), 0);
    EXPECT_EQ(readFile(journal), "\r\n");
    mailIndex_add(ok, "1");
    ASSERT_EQ(mailIndex_setStatus(ok, "1", 'F'), 0);
    forget(ok);
    EXPECT_EQ(mailIndex_status(load("a@x"), "1"), 'E');
}

TEST(MailIndexFiles, PathAndRelocation) {
    TempDir home;
    const char* oldData = getenv("XDG_DATA_HOME");
    std::string savedData = oldData ? oldData : "";
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    char* p = MailIndex_path();
    EXPECT_STREQ(p, home.file("data/Conveyo/Conveyo Index").c_str());
    EXPECT_EQ(modeOf(home.file("data/Conveyo")), 0700u);

    char* savedPath = globals.indexPath;
    globals.indexPath = p;
    std::string old = folders_programDir() + "/Conveyo Index";
    ASSERT_FALSE(exists(old)) << "leftover " << old;
    writeFile(old, "old index\r\n");
    RelocateOldIndex();
    EXPECT_FALSE(exists(old));
    EXPECT_EQ(readFile(p), "old index\r\n");

    // Never onto an existing index.
    writeFile(old, "older\r\n");
    RelocateOldIndex();
    EXPECT_EQ(readFile(old), "older\r\n");
    EXPECT_EQ(readFile(p), "old index\r\n");
    unlink(old.c_str());

    globals.indexPath = savedPath;
    mem_free(p);
    if (oldData)
        setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

}   // namespace
