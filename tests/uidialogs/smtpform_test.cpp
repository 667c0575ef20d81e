// SPDX-License-Identifier: GPL-3.0-or-later
// The SMTP options dialog over a working copy of the options.
#include "ui/smtpform.h"

#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "prefs/globals.h"
#include "ui/prefsform.h"
#include "uifixture.h"

namespace {

// Tests the SMTP options dialog over a SmtpOptions value that the form holds by pointer and writes
// back only when OK is accepted. Each test fills opts, calls open() to build a fresh form over it,
// and drives the controls by id with simulated keys and clicks. It then presses OK (id 1) or
// Cancel (id 2) and checks opts and the alerts recorded in rec. A refused OK leaves the form shown
// and opts untouched, while an accepted one hides the form. The login is kept as one
// "user:password" string.
struct Smtp : DlgFixture {
    SmtpOptions opts;
    std::unique_ptr<SMTPForm> form;

    SMTPForm* open() {
        // The old dialog is destroyed before the new one is built, so at most one form is editing
        // opts at a time.
        form.reset();
        form = std::make_unique<SMTPForm>(nullptr, &opts);
        activate(form.get());
        return form.get();
    }
    template <class T = QWidget>
    T* ctl(int id) {
        return GetDlgItemAs<T>(form.get(), id);
    }
    // Replaces the text with real key events rather than setText, so the form sees the edit as a
    // user's typing.
    void typeIn(int id, const QString& text) {
        auto* e = ctl<QLineEdit>(id);
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }
    void chooseAuth(const char* name) { ASSERT_TRUE(choose(ctl(SMTPForm::IdAuth), name)); }
    void ok() { QTest::mouseClick(ctl<QPushButton>(1), Qt::LeftButton); }
};

}   // namespace

