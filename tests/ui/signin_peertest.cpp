// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop sign-in (ui/signin): the client id form of a build without
// one, then the browser step: a test browser fills in the sign-in stand-in's
// form and follows its redirect to the program's listener, while the wait
// window keeps the window alive; and Cancel and a browser that cannot be
// opened end it without a token.
#include <functional>
#include <thread>
#include <type_traits>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/oauthstandin.h"
#include "ui/alertdialog.h"
#include "ui/clientform.h"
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
    }
    // The stand-in as Google, with a client id and secret that the settings
    // file gives (none when withClient is false).
    void settingsFor(bool withClient) {
        std::vector<std::pair<std::string, std::string>> values;
        for (auto& v : idp.settings("Google"))
            if (v.first.find("Client") == std::string::npos) values.push_back(v);
        if (withClient) {
            idp.admin("client?id=conveyo-test&secret=Test-Secret");
            values.push_back({"OAuthGoogleClientId", "conveyo-test"});
            values.push_back({"OAuthGoogleClientSecret", "Test-Secret"});
        }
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
    template <class T>
    static T* openDialog() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<T*>(w); d && d->isVisible()) return d;
        return nullptr;
    }
    // Runs fn on the dialog of class T once it is open, looking every 20 ms
    // without an event loop of its own (so other dialogs go on meanwhile).
    template <class T>
    static void whenOpen(std::function<void(T*)> fn) {
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [poll, fn] {
            if (T* d = openDialog<T>()) {
                poll->deleteLater();
                poll->stop();
                fn(d);
            }
        });
        poll->start(20);
    }
    // Answers the client id form once it opens: the values typed in (none:
    // those it shows), OK.
    static void answerClientForm(const QString& id, const QString& secret) {
        whenOpen<ClientForm>([id, secret](ClientForm* f) {
            for (auto [field, text] :
                 {std::pair{ClientForm::IdClientId, id}, {ClientForm::IdSecret, secret}}) {
                auto* e = GetDlgItemAs<QLineEdit>(f, field);
                if (text.isEmpty()) continue;
                e->selectAll();
                QTest::keyClicks(e, text);
            }
            GetDlgItemAs<QPushButton>(f, 1)->click();
        });
    }
    // A test browser that signs joe in on the page it is given.
    SignInBrowser signingInBrowser(std::string* page) {
        return [this, page](const QString& url) {
            std::string u = url.toStdString();
            browser = std::thread([this, u, page] {
                int st;
                *page = runSignInBrowser({"code", u, "joe@x", "pw", idp.caFile}, &st);
            });
            return true;
        };
    }
};

// A build without a client id: the form takes the user's application, saves
// it, and the sign-in goes to the provider with it (the stand-in accepts
// only that id and secret).
TEST_F(SignInUi, ClientIdFormSavesTheIdAndTheSignInUsesIt) {
    settingsFor(false);
    ASSERT_FALSE(prefs_oauthProvider("Google")->builtInClient) << "a build with a client id of its own";
    idp.admin("client?id=my-app-1.example&secret=My-Secret-9");
    std::string page;
    SignIn_setBrowser(signingInBrowser(&page));
    answerClientForm("my-app-1.example", "My-Secret-9");
    ASSERT_TRUE(SignIn_slot(nullptr, 0)) << page << SignIn_lastError().toStdString();
    browser.join();
    EXPECT_NE(page.find("Sign-in complete."), std::string::npos) << page;
    EXPECT_EQ(idp.count("token authorization_code"), 1);
    std::string file = settingsText();
    EXPECT_NE(file.find("\nOAuthGoogleClientId=my-app-1.example\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nOAuthGoogleClientSecret=My-Secret-9\n"), std::string::npos) << file;

    // The next sign-in offers what was saved.
    prefs_load();
    SignIn_setBrowser(signingInBrowser(&page));
    answerClientForm("", "");
    EXPECT_TRUE(SignIn_slot(nullptr, 0)) << SignIn_lastError().toStdString();
    browser.join();
    EXPECT_EQ(idp.count("token authorization_code"), 2);
    EXPECT_TRUE(openAlerts().empty());
}

