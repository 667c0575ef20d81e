// SPDX-License-Identifier: GPL-3.0-or-later
// The trace flag is process-wide, so these tests live in a binary of their own.
#include "foundation/trace.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/fixture.h"

// Lets an impossible allocation return null under the address sanitizer, so
// the failure traces can be seen.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Splits trace text at each CR LF. A tail without one is kept with "<no CR LF>" added, so a line
// missing its end fails any comparison: "a\r\nb" gives {"a", "b<no CR LF>"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at) + "<no CR LF>");
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// Formats a pointer with %p, the form the expected trace lines compare against.
std::string hexPtr(const void* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Returns 0 when stat fails, a value no test expects.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Each test gets its own HOME and XDG folders, and tracing on.
class Trace : public ::testing::Test {
protected:
    TracedHome home;
    std::vector<std::string> log() { return lines(traceLog()); }
};

// With traceOn at 0, trace writes nothing and the file is not created. Once tracing is on, each
// line ends in CR LF and the file has mode 0600.
TEST_F(Trace, FileLivesInHomeWithPrivateMode) {
    traceOn = 0;
    trace("not written");
    EXPECT_FALSE(std::ifstream(trace_path()).good());
    traceOn = 1;
    EXPECT_EQ(trace_path(), home.file("Conveyo Log.txt"));
    trace("%s %s", productName, "1.0");
    trace("second");
    EXPECT_EQ(readFile(trace_path()), "Conveyo 1.0\r\nsecond\r\n");
    EXPECT_EQ(modeOf(trace_path()), 0600u);
}

// Both the 10000-byte line and the 8187-byte line come out as 8187 bytes plus CR LF, and the next
// trace still starts a line of its own.
TEST_F(Trace, LongLineIsCutAndStillEndsInCrLf) {
    std::string big(10000, 'a');
    trace("%s", big.c_str());
    trace("%s", std::string(8187, 'b').c_str());   // exactly fits
    trace("after");
    auto l = log();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], std::string(8187, 'a'));
    EXPECT_EQ(l[1], std::string(8187, 'b'));
    EXPECT_EQ(l[2], "after");
}

// Two threads each write 200 lines of 300 bytes. All 400 lines must come back whole and made of a
// single letter, so no write is split by the other thread's.
TEST_F(Trace, LinesFromTwoThreadsStayWhole) {
    auto writer = [](char c) {
        std::string text(300, c);
        for (int i = 0; i < 200; ++i) trace("%s", text.c_str());
    };
    std::thread a(writer, 'x'), b(writer, 'y');
    a.join();
    b.join();
    auto l = log();
    ASSERT_EQ(l.size(), 400u);
    for (auto& line : l) EXPECT_TRUE(line == std::string(300, 'x') || line == std::string(300, 'y')) << line;
}

// traceLabel names the caller in each message. A block allocated while tracing was off is not
// tracked, so freeing it is reported as unassigned, with its address.
TEST_F(Trace, NullAndUnknownFreesAreNamed) {
    traceLabel = "Test.freeNull";
    mem_free(nullptr);
    traceOn = 0;
    void* untracked = mem_alloc(8);
    traceOn = 1;
    traceLabel = "Test.freeUntracked";
    mem_free(untracked);
    auto l = log();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "Freeing null pointer - Test.freeNull");
    EXPECT_EQ(l[1], "Freeing unassigned pointer: " + hexPtr(untracked) + " - Test.freeUntracked");
}

