// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/clientform.h"

#include <cstring>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "engine/alert.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "prefs/prefs.h"
#include "ui/mainform.h"
#include "ui/prefsform.h"

namespace {

// 240 x 145 dialog units; 18 less without the secret row.
constexpr int kWidth = 240;
// The full height includes the secret row, whose label sits at y 106 and edit at y 104.
constexpr int kHeight = 145;
// The client ID and secret rows sit 18 units apart (86 and 104). Without a secret, the dialog is
// 145 - 18 = 127 units high and the buttons rise from y 124 to 106.
constexpr int kSecretRow = 18;
// Coordinates are dialog units (x, y, width, height), scaled to pixels through u_ in Dlg_build.
// Ids 1901 to 1906 must equal the ClientForm enum, and 1 and 2 are the ids the constructor looks
// up as OK and Cancel. The intro and both edit texts are empty here and are filled from the
// provider.
const DlgItem kClientItems[] = {
    {1901, CtlKind::Static, "", 7, 7, 226, 56},
    {1902, CtlKind::Button, "Open the &Registration Page", 7, 66, 110, 14},
    {1903, CtlKind::StaticRight, "Application (client) &ID:", 7, 88, 80, 12},
    {1904, CtlKind::Edit, "", 90, 86, 143, 12},
    {1905, CtlKind::StaticRight, "Client &Secret:", 7, 106, 80, 12},
    {1906, CtlKind::EditPassword, "", 90, 104, 143, 12},
    {1, CtlKind::DefButton, "&OK", 133, 124, 48, 14},
    {2, CtlKind::Button, "&Cancel", 185, 124, 48, 14},
};
// The element count handed to Dlg_build together with the table.
constexpr int kClientCount = static_cast<int>(std::size(kClientItems));

// What to register, by provider; the redirect address is the listener of
// the browser sign-in (any port on 127.0.0.1).
struct Intro {
    const char* provider;
    const char* text;
};
// Looked up by exact, case-sensitive strcmp on the provider's name. Any other provider finds no
// row, and the intro label at the top stays empty.
constexpr Intro kIntros[] = {
    {"Microsoft",
     "Signing in with Microsoft needs an application registered with Microsoft; this copy of Conveyo "
     "brings none. Register one (App registrations, New registration) with the platform \"Mobile and "
     "desktop applications\" and the redirect address http://127.0.0.1, allow public client flows, and "
     "enter its Application (client) ID below."},
    {"Google",
     "Signing in with Google needs an OAuth client of your own; this copy of Conveyo brings none. Create "
     "one of the type \"Desktop app\" (it signs in through http://127.0.0.1) and enter its client ID and "
     "client secret below. Or choose the sign-in Password instead, with an app password from your Google "
     "account's security page."},
};

// Walks kIntros in order and returns the first text whose provider equals the name (passed through
// orEmpty), converted from UTF-8. Returns an empty QString when no row matches.
QString introOf(const OAuthProvider& p) {
    for (const Intro& i : kIntros)
        if (strcmp(i.provider, orEmpty(p.name)) == 0) return QString::fromUtf8(i.text);
    return QString();
}

// Warns with the given text, then puts the focus on the field at fault so it can be corrected at
// once. A null field leaves the focus where it is.
void caution(const char* error, QWidget* field) {
    ShowAlert("Caution", "-1", error, "");
    if (field) field->setFocus(Qt::OtherFocusReason);
}

}   // namespace

