// The desktop sign-in (ui/signin): the browser step is a test browser that
// fills in the sign-in stand-in's form and follows its redirect to the
// program's listener, while the waiting dialog keeps the window alive; and
// Cancel and a browser that cannot be opened end it without a token.
#include <thread>
#include <type_traits>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/oauthstandin.h"
#include "ui/alertdialog.h"
#include "ui/prefsform.h"
#include "ui/signin.h"
#include "uifixture.h"

namespace {

struct SignInUi : UiFixture {
    OAuthStandIn idp;
    std::thread browser;
    void SetUp() override {
        UiFixture::SetUp();
        ASSERT_TRUE(idp.start()) << idp.error;
        idp.admin("user?name=joe@x&password=pw");
        auto values = idp.settings("Google");
        values.push_back({"CAFile", idp.caFile});
        values.push_back({"Account1", accountRecord("joe@x", "IMAP") + "Google\t\t"});
        writeSettings(values);
        prefs_load();
    }
    void TearDown() override {
        if (browser.joinable()) browser.join();
        SignIn_setBrowser(nullptr);
        UiFixture::TearDown();
    }
    static QDialog* waitingDialog() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == "Sign In")
                return d;
        return nullptr;
    }
};

TEST_F(SignInUi, BrowserSignInGivesTheRefreshTokenAndTheSlotKeepsIt) {
    std::string page;
    bool dialogSeen = false;
    SignIn_setBrowser([&](const QString& url) {
        std::string u = url.toStdString();
        browser = std::thread([this, u, &page] {
            int st;
            page = runSignInBrowser({"code", u, "joe@x", "pw", idp.caFile}, &st);
        });
        return true;
    });
    // The window stays responsive: the waiting dialog shows while the browser works.
    QMetaObject::invokeMethod(
        qApp, [&] { dialogSeen = waitFor([] { return waitingDialog() != nullptr; }, 5000); },
        Qt::QueuedConnection);
    QString token;
    ASSERT_TRUE(SignIn_slot(nullptr, 0)) << page;
    EXPECT_TRUE(dialogSeen);
    token = QString::fromUtf8(globals.prefs_acctToken[0]);
    EXPECT_FALSE(token.isEmpty());
    EXPECT_TRUE(settingsText().find("Account1=") != std::string::npos);
    // The page comes once the code was exchanged: the browser may still be reading it.
    browser.join();
    EXPECT_NE(page.find("Sign-in complete."), std::string::npos) << page;
    EXPECT_EQ(idp.count("token authorization_code"), 1);
    EXPECT_TRUE(openAlerts().empty());
}

// The dialogs' Sign In... buttons call it through Dlg_signIn.
static_assert(std::is_same_v<decltype(&SignIn_run), SignInFn>);

TEST_F(SignInUi, CancelAndAnUnopenedBrowserGiveNoToken) {
    const OAuthProvider& p = *prefs_oauthProvider("Google");
    SignIn_setBrowser([](const QString&) { return true; });   // nobody signs in
    QMetaObject::invokeMethod(
        qApp,
        [] {
            if (!waitFor([] { return waitingDialog() != nullptr; }, 5000)) return;
            auto* box = waitingDialog()->findChild<QDialogButtonBox*>();
            box->button(QDialogButtonBox::Cancel)->click();
        },
        Qt::QueuedConnection);
    QString token;
    EXPECT_FALSE(SignIn_run(nullptr, p, "joe@x", &token));
    EXPECT_TRUE(token.isEmpty());
    EXPECT_TRUE(SignIn_lastError().isEmpty())
        << "cancelled, not failed: " << SignIn_lastError().toStdString();

    // The failure is told in an alert; the test answers it.
    SignIn_setBrowser([](const QString&) { return false; });
    bool alerted = false;
    QMetaObject::invokeMethod(
        qApp,
        [&alerted] {
            if (AlertDialog* a = waitForAlert()) {
                alerted = true;
                a->button(1)->click();
            }
        },
        Qt::QueuedConnection);
    EXPECT_FALSE(SignIn_run(nullptr, p, "joe@x", &token));
    EXPECT_TRUE(alerted);
    EXPECT_EQ(SignIn_lastError(), "No web browser could be opened for the sign-in page.");
    EXPECT_EQ(idp.count("token authorization_code"), 0);
}

}   // namespace
