// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/smtpform.h"

#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "engine/alert.h"
#include "foundation/trace.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "ui/acctform.h"
#include "ui/mainform.h"

namespace {

// Short names for the help flags combined in the last column of kSmtpItems.
constexpr uint32_t kF1 = HelpF1;
constexpr uint32_t kWT = HelpWhatsThis;

// Template 1800: 198 x 177 dialog units.
constexpr int kWidth = 198;
constexpr int kHeight = 177;
// Each entry gives the control id, kind, text, and position and size in dialog units of the 198 x
// 177 template. Ids 1801-1811 match SMTPForm's Id constants, 1 and 2 are OK and Cancel, and -1
// marks items that are never looked up.
const DlgItem kSmtpItems[] = {
    {1811, CtlKind::StaticRight, "&Security:", 8, 9, 50, 12, 2700, kWT},
    {1801, CtlKind::DropList, "", 61, 7, 60, 48, 2700, kF1 | kWT},
    {-1, CtlKind::GroupBox, "Authentication", 8, 25, 182, 71},
    {-1, CtlKind::StaticRight, "&Type:", 18, 42, 40, 12},
    {1802, CtlKind::DropList, "", 61, 40, 60, 60, 2705, kF1 | kWT},
    {1810, CtlKind::Button, "Sig&n In...", 124, 40, 56, 13, 2715, kF1 | kWT},
    {1803, CtlKind::StaticRight, "&User Name:", 18, 60, 40, 12, 2710, kWT},
    {1804, CtlKind::Edit, "", 61, 58, 119, 12, 2710, kF1},
    {1805, CtlKind::StaticRight, "&Password:", 18, 78, 40, 12, 2720, kWT},
    {1806, CtlKind::EditPassword, "", 61, 76, 119, 12, 2720, kF1},
    {1807, CtlKind::CheckBox, "&Verify mail format", 12, 102, 79, 12, 2730, kF1 | kWT},
    {1808, CtlKind::StaticRight, "&From Account:", 8, 120, 49, 12, 2740, kWT},
    {1809, CtlKind::Edit, "", 61, 118, 119, 12, 2740, kF1},
    {-1, CtlKind::Static, "Do not enter a From Account unless it is required by your SMTP server.", 12, 133,
     164, 21},
    {1, CtlKind::DefButton, "&OK", 90, 158, 48, 14, 2750, kF1 | kWT},
    {2, CtlKind::Button, "&Cancel", 142, 158, 48, 14, 2760, kF1 | kWT},
};
constexpr int kSmtpCount = static_cast<int>(std::size(kSmtpItems));

// The authentication choices: none, a password, then one per OAuth 2.0
// provider (stored as "1" with the provider).
constexpr const char* kAuths[] = {"None", "Login", "Microsoft", "Google"};
// Parallel to kAuths: entry i names the provider of choice i, and the first two are empty because
// they use no sign-in. Choice 3 is stored as auth "1" with oauth "Google".
constexpr const char* kAuthProviders[] = {"", "", "Microsoft", "Google"};
// Choice indexes from here on are OAuth 2.0 sign-ins, and provider() returns a name only for them.
constexpr int kFirstOAuth = 2;

// Focus moves only to an enabled field, so a disabled Security list or Sign In button is not
// focused.
void caution(const char* error, const char* expl, QWidget* field) {
    ShowAlert("Caution", "-1", error, expl);
    if (field && field->isEnabled()) field->setFocus(Qt::OtherFocusReason);
}

}   // namespace