// provider_ keeps a reference, not a copy, so the provider must outlive the form. ClientForm_ask
// meets this by running the form modally within the call.
ClientForm::ClientForm(QWidget* owner, const OAuthProvider& provider) : QDialog(owner), provider_(provider) {
    traceLabel = "ClientForm";
    setObjectName(QStringLiteral("ClientForm"));
    setWindowTitle(QStringLiteral("Sign In with %1").arg(QString::fromUtf8(orEmpty(provider.name))));
    // Chosen before the font because Dlg_font is given the dialog's size in units: 145 with the
    // secret row, 127 without.
    int height = provider.wantsSecret ? kHeight : kHeight - kSecretRow;
    setFont(Dlg_font(owner, kWidth, height));
    SetDialogIcon(this);
    // The units come from the font just set, so every later u_.x and u_.y conversion matches the
    // scaled dialog.
    u_ = DlgUnits_fromFont(font());
    setFixedSize(u_.x(kWidth), u_.y(height));
    Dlg_build(this, kClientItems, kClientCount, u_);
    Dlg_fitLabels(this, u_);
    // Right-aligns OK and Cancel so their right edge is at 185 + 48 = 233 units, where Cancel ends
    // in the table, with 4 units between the buttons.
    ButtonRow_place({GetDlgItem(this, 1), GetDlgItem(this, 2)}, u_.x(185 + 48), u_.x(4));
    if (!provider.wantsSecret) {
        // The buttons take the place of the secret's row.
        for (int id : {IdSecretLbl, IdSecret}) GetDlgItem(this, id)->hide();
        // Each button moves up by the pixel height of 18 units, into the space the hidden secret
        // row left.
        for (int id : {1, 2})
            GetDlgItem(this, id)->move(GetDlgItem(this, id)->pos() - QPoint(0, u_.y(kSecretRow)));
    }
    GetDlgItemAs<QLabel>(this, IdIntro)->setText(introOf(provider));
    GetDlgItemAs<QLineEdit>(this, IdClientId)->setText(QString::fromUtf8(orEmpty(provider.clientId)));
    // Filled even when the secret row is hidden; OK_Action then ignores this field and passes an
    // empty secret.
    GetDlgItemAs<QLineEdit>(this, IdSecret)->setText(QString::fromUtf8(orEmpty(provider.clientSecret)));

    // The Link lives only for this click: it is created, given the provider's registration
    // address, opened and freed in turn.
    connect(GetDlgItemAs<QPushButton>(this, IdRegister), &QPushButton::clicked, this, [this] {
        Link* link = NewLink();
        link->target = QString::fromUtf8(orEmpty(provider_.registerUrl));
        OpenLink(link);
        FreeLink(link);
    });
    connect(GetDlgItemAs<QPushButton>(this, 1), &QPushButton::clicked, this, [this] { OK_Action(); });
    connect(GetDlgItemAs<QPushButton>(this, 2), &QPushButton::clicked, this, [this] { reject(); });
}

void ClientForm::OK_Action() {
    traceLabel = "ClientForm.OK_Action";
    QString id = FieldText(GetItemText(this, IdClientId));
    // A secret is kept as typed, as passwords are; none is a public client.
    QString secret = provider_.wantsSecret ? GetItemText(this, IdSecret) : QString();
    // A blank ID returns without accept(), so the dialog stays open with the focus back on the ID
    // field.
    if (id.isEmpty()) {
        caution("The Application (client) ID can not be blank.", GetDlgItem(this, IdClientId));
        return;
    }
    trace("Client id for %s given", orEmpty(provider_.name));
    // A negative result only warns. The form is still accepted, so ClientForm_ask reports it as
    // confirmed.
    if (prefs_saveClient(provider_.name, id.toUtf8().constData(), secret.toUtf8().constData()) < 0)
        ShowAlert("Caution", "-1", "The application (client) id could not be saved.",
                  "The settings file or the keyring could not be written; the id holds until the program "
                  "ends.");
    accept();
}

// Answers true at once, with no form, when the provider has a built-in client. Otherwise it
// answers true only when OK passed the blank-ID check; Cancel or any other end of the dialog gives
// false.
bool ClientForm_ask(QWidget* owner, const OAuthProvider& provider) {
    if (provider.builtInClient) return true;
    ClientForm form(owner, provider);
    return Dialog_exec(&form) == QDialog::Accepted;
}
