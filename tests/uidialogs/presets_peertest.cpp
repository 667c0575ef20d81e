// SPDX-License-Identifier: GPL-3.0-or-later
// Today's provider presets end to end: each account is set up in the
// Preferences and Account dialogs as a user does it, the dialogs save the
// settings file, and conveyo-fetch forwards the account's mail from a real
// IMAP server over TLS with the preset's sign-in.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/dovecot.h"
#include "support/fetchhome.h"
#include "support/oauthstandin.h"
#include "support/smtpsink.h"
#include "ui/acctform.h"
#include "ui/clientform.h"
#include "ui/prefsform.h"
#include "ui/signin.h"
#include "uifixture.h"

namespace {

struct Presets : DlgFixture {
    OAuthStandIn idp;   // Microsoft's and Google's sign-in
    DovecotPeer dc;     // takes passwords, and tokens checked with idp
    SmtpSink sink;
    FetchHome home;
    std::thread browser;

    void SetUp() override {
        DlgFixture::SetUp();
        ASSERT_TRUE(idp.start()) << idp.error;
        dc.oauthUrl = "http://127.0.0.1:" + std::to_string(idp.port) + "/introspect";
        ASSERT_TRUE(dc.start()) << dc.error;
        ASSERT_TRUE(sink.start()) << sink.error;
        // The dialogs write where conveyo-fetch reads; the test CA and the
        // providers' addresses are values only the settings file has.
        setenv("XDG_CONFIG_HOME", home.config.c_str(), 1);
        setenv("XDG_DATA_HOME", home.data.c_str(), 1);
        FetchSettings none;
        none.caFile = dc.caFile;
        none.extra = idp.settings("Microsoft");
        for (auto& v : idp.settings("Google")) none.extra.push_back(v);
        home.write(none);
        reload();
        globals.tlsOk = 1;
    }
    void TearDown() override {
        if (browser.joinable()) browser.join();
        SignIn_setBrowser(nullptr);
        Dlg_signIn = nullptr;
        DlgFixture::TearDown();
    }

    static void typeIn(QWidget* dlg, int id, const QString& text) {
        auto* e = GetDlgItemAs<QLineEdit>(dlg, id);
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }

    struct Account {
        const char* addr;
        const char* type;     // what the address's domain must choose
        const char* signIn;   // what the preset starts with
        std::string user;     // the Dovecot user, and the provider's
    };

    // Adds the account in the Account dialog: the address picks the preset,
    // then the server and user name are pointed at the test server.
    void addAccount(PrefsForm& prefs, const Account& a, const std::string& password) {
        whenOpen<AcctForm>([&](AcctForm* d) {
            activate(d);
            typeIn(d, AcctForm::IdAddr, a.addr);
            QTest::keyClick(GetDlgItem(d, AcctForm::IdAddr), Qt::Key_Tab);
            EXPECT_EQ(GetDlgItemAs<QComboBox>(d, AcctForm::IdType)->currentText(), a.type);
            EXPECT_EQ(GetDlgItemAs<QComboBox>(d, AcctForm::IdSignIn)->currentText(), a.signIn);
            EXPECT_EQ(GetDlgItemAs<QComboBox>(d, AcctForm::IdSecure)->currentText(), "SSL/TLS");
            typeIn(d, AcctForm::IdServer, QString::fromStdString(DovecotPeer::server(dc.imaps)));
            typeIn(d, AcctForm::IdUser, QString::fromStdString(a.user));
            if (!password.empty())
                typeIn(d, AcctForm::IdPass, QString::fromStdString(password));
            else {
                // The stand-in's client id, given in the settings file, as the form offers it.
                whenOpen<ClientForm>([](ClientForm* f) {
                    EXPECT_EQ(GetItemText(f, ClientForm::IdClientId), "conveyo-test");
                    QTest::mouseClick(GetDlgItemAs<QPushButton>(f, 1), Qt::LeftButton);
                });
                QTest::mouseClick(GetDlgItemAs<QPushButton>(d, AcctForm::IdSignInBtn), Qt::LeftButton);
            }
            QTest::mouseClick(GetDlgItemAs<QPushButton>(d, 1), Qt::LeftButton);
        });
        QTest::mouseClick(GetDlgItemAs<QPushButton>(&prefs, PrefsForm::IdAdd), Qt::LeftButton);
    }
};

}   // namespace

