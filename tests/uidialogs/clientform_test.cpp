// SPDX-License-Identifier: GPL-3.0-or-later
// The application (client) id form: what it offers for each provider, what
// OK saves, and that a build with its own client id never shows it.
#include "ui/clientform.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "uifixture.h"

namespace {

struct ClientFormTest : DlgFixture {
    static OAuthProvider& provider(const char* name) {
        return *const_cast<OAuthProvider*>(prefs_oauthProvider(name));
    }
    static void typeIn(QWidget* form, int id, const QString& text) {
        auto* e = GetDlgItemAs<QLineEdit>(form, id);
        e->setFocus();
        e->selectAll();
        QTest::keyClicks(e, text);
    }
};

}   // namespace

// Google's form takes the id and the secret and says where the app password
// is instead; Microsoft's has no secret row, its buttons where that row was.
// OK saves them; the secret goes to the file only as the secrets do.
TEST_F(ClientFormTest, SavesTheIdAndSecretEachProviderTakes) {
    struct {
        const char* provider;
        bool secretRow;
        const char* introPart;
        const char* secret;
        const char* fileLines;
    } cases[] = {
        {"Google", true, "app password", "Secret-5",
         "OAuthGoogleClientId=app-id.example\nOAuthGoogleClientSecret=Secret-5\n"},
        {"Microsoft", false, "http://127.0.0.1", "", "OAuthMicrosoftClientId=app-id.example\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        ClientForm form(nullptr, provider(c.provider));
        activate(&form);
        EXPECT_NE(GetItemText(&form, ClientForm::IdIntro).indexOf(c.introPart), -1);
        EXPECT_EQ(GetDlgItem(&form, ClientForm::IdSecret)->isVisible(), c.secretRow);
        QWidget* cancel = GetDlgItem(&form, 2);
        EXPECT_LE(cancel->geometry().bottom(), form.height());
        EXPECT_GT(cancel->y(), GetDlgItem(&form, ClientForm::IdClientId)->geometry().bottom());
        if (!c.secretRow)
            EXPECT_LT(cancel->y(), GetDlgItem(&form, ClientForm::IdSecret)->geometry().bottom());

        // No id, no sign-in.
        QTest::mouseClick(GetDlgItemAs<QPushButton>(&form, 1), Qt::LeftButton);
        ASSERT_EQ(rec.alerts.size(), 1u);
        EXPECT_EQ(rec.alerts[0], "Caution|-1|The Application (client) ID can not be blank.|");
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(QApplication::focusWidget(), GetDlgItem(&form, ClientForm::IdClientId));
        rec.alerts.clear();

        typeIn(&form, ClientForm::IdClientId, "  app-id.example ");
        if (c.secretRow) typeIn(&form, ClientForm::IdSecret, c.secret);
        QTest::mouseClick(GetDlgItemAs<QPushButton>(&form, 1), Qt::LeftButton);
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_TRUE(rec.alerts.empty());
        EXPECT_NE(settingsText().find(c.fileLines), std::string::npos) << settingsText();
        EXPECT_STREQ(provider(c.provider).clientId, "app-id.example");
        EXPECT_STREQ(provider(c.provider).clientSecret, c.secret);
    }
    // Shown again, the form offers what was saved, the secret as dots.
    ClientForm again(nullptr, provider("Google"));
    EXPECT_EQ(GetItemText(&again, ClientForm::IdClientId), "app-id.example");
    auto* secret = GetDlgItemAs<QLineEdit>(&again, ClientForm::IdSecret);
    EXPECT_EQ(secret->text(), "Secret-5");
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
}

// A build that brings its client id signs in at once; Cancel ends it.
TEST_F(ClientFormTest, AskedOnlyWithoutABuiltInClient) {
    OAuthProvider& p = provider("Microsoft");
    p.builtInClient = true;
    EXPECT_TRUE(ClientForm_ask(nullptr, p));
    p.builtInClient = false;
    whenOpen<ClientForm>([](ClientForm* f) { f->reject(); });
    EXPECT_FALSE(ClientForm_ask(nullptr, p));
    EXPECT_EQ(settingsText().find("OAuthMicrosoftClientId"), std::string::npos);
}
