// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/seqfile.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "support/tempdir.h"

namespace {

// Owns one SeqFile for a test. The destructor closes it only while a stream is still open, then
// deletes it. This lets a test close the file itself or leave early at a failed ASSERT, and the
// file is deleted on either path.
struct Reader {
    SeqFile* f = seqFile_new();
    ~Reader() {
        if (f->stream) seqFile_close(f);
        seqFile_delete(f);
    }
};

// Every record of the file at path, read until eof is set.
std::vector<std::string> readAll(const std::string& path) {
    Reader r;
    std::vector<std::string> recs;
    EXPECT_EQ(seqFile_openInput(r.f, path.c_str()), 0);
    while (!r.f->eof) {
        // A non-zero return is accepted only at the end: eof must already be 1 and rec must be
        // emptied, so a final failed read never brings back the previous record.
        if (seqFile_readRec(r.f) == 0) {
            recs.push_back(r.f->rec);
        } else {
            EXPECT_EQ(r.f->eof, 1);
            EXPECT_STREQ(r.f->rec, "");
        }
        if (recs.size() > 100) break;   // a reader that never ends is a fault
    }
    EXPECT_EQ(seqFile_readRec(r.f), -1);   // stays at the end
    return recs;
}

// Each case writes raw bytes and lists the records expected back. CR LF and a bare LF both end a
// record. A missing final end still gives the last record. A CR not followed by LF stays inside
// the record, and a NUL byte comes back as 0x7f.
TEST(SeqFile, ReadsLineForms) {
    TempDir dir;
    // The 5000-byte line ends in 'y', so a record cut or joined wrongly at any internal read
    // boundary would not match.
    std::string longLine(5000, 'x');
    longLine[4999] = 'y';
    struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> want;
    } cases[] = {
        {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
        {"lf", "one\ntwo\n", {"one", "two"}},
        {"no final end", "one\r\ntwo", {"one", "two"}},
        {"empty", "", {}},
        {"blank lines", "\r\n\n", {"", ""}},
        {"long line", "a\r\n" + longLine + "\r\nb", {"a", longLine, "b"}},
        {"line of exactly one chunk", std::string(1023, 'z') + "\r\n", {std::string(1023, 'z')}},
        {"CR inside a line kept", "a\rb\r\n", {"a\rb"}},
        {"NUL byte made visible",
         std::string("a\0b\r\nc\r\n", 8),
         {"a\x7f"
          "b",
          "c"}},
    };
    // Every case reuses one path; the case name is printed with a failing comparison.
    for (auto& c : cases) {
        std::string p = dir.file("f");
        writeFile(p, c.bytes);
        EXPECT_EQ(readAll(p), c.want) << c.name;
    }
}

// Opening an empty file succeeds and leaves eof at 0. The first read returns -1 and sets it. A
// second close returns -1 because nothing is open.
TEST(SeqFile, EmptyFileReportsEndOnFirstRead) {
    TempDir dir;
    writeFile(dir.file("e"), "");
    Reader r;
    ASSERT_EQ(seqFile_openInput(r.f, dir.file("e").c_str()), 0);
    EXPECT_EQ(r.f->eof, 0);
    EXPECT_EQ(seqFile_readRec(r.f), -1);
    EXPECT_EQ(r.f->eof, 1);
    EXPECT_EQ(seqFile_close(r.f), 0);
    EXPECT_EQ(seqFile_close(r.f), -1);   // not open any more
}

// On a failed open, openErrText holds the system's error text, path is kept and stream stays null.
// A later read fails and sets eof, so loops like readAll's stop.
TEST(SeqFile, MissingFileSetsOpenErrText) {
    TempDir dir;
    Reader r;
    std::string p = dir.file("nothing here");
    EXPECT_EQ(seqFile_openInput(r.f, p.c_str()), -1);
    ASSERT_NE(r.f->openErrText, nullptr);
    EXPECT_STREQ(r.f->openErrText, "No such file or directory");
    EXPECT_STREQ(r.f->path, p.c_str());
    EXPECT_EQ(r.f->stream, nullptr);
    EXPECT_EQ(seqFile_readRec(r.f), -1);
    EXPECT_EQ(r.f->eof, 1);
    // Output into a missing folder fails the same way.
    EXPECT_EQ(seqFile_openOutput(r.f, dir.file("no/such/file").c_str()), -1);
    EXPECT_STREQ(r.f->openErrText, "No such file or directory");
}

// Each writeRec ends the record with CR LF and empties rec for the next one. The file is created
// with mode 0600, and reopening it starts it afresh.
TEST(SeqFile, WritesCrLfRecordsToPrivateFile) {
    TempDir dir;
    std::string p = dir.file("out");
    Reader w;
    ASSERT_EQ(seqFile_openOutput(w.f, p.c_str()), 0);
    for (const char* rec : {"first", "", "third\tF"}) {
        str_set(&w.f->rec, rec);
        ASSERT_EQ(seqFile_writeRec(w.f), 0);
        EXPECT_STREQ(w.f->rec, "");
    }
    ASSERT_EQ(seqFile_close(w.f), 0);
    EXPECT_EQ(readFile(p), "first\r\n\r\nthird\tF\r\n");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Reopening truncates; a record longer than the initial buffer goes out whole.
    ASSERT_EQ(seqFile_openOutput(w.f, p.c_str()), 0);
    std::string big(3000, 'q');
    str_set(&w.f->rec, big.c_str());
    ASSERT_EQ(seqFile_writeRec(w.f), 0);
    ASSERT_EQ(seqFile_close(w.f), 0);
    EXPECT_EQ(readAll(p), std::vector<std::string>{big});
}

}   // namespace
