// SPDX-License-Identifier: GPL-3.0-or-later
#include "prefs/prefs.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/folders.h"
#include "platform/secrets.h"
#include "platform/settings.h"
#include "prefs/accttypes.h"
#include "prefs/globals.h"
#include "support/b64.h"
#include "support/tempdir.h"

namespace {

// Turns a string the code under test hands over into a std::string and releases it with mem_free.
// A null result becomes "<null>", so it can never compare equal to an empty string.
std::string take(char* s) {
    std::string r = s ? s : "<null>";
    if (s) mem_free(s);
    return r;
}

// Same null marker as take, but the string is only read, never freed, because the globals still
// own it.
std::string str(const char* s) { return s ? s : "<null>"; }

// Frees the old value and clears the pointer before str_set copies the new one. str_set therefore
// starts from an empty field rather than from the block just freed.
void put(char** field, const char* value) {
    if (*field) mem_free(*field);
    *field = nullptr;
    str_set(field, value);
}

// The nine text fields follow the order of the per-slot arrays in globals. oauth and token default
// to empty, so a password account can be written with nine initializers.
struct Account {
    const char *addr, *pass, *pop, *fwd, *user, *leave, *secure, *enable, *type;
    const char* oauth = "";
    const char* token = "";
};

// Replaces all eleven fields of one slot through put, so each previous value is freed first. The
// values come back as copies, never as pointers into the Account.
void putAccount(int slot, const Account& a) {
    auto& g = globals;
    put(&g.prefs_acctAddr[slot], a.addr);
    put(&g.prefs_acctPass[slot], a.pass);
    put(&g.prefs_acctPop[slot], a.pop);
    put(&g.prefs_acctFwd[slot], a.fwd);
    put(&g.prefs_acctUser[slot], a.user);
    put(&g.prefs_acctLeave[slot], a.leave);
    put(&g.prefs_acctSecure[slot], a.secure);
    put(&g.prefs_acctEnable[slot], a.enable);
    put(&g.prefs_acctType[slot], a.type);
    put(&g.prefs_acctOAuth[slot], a.oauth);
    put(&g.prefs_acctToken[slot], a.token);
}

// The eleven fields of a slot, for comparisons.
std::vector<std::string> slotFields(int slot) {
    // The order matches fieldsOf, so the two vectors compare element by element. Because str shows
    // null as "<null>", a slot that was never filled differs from one holding empty strings.
    auto& g = globals;
    return {str(g.prefs_acctAddr[slot]),   str(g.prefs_acctPass[slot]),   str(g.prefs_acctPop[slot]),
            str(g.prefs_acctFwd[slot]),    str(g.prefs_acctUser[slot]),   str(g.prefs_acctLeave[slot]),
            str(g.prefs_acctSecure[slot]), str(g.prefs_acctEnable[slot]), str(g.prefs_acctType[slot]),
            str(g.prefs_acctOAuth[slot]),  str(g.prefs_acctToken[slot])};
}

// Every pointer in the Account must be non-null, because building a std::string from a null
// pointer is undefined.
std::vector<std::string> fieldsOf(const Account& a) {
    return {a.addr, a.pass, a.pop, a.fwd, a.user, a.leave, a.secure, a.enable, a.type, a.oauth, a.token};
}

// Every general value, as text.
std::vector<std::string> generalValues() {
    // The index positions matter to EveryValueRoundTrips. Index 9 is the main position, 10 the log
    // position, 11 hideApp, 12 to 17 the CA file, connect-to and provider hosts. Integer fields
    // are printed with to_string.
    auto& g = globals;
    return {str(g.prefs_SMTPHost),
            std::to_string(g.prefs_smtpSecure),
            str(g.prefs_smtpAuth),
            str(g.prefs_smtpLogin),
            std::to_string(g.prefs_smtpVfy),
            str(g.prefs_smtpFrom),
            str(g.prefs_dftFwd),
            str(g.prefs_autoFwd),
            str(g.prefs_autoTime),
            str(g.prefs_mainPos),
            str(g.prefs_logPos),
            std::to_string(g.prefs_hideApp),
            str(g.prefs_caFile),
            str(g.prefs_connectTo),
            str(g.prefs_hmStartHost),
            str(g.prefs_hmLoginHost),
            str(g.prefs_yStartHost),
            str(g.prefs_yLoginHost),
            std::to_string(g.prefs_watch)};
}

// A forward-to list well past the 254 characters the old store could hold.
std::string longFwdList() {
    // Twelve addresses: ten of 30 characters, two of 31 (recipient10 and recipient11), plus 11
    // commas, for 373 characters in all.
    std::string s;
    for (int i = 0; i < 12; ++i)
        s += (i ? "," : "") + std::string("forward.recipient") + std::to_string(i) + "@example.org";
    return s;
}

// Each test gets its own temporary folder as HOME and as the XDG config and data folders, so
// settings files, secrets and trace logs of one test never reach another.
class Prefs : public ::testing::Test {
protected:
    TempDir tmp;
    std::string conf;

