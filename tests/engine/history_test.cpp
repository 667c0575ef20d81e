// SPDX-License-Identifier: GPL-3.0-or-later
// The history file: its line format against hostile header text, damaged
// lines read back without losing the rest, rotation at 10,000 lines, the
// file's mode; and the sender and subject taken from a header as it passes.
#include "engine/history.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "engine/relay.h"
#include "engine/worker.h"
#include "support/tempdir.h"

namespace {

// A line holds six fields: timestamp, account, sender, subject, size and result. The size defaults
// to a number, so the line parses as valid.
HistoryEntry entry(const std::string& subject, const std::string& size = "100") {
    return HistoryEntry{"2026-01-02 03:04:05", "a@x", "Ann <ann@x>", subject, size, "Forwarded"};
}

// history_clean turns tab, CR, LF and control characters into blanks, merges runs of blanks and
// trims both ends. It drops DEL and keeps UTF-8 letters. For example, "bell\a nul-free" becomes
// "bell nul-free".
TEST(History, HostileFieldsStayOnOneLineOfSixFields) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"tab\there", "tab here"},
        {"folded\r\n continued", "folded continued"},
        {"bell\a nul-free \x1b[31m escape", "bell nul-free [31m escape"},
        {"  blanks  around  ", "blanks around"},
        {"del\x7f", "del"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        std::string line = history_line(entry(c.in));
        // The newline must be both the only one in the line and its last byte, so a subject cannot
        // start a new record.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.in;
        HistoryEntry back;
        ASSERT_TRUE(history_parse(line.substr(0, line.size() - 1), &back)) << line;
        EXPECT_EQ(back.subject, c.want);
        EXPECT_EQ(back.sender, "Ann <ann@x>");
        EXPECT_EQ(back.result, "Forwarded");
    }
    // A long subject is cut, never inside a character.
    std::string longSubject;
    // The result is 800 bytes, longer than the field limit. Since every character is two bytes, an
    // odd result length would mean the cut fell inside one.
    for (int i = 0; i < 400; ++i) longSubject += "\xc3\xa9";   // two bytes each
    std::string cut = history_clean(longSubject);
    EXPECT_LE(cut.size(), kHistoryFieldMax);
    EXPECT_EQ(cut.size() % 2, 0u) << "a character was split";
}

// Q and B encoded words in UTF-8 and ISO-8859-1 come out as UTF-8, and a language tag after '*' is
// ignored. Words with an unknown charset, bad base64 or no closing "?=" are kept verbatim.
TEST(History, EncodedWordsOfHeadersAreDecoded) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_Bern?=",
         "Gr\xc3\xbc\xc3\x9f"
         "e aus Bern"},
        {"=?utf-8?b?8J+Ohg==?= party", "\xf0\x9f\x8e\x86 party"},
        {"=?ISO-8859-1?Q?caf=E9?=", "caf\xc3\xa9"},
        {"Re: =?UTF-8?Q?a?= =?UTF-8?Q?b?= c", "Re: ab c"},   // the blank between two words goes
        {"=?US-ASCII*en?Q?plain?=", "plain"},
        {"=?KOI8-R?B?8NLJ18XU?=", "=?KOI8-R?B?8NLJ18XU?="},   // not decoded: left as it is
        {"=?UTF-8?B?not base64!?=", "=?UTF-8?B?not base64!?="},
        {"=?UTF-8?Q?unterminated", "=?UTF-8?Q?unterminated"},
        {"price =? 5 ?= no word", "price =? 5 ?= no word"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(history_decodeWords(c.in), c.want) << c.in;
}

// What the worker does with a header's sender and subject: decoded, then
// through the filter, so encoded words cannot smuggle in what raw bytes may not.
TEST(History, DecodedHeadersLoseControlAndFormatCharacters) {
    // Decoding comes before filtering, so decoded control and format characters are blanked like
    // raw ones. Bytes that are not valid UTF-8 become '?'.
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"=?ISO-8859-1?Q?=9B2J=1B]0;x=07_Invoice?=", "2J ]0;x Invoice"},   // C1 CSI, ESC, BEL
        {"=?UTF-8?Q?pay_=E2=80=AEfdp.exe?=", "pay fdp.exe"},               // right-to-left override
        {"=?UTF-8?B?YeKAqGLigKljwoVk?=", "a b c d"},                       // U+2028, U+2029, NEL
        {"=?UTF-8?Q?caf=C3=A9_=E2=82=AC?=", "caf\xc3\xa9 \xe2\x82\xac"},   // letters stay
        {"raw \x9b"
         "1m latin \xe9",
         "raw ?1m latin ?"},   // bytes that are not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(history_clean(history_decodeWords(c.in)), c.want) << c.in;

    // A line an older version wrote is read back filtered.
    TempDir dir;
    std::string path = dir.file("Conveyo History");
    // On reading, each filtered character becomes one blank, but blanks are not merged. The
    // override after "Ann " therefore gives two blanks.
    writeFile(path, "2026-01-02 03:04:05\ta@x\tAnn \xe2\x80\xae<ann@x>\tsub\x1b[2Jject\t1\tForwarded\n");
    HistoryRead r = history_read(path);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].sender, "Ann  <ann@x>");
    EXPECT_EQ(r.entries[0].subject, "sub [2Jject");
}