TEST_F(Presets, AppPasswordPresetsSetUpInTheDialogsForwardOverImapTls) {
    const Account accounts[] = {
        {"ann@yahoo.com", "Yahoo IMAP", "Password", "yann"},
        {"bob@icloud.com", "iCloud", "Password", "ibob"},
    };
    for (const auto& a : accounts) {
        ASSERT_TRUE(dc.addUser(a.user, "app-pw " + a.user));
        dc.deliver(a.user, "Subject: to " + a.user + "\r\n\r\nHello " + a.user + "\r\n");
    }

    PrefsForm prefs(nullptr);
    activate(&prefs);
    typeIn(&prefs, PrefsForm::IdSmtpHost, QString::fromStdString(SmtpSink::server(sink.port)));
    typeIn(&prefs, PrefsForm::IdDftFwd, "alice@test.example");
    for (const auto& a : accounts) addAccount(prefs, a, "app-pw " + a.user);
    ASSERT_EQ(prefs.rowCount(), 2);
    EXPECT_TRUE(rec.alerts.empty()) << rec.alerts[0];
    QTest::mouseClick(GetDlgItemAs<QPushButton>(&prefs, 1), Qt::LeftButton);
    ASSERT_FALSE(prefs.isVisible()) << (rec.alerts.empty() ? "" : rec.alerts[0]);

    FetchHome::Result r = home.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Forwarded 2 messages from 2 accounts; 0 accounts failed"), std::string::npos)
        << r.out;
    std::vector<std::string> got;
    for (const auto& m : sink.messages("alice")) got.push_back(SmtpSink::body(m));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{SmtpSink::asStored("Subject: to ibob\r\n\r\nHello ibob\r\n"),
                                             SmtpSink::asStored("Subject: to yann\r\n\r\nHello yann\r\n")}));
}

TEST_F(Presets, OAuthPresetsSignedInInTheDialogsForwardOverImapTls) {
    const Account accounts[] = {
        {"ann@outlook.com", "Outlook", "Microsoft", "oann"},
        {"jane@gmail.com", "Gmail IMAP", "Google", "gjane"},
    };
    for (const auto& a : accounts) {
        idp.admin("user?name=" + a.user + "&password=pw");
        dc.deliver(a.user, "Subject: to " + a.user + "\r\n\r\nHello " + a.user + "\r\n");
    }
    // The real sign-in, with a test browser in place of the user's: it signs
    // in as the account's user on the provider's page.
    Dlg_signIn = SignIn_run;
    std::string signingIn;
    SignIn_setBrowser([&](const QString& url) {
        if (browser.joinable()) browser.join();
        std::string u = url.toStdString(), user = signingIn;
        browser = std::thread([this, u, user] {
            int st;
            runSignInBrowser({"code", u, user, "pw", idp.caFile}, &st);
        });
        return true;
    });

    PrefsForm prefs(nullptr);
    activate(&prefs);
    typeIn(&prefs, PrefsForm::IdSmtpHost, QString::fromStdString(SmtpSink::server(sink.port)));
    typeIn(&prefs, PrefsForm::IdDftFwd, "alice@test.example");
    for (const auto& a : accounts) {
        signingIn = a.user;
        addAccount(prefs, a, "");
    }
    ASSERT_EQ(prefs.rowCount(), 2) << (rec.alerts.empty() ? "" : rec.alerts[0]);
    EXPECT_EQ(idp.count("token authorization_code"), 2);
    QTest::mouseClick(GetDlgItemAs<QPushButton>(&prefs, 1), Qt::LeftButton);
    ASSERT_FALSE(prefs.isVisible()) << (rec.alerts.empty() ? "" : rec.alerts[0]);

    FetchHome::Result r = home.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err << dc.logTail();
    EXPECT_NE(r.out.find("Forwarded 2 messages from 2 accounts; 0 accounts failed"), std::string::npos)
        << r.out;
    std::vector<std::string> got;
    for (const auto& m : sink.messages("alice")) got.push_back(SmtpSink::body(m));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{SmtpSink::asStored("Subject: to gjane\r\n\r\nHello gjane\r\n"),
                                             SmtpSink::asStored("Subject: to oann\r\n\r\nHello oann\r\n")}));
}