// mem_realloc keeps a single record for the block, with the new label and size. A block freed at
// once never shows in the report. Emptying the trace file keeps the second report apart from the
// first.
TEST_F(Trace, ReportNamesLeaksByLabelAndIsEmptyWhenAllFreed) {
    ASSERT_EQ(mem_count(), 0) << "an earlier step left tracked blocks";
    const int before = 0;
    traceLabel = "Test.keep";
    void* keep = mem_alloc(17);
    traceLabel = "Test.grow";
    void* grown = mem_alloc(4);
    traceLabel = "Test.regrow";
    grown = mem_realloc(grown, 40);   // the record moves with the block, relabelled
    traceLabel = "Test.temp";
    mem_free(mem_alloc(5));
    ASSERT_EQ(mem_count(), before + 2);

    mem_report();
    auto l = log();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "Memory allocation count: " + std::to_string(before + 2));
    EXPECT_EQ(l[1], "Memory block: " + hexPtr(keep) + "  tag: Test.keep  size: 17");
    EXPECT_EQ(l[2], "Memory block: " + hexPtr(grown) + "  tag: Test.regrow  size: 40");

    mem_free(keep);
    mem_free(grown);
    writeFile(trace_path(), "");
    mem_report();
    EXPECT_EQ(log(), std::vector<std::string>{"Memory allocation count: 0"});
}

// Requests of SIZE_MAX / 4 fail and are logged with their label. The failed realloc returns null
// but leaves the original block tracked under its old label and size.
TEST_F(Trace, FailedAllocationsAreTracedAndKeepTheOldBlock) {
    const size_t huge = SIZE_MAX / 4;
    traceLabel = "Test.small";
    void* block = mem_alloc(16);
    traceLabel = "Test.hugeAlloc";
    EXPECT_EQ(mem_alloc(huge), nullptr);
    traceLabel = "Test.hugeRealloc";
    EXPECT_EQ(mem_realloc(block, huge), nullptr);
    EXPECT_EQ(mem_count(), 1);
    mem_report();
    mem_free(block);   // still known: no "unassigned" line
    EXPECT_EQ(mem_count(), 0);
    auto l = log();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "Memory allocation failed - Test.hugeAlloc");
    EXPECT_EQ(l[1], "Memory reallocation failed - Test.hugeRealloc");
    EXPECT_EQ(l[2], "Memory allocation count: 1");
    EXPECT_EQ(l[3], "Memory block: " + hexPtr(block) + "  tag: Test.small  size: 16");
}

// errorLog writes even with tracing off and replaces the file on each call. The folder gets mode
// 0700 and the file 0600. A 20000-byte report is cut to 12283 bytes plus CR LF.
TEST_F(Trace, ErrorLogKeepsOnlyTheLastReport) {
    traceOn = 0;   // written whether tracing is on or not
    errorLog("first report %d", 1);
    errorLog("second %s", "report");
    EXPECT_EQ(errorLog_path(), home.file("data/Conveyo/Conveyo Error Log.txt"));
    EXPECT_EQ(readFile(errorLog_path()), "second report\r\n");
    EXPECT_EQ(modeOf(errorLog_path()), 0600u);
    EXPECT_EQ(modeOf(home.file("data/Conveyo")), 0700u);

    errorLog("%s", std::string(20000, 'e').c_str());
    EXPECT_EQ(readFile(errorLog_path()), std::string(12283, 'e') + "\r\n");
}

// Each registered value is replaced by "****" in both the trace and the error log, so two adjacent
// copies give eight stars. trace_unmaskAll empties the list, and later lines show values plainly.
TEST_F(Trace, SessionValuesAreWrittenMasked) {
    const std::string sid = "Sess1on-Id-42", token = "crumb.AbCd";
    trace_mask(sid.c_str());
    trace_mask(token.c_str());
    trace_mask("short1");   // under kTraceMaskMin: left as it is
    trace("getUrl: http://m.example/box?sid=%s&t=%s&n=short1", sid.c_str(), token.c_str());
    trace("Cookie: S=%s%s", sid.c_str(), sid.c_str());
    errorLog("Rcv:\r\n<a href=\"/x?c=%s\">%s</a>", token.c_str(), sid.c_str());
    trace_unmaskAll();
    trace("after: %s", sid.c_str());
    std::vector<std::string> want = {"getUrl: http://m.example/box?sid=****&t=****&n=short1",
                                     "Cookie: S=********", "after: " + sid};
    EXPECT_EQ(log(), want);
    EXPECT_EQ(readFile(errorLog_path()), "Rcv:\r\n<a href=\"/x?c=****\">****</a>\r\n");
}

}   // namespace