TEST_F(Smtp, OpensWithTheWorkingCopy) {
    // The fields in order are secure, auth, login, vfy, from, oauth and token; auth "1" shows as
    // Login and a true secure shows as SSL/TLS.
    opts = {true, "1", "me@example.org:pa:ss:", true, "from@example.org", "", ""};
    open();
    EXPECT_EQ(form->windowTitle(), "SMTP Options");
    EXPECT_EQ(ctl<QComboBox>(SMTPForm::IdSecure)->currentText(), "SSL/TLS");
    EXPECT_EQ(ctl<QComboBox>(SMTPForm::IdAuth)->currentText(), "Login");
    EXPECT_TRUE(ctl(SMTPForm::IdUser)->isEnabled());
    EXPECT_EQ(ctl<QLineEdit>(SMTPForm::IdUser)->text(), "me@example.org");
    // Everything after the first ":" is the password.
    EXPECT_EQ(ctl<QLineEdit>(SMTPForm::IdPass)->text(), "pa:ss:");
    EXPECT_EQ(ctl<QLineEdit>(SMTPForm::IdPass)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(ctl<QCheckBox>(SMTPForm::IdVfy)->isChecked());
    EXPECT_EQ(ctl<QLineEdit>(SMTPForm::IdFrom)->text(), "from@example.org");
    // Accepting with nothing changed writes back the same values, so the login's extra colons
    // survive the round trip.
    ok();
    EXPECT_EQ(opts.login, "me@example.org:pa:ss:");
    EXPECT_EQ(opts.auth, "1");
    EXPECT_TRUE(opts.secure);
}

// None disables the user and password fields but keeps their text, so the stored login stays
// "me:pw" while auth becomes "0".
TEST_F(Smtp, NoneKeepsTheDisabledFieldsText) {
    opts = {false, "1", "me:pw", false, "", "", ""};
    open();
    chooseAuth("None");
    EXPECT_FALSE(ctl(SMTPForm::IdUser)->isEnabled());
    EXPECT_FALSE(ctl(SMTPForm::IdPass)->isEnabled());
    EXPECT_EQ(ctl<QLineEdit>(SMTPForm::IdUser)->text(), "me");
    ok();
    EXPECT_TRUE(rec.alerts.empty());
    EXPECT_EQ(opts.auth, "0");
    EXPECT_EQ(opts.login, "me:pw");
}

TEST_F(Smtp, Checks) {
    struct Case {
        const char *auth, *user, *pass, *from;
        const char* alert;   // null: accepted
        // Each alert is recorded as "Caution|-1|" followed by the message's two parts joined by
        // "|".
        const char* login;   // stored when accepted
    } cases[] = {
        {"Login", "me", "", "", "The User Name and Password can not be blank.|", nullptr},
        {"Login", "", "pw", "", "The User Name and Password can not be blank.|", nullptr},
        {"Login", "me", "  ", "", "The User Name and Password can not be blank.|", nullptr},
        {"Login", "m:e", "pw", "", "The User Name can not contain \":\".|", nullptr},
        {"None", "", "", "sender",
         "The From Account is invalid.|The From Account should be in the form \"jsmith@example.com\".",
         nullptr},
        {"None", "", "", "sender@ ",
         "The From Account is invalid.|The From Account should be in the form \"jsmith@example.com\".",
         nullptr},
        // The login check comes first.
        {"Login", "", "", "sender", "The User Name and Password can not be blank.|", nullptr},
        {"None", "", "", "", nullptr, ""},
        {"None", " me ", "", " sender@example.org ", nullptr, "me:"},
        {"Login", "me", " p w ", "", nullptr, "me: p w "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.auth) + "/" + c.user + "/" + c.pass + "/" + c.from);
        rec.alerts.clear();
        // A from of "old" shows whether a refused OK wrote anything: it must still read "old"
        // afterwards.
        opts = {false, "0", "", false, "old", "", ""};
        open();
        chooseAuth(c.auth);
        // Text typed while Login was chosen stays when None is chosen.
        bool none = std::string(c.auth) == "None";
        // The user and password fields are disabled under None, so they are filled under Login and
        // None is chosen again afterwards.
        if (none) chooseAuth("Login");
        typeIn(SMTPForm::IdUser, c.user);
        typeIn(SMTPForm::IdPass, c.pass);
        if (none) chooseAuth("None");
        typeIn(SMTPForm::IdFrom, c.from);
        ok();
        if (c.alert) {
            ASSERT_EQ(rec.alerts.size(), 1u);
            EXPECT_EQ(rec.alerts[0], std::string("Caution|-1|") + c.alert);
            EXPECT_TRUE(form->isVisible());
            EXPECT_EQ(opts.from, "old");
        } else {
            EXPECT_TRUE(rec.alerts.empty());
            EXPECT_FALSE(form->isVisible());
            EXPECT_EQ(opts.login, c.login);
            // The user and From are trimmed but the password is not: " me " with no password
            // stores "me:", and " p w " stores "me: p w ", although a password of only spaces
            // counts as blank.
            EXPECT_EQ(opts.from, QString::fromLatin1(c.from).trimmed());
        }
    }
}

TEST_F(Smtp, SecurityChoices) {
    globals.tlsOk = 1;
    opts.secure = kSecureNone;
    open();
    ASSERT_TRUE(choose(ctl(SMTPForm::IdSecure), "STARTTLS"));
    ok();
    EXPECT_EQ(opts.secure, kSecureStartTls);
    // Reopening over the stored value shows STARTTLS, so the choice survives a round trip through
    // opts.
    open();
    EXPECT_EQ(ctl<QComboBox>(SMTPForm::IdSecure)->currentText(), "STARTTLS");

    // Without TLS only a secured choice stays usable, so that it can be changed.
    globals.tlsOk = 0;
    opts.secure = kSecureNone;
    open();
    // With TLS unavailable and no security stored, the Security box offers nothing to change.
    EXPECT_FALSE(ctl(SMTPForm::IdSecure)->isEnabled());
    opts.secure = kSecureTls;
    open();
    // A secured choice keeps the box enabled so that it can be moved to None, the only choice
    // usable without TLS.
    EXPECT_TRUE(ctl(SMTPForm::IdSecure)->isEnabled());
    ASSERT_TRUE(choose(ctl(SMTPForm::IdSecure), "None"));
    ok();
    EXPECT_EQ(opts.secure, kSecureNone);
}

