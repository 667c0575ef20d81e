// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/autostart.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "support/tempdir.h"

namespace {

// How a desktop reads one quoted Exec argument back: first the string
// escapes of every value, then the quoting rules and the doubled %.
std::string readExecArg(const std::string& value) {
    // First pass: a backslash before n, t, r or s gives a line feed, tab, carriage return or
    // space, any other escaped character stands for itself, and a final lone backslash is kept;
    // the stored "/opt/a\\"b" becomes "/opt/a\"b" here and /opt/a"b after the second pass.
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            s += value[i];
            continue;
        }
        char c = value[++i];
        s += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
    }
    // The failure markers hold angle brackets and never equal a test path, so the caller's
    // EXPECT_EQ fails and prints which rule was broken.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return "<not quoted: " + s + ">";
    std::string arg;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        char c = s[i];
        // Inside the quotes these three characters must come escaped, and only they and the
        // backslash may follow a backslash.
        if (c == '"' || c == '`' || c == '$') return "<bare " + std::string(1, c) + ">";
        if (c == '\\') {
            char n = s[++i];
            if (n != '"' && n != '`' && n != '$' && n != '\\') return "<bad escape>";
            c = n;
        } else if (c == '%') {
            // A percent sign must be doubled, so "100%%" reads back as "100%"; any other character
            // after it is rejected.
            if (s[++i] != '%') return "<field code>";
        }
        arg += c;
    }
    return arg;
}

// Each test points HOME at a fresh temporary folder and XDG_CONFIG_HOME at its config subfolder,
// overwriting the caller's values, so every entry lands inside that folder.
struct Autostart : ::testing::Test {
    TempDir tmp;
    void SetUp() override {
        setenv("HOME", tmp.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", tmp.file("config").c_str(), 1);
    }
};

}   // namespace

TEST(AutostartExec, PathsAreQuotedAsTheDesktopEntryFormatAsks) {
    struct Case {
        std::string path, value;
    } cases[] = {
        {"/usr/bin/conveyo", R"("/usr/bin/conveyo")"},
        {"/opt/My Apps/conveyo", R"("/opt/My Apps/conveyo")"},
        {"/opt/a\"b/conveyo", R"("/opt/a\\"b/conveyo")"},
        {"/opt/$HOME/`x`/conveyo", R"("/opt/\\$HOME/\\`x\\`/conveyo")"},
        {"/opt/back\\slash/conveyo", R"("/opt/back\\\\slash/conveyo")"},
        {"/opt/100%/conveyo", R"("/opt/100%%/conveyo")"},
        {"/opt/two\nlines/conveyo", R"("/opt/two\nlines/conveyo")"},
        {"/opt/it's;(here)&|<>~*?#/conveyo", R"("/opt/it's;(here)&|<>~*?#/conveyo")"},
    };
    for (const Case& c : cases) {
        std::string value = autostart_execArg(c.path);
        EXPECT_EQ(value, c.value) << c.path;
        EXPECT_EQ(readExecArg(value), c.path);
        EXPECT_EQ(value.find('\n'), std::string::npos) << "a line break would end the value";
    }
}

TEST_F(Autostart, EntryIsWrittenReplacedAndRemoved) {
    std::string path = tmp.file("config/autostart/conveyo.desktop");
    // The entry goes to the autostart folder under XDG_CONFIG_HOME, which doesn't exist yet at
    // this point.
    EXPECT_EQ(autostart_path(), path);
    EXPECT_FALSE(autostart_exists());
    EXPECT_EQ(autostart_remove(), 0) << "nothing to remove is no failure";

    ASSERT_EQ(autostart_write("/opt/My Apps/conveyo"), 0);   // the folder is made
    EXPECT_TRUE(autostart_exists());
    std::string text = readFile(path);
    // rfind from position 0 can only match at the start, so this checks that the file begins with
    // the group header.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/conveyo\" --hidden\n"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(autostart_write("/usr/bin/conveyo"), 0);
    text = readFile(path);
    EXPECT_NE(text.find("\nExec=\"/usr/bin/conveyo\" --hidden\n"), std::string::npos) << text;
    // The second write replaces the whole file, so nothing of the first path remains.
    EXPECT_EQ(text.find("My Apps"), std::string::npos) << text;

    EXPECT_EQ(autostart_remove(), 0);
    EXPECT_FALSE(autostart_exists());
}

TEST_F(Autostart, FolderFollowsXdgConfigHome) {
    struct Case {
        const char* xdg;   // null: unset
        std::string folder;
    } cases[] = {
        {"/elsewhere/cfg", "/elsewhere/cfg/autostart"},
        {"relative/cfg", tmp.file(".config/autostart")},   // not absolute: ignored
        {nullptr, tmp.file(".config/autostart")},
    };
    // A relative XDG_CONFIG_HOME is treated like an unset one: both fall back to HOME/.config.
    for (const Case& c : cases) {
        if (c.xdg)
            setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(autostart_path(), c.folder + "/conveyo.desktop") << (c.xdg ? c.xdg : "unset");
    }
}

TEST_F(Autostart, UnwritableFolderFailsAndLeavesNothing) {
    // A file where the autostart folder belongs.
    writeFile(tmp.file("config"), "not a folder");
    // A regular file named config blocks making config/autostart, so the write returns -1, creates
    // no entry and leaves that file's text as it was.
    EXPECT_EQ(autostart_write("/usr/bin/conveyo"), -1);
    EXPECT_FALSE(autostart_exists());
    EXPECT_EQ(readFile(tmp.file("config")), "not a folder");
}
