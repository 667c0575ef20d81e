// SPDX-License-Identifier: GPL-3.0-or-later
// Settings whose secrets live in a real desktop keyring (a private GNOME
// Keyring on a private session bus): what the file keeps, what the keyring
// keeps, and what happens when the keyring is locked or gone.
#include <cstdlib>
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
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/b64.h"
#include "support/keyring.h"
#include "support/tempdir.h"

namespace {

std::string str(const char* s) { return s ? s : "<null>"; }

void put(char** field, const std::string& value) {
    if (*field) mem_free(*field);
    *field = nullptr;
    str_set(field, value.c_str());
}

struct Acct {
    std::string addr, pass, server, user;
    std::string oauth = "", token = "";
};

void putAccount(int slot, const Acct& a) {
    auto& g = globals;
    put(&g.prefs_acctAddr[slot], a.addr);
    put(&g.prefs_acctPass[slot], a.pass);
    put(&g.prefs_acctPop[slot], a.server);
    put(&g.prefs_acctFwd[slot], a.addr.empty() ? "" : "(default)");
    put(&g.prefs_acctUser[slot], a.user);
    put(&g.prefs_acctLeave[slot], a.addr.empty() ? "" : "-1");
    put(&g.prefs_acctSecure[slot], a.addr.empty() ? "" : "0");
    put(&g.prefs_acctEnable[slot], a.addr.empty() ? "" : "-1");
    put(&g.prefs_acctType[slot], a.addr.empty() ? "" : "POP");
    put(&g.prefs_acctOAuth[slot], a.oauth);
    put(&g.prefs_acctToken[slot], a.token);
}

// What the keyring holds for an account or the SMTP server ("<none>",
// "<locked>", ... when it gives nothing).
std::string held(SecretKind kind, const SecretOwner& owner) {
    std::string v;
    SecretResult r = secrets_lookup(kind, owner, &v);
    return r == SecretResult::Ok ? v : "<" + std::string(secrets_resultName(r)) + ">";
}

const Acct kJoe{"joe@example.com", "Joe-Pass:1", "pop.example.com", "joe"};
const Acct kAnn{"ann@example.com", "Ann-Pass-2", "imap.example.com", "ann.l"};
const Acct kMe{"me@outlook.com", "", "outlook.office365.com", "me@outlook.com", "Microsoft", "M.R3-Token-3"};
const char* kSmtpLogin = "mailer:Smtp-Pass-4";

class KeyringPrefs : public ::testing::Test {
protected:
    KeyringPeer kr;
    TempDir tmp;
    std::string conf;