TEST_F(Smtp, OAuthSignIn) {
    opts = {kSecureStartTls, "1", "me@outlook.com:old password", false, "", "", ""};
    open();
    ASSERT_TRUE(choose(ctl(SMTPForm::IdAuth), "Microsoft"));
    EXPECT_FALSE(ctl(SMTPForm::IdPass)->isEnabled());
    EXPECT_TRUE(ctl(SMTPForm::IdSignIn)->isEnabled());
    // OK is refused until the sign-in has produced a token.
    ok();
    ASSERT_EQ(rec.alerts.size(), 1u);
    EXPECT_EQ(rec.alerts[0],
              "Caution|-1|The SMTP server is not signed in.|Press Sign In... to sign in with the Microsoft "
              "account of the user name. Your web browser opens the sign-in page.");
    Dlg_signIn = [](QWidget*, const OAuthProvider& p, const QString& hint, QString* token) {
        *token = QString::fromLatin1(p.name) + ":" + hint;
        return true;
    };
    QTest::mouseClick(ctl<QPushButton>(SMTPForm::IdSignIn), Qt::LeftButton);
    Dlg_signIn = nullptr;

    // The token never goes out in plain text: Security None is refused.
    ASSERT_TRUE(choose(ctl(SMTPForm::IdSecure), "None"));
    rec.alerts.clear();
    ok();
    ASSERT_EQ(rec.alerts.size(), 1u);
    EXPECT_EQ(
        rec.alerts[0],
        "Caution|-1|Signing in with Microsoft needs a secured connection.|Choose SSL/TLS or STARTTLS as "
        "Security: the sign-in's access token is never sent in plain text.");
    EXPECT_TRUE(form->isVisible());
    ASSERT_TRUE(choose(ctl(SMTPForm::IdSecure), "STARTTLS"));
    ok();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(opts.auth, "1");
    EXPECT_EQ(opts.oauth, "Microsoft");
    EXPECT_EQ(opts.token, "Microsoft:me@outlook.com");
    // Under OAuth only the user part of the login is stored, so "old password" is dropped.
    EXPECT_EQ(opts.login, "me@outlook.com:");   // the password is not kept

    // It opens as it was stored; going back to Login drops the token.
    open();
    EXPECT_EQ(ctl<QComboBox>(SMTPForm::IdAuth)->currentText(), "Microsoft");
    ASSERT_TRUE(choose(ctl(SMTPForm::IdAuth), "Login"));
    typeIn(SMTPForm::IdPass, "pw");
    ok();
    EXPECT_EQ(opts.oauth, "");
    EXPECT_EQ(opts.token, "");
    EXPECT_EQ(opts.login, "me@outlook.com:pw");
}

TEST_F(Smtp, CancelLeavesTheWorkingCopy) {
    opts = {false, "0", "", false, "", "", ""};
    open();
    clickBox(ctl<QCheckBox>(SMTPForm::IdVfy));
    // Cancel hides the form without writing, so the toggled check box leaves vfy false.
    QTest::mouseClick(ctl<QPushButton>(2), Qt::LeftButton);
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(opts.vfy);
}

TEST_F(Smtp, HelpRows) {
    open();
    std::vector<int> order;
    // The help rows are compared by control id, and the OK and Cancel buttons come last.
    for (const auto& r : form->helpList()->rows()) order.push_back(CtlId(r.w));
    EXPECT_EQ(order,
              (std::vector<int>{1811, 1801, 1802, 1810, 1803, 1804, 1805, 1806, 1807, 1808, 1809, 1, 2}));
}
