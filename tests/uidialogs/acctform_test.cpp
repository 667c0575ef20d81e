// SPDX-License-Identifier: GPL-3.0-or-later
// The account dialog: type from the domain, fields per type, the checks in
// their order, and the row written back into the Preferences list.
#include "ui/acctform.h"

#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "foundation/str.h"
#include "prefs/globals.h"
#include "ui/prefsform.h"
#include "uifixture.h"

namespace {

// Fixture that owns the Preferences dialog and one account dialog over it. Both are held by
// unique_ptr so each test, and each case of a loop, can replace them.
struct Acct : DlgFixture {
    // The parent of every account dialog opened by open(); rows added by an OK stay in it until
    // newPrefs replaces it.
    std::unique_ptr<PrefsForm> prefs;
    std::unique_ptr<AcctForm> form;

    // The account dialog over a Preferences dialog, adding (row < 0) or
    // changing that row.
    // A fresh Preferences dialog over the accounts in globals. The account
    // dialog is its child, so it goes first.
    void newPrefs() {
        form.reset();
        prefs.reset();
        // Tests that change account slots in globals call this afterwards, so the new dialog lists
        // those slots.
        prefs = std::make_unique<PrefsForm>(nullptr);
    }
    AcctForm* open(int row = -1) {
        // Only one account dialog is alive at a time, so open can be called again in the same
        // test, as SecurityChoiceWithoutTls does.
        form.reset();
        // An existing Preferences dialog is kept, so rows written by an earlier OK are still there
        // when the next dialog opens.
        if (!prefs) prefs = std::make_unique<PrefsForm>(nullptr);
        // The mode is set before the AcctForm is built: 0 gives "Add Account", 1 gives "Change
        // Account" with the selected row's values.
        globals.acctFormMode = row < 0 ? 0 : 1;
        if (row >= 0) prefs->selectRow(row);
        form = std::make_unique<AcctForm>(prefs.get());
        // Waits until the dialog is the active window, so the key clicks that follow reach its
        // fields.
        activate(form.get());
        return form.get();
    }
    template <class T = QWidget>
    T* ctl(int id) {
        // T defaults to QWidget for calls that only need visibility, enablement or a key target.
        return GetDlgItemAs<T>(form.get(), id);
    }
    void typeIn(int id, const QString& text) {
        // Selecting everything and pressing Delete clears what the field held, so the typed text
        // replaces it. Empty text just clears the field. The keys go through the widget as a
        // user's would, so the dialog's edit handlers run.
        auto* e = ctl<QLineEdit>(id);
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }
    // Leaves the address field as the user does, with Tab.
    void leaveAddress() { QTest::keyClick(ctl(AcctForm::IdAddr), Qt::Key_Tab); }
    // The blank entry " " stands for no type chosen.
    QString type() { return ctl<QComboBox>(AcctForm::IdType)->currentText(); }
    // ASSERT_TRUE in a helper returns only from the helper, not from the test. The test goes on,
    // with the failure recorded.
    void chooseType(const char* name) { ASSERT_TRUE(choose(ctl(AcctForm::IdType), name)); }
    // Button id 1 is OK; CancelLeavesTheList uses id 2 for Cancel.
    void ok() { QTest::mouseClick(ctl<QPushButton>(1), Qt::LeftButton); }
    // Asks whether the control was hidden by the dialog, not whether it is on screen.
    bool shown(int id) { return !ctl(id)->isHidden(); }
};

}   // namespace