    void SetUp() override {
        // No desktop keyring: the secrets are kept in the file.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The environment has to be set before trace_setFolders and InitGlobals run, so that the
        // folder lookups resolve inside the temporary folder.
        setenv("HOME", tmp.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (tmp.path + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (tmp.path + "/data").c_str(), 1);
        // The tests read this path back after prefs_save and write it before prefs_load, so the
        // prefs code is expected to use this exact file.
        conf = tmp.path + "/config/Harwick/Conveyo.conf";
        // The trace log folder is taken from the folders just redirected.
        // SecretsStayOutOfTheTraceLog checks that the log lands in the temporary folder.
        trace_setFolders(folders_desktop(), folders_appData());
        InitGlobals();
    }
    // traceOn is reset so that a test which turned tracing on does not leave it on for the next
    // one.
    void TearDown() override {
        FreeGlobals();
        traceOn = 0;
    }

    // The temporary folder starts empty, so the settings folder has to be made before the file can
    // be written.
    void writeConf(const std::string& text) {
        folders_make(tmp.path + "/config/Harwick");
        writeFile(conf, text);
    }

    // Drops everything in memory and loads it again from the file.
    int reload() {
        // After FreeGlobals and InitGlobals, every value comes from the file alone. The return
        // value is prefs_load's count of lines or values it could not use.
        FreeGlobals();
        InitGlobals();
        return prefs_load();
    }
};

// With no settings file, loading reports no errors and every slot holds empty strings rather than
// nulls; the expected vector of 11 "" would not match "<null>".
TEST_F(Prefs, NoFileGivesDefaults) {
    EXPECT_EQ(prefs_load(), 0);
    // The entries follow generalValues order; for example autoTime defaults to "15" and both
    // positions to "0, 0, 0, 0".
    std::vector<std::string> want = {"",
                                     "0",
                                     "0",
                                     "",
                                     "0",
                                     "",
                                     "",
                                     "0",
                                     "15",
                                     "0, 0, 0, 0",
                                     "0, 0, 0, 0",
                                     "0",
                                     "",
                                     "",
                                     "mail.live.com",
                                     "login.live.com",
                                     "mail.yahoo.com",
                                     "login.yahoo.com",
                                     "0"};
    EXPECT_EQ(generalValues(), want);
    for (int slot = 0; slot < kMaxAccounts; ++slot)
        EXPECT_EQ(slotFields(slot), std::vector<std::string>(11, "")) << slot;
}

TEST_F(Prefs, EveryValueRoundTrips) {
    auto& g = globals;
    const std::string fwd = longFwdList();
    // The list must be longer than 254 characters, or the round trip would not show that long
    // values survive.
    ASSERT_GT(fwd.size(), 254u);
    put(&g.prefs_SMTPHost, "smtp.example.net:587");
    g.prefs_smtpSecure = 1;
    put(&g.prefs_smtpAuth, "1");
    put(&g.prefs_smtpLogin, "smtp user:pa:ss word");
    g.prefs_smtpVfy = 1;
    put(&g.prefs_smtpFrom, "sender@example.net");
    put(&g.prefs_dftFwd, fwd.c_str());
    // Flags such as autoFwd hold "-1" for on, the same text the account leave and enable fields
    // use.
    put(&g.prefs_autoFwd, "-1");
    put(&g.prefs_autoTime, "30");
    g.prefs_watch = 1;
    const Account accts[] = {
        {"first@example.com", "pa:ss word", "pop.example.com", fwd.c_str(), "first.login", "-1", "0", "-1",
         "POP"},
        {"second@example.com", " lead and trail ", "imap.example.com", "(default)", "second", "0", "-1", "0",
         "IMAP"},
        {"third@hotmail.com", "x", "hotmail.com", "(default)", "third", "0", "0", "-1", "Hotmail"},
    };
    for (int i = 0; i < 3; ++i) putAccount(i, accts[i]);
    // Slots 3 onward get empty strings, so after the reload they can be compared with eleven ""
    // values.
    for (int slot = 3; slot < kMaxAccounts; ++slot) putAccount(slot, {"", "", "", "", "", "", "", "", ""});
    // These keys have no value set in memory before the save. They come back after the reload only
    // if prefs_save leaves keys it does not write untouched in the file.
    writeConf(
        "CAFile=/etc/conveyo/ca.pem\nConnectTo=mail.example.com:443:127.0.0.1:8443\n"
        "HotmailHost=start.example.net\nHotmailLoginHost=login.example.net\n"
        "YahooHost=ystart.example.net\nYahooLoginHost=ylogin.example.net\n");

    ASSERT_EQ(prefs_save(), 0);
    // A successful save clears prefsChanged.
    EXPECT_EQ(g.prefsChanged, 0);

    // Account1-3 hold records, Account4-20 are stored as empty values, and
    // the positions are not part of this save.
    std::string file = readFile(conf);
    // Each Account line is searched with a leading newline, so Account1 cannot match inside
    // Account10 to Account19. Account1 is never the first line here, because the CAFile lines come
    // first.
    for (int n = 1; n <= kMaxAccounts; ++n) {
        std::string line = "\nAccount" + std::to_string(n) + "=";
        size_t at = file.find(line);
        ASSERT_NE(at, std::string::npos) << n;
        // An empty value is recognised by the newline that directly follows the equals sign.
        bool empty = file[at + line.size()] == '\n';
        EXPECT_EQ(empty, n > 3) << n;
    }
    // prefs_save does not write positions or hideApp; only prefs_savePositions does.
    EXPECT_EQ(file.find("MainPos"), std::string::npos);
    EXPECT_EQ(file.find("HideApp"), std::string::npos);

    std::vector<std::string> general = generalValues();
    // The expected values are taken from memory before the reload. The fields prefs_save leaves
    // out fall back to their defaults, and the six keys written into the file by hand are read
    // from there.
    general[9] = general[10] = "0, 0, 0, 0";
    general[11] = "0";
    general[12] = "/etc/conveyo/ca.pem";
    general[13] = "mail.example.com:443:127.0.0.1:8443";
    general[14] = "start.example.net";
    general[15] = "login.example.net";
    general[16] = "ystart.example.net";
    general[17] = "ylogin.example.net";
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(generalValues(), general);
    // The round trip covers a password with colons and spaces, one with leading and trailing
    // blanks, and the long forward list.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slotFields(i), fieldsOf(accts[i])) << i;
    for (int slot = 3; slot < kMaxAccounts; ++slot)
        EXPECT_EQ(slotFields(slot), std::vector<std::string>(11, ""));
}

TEST_F(Prefs, StoredRecordsLoad) {
    // Records as older versions wrote them: no type field, sometimes no
    // enable field or user name.
    struct Case {
        // login is "address:password" before it is base64-encoded. want is the slot each record
        // should fill after loading.
        std::string login, pop, user, rest;   // rest: leave, secure, enable, type fields
        Account want;
    } cases[] = {
        {"a@hotmail.com:pw",
         "HotMail.COM",
         "alogin",
         "0\t0\t-1\t",
         {"a@hotmail.com", "pw", "HotMail.COM", "(default)", "alogin", "0", "0", "-1", "Hotmail"}},
        {"b@example.com:pw",
         "pop.example.com",
         "",
         "-1\t0\t\t",
         {"b@example.com", "pw", "pop.example.com", "(default)", "b", "-1", "0", "-1", "POP"}},
        {"c@example.com:p:w: ",
         "mail.yahoo.com",
         "c.user",
         "0\t0\t0\t",
         {"c@example.com", "p:w: ", "mail.yahoo.com", "(default)", "c.user", "0", "0", "0", "Yahoo"}},
        {"noColon",
         "pop.example.com",
         "",
         "0\t0\t-1\tIMAP\t",
         {"noColon", "", "pop.example.com", "(default)", "noColon", "0", "0", "-1", "IMAP"}},
    };
    std::string text;
    int n = 0;
    for (auto& c : cases) {
        // Fields in the file are separated by the two characters backslash and t, not by a tab.
        // The order is encoded login, server, forward, an empty field, encoded user, then the
        // rest.
        text += "Account" + std::to_string(++n) + "=" + b64(c.login) + "\\t" + c.pop + "\\t(default)\\t\\t" +
                b64(c.user) + "\\t";
        // Real tabs in rest become the same two-character separator that the file uses.
        for (char ch : c.rest) text += ch == '\t' ? std::string("\\t") : std::string(1, ch);
        text += "\n";
    }
    writeConf(text);
    EXPECT_EQ(prefs_load(), 0);
    // Rules these cases check: the password starts after the first colon, so "p:w: " keeps its
    // later colons and its trailing space. Without a colon the password is empty. An empty user
    // name takes the part of the address before "@", or the whole value when there is no "@". An
    // empty enable field reads as "-1". A missing type is derived from the server name,
    // case-insensitively.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(slotFields(static_cast<int>(i)), fieldsOf(cases[i].want)) << i;
    // The slot after the four records stays empty.
    EXPECT_EQ(str(globals.prefs_acctAddr[std::size(cases)]), "");
}

TEST_F(Prefs, BadValuesTakeDefaultsAndHideNoAccount) {
    const std::string good3 =
        b64("third@example.com:pw") + "\\tpop.example.com\\t\\t\\t\\t0\\t0\\t-1\\tPOP\\t";
    writeConf(
        "autoTime= \\t  \n"
        "SMTPLogin=***not base64***\n"
        "SMTPFrom=" +
        b64("from@example.com") +
        "\n"
        "Account1=" +
        b64("first@example.com:pw") +
        "\\tpop.example.com\\t\\t\\t\\t0\\t0\\t-1\\tPOP\\t\n"
        "Account2=!!!\\tpop.example.com\\t\\t\\t\\t0\\t0\\t-1\\tPOP\\t\n"
        "Account3=" +
        good3 +
        "\n"
        "garbage line\n");
    // The whitespace-only autoTime is replaced by its default without being counted. Only the line
    // with no equals sign, the SMTPLogin value and Account2 count, which gives 3.
    EXPECT_EQ(prefs_load(), 3);   // the garbage line and two values that do not decode
    auto& g = globals;
    // A value of only blanks and separators counts as missing, so the default of 15 applies.
    EXPECT_EQ(str(g.prefs_autoTime), "15");
    EXPECT_EQ(str(g.prefs_smtpLogin), "");
    EXPECT_EQ(str(g.prefs_smtpFrom), "from@example.com");
    // The undecodable record is a free slot; the account after it moves up
    // instead of being hidden behind the gap.
    EXPECT_EQ(str(g.prefs_acctAddr[0]), "first@example.com");
    EXPECT_EQ(str(g.prefs_acctAddr[1]), "third@example.com");
    EXPECT_EQ(slotFields(2), std::vector<std::string>(11, ""));
}

TEST_F(Prefs, SecurityModesAndSignInRoundTrip) {
    auto& g = globals;
    ASSERT_EQ(prefs_load(), 0);
    // kSecureStartTls is stored as "2", as the check on the SMTPSecure line shows.
    g.prefs_smtpSecure = kSecureStartTls;
    put(&g.prefs_smtpOAuth, "Google");
    put(&g.prefs_smtpToken, "1//smtp-refresh");
    putAccount(0, {"me@outlook.com", "", "outlook.office365.com", "(default)", "me@outlook.com", "0", "2",
                   "-1", "Outlook", "Microsoft", "M.R3_refresh/token"});
    // A password account with the same STARTTLS mode, to show that a nine-field record also keeps
    // "2".
    putAccount(1, {"you@example.com", "pw", "pop.example.com", "(default)", "you", "0", "2", "-1", "POP"});
    ASSERT_EQ(prefs_save(), 0);

    // A password account keeps the nine-field record older programs read and
    // write; an OAuth one adds the provider and its token.
    std::string file = readFile(conf);
    EXPECT_NE(file.find("\nSMTPSecure=2\n"), std::string::npos);
    EXPECT_NE(file.find("\nSMTPOAuth=Google\n"), std::string::npos);
    // A nine-field record ends with its type and a trailing separator right before the newline.
    EXPECT_NE(file.find("\\tPOP\\t\n"), std::string::npos) << file;
    // The provider name is stored as plain text and the token base64-encoded, each followed by a
    // separator.
    EXPECT_NE(file.find("\\tOutlook\\tMicrosoft\\t" + b64("M.R3_refresh/token") + "\\t\n"), std::string::npos)
        << file;

    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(g.prefs_smtpSecure, kSecureStartTls);
    EXPECT_EQ(str(g.prefs_smtpOAuth), "Google");
    EXPECT_EQ(str(g.prefs_smtpToken), "1//smtp-refresh");
    EXPECT_EQ(slotFields(0), (std::vector<std::string>{"me@outlook.com", "", "outlook.office365.com",
                                                       "(default)", "me@outlook.com", "0", "2", "-1",
                                                       "Outlook", "Microsoft", "M.R3_refresh/token"}));
    // Index 6 is the secure field, read back as the text "2".
    EXPECT_EQ(slotFields(1)[6], "2");
}

TEST_F(Prefs, ProvidersHaveDefaultsTheFileCanReplace) {
    // The file overrides single provider fields through keys named OAuth, then the provider, then
    // the field. Fields it does not name keep their built-in values.
    writeConf("OAuthGoogleClientId=packaged-id\nOAuthMicrosoftTokenUrl=https://127.0.0.1:9/token\n");
    ASSERT_EQ(prefs_load(), 0);
    const OAuthProvider* ms = prefs_oauthProvider("Microsoft");
    const OAuthProvider* google = prefs_oauthProvider("Google");
    ASSERT_TRUE(ms && google);
    EXPECT_EQ(str(ms->tokenUrl), "https://127.0.0.1:9/token");
    EXPECT_EQ(str(ms->authorizeUrl), "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    EXPECT_NE(str(ms->scopes).find("offline_access"), std::string::npos);
    EXPECT_EQ(str(google->clientId), "packaged-id");
    EXPECT_EQ(str(google->scopes), "https://mail.google.com/");
    // An empty or unknown provider name gives nullptr, so callers must check before dereferencing.
    EXPECT_EQ(prefs_oauthProvider(""), nullptr);
    EXPECT_EQ(prefs_oauthProvider("Yahoo"), nullptr);
}

// A client id the user registered is saved with its secret at once, beside
// what the file already holds; without a keyring the secret stays in the
// private file. An unknown provider or an empty id saves nothing.
TEST_F(Prefs, GivenClientIdAndSecretAreSavedAndLoaded) {
    writeConf("SMTPHost=kept.example.org\n");
    ASSERT_EQ(prefs_load(), 0);
    // Both rejected calls return -1, and the file stays byte for byte as it was.
    EXPECT_EQ(prefs_saveClient("Yahoo", "id", "secret"), -1);
    EXPECT_EQ(prefs_saveClient("Google", "", "secret"), -1);
    EXPECT_EQ(readFile(conf), "SMTPHost=kept.example.org\n");

    // The two keys are appended after the existing content, and the provider in memory is updated
    // at the same time.
    ASSERT_EQ(prefs_saveClient("Google", "1234-app.example", "Client-Secret-7"), 0);
    EXPECT_EQ(str(prefs_oauthProvider("Google")->clientSecret), "Client-Secret-7");
    EXPECT_EQ(readFile(conf),
              "SMTPHost=kept.example.org\nOAuthGoogleClientId=1234-app.example\n"
              "OAuthGoogleClientSecret=Client-Secret-7\n");
    // The file holds the secret in plain text, so its mode must leave it readable and writable by
    // the owner only.
    struct stat st {};
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A full save keeps both; a Microsoft id comes without a secret.
    ASSERT_EQ(reload(), 0);
    // A full save after the reload must keep the client keys, even though prefs_save writes the
    // file anew.
    ASSERT_EQ(prefs_save(), 0);
    // An empty secret is accepted here, unlike an empty id.
    ASSERT_EQ(prefs_saveClient("Microsoft", "ms-app-id", ""), 0);
    ASSERT_EQ(reload(), 0);
    const OAuthProvider* google = prefs_oauthProvider("Google");
    const OAuthProvider* ms = prefs_oauthProvider("Microsoft");
    EXPECT_EQ(str(google->clientId), "1234-app.example");
    EXPECT_EQ(str(google->clientSecret), "Client-Secret-7");
    EXPECT_EQ(str(ms->clientId), "ms-app-id");
    EXPECT_EQ(str(ms->clientSecret), "");
    EXPECT_TRUE(google->wantsSecret);
    EXPECT_FALSE(ms->wantsSecret);
    EXPECT_NE(std::string(google->registerUrl).rfind("https://", 0), std::string::npos);
}

TEST_F(Prefs, PositionsAreSavedOnlyWhenChanged) {
    auto& g = globals;
    ASSERT_EQ(prefs_load(), 0);
    put(&g.prefs_mainPos, "10,20,300,120");
    put(&g.prefs_logPos, "40,50,600,400");
    g.prefs_hideApp = 1;

    // With posChanged at 0, nothing is written and success is reported; the file is not even
    // created.
    g.posChanged = 0;
    EXPECT_EQ(prefs_savePositions(), 0);
    EXPECT_FALSE(std::filesystem::exists(conf));

    g.posChanged = 1;
    // The file is written only after the first call, so the earlier check that no file exists was
    // not disturbed.
    writeConf("SMTPHost=kept.example.org\n");
    EXPECT_EQ(prefs_savePositions(), 0);
    EXPECT_EQ(g.posChanged, 0);
    // The three keys are appended after the existing content; hideApp 1 is written as "-1".
    EXPECT_EQ(readFile(conf),
              "SMTPHost=kept.example.org\nMainPos=10,20,300,120\nLogPos=40,50,600,400\nHideApp=-1\n");

    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(str(g.prefs_mainPos), "10,20,300,120");
    EXPECT_EQ(str(g.prefs_logPos), "40,50,600,400");
    // The "-1" written for hideApp is read back as 1.
    EXPECT_EQ(g.prefs_hideApp, 1);
}

TEST_F(Prefs, FailedWriteKeepsTheSettingsInMemory) {
    auto& g = globals;
    ASSERT_EQ(prefs_load(), 0);
    put(&g.prefs_SMTPHost, "edited.example.org");
    g.posChanged = 1;
    // The settings folder can't be made: its parent is a regular file.
    std::filesystem::remove_all(tmp.path + "/config");
    writeFile(tmp.path + "/config", "");
    // The failed save returns -1 and leaves the edited value in memory.
    EXPECT_EQ(prefs_save(), -1);
    EXPECT_EQ(g.prefsChanged, 0);
    EXPECT_EQ(str(g.prefs_SMTPHost), "edited.example.org");
    EXPECT_EQ(prefs_savePositions(), -1);
    // A failed write leaves posChanged set, so a later call tries again.
    EXPECT_EQ(g.posChanged, 1);   // still to be written
}

TEST_F(Prefs, SecretsStayOutOfTheTraceLog) {
    auto& g = globals;
    traceOn = 1;
    const std::string log = trace_path();
    // rfind at position 0 tests for a prefix. It only holds because SetUp pointed the trace
    // folders at the temporary folder.
    ASSERT_EQ(log.rfind(tmp.path, 0), 0u) << log;   // the log lands in the temp folder
    // A malformed line carrying a password must not be echoed either.
    writeConf("Account7=Line-Secret-0\\q\n");

    // The line is counted as one bad line. Its text must still not reach the log.
    ASSERT_EQ(prefs_load(), 1);
    put(&g.prefs_smtpLogin, "smtpuser:Smtp-Secret-1");
    put(&g.prefs_smtpAuth, "1");
    putAccount(
        0, {"me@example.com", "Acct-Secret-2", "pop.example.com", "(default)", "me", "0", "0", "-1", "POP"});
    ASSERT_EQ(prefs_save(), 0);
    // The load after the save again reports exactly one bad line.
    ASSERT_EQ(reload(), 1);
    EXPECT_EQ(str(g.prefs_acctPass[0]), "Acct-Secret-2");
    // Freeing here, before TearDown, lets mem_count show that no tracked block is left after a
    // load, a save and a reload.
    FreeGlobals();
    EXPECT_EQ(mem_count(), 0);   // load and save hold no tracked block of their own

    std::string text = readFile(log);
    // The account record is logged only with its value replaced by asterisks.
    EXPECT_NE(text.find("Writing key: Account1 wkAcctRec: ****"), std::string::npos);
    EXPECT_NE(text.find("Saving account 19"), std::string::npos);
    EXPECT_NE(text.find("smtpAuth: 1"), std::string::npos);
    EXPECT_NE(text.find("FreeGlobals.accounts"), std::string::npos);
    // Each secret is checked both as typed and in the base64 form the file stores, since either
    // could leak into the log.
    for (std::string secret :
         {std::string("Line-Secret-0"), std::string("Smtp-Secret-1"), std::string("Acct-Secret-2"),
          b64("smtpuser:Smtp-Secret-1"), b64("me@example.com:Acct-Secret-2")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(Prefs, WithoutAKeyringTheFileKeepsTheSecretsPrivately) {
    // A bus address where nothing listens is no keyring either, and says so at once.
    for (const char* bus : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/conveyo-bus"}) {
        if (bus)
            setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(secrets_probe(), SecretResult::Unavailable);
        // The probe must give up within two seconds instead of waiting for a timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

        ASSERT_EQ(reload(), 0);
        put(&globals.prefs_smtpLogin, "smtpuser:Smtp-Secret-1");
        putAccount(0, {"me@example.com", "Acct-Secret-2", "pop.example.com", "(default)", "me", "0", "0",
                       "-1", "POP"});
        ASSERT_EQ(prefs_save(), 0);
        std::string file = readFile(conf);
        // Without a keyring the file says so with Secrets=file and stores the encoded
        // "address:password" itself.
        EXPECT_NE(file.find("\nSecrets=file\n"), std::string::npos) << file;
        EXPECT_NE(file.find(b64("me@example.com:Acct-Secret-2")), std::string::npos) << file;
        struct stat st {};
        ASSERT_EQ(stat(conf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(reload(), 0);
        EXPECT_EQ(str(globals.prefs_acctPass[0]), "Acct-Secret-2");
        // A secret stored in the file is at hand as soon as the file is loaded.
        EXPECT_EQ(prefs_readSecrets(0), kSecretAtHand);
        EXPECT_EQ(prefs_secretsWhere(),
                  "Passwords are kept in the settings file " + conf + ", readable only by you.");
        EXPECT_EQ(prefs_secretsWhereSaved(), prefs_secretsWhere());
    }
}

TEST_F(Prefs, KeyringValueWithoutAKeyringLoadsAndKeepsItsEntriesUntouched) {
    // Saved on the desktop, read where no keyring answers (cron without the
    // session's bus): the accounts load, their secrets are missing, not empty.
    // The help text goes by what was saved.
    writeConf("Secrets=keyring\nSMTPHost=smtp.example.net\nSMTPAuth=1\nSMTPLogin=" + b64("mailer:") +
              "\nAccount1=" + b64("me@example.com:") +
              "\\tpop.example.com\\t(default)\\t\\t\\t0\\t0\\t-1\\tPOP\\t\n");
    ASSERT_EQ(prefs_load(), 0);
    EXPECT_EQ(str(globals.prefs_acctAddr[0]), "me@example.com");
    // Slot 0 and index -1, used for the SMTP login as in prefs_saveToken, both report the secret
    // as unavailable.
    EXPECT_EQ(prefs_readSecrets(0), kSecretUnavailable);
    EXPECT_EQ(prefs_readSecrets(-1), kSecretUnavailable);
    EXPECT_EQ(prefs_secretsWhere(), "Passwords are kept in the desktop keyring.");
    EXPECT_EQ(prefs_secretsWhereSaved(), prefs_secretsWhere());
    // A save keeps them where they are: no secret lands in the file.
    put(&globals.prefs_autoTime, "20");
    // The save keeps Secrets=keyring and writes the SMTP login back as it was, with no password
    // added.
    EXPECT_EQ(prefs_save(), 0);
    std::string file = readFile(conf);
    EXPECT_NE(file.find("Secrets=keyring\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nSMTPLogin=" + b64("mailer:") + "\n"), std::string::npos) << file;
}

TEST_F(Prefs, RenewedTokenRewritesOnlyItsOwnField) {
    auto& g = globals;
    ASSERT_EQ(prefs_load(), 0);
    put(&g.prefs_SMTPHost, "smtp.example.net");
    put(&g.prefs_smtpOAuth, "Google");
    put(&g.prefs_smtpToken, "1//smtp-old");
    putAccount(0, {"you@example.com", "pw", "pop.example.com", "(default)", "you", "0", "0", "-1", "POP"});
    putAccount(1, {"me@outlook.com", "", "outlook.office365.com", "(default)", "me@outlook.com", "0", "2",
                   "-1", "Outlook", "Microsoft", "M.R3-old"});
    // The saved text is the baseline; after the token updates, only the token substrings may
    // differ.
    ASSERT_EQ(prefs_save(), 0);
    const std::string before = readFile(conf);

    // Unsaved edits in the dialog: the accounts swapped, the host changed.
    put(&g.prefs_SMTPHost, "unsaved.example.net");
    // The swap happens in memory only: slot 0 now holds the Outlook account, while the file still
    // has it as Account2.
    for (char** arr : {g.prefs_acctAddr, g.prefs_acctPass, g.prefs_acctPop, g.prefs_acctFwd, g.prefs_acctUser,
                       g.prefs_acctLeave, g.prefs_acctSecure, g.prefs_acctEnable, g.prefs_acctType,
                       g.prefs_acctOAuth, g.prefs_acctToken})
        std::swap(arr[0], arr[1]);
    // The file record that changes is the Outlook one, although it is not the file's Account1, so
    // the record is not chosen by slot position alone.
    EXPECT_EQ(prefs_saveToken(0, "M.R3-new"), 0);
    // Index -1 renews the SMTP token.
    EXPECT_EQ(prefs_saveToken(-1, "1//smtp-new"), 0);
    EXPECT_EQ(str(g.prefs_acctToken[0]), "M.R3-new");
    EXPECT_EQ(str(g.prefs_smtpToken), "1//smtp-new");

    std::string want = before;
    // Replaces the first occurrence only, and fails if the text is absent, so each expected edit
    // must be present exactly where the baseline has it.
    auto swapIn = [&](const std::string& from, const std::string& to) {
        size_t at = want.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        want.replace(at, from.size(), to);
    };
    swapIn("\\tMicrosoft\\t" + b64("M.R3-old"), "\\tMicrosoft\\t" + b64("M.R3-new"));
    swapIn("SMTPToken=" + b64("1//smtp-old"), "SMTPToken=" + b64("1//smtp-new"));
    // The unsaved host change and the swapped order never reach the file.
    EXPECT_EQ(readFile(conf), want);

    // An account the file does not have yet: nothing to write it into.
    putAccount(2, {"new@example.com", "", "imap.example.com", "(default)", "new", "0", "0", "-1", "IMAP",
                   "Google", ""});
    // For an account the file does not have, the call returns -1 and writes nothing.
    EXPECT_EQ(prefs_saveToken(2, "1//fresh"), -1);
    EXPECT_EQ(readFile(conf), want);
}

TEST(PrefsHelpers, TypeFromServer) {
    struct {
        const char* server;
        const char* type;
    } cases[] = {
        {"aol.com", "AOL"},
        {"AOL.COM", "AOL"},
        {"hotmail.com", "Hotmail"},
        {"Hotmail.Com", "Hotmail"},
        {"msn.com", "MSN"},
        {"yahoo.com", "Yahoo"},
        {"mail.yahoo.com", "Yahoo"},
        {"pop.hotmail.com", "POP"},
        {"hotmail.com.evil.org", "POP"},
        {"", "POP"},
        {nullptr, "POP"},
    };
    // Matching is on the whole server name, case-insensitively. A subdomain such as
    // pop.hotmail.com, a longer name ending in something else, empty text and null all give "POP";
    // mail.yahoo.com is listed on its own.
    for (auto& c : cases) EXPECT_STREQ(prefs_typeFromServer(c.server), c.type) << str(c.server);
}

// A row that names another type or a server must name one that is there:
// a slip in a new row would otherwise show only when a user picks it.
TEST_F(Prefs, AcctTypeRowsNameWhatIsThere) {
    // Reloading loads the providers, so prefs_oauthProvider can answer for the signIn rows.
    ASSERT_EQ(reload(), 0);
    for (const AcctTypeRow& t : kAcctTypes) {
        SCOPED_TRACE(t.name);
        // acctType_find returning this very row shows that no earlier row has the same name.
        EXPECT_EQ(acctType_find(t.name), &t) << "one row per name";
        if (t.switchOffer) {
            EXPECT_NE(acctType_find(t.switchOffer->to), nullptr);
        }
        if (t.fixed) {
            EXPECT_NE(t.server, nullptr) << "a fixed preset connects to its server";
        }
        if (t.server && !t.fixed) {
            EXPECT_TRUE(t.showsServer) << "a filled-in server can be changed";
        }
        // signIn is dereferenced, so every row must give it non-null, with empty text for no
        // sign-in.
        if (*t.signIn) {
            EXPECT_NE(prefs_oauthProvider(t.signIn), nullptr);
        }
        bool mailProtocol = t.module == AcctModuleKind::Pop || t.module == AcctModuleKind::Imap;
        // A TLS port must be defined for the POP and IMAP modules, and only for them.
        EXPECT_EQ(acctType_port(t.ports, kSecureTls) != 0, mailProtocol);
    }
    EXPECT_EQ(acctType_find(""), nullptr);
    // An unknown type name falls back to the POP module.
    EXPECT_EQ(acctType_module("no such type"), AcctModuleKind::Pop);
}

TEST(PrefsHelpers, SecureModes) {
    // "-1" is what older files hold for TLS; any other non-zero value they
    // may hold is read as TLS too.
    const struct {
        const char* stored;
        SecureMode mode;
    } cases[] = {{"0", kSecureNone}, {"", kSecureNone},  {"-1", kSecureTls},     {"1", kSecureTls},
                 {"7", kSecureTls},  {"x", kSecureNone}, {"2", kSecureStartTls}, {nullptr, kSecureNone}};
    // Rules: empty text, null and non-numeric text give none, "2" gives STARTTLS, and any other
    // non-zero number gives TLS.
    for (const auto& c : cases)
        EXPECT_EQ(prefs_secureMode(c.stored), c.mode) << (c.stored ? c.stored : "null");
    // prefs_secureText and prefs_secureMode are inverses for all three modes.
    for (int mode : {kSecureNone, kSecureTls, kSecureStartTls})
        EXPECT_EQ(prefs_secureMode(prefs_secureText(mode)), mode);
}

TEST(PrefsHelpers, Positions) {
    struct {
        const char* text;
        int rc;
        int pos[4];
    } parses[] = {
        {"0, 0, 0, 0", 0, {0, 0, 0, 0}},
        {"10,20,300,400", 0, {10, 20, 300, 400}},
        {"-8, -8 ,1936,1056", 0, {-8, -8, 1936, 1056}},
        {"1,2,3", -1, {0, 0, 0, 0}},
        {"1,2,3,4,5", -1, {0, 0, 0, 0}},
        {"a,b,c,d", -1, {0, 0, 0, 0}},
        {"", -1, {0, 0, 0, 0}},
    };
    for (auto& p : parses) {
        // The 9s show that a failed parse overwrites the output with zeros rather than leaving it
        // as it was.
        int pos[4] = {9, 9, 9, 9};
        EXPECT_EQ(prefs_parsePos(p.text, pos), p.rc) << p.text;
        EXPECT_EQ(std::vector<int>(pos, pos + 4), std::vector<int>(p.pos, p.pos + 4)) << p.text;
    }
    // The formatted text has no spaces, while parsing accepts spaces around the commas. The result
    // is owned by the caller and released through take.
    EXPECT_EQ(take(prefs_formatPos(-8, 20, 300, 120)), "-8,20,300,120");

    struct {
        WorkArea work;
        int w, h;
        int left, top;
    } places[] = {
        {{0, 0, 1920, 1080}, 300, 120, 810, 320},
        {{0, 0, 1921, 1081}, 300, 120, 810, 320},        // integer division
        {{1920, 32, 3840, 1112}, 300, 120, 2730, 352},   // second screen, panel on top
        {{0, 0, 200, 100}, 300, 120, 0, 0},              // larger than the work area
    };
    for (auto& p : places) {
        int left = -1, top = -1;
        prefs_firstPosition(p.work, p.w, p.h, &left, &top);
        EXPECT_EQ(left, p.left) << p.work.left;
        EXPECT_EQ(top, p.top) << p.work.left;
    }
}

}   // namespace