// The font must be set before the dialog units are taken from it, and the units are needed before
// sizing and building the controls. Form_Open runs last because it fills controls that Dlg_build
// creates.
SMTPForm::SMTPForm(QWidget* owner, SmtpOptions* options) : QDialog(owner), options_(options) {
    traceLabel = "SMTPForm";
    setObjectName(QStringLiteral("SMTPForm"));
    setWindowTitle(QStringLiteral("SMTP Options"));
    setFont(Dlg_font(owner, kWidth, kHeight));
    SetDialogIcon(this);
    u_ = DlgUnits_fromFont(font());
    setFixedSize(u_.x(kWidth), u_.y(kHeight));
    Dlg_build(this, kSmtpItems, kSmtpCount, u_);
    // The 13 matches the number of ids that HelpInit passes.
    help_ = new HelpList(this, 13);
    Dlg_fitLabels(this, u_);
    // The value passed is Cancel's right edge in the template (142 + 48 = 190 units), with a
    // 4-unit gap between the buttons.
    ButtonRow_place({GetDlgItem(this, 1), GetDlgItem(this, 2)}, u_.x(142 + 48), u_.x(4));

    auto* security = GetDlgItemAs<QComboBox>(this, IdSecure);
    SecureList_fill(security);
    DropList_fit(security, u_, 7, 12);
    auto* auth = GetDlgItemAs<QComboBox>(this, IdAuth);
    for (const char* a : kAuths) auth->addItem(QString::fromLatin1(a));
    auth->setCurrentIndex(0);
    DropList_fit(auth, u_, 40, 12);
    // activated fires only on the user's own choice, so Form_Open's setCurrentIndex keeps the
    // stored token.
    connect(auth, &QComboBox::activated, this, [this] {
        traceLabel = "SMTPForm";
        trace("SMTPForm_smtpAuthFld CBN_SELCHANGE message");
        token_.clear();   // a token belongs to the provider it came from
        smtpAuthFld_SelChange();
    });
    connect(GetDlgItemAs<QPushButton>(this, IdSignIn), &QPushButton::clicked, this,
            [this] { startSignIn(); });
    connect(GetDlgItemAs<QPushButton>(this, 1), &QPushButton::clicked, this, [this] { OK_Action(); });
    connect(GetDlgItemAs<QPushButton>(this, 2), &QPushButton::clicked, this, [this] { reject(); });

    Form_Open();
}

SMTPForm::~SMTPForm() {
    traceLabel = "SMTPForm";
    trace("SMTPForm WM_DESTROY");
}

void SMTPForm::HelpInit() {
    Dlg_helpInit(help_, this, kSmtpItems, kSmtpCount,
                 {1811, 1801, 1802, 1810, 1803, 1804, 1805, 1806, 1807, 1808, 1809, 1, 2});
}

void SMTPForm::Form_Open() {
    traceLabel = "SMTPForm.Form_Open";
    HelpInit();
    SmtpOptions empty;
    const SmtpOptions& o = options_ ? *options_ : empty;

    auto* secure = GetDlgItemAs<QComboBox>(this, IdSecure);
    // A stored value outside None..STARTTLS shows as TLS.
    secure->setCurrentIndex(o.secure >= kSecureNone && o.secure <= kSecureStartTls ? o.secure : kSecureTls);
    // Without TLS only "None" can be chosen; a secured choice stays usable
    // so that it can be changed.
    if (globals.tlsOk == 0 && o.secure == kSecureNone) secure->setEnabled(false);

    auto* auth = GetDlgItemAs<QComboBox>(this, IdAuth);
    bool ok = false;
    // Only "0" and "1" are valid; anything else, such as "2" or "x", falls back to None.
    int index = o.auth.trimmed().toInt(&ok, 10);
    index = ok && index >= 0 && index < kFirstOAuth ? index : 0;
    // A stored "1" becomes an OAuth choice when oauth names a provider: auth "1" with oauth
    // "Microsoft" gives index 2. With no matching provider it stays Login.
    for (int i = kFirstOAuth; index == 1 && i < static_cast<int>(std::size(kAuthProviders)); ++i)
        if (o.oauth == QLatin1String(kAuthProviders[i])) index = i;
    auth->setCurrentIndex(index);
    // A token is kept only when an OAuth choice was restored, so the hint in smtpAuthFld_SelChange
    // can tell whether one is present.
    token_ = index >= kFirstOAuth ? o.token : QString();
    smtpAuthFld_SelChange();

    // The password is all of the text after the first ":", so it may hold
    // ":" itself.
    int colon = static_cast<int>(o.login.indexOf(QLatin1Char(':')));
    // "bob:pa:ss" splits into user "bob" and password "pa:ss". A login without ":" is all user
    // name.
    GetDlgItemAs<QLineEdit>(this, IdUser)->setText(colon >= 0 ? o.login.left(colon) : o.login);
    GetDlgItemAs<QLineEdit>(this, IdPass)->setText(colon >= 0 ? o.login.mid(colon + 1) : QString());

    GetDlgItemAs<QCheckBox>(this, IdVfy)->setChecked(o.vfy);
    GetDlgItemAs<QLineEdit>(this, IdFrom)->setText(o.from);
}

// None disables the user name, password and Sign In. Login enables the user name and password. An
// OAuth choice enables the user name and Sign In, and leaves the password disabled with a hint
// that depends on whether a token is held.
void SMTPForm::smtpAuthFld_SelChange() {
    int index = GetDlgItemAs<QComboBox>(this, IdAuth)->currentIndex();
    bool oauth = index >= kFirstOAuth;
    GetDlgItem(this, IdUser)->setEnabled(index >= 1);
    auto* pass = GetDlgItemAs<QLineEdit>(this, IdPass);
    pass->setEnabled(index == 1);
    pass->setPlaceholderText(SignIn_hint(oauth, !token_.isEmpty()));
    GetDlgItem(this, IdSignIn)->setEnabled(oauth);
}