// Matching ignores letter case and takes only whole known domains. A near match (mygmail.com,
// hotmailer.com, livejournal.com), a known domain as a prefix (gmail.com.evil.org, aol.com.au), a
// subdomain (name.me.com) and a bare word all fall back to "POP".
TEST(AcctTypes, FromDomain) {
    struct Case {
        const char* domain;
        const char* type;
    } cases[] = {
        {"aol.com", "AOL"},
        {"AOL.COM", "AOL"},
        {"gmail.com", "Gmail IMAP"},
        {"GMail.Com", "Gmail IMAP"},
        {"googlemail.com", "Gmail IMAP"},
        {"hotmail.com", "Outlook"},
        {"hotmail.co.uk", "Outlook"},
        {"live.com", "Outlook"},
        {"Live.fr", "Outlook"},
        {"outlook.com", "Outlook"},
        {"msn.com", "Outlook"},
        {"netscape.net", "Netscape"},
        {"yahoo.com", "Yahoo IMAP"},
        {"yahoo.co.uk", "Yahoo IMAP"},
        {"icloud.com", "iCloud"},
        {"me.com", "iCloud"},
        {"mac.com", "iCloud"},
        {"name.me.com", "POP"},
        {"example.org", "POP"},
        {"mygmail.com", "POP"},
        {"gmail.com.evil.org", "POP"},
        {"hotmailer.com", "POP"},
        {"livejournal.com", "POP"},
        {"yahoo", "POP"},
        {"aol.com.au", "POP"},
        {"x", "POP"},
    };
    // The streamed domain names the failing case in the message.
    for (const Case& c : cases) EXPECT_STREQ(AcctType_fromDomain(c.domain), c.type) << c.domain;
}

// The type name is matched without regard to case ("aol"). Only types whose server the user cannot
// change return one; "Gmail" is the POP preset, distinct from "Gmail IMAP". An unknown or blank
// type gives null.
TEST(AcctTypes, PresetServers) {
    EXPECT_STREQ(AcctType_server("Gmail"), "pop.gmail.com");
    EXPECT_STREQ(AcctType_server("aol"), "imap.aol.com");
    EXPECT_STREQ(AcctType_server("Hotmail"), "hotmail.com");
    EXPECT_EQ(AcctType_server("POP"), nullptr);
    EXPECT_EQ(AcctType_server("IMAP"), nullptr);
    EXPECT_EQ(AcctType_server("Outlook"), nullptr);   // filled in, but the user may change it
    EXPECT_EQ(AcctType_server(" "), nullptr);
}

// The blank entry comes first and POP and IMAP come last. The presets sit between them in
// alphabetical order that ignores case, which puts "iCloud" after "Hotmail".
TEST_F(Acct, TypeList) {
    open();
    auto* types = ctl<QComboBox>(AcctForm::IdType);
    std::vector<std::string> list;
    // Collected as std::string so a mismatch prints as readable lists.
    for (int i = 0; i < types->count(); ++i) list.push_back(types->itemText(i).toStdString());
    EXPECT_EQ(list, (std::vector<std::string>{" ", "AOL", "Gmail", "Gmail IMAP", "Hotmail", "iCloud", "MSN",
                                              "Netscape", "Outlook", "Yahoo", "Yahoo IMAP", "POP", "IMAP"}));
}

