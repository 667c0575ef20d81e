// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/settings.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "foundation/trace.h"
#include "platform/folders.h"
#include "support/tempdir.h"

namespace {

// Copies a string returned by settings_query and frees it with mem_free; a null result becomes
// "<null>", which no test expects, so it shows up as a failure.
std::string take(char* s) {
    std::string r = s ? s : "<null>";
    if (s) mem_free(s);
    return r;
}

class Settings : public ::testing::Test {
protected:
    TempDir tmp;
    std::string dir, conf;

    void SetUp() override {
        setenv("HOME", tmp.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (tmp.path + "/config").c_str(), 1);
        // dir and conf are rebuilt for each test under the fresh XDG_CONFIG_HOME, so no test sees
        // another's file.
        dir = tmp.path + "/config/Harwick";
        conf = dir + "/Conveyo.conf";
    }

    void writeConf(const std::string& text) {
        folders_make(dir);
        writeFile(conf, text);
    }

    // The default "<dft>" differs from every stored value, so a test can tell a missing or
    // rejected value from a found one.
    std::string query(SettingsKey* key, const char* name, const char* dft = "<dft>") {
        return take(settings_query(key, name, dft));
    }

    // Opens for writing, sets the pairs, closes; returns the close result.
    int writeValues(std::initializer_list<std::pair<const char*, const char*>> values) {
        SettingsKey* key = nullptr;
        EXPECT_EQ(settings_openOut(&key), 0);
        // A null key means opening failed; returning -1 makes the caller's check fail instead of
        // passing null on.
        if (!key) return -1;
        for (auto& [n, v] : values) EXPECT_EQ(settings_set(key, n, v), 0) << n;
        return settings_close(key);
    }
};

TEST_F(Settings, MissingFileGivesDefaultsAndWritesNothing) {
    // The key starts as a non-null dummy to prove that a failed openIn resets it to nullptr.
    SettingsKey* key = reinterpret_cast<SettingsKey*>(1);
    EXPECT_EQ(settings_openIn(&key), -1);
    EXPECT_EQ(key, nullptr);
    // A null key is accepted: query returns the default and close returns 0.
    EXPECT_EQ(query(key, "SMTPHost", "dflt"), "dflt");
    EXPECT_EQ(settings_close(key), 0);

    // Opening for writing without setting anything leaves no file behind.
    ASSERT_EQ(settings_openOut(&key), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(settings_close(key), 0);
    EXPECT_FALSE(std::filesystem::exists(conf));
}

TEST_F(Settings, QueryTrimsDefaultsBlanksAndReadsWhole) {
    std::string longValue(3000, 'x');
    longValue += "@example.org";
    writeConf(
        "Trimmed=  a b  \n"
        "EscapedBlanks=\\t x \\r\\n\n"
        "Blank=   \n"
        "Empty=\n"
        "Long=" +
        longValue +
        "\n"
        "MixedCase=yes\n"
        "  Spaced  = inner = kept\n"
        "Twice=first\n"
        "twice=second\n");
    SettingsKey* key = nullptr;
    ASSERT_EQ(settings_openIn(&key), 0);
    struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"Trimmed", "a b"},   {"EscapedBlanks", "x"},     {"Blank", "<dft>"},
        {"Empty", "<dft>"},   {"Missing", "<dft>"},       {"Long", longValue},
        {"mixedcase", "yes"}, {"Spaced", "inner = kept"}, {"Twice", "second"},
    };
    // Blanks around a value are trimmed, escaped ones too once decoded ("\t x \r\n" gives "x"); a
    // blank or empty value counts as absent; names match regardless of case with surrounding
    // blanks trimmed, any '=' after the first stays in the value, and of two lines with the same
    // name the later wins.
    for (auto& c : cases) EXPECT_EQ(query(key, c.name), c.want) << c.name;
    EXPECT_EQ(settings_badLines(key), 0);
    EXPECT_EQ(settings_close(key), 0);
}