QString SMTPForm::provider() const {
    int index = GetDlgItemAs<QComboBox>(this, IdAuth)->currentIndex();
    // For example, index 3 gives "Google", while indexes 0 and 1 give "".
    return QString::fromLatin1(index >= kFirstOAuth ? kAuthProviders[index] : "");
}

void SMTPForm::startSignIn() {
    traceLabel = "SMTPForm.startSignIn";
    // The sign-in writes the new refresh token into token_. The call after it refreshes the
    // password field's hint to show that a token is now held.
    Dlg_runSignIn(this, provider(), FieldText(GetItemText(this, IdUser)), &token_);
    smtpAuthFld_SelChange();
}

// The checks run in order, and the first one that fails shows an alert and returns with the dialog
// still open. options_ is written only after every check passes.
void SMTPForm::OK_Action() {
    traceLabel = "SMTPForm.OK_Action";
    QString user = FieldText(GetItemText(this, IdUser));
    // A password is kept exactly as typed; one of blanks only counts as empty.
    QString pass = GetItemText(this, IdPass);
    // "   " becomes "", but " x " stays as typed.
    if (pass.trimmed().isEmpty()) pass.clear();
    QString from = FieldText(GetItemText(this, IdFrom));
    int authIndex = GetDlgItemAs<QComboBox>(this, IdAuth)->currentIndex();
    QString oauth = provider();

    // Only Login needs a password. The focus goes to the first blank field, the user name before
    // the password.
    if (authIndex == 1 && (user.isEmpty() || pass.isEmpty())) {
        caution("The User Name and Password can not be blank.", "",
                GetDlgItem(this, user.isEmpty() ? IdUser : IdPass));
        return;
    }
    if (!oauth.isEmpty() && user.isEmpty()) {
        caution("The User Name can not be blank.", "Enter the address you sign in with.",
                GetDlgItem(this, IdUser));
        return;
    }
    if (!oauth.isEmpty() && token_.isEmpty()) {
        std::string expl = "Press Sign In... to sign in with the " + oauth.toStdString() +
                           " account of the user name. Your web browser opens the sign-in page.";
        caution("The SMTP server is not signed in.", expl.c_str(), GetDlgItem(this, IdSignIn));
        return;
    }
    auto* security = GetDlgItemAs<QComboBox>(this, IdSecure);
    // A TLS or STARTTLS choice passes, and only None is refused for a sign-in.
    if (!oauth.isEmpty() && security->currentIndex() == kSecureNone) {
        std::string err = "Signing in with " + oauth.toStdString() + " needs a secured connection.";
        caution(
            err.c_str(),
            "Choose SSL/TLS or STARTTLS as Security: the sign-in's access token is never sent in plain text.",
            security);
        return;
    }
    // A password typed before choosing a sign-in is not kept.
    if (!oauth.isEmpty()) pass.clear();
    // The login is stored as user ":" password: a ":" in the user name would
    // move part of it into the password.
    if (user.contains(QLatin1Char(':'))) {
        caution("The User Name can not contain \":\".", "", GetDlgItem(this, IdUser));
        return;
    }
    if (!from.isEmpty()) {
        // "a@b" passes, while "a@" and "a" fail. Only the part after the first "@" is checked.
        int at = static_cast<int>(from.indexOf(QLatin1Char('@')));
        if (at < 0 || from.mid(at + 1).trimmed().isEmpty()) {
            std::string expl =
                std::string("The From Account should be in the form \"") + kExampleAddress + "\".";
            caution("The From Account is invalid.", expl.c_str(), GetDlgItem(this, IdFrom));
            return;
        }
    }

    if (options_) {
        options_->secure = security->currentIndex();
        // Every OAuth choice is stored as "1", like Login; the oauth field tells them apart, as
        // Form_Open expects.
        options_->auth = QString::number(authIndex <= 0 ? 0 : 1);
        options_->oauth = oauth;
        options_->token = oauth.isEmpty() ? QString() : token_;
        // An empty user name and password give an empty login. Otherwise Login gives "bob:secret"
        // and an OAuth choice gives "bob:".
        options_->login = user.isEmpty() && pass.isEmpty() ? QString() : user + QLatin1Char(':') + pass;
        options_->vfy = GetDlgItemAs<QCheckBox>(this, IdVfy)->isChecked();
        options_->from = from;
    }
    accept();
}