// Five lines are damaged: too few fields, a size that is not a number, an empty timestamp, seven
// fields, and binary junk. The last line has empty sender, subject and size, yet it is still read
// although it has no final LF.
TEST(History, DamagedLinesAreLeftOutAndTheRestIsRead) {
    TempDir dir;
    std::string path = dir.file("Conveyo History");
    writeFile(path, history_line(entry("one")) +
                        "not a history line\n"
                        "2026-01-02 03:04:05\ta@x\ts\tsubj\tnot-a-number\tForwarded\n"
                        "\ta@x\ts\tsubj\t1\tForwarded\n"
                        "2026\ta\tb\tc\t1\td\textra\n" +
                        std::string("\xff\xfe\x00garbage", 10) + "\n" + history_line(entry("two")) +
                        "2026-01-02 03:04:05\ta@x\t\t\t\tFailed: cut off");   // no LF at the end
    HistoryRead r = history_read(path);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].subject, "one");
    EXPECT_EQ(r.entries[1].subject, "two");
    EXPECT_EQ(r.entries[2].result, "Failed: cut off");
    EXPECT_EQ(r.damaged, 5);

    // The unfinished last line is ended when the file is opened, before the
    // next lines are added.
    int fd = history_open(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(history_write(fd, entry("three")), 0);
    ASSERT_EQ(history_write(fd, entry("four")), 0);
    close(fd);
    r = history_read(path);
    ASSERT_EQ(r.entries.size(), 5u);
    EXPECT_EQ(r.entries[3].subject, "three");
    EXPECT_EQ(r.entries[4].subject, "four");
    EXPECT_EQ(r.entries[2].result, "Failed: cut off");

    // A missing file counts as an empty history, with no error text.
    EXPECT_EQ(history_read(dir.file("none")).error, "") << "no history yet is no error";
    EXPECT_TRUE(history_read(dir.file("none")).entries.empty());
}

TEST(History, NewFileIsPrivate) {
    TempDir dir;
    std::string path = dir.file("Conveyo History");
    int fd = history_open(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // history_open does not create missing folders; in that case it returns -1.
    EXPECT_EQ(history_open(dir.file("no such folder/h")), -1);
}

TEST(History, RotationKeepsTheLastTenThousandLines) {
    TempDir dir;
    std::string path = dir.file("Conveyo History");
    std::string text;
    // The file is written five lines over the limit, so trimming must drop m1 through m5 and keep
    // the file's 0600 mode.
    for (int i = 1; i <= kHistoryLinesKept + 5; ++i) text += history_line(entry("m" + std::to_string(i)));
    writeFile(path, text);
    ASSERT_EQ(history_trim(path), 0);
    HistoryRead r = history_read(path);
    ASSERT_EQ(r.entries.size(), size_t(kHistoryLinesKept));
    EXPECT_EQ(r.entries.front().subject, "m6");
    EXPECT_EQ(r.entries.back().subject, "m" + std::to_string(kHistoryLinesKept + 5));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // At the limit nothing is rewritten.
    std::string before = readFile(path);
    ASSERT_EQ(history_trim(path), 0);
    EXPECT_EQ(readFile(path), before);
    // Trimming a file that does not exist is not an error either.
    EXPECT_EQ(history_trim(dir.file("none")), 0);
}

// A count of exactly 1 takes the singular form, and 0 takes the plural, as the third case shows.
TEST(RunTexts, SummaryWithSingularsAndPlurals) {
    struct Case {
        RunTally t;
        const char* summary;
    } cases[] = {
        {{5, 2, 0, false, false}, "Forwarded 5 messages from 2 accounts; 0 accounts failed"},
        {{1, 1, 1, false, false}, "Forwarded 1 message from 1 account; 1 account failed"},
        {{0, 0, 3, true, false}, "Forwarded 0 messages from 0 accounts; 3 accounts failed"},
    };
    for (const Case& c : cases) EXPECT_EQ(run_summaryText(c.t), c.summary);
    EXPECT_EQ(run_forwardedText(1, 1), "1 message forwarded from 1 account");
}

// The header as the relay sees it, in pieces of every size.
TEST(HeaderPeek, SenderAndSubjectFromTheHeaderOnly) {
    struct Case {
        const char* name;
        // Header names are matched whole and in any letter case. Folded lines are joined with one
        // blank, and only the first From and Subject count. Reading stops at the first empty line,
        // with bare LF accepted, and values are capped at kPeekMax - 1 bytes.
        std::string message, from, subject;
    } cases[] = {
        {"plain", "From: Ann <ann@x>\r\nSubject: Hello\r\n\r\nbody\r\n", "Ann <ann@x>", "Hello"},
        {"any case, folded", "SUBJECT: part one\r\n\tpart two\r\nfrom:\r\n  ann@x\r\nTo: b@y\r\n\r\n",
         "ann@x", "part one part two"},
        {"first of two", "From: a@x\r\nFrom: b@y\r\nSubject: s\r\n\r\n", "a@x", "s"},
        {"body lines are not headers", "To: b@y\r\n\r\nFrom: fake@x\r\nSubject: fake\r\n", "", ""},
        {"longer names", "From-Alias: no\r\nSubjects: no\r\nX-Subject: no\r\n\r\n", "", ""},
        {"bare LF", "From: a@x\nSubject: lf\n\nFrom: b@y\n", "a@x", "lf"},
        {"capped", "Subject: " + std::string(5000, 'x') + "\r\nFrom: a@x\r\n\r\n", "a@x",
         std::string(kPeekMax - 1, 'x')},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
            HeaderPeek hp{};
            for (size_t at = 0; at < c.message.size(); at += piece)
                headerPeek_add(&hp, c.message.data() + at, std::min(piece, c.message.size() - at));
            // from and subject are read by length, since the test builds the strings from fromLen
            // and subjectLen.
            EXPECT_EQ(std::string(hp.from, size_t(hp.fromLen)), c.from) << c.name << " piece " << piece;
            EXPECT_EQ(std::string(hp.subject, size_t(hp.subjectLen)), c.subject)
                << c.name << " piece " << piece;
        }
    }
}

}   // namespace
