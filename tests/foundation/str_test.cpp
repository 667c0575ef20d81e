// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/str.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "foundation/trace.h"

namespace {

// Takes ownership of a fresh string and returns it as std::string.
std::string take(char* s) {
    // A null result becomes the text "<null>", so a missing string fails the comparison visibly
    // instead of being dereferenced.
    std::string r = s ? s : "<null>";
    mem_free(s);
    return r;
}

// str_cmpi ignores case, and a prefix sorts before the longer text. str_stri returns a pointer
// into hay at the match ("TYPE" is 8 bytes in), hay itself for an empty needle, and null when the
// needle is absent.
TEST(Str, CompareAndSearch) {
    EXPECT_EQ(str_cmpi("Hello", "hELLO"), 0);
    EXPECT_LT(str_cmpi("abc", "ABD"), 0);
    EXPECT_GT(str_cmpi("b", "A"), 0);
    EXPECT_LT(str_cmpi("ab", "abc"), 0);
    EXPECT_GT(str_cmpi("\xe9", "a"), 0);   // bytes above 127 compare unsigned
    EXPECT_EQ(str_ncmpi("abcX", "ABCy", 3), 0);
    EXPECT_EQ(str_ncmpi("a", "b", 0), 0);

    const char* hay = "Content-Type: text";
    EXPECT_EQ(str_stri(hay, "TYPE"), hay + 8);
    EXPECT_EQ(str_stri(hay, ""), hay);
    EXPECT_EQ(str_stri(hay, "types"), nullptr);

    // str_instr takes a 1-based start and returns a 1-based position, or 0 when nothing is found.
    // Start 2 in "abcabc" finds "ABC" at 4, ignoring case. Start 0 behaves like 1, and a start
    // past the end gives 0.
    struct {
        int start;
        const char* s;
        const char* find;
        int want;
    } cases[] = {
        {2, "abcabc", "ABC", 4}, {1, "abcabc", "ABC", 1}, {0, "abcabc", "abc", 1},
        {1, "abcabc", "x", 0},   {7, "abcabc", "c", 0},   {9, "abc", "a", 0},
    };
    for (auto& c : cases) EXPECT_EQ(str_instr(c.start, c.s, c.find), c.want) << c.s << " " << c.start;
}

// str_left and str_mid return owned strings freed by take; str_right's result is only compared,
// never freed.
TEST(Str, Substrings) {
    EXPECT_EQ(take(str_left("abcdef", 3)), "abc");
    EXPECT_EQ(take(str_left("ab", 5)), "ab");
    EXPECT_STREQ(str_right("abcdef", 2), "ef");
    EXPECT_STREQ(str_right("ab", 5), "ab");
    // str_mid uses a 1-based start: (3, 2) gives "cd". A length of -1 runs to the end, a length
    // past the end is clipped, and a start past the end or a length of 0 gives "".
    struct {
        const char* s;
        int start, len;
        const char* want;
    } mids[] = {
        {"abcdef", 3, 2, "cd"},  {"abcdef", 3, -1, "cdef"}, {"abc", 9, 2, ""},
        {"abcdef", 5, 10, "ef"}, {"abcdef", 1, 0, ""},
    };
    for (auto& m : mids) EXPECT_EQ(take(str_mid(m.s, m.start, m.len)), m.want);
}

TEST(Str, TrimAndCase) {
    struct {
        const char* in;
        const char* l;
        const char* r;
        const char* both;
    } cases[] = {
        {" \t a b \r\n", "a b \r\n", " \t a b", "a b"},
        {" \v\f ", "", "", ""},
        {"", "", "", ""},
    };
    // Each trim works in place on its own copy and returns the text. Space, tab, CR, LF, VT and FF
    // all count as blanks.
    for (auto& c : cases) {
        char* a = str_concat(c.in);
        char* b = str_concat(c.in);
        char* t = str_concat(c.in);
        EXPECT_STREQ(str_ltrim(a), c.l);
        EXPECT_STREQ(str_rtrim(b), c.r);
        EXPECT_STREQ(str_trim(t), c.both);
        mem_free(a), mem_free(b), mem_free(t);
    }
    // All three case functions change s in place and leave the byte above 127 as it is. str_proper
    // raises the first letter of each word and lowers the rest.
    char* s = str_concat("hELLO wORLD\xc9");
    EXPECT_STREQ(str_proper(s), "Hello World\xc9");
    EXPECT_STREQ(str_upper(s), "HELLO WORLD\xc9");
    EXPECT_STREQ(str_lower(s), "hello world\xc9");
    mem_free(s);
}

// Matching ignores case and does not overlap ("aaaa" with "aa" gives "bb"). Scanning resumes after
// each inserted replacement. So "a" to "aa" ends, and a CR already before an LF is not looked at.
TEST(Str, ReplaceAll) {
    struct {
        const char* in;
        const char* find;
        const char* repl;
        const char* want;
    } cases[] = {
        {"banana", "a", "aa", "baanaanaa"},             // growth terminates
        {"a\r\nb\nc", "\n", "\r\n", "a\r\r\nb\r\nc"},   // no look-behind
        {"Hello hello", "HELLO", "x", "x x"},
        {"aaaa", "aa", "b", "bb"},
        {"abc", "z", "y", "abc"},
        {"abc", "abc", "", ""},
    };
    for (auto& c : cases) {
        char* s = str_concat(c.in);
        str_replaceAll(&s, c.find, c.repl);
        EXPECT_EQ(take(s), c.want) << c.in;
    }
}

// str_field returns the 1-based field n between delimiters, and empty fields count. Field 0, or a
// field past the last, gives "". A multi-byte delimiter such as CR LF is matched as a whole.
TEST(Str, Fields) {
    struct {
        const char* s;
        const char* d;
        int n;
        const char* want;
    } cases[] = {
        {"a,,b", ",", 1, "a"},   {"a,,b", ",", 2, ""}, {"a,,b", ",", 3, "b"},
        {"a,,b", ",", 4, ""},    {"a,,b", ",", 0, ""}, {"one\r\ntwo\r\n", "\r\n", 2, "two"},
        {"x\ty\t", "\t", 3, ""},
    };
    for (auto& c : cases) EXPECT_EQ(take(str_field(c.s, c.d, c.n)), c.want) << c.s << " #" << c.n;
    // str_fieldCount is the number of delimiters plus one, except for "", which has 0 fields. A
    // trailing delimiter opens an empty last field, so "a\r\nb\r\n" has 3.
    EXPECT_EQ(str_fieldCount("a,,b", ","), 3);
    EXPECT_EQ(str_fieldCount("", ","), 0);
    EXPECT_EQ(str_fieldCount("abc", ","), 1);
    EXPECT_EQ(str_fieldCount("a\r\nb\r\n", "\r\n"), 3);
}

// str_toBool is 1 when the leading number of the text is non-zero. " 7x" reads 7, "+0" reads 0,
// and text with no number reads 0. str_fromBool writes true as "-1".
TEST(Str, BoolTexts) {
    struct {
        const char* s;
        int want;
    } cases[] = {
        {"-1", 1}, {"1", 1}, {"0", 0}, {"", 0}, {"abc", 0}, {" 7x", 1}, {"+0", 0},
    };
    for (auto& c : cases) EXPECT_EQ(str_toBool(c.s), c.want) << c.s;
    EXPECT_EQ(take(str_fromBool(1)), "-1");
    EXPECT_EQ(take(str_fromBool(0)), "0");
}

// str_insert at 1 puts text before the first byte, and a position past the end appends.
// str_midReplace(2, 3) swaps "abc" for "XY", and a length past the end cuts to the end. A negative
// length removes nothing, so (3, -4) only inserts "+". str_set joins all its arguments into s.
TEST(Str, GrowingOperations) {
    char* s = str_concat("ab", "", "cd");
    EXPECT_STREQ(s, "abcd");
    str_append(&s, "ef");
    EXPECT_STREQ(s, "abcdef");
    str_insert(&s, 1, ">");
    str_insert(&s, 99, "<");
    EXPECT_STREQ(s, ">abcdef<");
    str_midReplace(&s, 2, 3, "XY");
    EXPECT_STREQ(s, ">XYdef<");
    str_midReplace(&s, 6, 50, "");
    EXPECT_STREQ(s, ">XYde");
    str_midReplace(&s, 3, -4, "+");
    EXPECT_STREQ(s, ">X+Yde");
    str_set(&s, "new", " ", "text");
    EXPECT_STREQ(s, "new text");
    mem_free(s);

    // str_orEmpty allocates "" for null and hands back any other pointer unchanged.
    char* empty = str_orEmpty(nullptr);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(str_orEmpty(empty), empty);
    mem_free(empty);
}

// The list is a null-terminated array grown in place. strList_last gives the last index, or -1 for
// a null or empty list. strList_set replaces an existing entry. strList_clear accepts a null list,
// and strList_free sets the pointer back to null.
TEST(Str, Lists) {
    char** list = nullptr;
    strList_clear(&list);
    EXPECT_EQ(strList_last(list), -1);
    strList_add(&list, "a");
    strList_add(&list, "b");
    strList_set(&list, "B", 1);
    EXPECT_EQ(strList_last(list), 1);
    EXPECT_STREQ(list[1], "B");
    EXPECT_EQ(list[2], nullptr);
    strList_clear(&list);
    EXPECT_EQ(strList_last(list), -1);
    strList_free(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(Str, ShownTextHasNoControlOrFormatCharacters) {
    // The hostile texts servers and headers were seen to carry, and text
    // that must pass as it is.
    struct {
        std::string in;
        bool lines;
        std::string want;
    } cases[] = {
        {"-ERR \x1b]0;owned\x07\x1b[2J", false, "-ERR  ]0;owned  [2J"},   // title, clear screen
        {"550 \x1b[31mred\x1b[0m", true, "550  [31mred [0m"},
        {"ok\rFAKE OK", true, "ok FAKE OK"},      // CR over the line
        {"a\r\nb\nc\td", true, "a\r\nb\nc\td"},   // line ends and TAB where lines are kept
        {"a\r\nb\nc\td", false, "a  b c d"},
        {std::string("nul\0del\x7f", 8), false, "nul del "},
        {"csi \xc2\x9b"
         "2J nel \xc2\x85",
         false, "csi  2J nel  "},   // C1 controls as UTF-8
        {"raw \x9b"
         "2J",
         false, "raw ?2J"},   // a C1 byte alone is not UTF-8
        {"pay \xe2\x80\xae"
         "fdp.exe",
         false, "pay  fdp.exe"},   // U+202E right-to-left override
        {"\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9", false,
         "    "},   // U+202A, U+202C, U+2066, U+2069
        {"line\xe2\x80\xa8"
         "sep\xe2\x80\xa9",
         true, "line sep "},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x86",
         false,
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x86"},
        {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa0", false,
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa0"},   // neighbours stay
        {"cut \xe2\x80", false, "cut ??"},          // a sequence cut short
        {"overlong \xc0\xaf \xe0\x80\xaf surrogate \xed\xa0\x80 big \xf4\x90\x80\x80", false,
         "overlong ?? ??? surrogate ??? big ????"},
        {"caf\xe9", false, "caf?"},   // Latin-1, not UTF-8
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        // The resize is needed because the result can be shorter: a two-byte C1 control becomes a
        // single space.
        s.resize(str_shown(s.data(), s.size(), c.lines));
        EXPECT_EQ(s, c.want) << c.in;
        // Shown text passes again unchanged.
        std::string again = s;
        again.resize(str_shown(again.data(), again.size(), c.lines));
        EXPECT_EQ(again, s) << c.in;
    }
}

// str_initLocals records the given pointers in locals and sets each to null. str_freeLocals frees
// what each one holds, sets it to null, and leaves locals[0] null. The array has three slots for
// two pointers.
TEST(Str, LocalsFreedOnEveryExit) {
    char* a = reinterpret_cast<char*>(1);   // garbage that initLocals must clear
    char* b = nullptr;
    char** locals[3];
    str_initLocals(locals, &a, &b);
    EXPECT_EQ(a, nullptr);
    a = str_concat("held");
    str_freeLocals(locals);   // b never assigned: nothing freed, nothing reported
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(locals[0], nullptr);
}

}   // namespace
