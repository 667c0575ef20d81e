#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/mailindex.h"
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
            if (s == 'X') mailIndex_add(m, id);
            else if (s == 'E') mailIndex_setStatus(m, id, 'F');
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
    EXPECT_EQ(status(v2, "M1"), "E");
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

TEST_F(MailIndexTest, IdentifiersMatchWithoutCaseFirstOneWins) {
    writeFile(index, hdr("a@x") + "\r\nAbC\tF\r\nabc\tD\r\n");
    MailIndex* m = load("a@x");
    ASSERT_EQ(m->count, 2);
    EXPECT_EQ(status(m, "ABC"), "E");
    mailIndex_setStatus(m, "aBc", 'F');
    EXPECT_STREQ(m->stats[0], "F");
    EXPECT_STREQ(m->stats[1], "C");
    mailIndex_add(m, "New1");
    EXPECT_EQ(mailIndex_status(m, "NEW1"), 'N');

    // Many entries: file order kept, every one found.
    for (int i = 0; i < 3000; ++i) mailIndex_add(m, ("id" + std::to_string(i)).c_str());
    for (int i = 0; i < 3000; i += 7) mailIndex_setStatus(m, ("ID" + std::to_string(i)).c_str(), 'F');
    ASSERT_EQ(PutAcctIndex(m), 0);
    MailIndex* again = load("A@X");
    ASSERT_EQ(again->count, 1 + 429);
    EXPECT_STREQ(again->ids[0], "AbC");
    EXPECT_STREQ(again->ids[1], "id0");
    EXPECT_STREQ(again->ids[429], "id2996");
    EXPECT_EQ(again->ids[430], nullptr);
    for (int i = 0; i < 3000; ++i)
        EXPECT_EQ(mailIndex_status(again, ("iD" + std::to_string(i)).c_str()), i % 7 ? 'X' : 'E') << i;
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
    for (char& ch : binary) if (ch == '\n' || ch == '\r' || ch == '[') ch = 'g';
    std::string keepA = hdr("a@x") + "\r\na1\tF\r\na2\tD\r\n";
    struct {
        const char* name;
        std::string before, section;
        std::vector<std::pair<std::string, char>> want;
    } cases[] = {
        {"binary before any header", binary + "\r\n", "m1\tF\r\n", {{"m1", 'E'}}},
        {"NUL bytes and junk lines", "", "m1\tF\r\nbad\0line\r\nno tab\r\n\tF\r\nm2\tQ\r\nm3\tD"s,
         {{"m1", 'E'}, {"m3", 'C'}}},
        {"header that does not decode", "[!!!!]\r\nx\tF\r\n", "m1\tD\r\n", {{"m1", 'C'}}},
        {"very long line", std::string(100000, 'L') + "\r\n", std::string(70000, 'k') + "\tF\r\n",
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
    EXPECT_EQ(status(again, "n3"), "X");   // never forwarded: forwarded again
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
    EXPECT_EQ(readFile(index), hdr("a@x") + "\r\nold\tD\r\nn1\tF\r\nn2\tF\r\nn3\tD\r\n" + hdr("b@x") + "\r\nb1\tF\r\n");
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
    if (oldData) setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

}  // namespace
