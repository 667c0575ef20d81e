// Today's provider presets end to end: each account is set up in the
// Preferences and Account dialogs as a user does it, the dialogs save the
// settings file, and conveyo-fetch forwards the account's mail from a real
// IMAP server over TLS with the preset's sign-in.
#include <algorithm>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "dlgfixture.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/dovecot.h"
#include "support/fetchhome.h"
#include "support/smtpsink.h"
#include "ui/acctform.h"
#include "ui/prefsform.h"

namespace {

struct Presets : DlgFixture {
    DovecotPeer dc;
    SmtpSink sink;
    FetchHome home;

    void SetUp() override {
        DlgFixture::SetUp();
        ASSERT_TRUE(dc.start()) << dc.error;
        ASSERT_TRUE(sink.start()) << sink.error;
        // The dialogs write where conveyo-fetch reads; the test CA is a value
        // only the settings file has.
        setenv("XDG_CONFIG_HOME", home.config.c_str(), 1);
        setenv("XDG_DATA_HOME", home.data.c_str(), 1);
        FetchSettings none;
        none.caFile = dc.caFile;
        home.write(none);
        reload();
        globals.tlsOk = 1;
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
        std::string user;     // the Dovecot user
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
            if (!password.empty()) typeIn(d, AcctForm::IdPass, QString::fromStdString(password));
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