// A new account starts with the default forward-to and enabled. The Google sign-in takes the place
// of the password field.
TEST_F(Acct, GmailAddressChoosesGmailOverImapWithAGoogleSignIn) {
    open();
    EXPECT_EQ(form->windowTitle(), "Add Account");
    EXPECT_EQ(ctl<QLineEdit>(AcctForm::IdFwd)->text(), "(default)");
    EXPECT_TRUE(ctl<QCheckBox>(AcctForm::IdEnable)->isChecked());
    typeIn(AcctForm::IdAddr, "Jane.Doe@Gmail.com");
    EXPECT_EQ(type(), " ");   // only when the field is left
    leaveAddress();
    // The mixed-case "Gmail.com" still matches, since domain matching ignores case.
    EXPECT_EQ(type(), "Gmail IMAP");
    EXPECT_EQ(ctl<QLineEdit>(AcctForm::IdServer)->text(), "imap.gmail.com");
    EXPECT_EQ(ctl<QComboBox>(AcctForm::IdSecure)->currentText(), "SSL/TLS");
    EXPECT_EQ(ctl<QComboBox>(AcctForm::IdSignIn)->currentText(), "Google");
    EXPECT_FALSE(ctl(AcctForm::IdPass)->isEnabled());
    EXPECT_TRUE(ctl(AcctForm::IdSignInBtn)->isEnabled());

    // OK before signing in says what to do; the sign-in's token is stored.
    ok();
    // The alert's fields are type, buttons (-1), text and explanation. No row is added while the
    // alert stands.
    ASSERT_EQ(rec.alerts.size(), 1u);
    EXPECT_EQ(
        rec.alerts[0],
        "Caution|-1|The account is not signed in.|Press Sign In... to sign in with the Google account of "
        "this address. Your web browser opens the sign-in page.");
    EXPECT_EQ(prefs->rowCount(), 0);
    rec.alerts.clear();
    // Static, so the capture-free lambda below can record the hint.
    static QString hint;
    // Stands in for the sign-in dialog. It succeeds and hands back a token built from the
    // provider's name, here "Google-refresh".
    Dlg_signIn = [](QWidget*, const OAuthProvider& p, const QString& loginHint, QString* token) {
        hint = loginHint;
        *token = QString::fromLatin1(p.name) + "-refresh";
        return true;
    };
    QTest::mouseClick(ctl<QPushButton>(AcctForm::IdSignInBtn), Qt::LeftButton);
    // Cleared at once, so later clicks and tests get the real sign-in again.
    Dlg_signIn = nullptr;
    // The hint is the address exactly as typed, its capitals kept.
    EXPECT_EQ(hint, "Jane.Doe@Gmail.com");

    // The token never goes out in plain text: Security None is refused.
    ASSERT_TRUE(choose(ctl(AcctForm::IdSecure), "None"));
    ok();
    ASSERT_EQ(rec.alerts.size(), 1u);
    EXPECT_EQ(rec.alerts[0],
              "Caution|-1|An account that signs in with Google needs a secured connection.|Choose SSL/TLS or "
              "STARTTLS as Security: the sign-in's access token is never sent in plain text.");
    EXPECT_EQ(prefs->rowCount(), 0);
    rec.alerts.clear();
    ASSERT_TRUE(choose(ctl(AcctForm::IdSecure), "SSL/TLS"));
    ok();
    EXPECT_TRUE(rec.alerts.empty());
    ASSERT_EQ(prefs->rowCount(), 1);
    // Row layout: address, a blank column, forward-to, password, server, user, leave on server,
    // security, enable, type, sign-in, token. Check boxes store "-1" for ticked and "0" for not,
    // and security "-1" is SSL/TLS. With the Google sign-in, the password stays empty and the user
    // is the whole address.
    EXPECT_EQ(prefs->acctRow(0),
              (QStringList{"Jane.Doe@Gmail.com", "", "(default)", "", "imap.gmail.com", "Jane.Doe@Gmail.com",
                           "0", "-1", "-1", "Gmail IMAP", "Google", "Google-refresh"}));
}