TEST_F(Settings, EscapesRoundTrip) {
    const std::string tricky = "a\\b\tc\rd\ne \\t=#";
    ASSERT_EQ(writeValues({{"Tricky", tricky.c_str()}, {"Utf8", "caf\xc3\xa9"}}), 0);
    // Backslash, tab, CR and LF are written as two-character escapes, while '=', '#' and UTF-8
    // bytes are stored as they are.
    EXPECT_EQ(readFile(conf), "Tricky=a\\\\b\\tc\\rd\\ne \\\\t=#\nUtf8=caf\xc3\xa9\n");

    SettingsKey* key = nullptr;
    ASSERT_EQ(settings_openIn(&key), 0);
    EXPECT_EQ(query(key, "Tricky"), tricky);
    EXPECT_EQ(query(key, "Utf8"), "caf\xc3\xa9");
    settings_close(key);
}

TEST_F(Settings, MalformedLinesAreSkippedAndKeptOnRewrite) {
    const std::string original =
        "# hand-written comment\n"
        "\n"
        "SMTPHost=mail.example.org\n"
        "this line has no equals sign\n"
        "\x01\xfe\xff=binary name\n"
        "BadEscape=abc\\qdef\n"
        "TrailingBackslash=abc\\\n" +
        std::string("NulByte=a\0b\n", 12) +
        "CAFile=/etc/ssl/extra.pem\n"
        "Windows=crlf\r\n"
        "Unknown=left alone\n"
        "dftFwd=old@example.org";   // no final line end
    writeConf(original);

    SettingsKey* key = nullptr;
    ASSERT_EQ(settings_openIn(&key), 0);
    // The five bad lines: no '=', the binary name, the unknown escape \q, the backslash at the
    // line end and the NUL byte; the comment, the empty line, the CR LF line and the unterminated
    // last line don't count.
    EXPECT_EQ(settings_badLines(key), 5);
    EXPECT_EQ(query(key, "SMTPHost"), "mail.example.org");
    EXPECT_EQ(query(key, "CAFile"), "/etc/ssl/extra.pem");
    EXPECT_EQ(query(key, "Windows"), "crlf");
    EXPECT_EQ(query(key, "dftFwd"), "old@example.org");
    // A bad line gives no value, so its name falls back to the default.
    EXPECT_EQ(query(key, "BadEscape"), "<dft>");
    EXPECT_EQ(query(key, "TrailingBackslash"), "<dft>");
    EXPECT_EQ(query(key, "NulByte"), "<dft>");
    settings_close(key);

    // A rewrite changes the set lines in place, appends new names and keeps
    // every other line as it was (CR LF line ends become LF).
    ASSERT_EQ(writeValues({{"dftFwd", "new@example.org"}, {"autoTime", "20"}}), 0);
    const std::string want =
        "# hand-written comment\n"
        "\n"
        "SMTPHost=mail.example.org\n"
        "this line has no equals sign\n"
        "\x01\xfe\xff=binary name\n"
        "BadEscape=abc\\qdef\n"
        "TrailingBackslash=abc\\\n" +
        std::string("NulByte=a\0b\n", 12) +
        "CAFile=/etc/ssl/extra.pem\n"
        "Windows=crlf\n"
        "Unknown=left alone\n"
        "dftFwd=new@example.org\n"
        "autoTime=20\n";
    // The last line, which had no line end before, gains one ahead of the appended autoTime.
    EXPECT_EQ(readFile(conf), want);
}