TEST_F(SignInUi, BrowserSignInGivesTheRefreshTokenAndTheSlotKeepsIt) {
    settingsFor(true);
    std::string page;
    bool dialogSeen = false;
    SignIn_setBrowser(signingInBrowser(&page));
    answerClientForm("", "");
    // The window stays responsive: the wait window shows while the browser works.
    whenOpen<SignInWait>([&](SignInWait*) { dialogSeen = true; });
    ASSERT_TRUE(SignIn_slot(nullptr, 0)) << page;
    EXPECT_TRUE(dialogSeen);
    EXPECT_FALSE(QString::fromUtf8(globals.prefs_acctToken[0]).isEmpty());
    EXPECT_TRUE(settingsText().find("Account1=") != std::string::npos);
    // The page comes once the code was exchanged: the browser may still be reading it.
    browser.join();
    EXPECT_NE(page.find("Sign-in complete."), std::string::npos) << page;
    EXPECT_EQ(idp.count("token authorization_code"), 1);
    EXPECT_TRUE(openAlerts().empty());
}

// The dialogs' Sign In... buttons call it through Dlg_signIn.
static_assert(std::is_same_v<decltype(&SignIn_run), SignInFn>);

// Cancel in the client id form or in the wait window ends the sign-in
// without a token and without an alert. Where no browser came up, the wait
// window says so and gives the address to copy; it shows the time left.
TEST_F(SignInUi, CancelAndAnUnopenedBrowserGiveNoToken) {
    settingsFor(true);
    const OAuthProvider& p = *prefs_oauthProvider("Google");
    QString token;
    whenOpen<ClientForm>([](ClientForm* f) { GetDlgItemAs<QPushButton>(f, 2)->click(); });
    EXPECT_FALSE(SignIn_run(nullptr, p, "joe@x", &token));
    EXPECT_TRUE(SignIn_lastError().isEmpty()) << SignIn_lastError().toStdString();

    for (bool opens : {true, false}) {
        SCOPED_TRACE(opens);
        QString opened;
        SignIn_setBrowser([&opened, opens](const QString& url) {
            opened = url;
            return opens;
        });
        answerClientForm("", "");
        QString waiting, shownUrl, timeLeft;
        whenOpen<SignInWait>([&](SignInWait* w) {
            waiting = GetItemText(w, SignInWait::IdWaiting);
            shownUrl = GetItemText(w, SignInWait::IdUrl);
            timeLeft = GetItemText(w, SignInWait::IdTimeLeft);
            QApplication::clipboard()->clear();
            GetDlgItemAs<QPushButton>(w, SignInWait::IdCopy)->click();
            GetDlgItemAs<QPushButton>(w, 2)->click();
        });
        EXPECT_FALSE(SignIn_run(nullptr, p, "joe@x", &token));
        EXPECT_TRUE(token.isEmpty());
        EXPECT_TRUE(SignIn_lastError().isEmpty())
            << "cancelled, not failed: " << SignIn_lastError().toStdString();
        EXPECT_EQ(waiting.startsWith("No web browser could be opened."), !opens) << waiting.toStdString();
        EXPECT_TRUE(shownUrl.startsWith(QString::fromStdString(idp.url("/authorize?"))))
            << shownUrl.toStdString();
        EXPECT_EQ(shownUrl, opened);
        EXPECT_EQ(QApplication::clipboard()->text(), opened);
        EXPECT_TRUE(timeLeft == "Time left: 10:00" || timeLeft == "Time left: 9:59")
            << timeLeft.toStdString();
    }
    EXPECT_TRUE(openAlerts().empty());
    EXPECT_EQ(idp.count("token authorization_code"), 0);
}

// The time left counts down in minutes and seconds, to 0:00.
TEST_F(SignInUi, WaitWindowShowsTheTimeLeft) {
    SignInWait w(nullptr, "https://example.org/authorize?x=1", 61500, true);
    EXPECT_EQ(GetItemText(&w, SignInWait::IdTimeLeft), "Time left: 1:02");
    SignInWait over(nullptr, "https://example.org/authorize?x=1", 0, true);
    EXPECT_EQ(GetItemText(&over, SignInWait::IdTimeLeft), "Time left: 0:00");
}

}   // namespace