// Each case starts from POP with a typed server. Choosing the preset must overwrite that server,
// keep it visible, and set SSL/TLS and the preset's sign-in.
TEST_F(Acct, PresetTypesFillServerSecurityAndSignIn) {
    struct Case {
        const char* type;
        const char* server;
        const char* signIn;
    } cases[] = {
        {"Outlook", "outlook.office365.com", "Microsoft"},
        {"Gmail IMAP", "imap.gmail.com", "Google"},
        {"Yahoo IMAP", "imap.mail.yahoo.com", "Password"},
        {"iCloud", "imap.mail.me.com", "Password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A fresh account dialog per case. The Preferences dialog stays, but no OK is pressed, so
        // no row is added.
        open();
        chooseType("POP");
        typeIn(AcctForm::IdServer, "pop.example.org");
        chooseType(c.type);
        EXPECT_EQ(ctl<QLineEdit>(AcctForm::IdServer)->text(), c.server);
        EXPECT_TRUE(shown(AcctForm::IdServer));
        EXPECT_EQ(ctl<QComboBox>(AcctForm::IdSecure)->currentText(), "SSL/TLS");
        EXPECT_EQ(ctl<QComboBox>(AcctForm::IdSignIn)->currentText(), c.signIn);
    }
}

TEST_F(Acct, WebMailAccountKeepsItsTypeAndIsOfferedTheSwitch) {
    // putAccount stores type POP; the two lines after it turn slot 0 into a Hotmail account.
    putAccount(0, "ann@hotmail.com");
    str_set(&globals.prefs_acctType[0], "Hotmail");
    str_set(&globals.prefs_acctPop[0], "hotmail.com");
    newPrefs();
    open(0);
    EXPECT_EQ(type(), "Hotmail");
    ASSERT_TRUE(shown(AcctForm::IdSwitch));
    // Mnemonic_strip drops the "&" marker, so the check does not depend on which letter is the Alt
    // key.
    EXPECT_EQ(Mnemonic_strip(ctl<QPushButton>(AcctForm::IdSwitch)->text()), "Switch to Outlook");
    // Hotmail's server is fixed, so it is hidden; after the switch, Outlook's server is shown.
    EXPECT_FALSE(shown(AcctForm::IdServer));
    QTest::mouseClick(ctl<QPushButton>(AcctForm::IdSwitch), Qt::LeftButton);
    EXPECT_EQ(type(), "Outlook");
    EXPECT_FALSE(shown(AcctForm::IdSwitch));
    EXPECT_EQ(ctl<QLineEdit>(AcctForm::IdServer)->text(), "outlook.office365.com");
    EXPECT_EQ(ctl<QComboBox>(AcctForm::IdSignIn)->currentText(), "Microsoft");
    // Nothing changes until the dialog's OK.
    EXPECT_STREQ(globals.prefs_acctType[0], "Hotmail");
}

// The Gmail POP preset hides server, security, user and their labels. "Leave on server" is off and
// cannot be turned on.
TEST_F(Acct, GmailPopPresetKeepsItsFixedServer) {
    open();
    typeIn(AcctForm::IdAddr, "Jane.Doe@Gmail.com");
    chooseType("Gmail");
    for (int id : {AcctForm::IdServer, AcctForm::IdServerLbl, AcctForm::IdSecure, AcctForm::IdSecureLbl,
                   AcctForm::IdUser, AcctForm::IdUserLbl, AcctForm::IdSwitch})
        EXPECT_FALSE(shown(id)) << id;
    auto* leave = ctl<QCheckBox>(AcctForm::IdLeave);
    EXPECT_FALSE(leave->isChecked());
    EXPECT_FALSE(leave->isEnabled());
    typeIn(AcctForm::IdPass, "pw");
    ok();
    EXPECT_TRUE(rec.alerts.empty());
    ASSERT_EQ(prefs->rowCount(), 1);
    QStringList row = prefs->acctRow(0);
    // The hidden server is still stored as pop.gmail.com. The user is the part of the address
    // before "@" ("Jane.Doe"), unlike Gmail IMAP, which stores the whole address.
    EXPECT_EQ(row, (QStringList{"Jane.Doe@Gmail.com", "", "(default)", "pw", "pop.gmail.com", "Jane.Doe", "0",
                                "0", "-1", "Gmail", "", ""}));
    // The new row becomes the selected one.
    EXPECT_EQ(prefs->selectedRow(), 0);
}

// Server and user fields show only once the address yields a type. No "@", or nothing after it,
// leaves the type blank and both fields hidden.
TEST_F(Acct, DomainRulesInTheDialog) {
    struct Case {
        const char* addr;
        const char* type;
        bool serverShown;
    } cases[] = {
        {"ann@yahoo.co.uk", "Yahoo IMAP", true},
        {"ann@example.org", "POP", true},
        {"ann@", " ", false},   // nothing after "@": no guess
        {"ann", " ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        open();
        typeIn(AcctForm::IdAddr, c.addr);
        leaveAddress();
        EXPECT_EQ(type(), c.type);
        EXPECT_EQ(shown(AcctForm::IdServer), c.serverShown);
        EXPECT_EQ(shown(AcctForm::IdUser), c.serverShown);
    }
}

// A type the user chose is not overwritten by the guess from the domain. IMAP shows the server and
// lets "leave on server" be ticked.
TEST_F(Acct, LeavingTheAddressKeepsAChosenType) {
    open();
    chooseType("IMAP");
    typeIn(AcctForm::IdAddr, "ann@gmail.com");
    leaveAddress();
    EXPECT_EQ(type(), "IMAP");
    EXPECT_TRUE(shown(AcctForm::IdServer));
    EXPECT_TRUE(ctl(AcctForm::IdLeave)->isEnabled());
}

// Each case breaks one check at most, or breaks several so that the first in order must win. For
// example, the empty row with no password and no type still reports the blank address.
// Whitespace-only counts as blank for address and password. A colon before "@" makes the address
// invalid. A port must be 1 to 65535, also after a bracketed IPv6 host. A preset such as Yahoo
// needs no server.
TEST_F(Acct, ChecksInTheirOrder) {
    struct Case {
        const char *addr, *pass, *type, *server;
        const char* alert;   // null: accepted
    } cases[] = {
        {"", "", nullptr, "", "The E-Mail Address can not be blank.|"},
        {"   ", "pw", "POP", "s", "The E-Mail Address can not be blank.|"},
        {"ann", "", nullptr, "",
         "The E-Mail Address is invalid.|The E-Mail Address should be in the form \"jsmith@example.com\"."},
        {"ann@ ", "", nullptr, "",
         "The E-Mail Address is invalid.|The E-Mail Address should be in the form \"jsmith@example.com\"."},
        {"a:b@example.org", "pw", "POP", "s",
         "The E-Mail Address is invalid.|The E-Mail Address should be in the form \"jsmith@example.com\"."},
        {"ann@example.org", "", nullptr, "", "The Password can not be blank.|"},
        {"ann@example.org", "   ", "POP", "s", "The Password can not be blank.|"},
        {"ann@example.org", "pw", nullptr, "", "The Account Type can not be blank.|"},
        {"ann@example.org", "pw", "POP", "", "The Mail Server can not be blank for POP or IMAP accounts.|"},
        {"ann@example.org", "pw", "IMAP", "", "The Mail Server can not be blank for POP or IMAP accounts.|"},
        {"ann@example.org", "pw", "Yahoo", "", nullptr},
        {"ann@example.org", "pw", "POP", "pop.example.org", nullptr},
        {"ann@example.org", "pw", "POP", "pop.example.org:70000",
         "The Mail Server \"pop.example.org:70000\" has an invalid port.|A port is a number from 1 to 65535. "
         "Leave it out to use the usual port."},
        {"ann@example.org", "pw", "IMAP", "imap.example.org:abc",
         "The Mail Server \"imap.example.org:abc\" has an invalid port.|A port is a number from 1 to 65535. "
         "Leave it out to use the usual port."},
        {"ann@example.org", "pw", "IMAP", "[::1]:99x",
         "The Mail Server \"[::1]:99x\" has an invalid port.|A port is a number from 1 to 65535. Leave it "
         "out to use the usual port."},
        {"ann@example.org", "pw", "IMAP", "[::1]:993", nullptr},
        {"ann@example.org", "pw", "POP", "pop.example.org:0", nullptr},   // older settings: the usual port
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + "/" + c.pass + "/" + (c.type ? c.type : "-"));
        rec.alerts.clear();
        // A fresh Preferences dialog per case, so the row count starts at 0.
        newPrefs();
        open();
        // With no type, the server field stays hidden and is not typed into.
        if (c.type) chooseType(c.type);
        typeIn(AcctForm::IdPass, c.pass);
        if (shown(AcctForm::IdServer)) typeIn(AcctForm::IdServer, c.server);
        // The address last, confirmed with Enter: the field is never left,
        // so no type is guessed.
        typeIn(AcctForm::IdAddr, c.addr);
        // Enter presses the default button, OK, without leaving the field.
        QTest::keyClick(ctl(AcctForm::IdAddr), Qt::Key_Return);
        if (c.alert) {
            ASSERT_EQ(rec.alerts.size(), 1u);
            EXPECT_EQ(rec.alerts[0], std::string("Caution|-1|") + c.alert);
            // A refused OK leaves the dialog open for the user to fix.
            EXPECT_TRUE(form->isVisible());
            EXPECT_EQ(prefs->rowCount(), 0);
        } else {
            EXPECT_TRUE(rec.alerts.empty());
            EXPECT_FALSE(form->isVisible());
            EXPECT_EQ(prefs->rowCount(), 1);
        }
    }
}

TEST_F(Acct, ChangeShowsTheRowAndWritesItBack) {
    putAccount(0, "ann@example.org");
    putAccount(1, "bob@example.org", "IMAP", "0", "x@example.net,y@example.net");
    newPrefs();
    open(1);
    EXPECT_EQ(form->windowTitle(), "Change Account");
    EXPECT_EQ(type(), "IMAP");
    EXPECT_EQ(ctl<QLineEdit>(AcctForm::IdAddr)->text(), "bob@example.org");
    EXPECT_EQ(ctl<QLineEdit>(AcctForm::IdPass)->text(), "pw-bob@example.org");
    EXPECT_EQ(ctl<QLineEdit>(AcctForm::IdServer)->text(), "mail.example.net");
    EXPECT_FALSE(ctl<QCheckBox>(AcctForm::IdEnable)->isChecked());
    EXPECT_TRUE(ctl<QCheckBox>(AcctForm::IdLeave)->isChecked());
    // A forward-to list opens in the three-line field, the dialog taller.
    auto* multi = ctl<QPlainTextEdit>(AcctForm::IdFwdMulti);
    EXPECT_FALSE(multi->isHidden());
    EXPECT_TRUE(ctl(AcctForm::IdFwd)->isHidden());
    EXPECT_EQ(multi->toPlainText(), "x@example.net,y@example.net");
    // The taller dialog adds 40 vertical dialog units, converted to pixels in the form's font.
    EXPECT_EQ(form->height(), form->acctFwd.initialHeight + DlgUnits_fromFont(form->font()).py(40));

    // Ticks Enable, so the row's enable column turns from "0" to "-1".
    clickBox(ctl<QCheckBox>(AcctForm::IdEnable));
    // A password keeps its spaces.
    typeIn(AcctForm::IdPass, " two words ");
    ok();
    EXPECT_TRUE(rec.alerts.empty());
    ASSERT_EQ(prefs->rowCount(), 2);
    QStringList row = prefs->acctRow(1);
    // Leave stays "-1" and security "0" as putAccount stored them. Only the changed values differ.
    EXPECT_EQ(row, (QStringList{"bob@example.org", "", "x@example.net,y@example.net", " two words ",
                                "mail.example.net", "bob", "-1", "0", "-1", "IMAP", "", ""}));
    // The other row is not touched.
    EXPECT_EQ(prefs->acctRow(0)[AcctAddr], "ann@example.org");
}

TEST_F(Acct, UnknownStoredTypeMustBeChosen) {
    // A type not in the list shows as the blank entry and must be chosen before OK passes.
    putAccount(0, "ann@example.org", "Carrier Pigeon");
    newPrefs();
    open(0);
    EXPECT_EQ(type(), " ");
    // Enter in the address field: the field is not left, nothing is guessed.
    ASSERT_EQ(QApplication::focusWidget(), ctl(AcctForm::IdAddr));
    QTest::keyClick(ctl(AcctForm::IdAddr), Qt::Key_Return);
    ASSERT_EQ(rec.alerts.size(), 1u);
    EXPECT_EQ(rec.alerts[0], "Caution|-1|The Account Type can not be blank.|");
    EXPECT_TRUE(form->isVisible());
    // Leaving the address field guesses from the domain; then OK passes.
    QTest::keyClick(ctl(AcctForm::IdAddr), Qt::Key_Tab);
    EXPECT_EQ(type(), "POP");
    ok();
    // Still the single earlier alert: the second OK raised none.
    EXPECT_EQ(rec.alerts.size(), 1u);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(prefs->acctRow(0)[AcctType], "POP");
}

TEST_F(Acct, AddingTheTwentiethDisablesAdd) {
    // Slots 0 to 18 are filled, so Add is still enabled with 19 accounts.
    for (int i = 0; i < 19; ++i) putAccount(i, "user" + std::to_string(i) + "@example.org");
    newPrefs();
    EXPECT_TRUE(GetDlgItem(prefs.get(), PrefsForm::IdAdd)->isEnabled());
    open();
    typeIn(AcctForm::IdAddr, "last@example.org");
    // Leaving the address guesses POP for example.org, which shows the server field typed into
    // next.
    leaveAddress();
    typeIn(AcctForm::IdPass, "pw");
    typeIn(AcctForm::IdServer, "pop.example.org");
    ok();
    EXPECT_EQ(prefs->rowCount(), 20);
    // The twentieth row (index 19) is selected, and Add turns off since slots run 0 to 19.
    EXPECT_EQ(prefs->selectedRow(), 19);
    EXPECT_FALSE(GetDlgItem(prefs.get(), PrefsForm::IdAdd)->isEnabled());
}

TEST_F(Acct, SecurityChoiceWithoutTls) {
    // With TLS not available, a new POP account cannot choose security.
    globals.tlsOk = 0;
    open();
    chooseType("POP");
    EXPECT_FALSE(ctl(AcctForm::IdSecure)->isEnabled());
    // A stored secure account keeps a usable choice, so that it can be changed.
    putAccount(0, "ann@example.org");
    putAccount(1, "bob@example.org");
    // Stored security "-1" is SSL/TLS and "2" is STARTTLS. Both stay shown and changeable though
    // TLS is off.
    str_set(&globals.prefs_acctSecure[0], "-1");
    str_set(&globals.prefs_acctSecure[1], "2");
    newPrefs();
    open(0);
    auto* box = ctl<QComboBox>(AcctForm::IdSecure);
    EXPECT_EQ(box->currentText(), "SSL/TLS");
    EXPECT_TRUE(box->isEnabled());
    // Replaces the account dialog; the Preferences dialog and its rows stay.
    open(1);
    EXPECT_EQ(ctl<QComboBox>(AcctForm::IdSecure)->currentText(), "STARTTLS");
    ok();
    // OK writes the unchanged choice back as the same code.
    EXPECT_EQ(prefs->acctRow(1)[AcctSecure], "2");
    // With TLS available again, security can be chosen for a new IMAP account.
    globals.tlsOk = 1;
    open();
    chooseType("IMAP");
    EXPECT_TRUE(ctl(AcctForm::IdSecure)->isEnabled());
}

TEST_F(Acct, CancelLeavesTheList) {
    putAccount(0, "ann@example.org");
    newPrefs();
    open(0);
    typeIn(AcctForm::IdAddr, "changed@example.org");
    // Button id 2 is Cancel: the dialog closes and the typed address is dropped.
    QTest::mouseClick(ctl<QPushButton>(2), Qt::LeftButton);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(prefs->acctRow(0)[AcctAddr], "ann@example.org");
}

TEST_F(Acct, TabsAndLineBreaksDoNotReachTheRecord) {
    open();
    chooseType("POP");
    typeIn(AcctForm::IdAddr, "ann@example.org");
    typeIn(AcctForm::IdPass, "pw");
    // Pasted text can carry what the keyboard can't type.
    ctl<QLineEdit>(AcctForm::IdServer)->setText("pop.example.org\tx");
    ok();
    ASSERT_EQ(prefs->rowCount(), 1);
    // The tab reaches the record as a space.
    EXPECT_EQ(prefs->acctRow(0)[AcctServer], "pop.example.org x");
}

TEST_F(Acct, ForwardToAddressesAreCheckedOnOk) {
    const std::string rule = "An address may not contain spaces, \"<\", \">\" or control characters.";
    struct Case {
        const char* typed;   // pasted into the forward-to field
        const char* bad;     // address named by the alert; null: accepted
        const char* stored;
    } cases[] = {
        {"x y@example.net", "x y@example.net", nullptr},
        {"a@example.net,b@example.net>", "b@example.net>", nullptr},
        {"<a@example.net>", "<a@example.net>", nullptr},
        {"a@example.net NOTIFY=NEVER", "a@example.net NOTIFY=NEVER", nullptr},
        {"a@example.net\tb@example.net", "a@example.net b@example.net", nullptr},
        {"a@example.net,,b@example.net,", nullptr, "a@example.net,,b@example.net,"},
        {" a@example.net , b@example.net", nullptr, "a@example.net , b@example.net"},
        {"(default)", nullptr, "(default)"},
        {"", nullptr, "(default)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        rec.alerts.clear();
        newPrefs();
        open();
        chooseType("POP");
        typeIn(AcctForm::IdAddr, "ann@example.org");
        typeIn(AcctForm::IdPass, "pw");
        typeIn(AcctForm::IdServer, "pop.example.org");
        ctl<QLineEdit>(AcctForm::IdFwd)->setText(QString::fromLatin1(c.typed));
        ok();
        if (c.bad) {
            ASSERT_EQ(rec.alerts.size(), 1u);
            EXPECT_EQ(rec.alerts[0], std::string("Caution|-1|The forward-to address \"") + c.bad +
                                         "\" cannot be used.|" + rule);
            EXPECT_TRUE(form->isVisible());
            EXPECT_EQ(prefs->rowCount(), 0);
        } else {
            EXPECT_TRUE(rec.alerts.empty());
            ASSERT_EQ(prefs->rowCount(), 1);
            EXPECT_EQ(prefs->acctRow(0)[AcctFwd], c.stored);
        }
    }
}

TEST_F(Acct, AnAddressAnotherAccountUsesIsNotedOnce) {
    const std::string note =
        "Note|-1|Another account already uses the address %s.|Each account keeps "
        "its own record of forwarded messages, so when both collect the same "
        "mailbox every message is forwarded twice.";
    auto noted = [&](const std::string& addr) {
        std::string n = note;
        // Puts the address in place of "%s", as the alert shows it.
        return n.replace(n.find("%s"), 2, addr);
    };
    putAccount(0, "ann@example.org");
    putAccount(1, "bob@example.org");
    newPrefs();

    // Added with the same address in other letters: noted, and saved all the same.
    open();
    chooseType("POP");
    typeIn(AcctForm::IdAddr, "ANN@example.org");
    typeIn(AcctForm::IdPass, "pw");
    typeIn(AcctForm::IdServer, "other.example.net");
    ok();
    // The note is the only alert, and the row is saved regardless.
    EXPECT_EQ(rec.alerts, std::vector<std::string>{noted("ANN@example.org")});
    EXPECT_FALSE(form->isVisible());
    ASSERT_EQ(prefs->rowCount(), 3);
    EXPECT_EQ(prefs->acctRow(2)[AcctServer], "other.example.net");

    // Changing something else of an account that shares its address: the
    // user knows already.
    rec.alerts.clear();
    // Row 0's address is unchanged, so the shared address raises no note though row 2 now uses it.
    open(0);
    typeIn(AcctForm::IdPass, "new");
    ok();
    EXPECT_TRUE(rec.alerts.empty());
    EXPECT_EQ(prefs->acctRow(0)[AcctPass], "new");

    // Changing an address to one in use: noted.
    open(1);
    typeIn(AcctForm::IdAddr, "ann@example.org");
    ok();
    // The note names the address as typed into the changed row.
    EXPECT_EQ(rec.alerts, std::vector<std::string>{noted("ann@example.org")});
    EXPECT_EQ(prefs->acctRow(1)[AcctAddr], "ann@example.org");
    EXPECT_EQ(prefs->rowCount(), 3);
}