// A CR before the line end that is not the CR of a CR LF is part of the
// line: a rewrite keeps it, so the line reads the same afterwards.
TEST_F(Settings, CrOfTheLineItselfSurvivesRewrite) {
    // Parsed, the first line is Keep=x, a backslash and a CR (a bad escape), the second is alone
    // plus a CR, and the unterminated last one is two CRs.
    writeConf("Keep=x\\\r\r\nalone\r\r\n\r\r");
    SettingsKey* key = nullptr;
    ASSERT_EQ(settings_openIn(&key), 0);
    EXPECT_EQ(settings_badLines(key), 3);   // bad escape, no "=", no "="
    settings_close(key);

    ASSERT_EQ(writeValues({{"Other", "1"}}), 0);
    // The old bytes stay as they were and only Other=1 is appended after a line end, so rereading
    // finds the same three bad lines.
    EXPECT_EQ(readFile(conf), "Keep=x\\\r\r\nalone\r\r\n\r\r\nOther=1\n");
    ASSERT_EQ(settings_openIn(&key), 0);
    EXPECT_EQ(settings_badLines(key), 3);
    EXPECT_EQ(query(key, "Other"), "1");
    settings_close(key);
}

TEST_F(Settings, FileAndFolderAreUserOnly) {
    // umask returns the previous mask, which is put back after the loop.
    mode_t old = umask(0);   // the modes must not depend on the caller's umask
    struct Setup {
        const char* what;
        bool preexisting;
    } setups[] = {{"fresh", false}, {"loose modes before", true}};
    for (auto& s : setups) {
        std::filesystem::remove_all(tmp.path + "/config");
        if (s.preexisting) {
            writeConf("Old=1\n");
            // Group and other bits are opened up, so the save must narrow them again.
            chmod(dir.c_str(), 0755);
            chmod(conf.c_str(), 0644);
        }
        ASSERT_EQ(writeValues({{"SMTPHost", "h"}}), 0) << s.what;
        struct stat st;
        ASSERT_EQ(stat(conf.c_str(), &st), 0) << s.what;
        // The mask 07777 keeps the setuid, setgid and sticky bits too, so the mode must be exactly
        // 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << s.what;
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << s.what;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << s.what;
        // The temporary file was renamed, not left behind.
        int files = 0;
        for (auto& e : std::filesystem::directory_iterator(dir)) {
            (void)e;
            ++files;
        }
        EXPECT_EQ(files, 1) << s.what;
    }
    umask(old);
}

TEST_F(Settings, NoWriteWhenTheFileOrFolderIsUnusable) {
    // A file that can't be read must not be replaced by one holding only
    // the newly set values.
    std::filesystem::create_directories(conf);   // the file's name is taken by a folder
    SettingsKey* key = reinterpret_cast<SettingsKey*>(1);
    // With a folder in the file's place the existing settings can't be read, so openOut returns
    // nonzero, gives back a null key and leaves the folder.
    EXPECT_NE(settings_openOut(&key), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(conf));

    std::filesystem::remove_all(tmp.path + "/config");
    writeFile(tmp.path + "/config", "not a folder");   // the folder can't be made
    EXPECT_NE(settings_openOut(&key), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(readFile(tmp.path + "/config"), "not a folder");
}

TEST_F(Settings, SetRefusesBadNamesAndReadOnlyKeys) {
    SettingsKey* key = nullptr;
    ASSERT_EQ(settings_openOut(&key), 0);
    // Each of these is rejected with -1: empty, starting with '#', holding '=', a line feed or a
    // tab, or with a blank at either end.
    for (const char* name : {"", "#Comment", "a=b", "a\nb", " lead", "trail ", "tab\tname"})
        EXPECT_EQ(settings_set(key, name, "v"), -1) << name;
    EXPECT_EQ(settings_set(key, "Fine", "v"), 0);
    ASSERT_EQ(settings_close(key), 0);
    EXPECT_EQ(readFile(conf), "Fine=v\n");

    ASSERT_EQ(settings_openIn(&key), 0);
    // A key opened with openIn is read-only: set returns -1 and close leaves the file unchanged.
    EXPECT_EQ(settings_set(key, "Fine", "changed"), -1);
    EXPECT_EQ(settings_close(key), 0);
    EXPECT_EQ(readFile(conf), "Fine=v\n");
}

}   // namespace