    void SetUp() override {
        ASSERT_TRUE(kr.start()) << kr.error;
        setenv("HOME", tmp.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (tmp.path + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (tmp.path + "/data").c_str(), 1);
        conf = tmp.path + "/config/Harwick/Conveyo.conf";
        trace_setFolders(folders_desktop(), folders_appData());
        InitGlobals();
    }
    void TearDown() override {
        FreeGlobals();
        traceOn = 0;
    }

    int reload() {
        FreeGlobals();
        InitGlobals();
        return prefs_load();
    }

    // Three accounts (one signs in with OAuth) and an SMTP login, saved.
    void saveSample() {
        ASSERT_EQ(prefs_load(), 0);
        put(&globals.prefs_SMTPHost, "smtp.example.net");
        put(&globals.prefs_smtpAuth, "1");
        put(&globals.prefs_smtpLogin, kSmtpLogin);
        putAccount(0, kJoe);
        putAccount(1, kAnn);
        putAccount(2, kMe);
        ASSERT_EQ(prefs_save(), 0);
    }

    // Every secret of the sample, and the forms the file could hold it in.
    static std::vector<std::string> sampleSecrets() {
        return {kJoe.pass,
                kAnn.pass,
                kMe.token,
                "Smtp-Pass-4",
                b64(kJoe.addr + ":" + kJoe.pass),
                b64(kAnn.addr + ":" + kAnn.pass),
                b64(kMe.token),
                b64(kSmtpLogin)};
    }

    void expectSampleLoaded() {
        auto& g = globals;
        EXPECT_EQ(str(g.prefs_acctPass[0]), kJoe.pass);
        EXPECT_EQ(str(g.prefs_acctPass[1]), kAnn.pass);
        EXPECT_EQ(str(g.prefs_acctToken[2]), kMe.token);
        EXPECT_EQ(str(g.prefs_smtpLogin), kSmtpLogin);
    }
};

TEST_F(KeyringPrefs, SecretsRoundTripThroughTheKeyringAndNotTheFile) {
    saveSample();
    std::string file = readFile(conf);
    EXPECT_NE(file.find("\nSecrets=keyring\n"), std::string::npos) << file;
    for (const std::string& secret : sampleSecrets())
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    // The file keeps who signs in: the address, the SMTP user, the provider.
    EXPECT_NE(file.find("Account1=" + b64(kJoe.addr + ":") + "\\t"), std::string::npos) << file;
    EXPECT_NE(file.find("\nSMTPLogin=" + b64("mailer:") + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\\tMicrosoft\\t\\t\n"), std::string::npos) << file;
    struct stat st {};
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(held(SecretKind::AcctPassword, {kJoe.addr, kJoe.server, kJoe.user}), kJoe.pass);
    EXPECT_EQ(held(SecretKind::AcctToken, {kMe.addr, kMe.server, kMe.user}), kMe.token);
    EXPECT_EQ(held(SecretKind::SmtpPassword, {"", "smtp.example.net", "mailer"}), "Smtp-Pass-4");

    EXPECT_EQ(reload(), 0);
    expectSampleLoaded();
    EXPECT_EQ(prefs_secretsWhere(), "Passwords are kept in the desktop keyring.");
    for (int slot : {0, 1, 2, -1}) EXPECT_EQ(prefs_readSecrets(slot), kSecretAtHand) << slot;
}

TEST_F(KeyringPrefs, PasswordsOfAnOlderFileMoveToTheKeyringOnTheFirstSave) {
    folders_make(tmp.path + "/config/Harwick");
    writeFile(conf, "SMTPHost=smtp.example.net\nSMTPAuth=1\nSMTPLogin=" + b64(kSmtpLogin) + "\nAccount1=" +
                        b64(kJoe.addr + ":" + kJoe.pass) + "\\tpop.example.com\\t(default)\\t\\t" +
                        b64(kJoe.user) + "\\t-1\\t0\\t-1\\tPOP\\t\n");
    ASSERT_EQ(prefs_load(), 0);
    EXPECT_EQ(str(globals.prefs_acctPass[0]), kJoe.pass);
    EXPECT_EQ(held(SecretKind::AcctPassword, {kJoe.addr, kJoe.server, kJoe.user}), "<not found>");

    ASSERT_EQ(prefs_save(), 0);
    std::string file = readFile(conf);
    for (const std::string& secret : {kJoe.pass, std::string("Smtp-Pass-4"), b64(kSmtpLogin)})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(held(SecretKind::AcctPassword, {kJoe.addr, kJoe.server, kJoe.user}), kJoe.pass);
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(str(globals.prefs_acctPass[0]), kJoe.pass);
    EXPECT_EQ(str(globals.prefs_smtpLogin), kSmtpLogin);
}

TEST_F(KeyringPrefs, MovedAccountsKeepTheirSecretsAndDeletedOnesAreCleared) {
    saveSample();
    // As the dialog leaves it: Ann deleted, Me moved to the top, Joe below.
    putAccount(0, kMe);
    putAccount(1, kJoe);
    putAccount(2, Acct{});
    ASSERT_EQ(prefs_save(), 0);
    EXPECT_EQ(held(SecretKind::AcctPassword, {kAnn.addr, kAnn.server, kAnn.user}), "<not found>");

    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(str(globals.prefs_acctToken[0]), kMe.token);
    EXPECT_EQ(str(globals.prefs_acctPass[1]), kJoe.pass);
    EXPECT_EQ(str(globals.prefs_acctAddr[2]), "");

    // A new server for Joe: the entry follows, the old one goes.
    put(&globals.prefs_acctPop[1], "pop2.example.com");
    ASSERT_EQ(prefs_save(), 0);
    EXPECT_EQ(held(SecretKind::AcctPassword, {kJoe.addr, "pop2.example.com", kJoe.user}), kJoe.pass);
    EXPECT_EQ(held(SecretKind::AcctPassword, {kJoe.addr, kJoe.server, kJoe.user}), "<not found>");
    // An emptied password is an empty password, not a stale entry.
    put(&globals.prefs_acctPass[1], "");
    ASSERT_EQ(prefs_save(), 0);
    EXPECT_EQ(held(SecretKind::AcctPassword, {kJoe.addr, "pop2.example.com", kJoe.user}), "<not found>");
}

TEST_F(KeyringPrefs, LockedKeyringLoadsSavesAndWritesNothingOverItsEntries) {
    saveSample();
    ASSERT_TRUE(kr.lock()) << kr.error;

    EXPECT_EQ(reload(), 0);
    auto& g = globals;
    EXPECT_EQ(str(g.prefs_acctAddr[1]), kAnn.addr);
    EXPECT_EQ(str(g.prefs_acctPass[1]), "");
    EXPECT_EQ(str(g.prefs_smtpLogin), "mailer:");
    for (int slot : {0, 1, 2, -1}) EXPECT_EQ(prefs_readSecrets(slot), kSecretLocked) << slot;
    EXPECT_EQ(prefs_secretsWhere(), "Passwords are kept in the desktop keyring.");

    // Other edits are saved; the secrets neither reach the file nor get
    // emptied in the keyring.
    put(&g.prefs_SMTPHost, "smtp.example.net");
    put(&g.prefs_autoTime, "42");
    EXPECT_EQ(prefs_save(), 0);
    EXPECT_EQ(prefs_unstoredSecrets(), 0);
    // A password typed while it is locked can't be kept: said, not lost silently.
    put(&g.prefs_acctPass[1], "Ann-New-5");
    EXPECT_EQ(prefs_save(), -1);
    EXPECT_EQ(prefs_unstoredSecrets(), 1);
    std::string file = readFile(conf);
    EXPECT_NE(file.find("\nautoTime=42\n"), std::string::npos);
    EXPECT_NE(file.find("\nSecrets=keyring\n"), std::string::npos);
    for (const std::string& secret : sampleSecrets())
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(file.find("Ann-New-5"), std::string::npos);

    // Unlocked (as at the next login): at an account's turn its secret is
    // read again, and every entry is as it was.
    ASSERT_TRUE(kr.unlock()) << kr.error;
    EXPECT_EQ(prefs_readSecrets(0), kSecretAtHand);
    EXPECT_EQ(str(g.prefs_acctPass[0]), kJoe.pass);
    EXPECT_EQ(prefs_readSecrets(-1), kSecretAtHand);
    EXPECT_EQ(str(g.prefs_smtpLogin), kSmtpLogin);
    EXPECT_EQ(held(SecretKind::AcctPassword, {kAnn.addr, kAnn.server, kAnn.user}), kAnn.pass);
    EXPECT_EQ(held(SecretKind::AcctToken, {kMe.addr, kMe.server, kMe.user}), kMe.token);
    EXPECT_EQ(reload(), 0);
    expectSampleLoaded();
}

TEST_F(KeyringPrefs, KeyringGoneLoadsWithoutSecretsAndSaysWhy) {
    saveSample();
    kr.stop();   // the bus goes with it; its address stays, as after a crash of the session
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reload(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(str(globals.prefs_acctAddr[0]), kJoe.addr);
    EXPECT_EQ(str(globals.prefs_acctPass[0]), "");
    EXPECT_EQ(prefs_readSecrets(0), kSecretUnavailable);
    EXPECT_EQ(prefs_readSecrets(2), kSecretUnavailable);
    EXPECT_EQ(prefs_save(), 0);
    std::string file = readFile(conf);
    EXPECT_NE(file.find("\nSecrets=keyring\n"), std::string::npos) << file;
    EXPECT_EQ(file.find(b64(kJoe.addr + ":") + "\\t"), file.find("Account1=") + 9) << file;
}

// A client secret the user gave goes where the other secrets are: the
// keyring, the file keeping only the id. One put in the file by hand moves
// there at the next save.
TEST_F(KeyringPrefs, ClientSecretIsKeptInTheKeyring) {
    saveSample();
    const SecretOwner google{"", "Google", ""};
    ASSERT_EQ(prefs_saveClient("Google", "1234-app.example", "Client-Secret-7"), 0);
    EXPECT_EQ(held(SecretKind::ClientSecret, google), "Client-Secret-7");
    std::string file = readFile(conf);
    EXPECT_NE(file.find("\nOAuthGoogleClientId=1234-app.example\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("Client-Secret-7"), std::string::npos) << file;
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(str(prefs_oauthProvider("Google")->clientSecret), "Client-Secret-7");

    writeFile(conf, readFile(conf) + "OAuthGoogleClientSecret=Hand-Secret-8\n");
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(str(prefs_oauthProvider("Google")->clientSecret), "Hand-Secret-8");
    ASSERT_EQ(prefs_save(), 0);
    EXPECT_EQ(held(SecretKind::ClientSecret, google), "Hand-Secret-8");
    EXPECT_EQ(readFile(conf).find("Hand-Secret-8"), std::string::npos);
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(str(prefs_oauthProvider("Google")->clientSecret), "Hand-Secret-8");
}

TEST_F(KeyringPrefs, RenewedTokenIsStoredAloneInTheKeyring) {
    saveSample();
    std::string before = readFile(conf);
    put(&globals.prefs_SMTPHost, "unsaved-edit.example.net");
    EXPECT_EQ(prefs_saveToken(2, "M.R3-Renewed-6"), 0);
    EXPECT_EQ(str(globals.prefs_acctToken[2]), "M.R3-Renewed-6");
    EXPECT_EQ(held(SecretKind::AcctToken, {kMe.addr, kMe.server, kMe.user}), "M.R3-Renewed-6");
    EXPECT_EQ(readFile(conf), before);
    // A save after it has nothing left to store for that token.
    put(&globals.prefs_SMTPHost, "smtp.example.net");
    EXPECT_EQ(prefs_save(), 0);
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(str(globals.prefs_acctToken[2]), "M.R3-Renewed-6");
}

// Another process (conveyo-fetch) renews a token in the keyring while this
// one holds the old one: it is read again before a renewal, and a save
// keeps it, also when the account's server changed meanwhile.
TEST_F(KeyringPrefs, TokenAnotherProcessRenewedIsReadAgainAndKept) {
    saveSample();
    const SecretOwner me{kMe.addr, kMe.server, kMe.user};
    ASSERT_EQ(secrets_store(SecretKind::AcctToken, me, "M.R3-Theirs-8"), SecretResult::Ok);
    EXPECT_EQ(prefs_reloadToken(2), 0);
    EXPECT_EQ(str(globals.prefs_acctToken[2]), "M.R3-Theirs-8");

    ASSERT_EQ(secrets_store(SecretKind::AcctToken, me, "M.R3-Theirs-9"), SecretResult::Ok);
    put(&globals.prefs_acctPop[2], "outlook2.example.com");
    ASSERT_EQ(prefs_save(), 0);
    EXPECT_EQ(held(SecretKind::AcctToken, {kMe.addr, "outlook2.example.com", kMe.user}), "M.R3-Theirs-9");
    EXPECT_EQ(held(SecretKind::AcctToken, me), "<not found>");
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(str(globals.prefs_acctToken[2]), "M.R3-Theirs-9");

    // A locked keyring: the token read before is used.
    ASSERT_TRUE(kr.lock()) << kr.error;
    EXPECT_EQ(prefs_reloadToken(2), -1);
    EXPECT_EQ(str(globals.prefs_acctToken[2]), "M.R3-Theirs-9");
}

TEST_F(KeyringPrefs, SecretsStayOutOfTheTraceLog) {
    traceOn = 1;
    const std::string log = trace_path();
    ASSERT_EQ(log.rfind(tmp.path, 0), 0u) << log;
    saveSample();
    ASSERT_TRUE(kr.lock()) << kr.error;
    EXPECT_EQ(reload(), 0);
    ASSERT_TRUE(kr.unlock()) << kr.error;
    EXPECT_EQ(prefs_readSecrets(1), kSecretAtHand);
    EXPECT_EQ(prefs_saveToken(2, "M.R3-Renewed-7"), 0);
    traceOn = 0;
    std::string text = readFile(log);
    EXPECT_NE(text.find("Keyring look-up for ann@example.com: locked"), std::string::npos) << text;
    EXPECT_NE(text.find("Keyring look-up for ann@example.com: ok"), std::string::npos) << text;
    std::vector<std::string> secrets = sampleSecrets();
    secrets.push_back("M.R3-Renewed-7");
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}   // namespace
