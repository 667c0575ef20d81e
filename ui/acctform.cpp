// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/acctform.h"

#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include "engine/alert.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/accttypes.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "protocols/smtp.h"
#include "ui/mainform.h"

namespace {

// The help flags the item table combines for each control.
constexpr uint32_t kF1 = HelpF1;
constexpr uint32_t kWT = HelpWhatsThis;

// Template 1700: 207 x 228 dialog units; the title is set when it opens.
constexpr int kWidth = 207;
constexpr int kHeight = 228;
const DlgItem kAcctItems[] = {
    {-1, CtlKind::GroupBox, "E-mail Account", 8, 7, 189, 146},
    {1702, CtlKind::StaticRight, "E-mail &Address:", 18, 24, 49, 12, 2310, kWT},
    {1703, CtlKind::Edit, "", 70, 22, 119, 12, 2310, kF1},
    {1716, CtlKind::StaticRight, "S&ign-in:", 18, 42, 49, 12, 2325, kWT},
    {1717, CtlKind::DropList, "", 70, 40, 60, 48, 2325, kF1 | kWT},
    {1718, CtlKind::Button, "Sig&n In...", 133, 40, 56, 13, 2327, kF1 | kWT},
    {1706, CtlKind::StaticRight, "&Password:", 18, 60, 49, 12, 2330, kWT},
    {1707, CtlKind::EditPassword, "", 70, 58, 60, 12, 2330, kF1},
    {-1, CtlKind::StaticRight, "Account &Type:", 18, 78, 49, 12},
    {1701, CtlKind::DropList, "", 70, 76, 60, 60, 2300, kF1 | kWT},
    {1708, CtlKind::StaticRight, "&Mail Server:", 18, 96, 49, 12, 2340, kWT},
    {1709, CtlKind::Edit, "", 70, 94, 119, 12, 2340, kF1},
    {1719, CtlKind::StaticRight, "&Security:", 18, 114, 49, 12, 2345, kWT},
    {1710, CtlKind::DropList, "", 70, 112, 60, 48, 2345, kF1 | kWT},
    {1704, CtlKind::StaticRight, "&User Name:", 18, 132, 49, 12, 2320, kWT},
    {1705, CtlKind::Edit, "", 70, 130, 119, 12, 2320, kF1},
    // In the place of server, security and user name, which web-mail types hide.
    {1720, CtlKind::Static, "", 18, 95, 171, 31},
    {1721, CtlKind::Button, "", 70, 128, 119, 14, 2347, kF1 | kWT},
    {1711, CtlKind::StaticRight, "&Forward To:", 18, 161, 49, 12, 2350, kWT},
    {1712, CtlKind::Edit, "", 70, 159, 119, 12, 2350, kF1},
    {1713, CtlKind::EditMulti, "", 70, 159, 119, 36, 2350, kF1},
    {1714, CtlKind::CheckBox, "&Leave mail on server", 16, 175, 193, 10, 2360, kF1 | kWT},
    {1715, CtlKind::CheckBox, "&Enable this account", 16, 188, 193, 10, 2365, kF1 | kWT},
    {1, CtlKind::DefButton, "&OK", 99, 208, 48, 15, 2370, kF1 | kWT},
    {2, CtlKind::Button, "&Cancel", 151, 208, 48, 15, 2380, kF1 | kWT},
};
constexpr int kAcctCount = static_cast<int>(std::size(kAcctItems));

// Every caller checks for a null row before using it.
const AcctTypeRow* typeOf(const QString& type) { return acctType_find(type.toUtf8().constData()); }

// Today's providers: a preset whose server is filled in (and may be changed).
const AcctTypeRow* presetOf(const QString& type) {
    // A fixed type is not a preset even if it has a server; for such types OK_Action takes the
    // server from AcctType_server instead.
    const AcctTypeRow* t = typeOf(type);
    return t && t->server && !t->fixed ? t : nullptr;
}

// The offer to move to another type; acctTypeFld_SelChange shows its note and button, and
// switchType carries it out.
const AcctTypeSwitch* switchFor(const QString& type) {
    const AcctTypeRow* t = typeOf(type);
    return t ? t->switchOffer : nullptr;
}

// The sign-in choices: index 0 a password, then one per OAuth 2.0 provider.
constexpr const char* kSignIns[] = {"Password", "Microsoft", "Google"};
// Parallel to kSignIns, entry by entry. Index 0's empty string stands for password sign-in, which
// is why signInProvider returns an empty string for it.
constexpr const char* kSignInProviders[] = {"", "Microsoft", "Google"};

// Types whose server, security and user name the user sees and may change.
bool showsServer(const QString& type) {
    const AcctTypeRow* t = typeOf(type);
    return t && t->showsServer;
}

// Stored flags are written as "-1" for true and "0" for false; reading goes through str_toBool.
bool textBool(const QString& s) { return str_toBool(s.toUtf8().constData()) != 0; }
QString boolText(bool b) { return QString::fromLatin1(b ? "-1" : "0"); }

// Focus moves only to a visible field, because the rows hidden for some types cannot take it.
void caution(const char* error, const char* expl, QWidget* field) {
    ShowAlert("Caution", "-1", error, expl);
    if (field && field->isVisible()) field->setFocus(Qt::OtherFocusReason);
}

}   // namespace

// Types are searched in table order and the first matching domain wins. A domain ending in '.'
// matches as a prefix, any other only as the whole domain. "POP" is returned when nothing matches.
const char* AcctType_fromDomain(const QString& domain) {
    for (const AcctTypeRow& t : kAcctTypes)
        for (const char* d : t.domains) {
            // A null entry ends a type's domain list.
            if (!d) break;
            QLatin1String text(d);
            // "hotmail." stands for the service under any country suffix.
            bool match = text.endsWith(QLatin1Char('.')) ? domain.startsWith(text, Qt::CaseInsensitive)
                                                         : domain.compare(text, Qt::CaseInsensitive) == 0;
            if (match) return t.name;
        }
    return "POP";
}

// The server a type always uses, or null; OK_Action puts it in place of whatever is in the server
// field.
const char* AcctType_server(const QString& type) {
    const AcctTypeRow* t = typeOf(type);
    return t ? t->stored : nullptr;
}

AcctForm::AcctForm(PrefsForm* prefs) : QDialog(prefs), prefs_(prefs) {
    traceLabel = "AcctForm.Form_Open";
    setObjectName(QStringLiteral("AcctForm"));
    // The extra height of the multi-line forward list is passed along with the template size.
    setFont(Dlg_font(prefs, kWidth, kHeight, kFwdListExtra));
    SetDialogIcon(this);
    u_ = DlgUnits_fromFont(font());
    setFixedSize(u_.x(kWidth), u_.y(kHeight));
    Dlg_build(this, kAcctItems, kAcctCount, u_);
    help_ = new HelpList(this, 22);
    Dlg_fitLabels(this, u_);
    // OK and Cancel are placed in a row ending at Cancel's right edge in the template (151 + 48
    // units), with a 4-unit gap.
    ButtonRow_place({GetDlgItem(this, 1), GetDlgItem(this, 2)}, u_.x(151 + 48), u_.x(4));
    DropList_fit(GetDlgItem(this, IdType), u_, 76, 12);
    auto* signInBox = GetDlgItemAs<QComboBox>(this, IdSignIn);
    for (const char* s : kSignIns) signInBox->addItem(QString::fromLatin1(s));
    DropList_fit(signInBox, u_, 40, 12);
    auto* security = GetDlgItemAs<QComboBox>(this, IdSecure);
    SecureList_fill(security);
    DropList_fit(security, u_, 112, 12);
    auto* note = GetDlgItemAs<QLabel>(this, IdSwitchNote);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // acctFwd gathers what the FwdFields helpers work on: both forward fields, the controls below
    // them, the dialog's starting height and the extra height of the multi-line form.
    acctFwd.dlg = this;
    acctFwd.single = GetDlgItemAs<QLineEdit>(this, IdFwd);
    acctFwd.multi = GetDlgItemAs<QPlainTextEdit>(this, IdFwdMulti);
    acctFwd.multi->hide();
    acctFwd.below = {GetDlgItem(this, 2), GetDlgItem(this, 1), GetDlgItem(this, IdLeave),
                     GetDlgItem(this, IdEnable)};
    acctFwd.initialHeight = height();
    acctFwd.extra = u_.py(kFwdListExtra);
    FwdFields_watchEnter(acctFwd);
    FwdFields_breakAtCommas(acctFwd);
    // Each forward field reports its own edits, so the helper knows which of the two changed.
    connect(acctFwd.single, &QLineEdit::textChanged, this, [this] { acctFwdFld_TextChange(acctFwd.single); });
    connect(acctFwd.multi, &QPlainTextEdit::textChanged, this,
            [this] { acctFwdFld_TextChange(acctFwd.multi); });

    // The filter catches Tab and focus loss on the address field, so a type can be guessed from
    // the domain.
    GetDlgItem(this, IdAddr)->installEventFilter(this);
    // The preset is applied before the rows are shown and hidden, so acctTypeFld_SelChange sees
    // the sign-in choice the preset picked.
    connect(GetDlgItemAs<QComboBox>(this, IdType), &QComboBox::activated, this, [this] {
        traceLabel = "AcctForm";
        trace("AcctForm_acctTypeFld CBN_SELCHANGE message");
        applyPreset();
        acctTypeFld_SelChange();
    });
    connect(signInBox, &QComboBox::activated, this, [this] {
        token_.clear();   // a token belongs to the provider it came from
        // Refreshes the password field's state and hint for the new choice.
        showSignIn();
    });
    connect(GetDlgItemAs<QPushButton>(this, IdSignInBtn), &QPushButton::clicked, this,
            [this] { startSignIn(); });
    connect(GetDlgItemAs<QPushButton>(this, IdSwitch), &QPushButton::clicked, this, [this] { switchType(); });
    // OK goes through OK_Action, which accepts only when every check passes. Cancel rejects at
    // once.
    connect(GetDlgItemAs<QPushButton>(this, 1), &QPushButton::clicked, this, [this] { OK_Action(); });
    connect(GetDlgItemAs<QPushButton>(this, 2), &QPushButton::clicked, this, [this] { reject(); });

    Form_Open();
}

AcctForm::~AcctForm() {
    traceLabel = "AcctForm";
    trace("AcctForm WM_DESTROY");
}

void AcctForm::HelpInit() {
    traceLabel = "AcctForm.HelpInit";
    Dlg_helpInit(help_, this, kAcctItems, kAcctCount,
                 {1701, 1702, 1703, 1704, 1705, 1706, 1707, 1708, 1709, 1710, 1711,
                  1712, 1713, 1714, 1715, 1716, 1717, 1718, 1719, 1721, 1,    2});
}

// Tab and focus loss both call acctAddrFld_LostFocus. When the first call has set a type, the
// second returns at once because the type is no longer blank.
bool AcctForm::eventFilter(QObject* obj, QEvent* ev) {
    // Tab out of the address: the type it gives, and the rows that type
    // enables, are in place before Tab looks for the next field.
    if (ev->type() == QEvent::KeyPress && obj == GetDlgItem(this, IdAddr) &&
        static_cast<QKeyEvent*>(ev)->key() == Qt::Key_Tab)
        acctAddrFld_LostFocus();
    if (ev->type() == QEvent::FocusOut && obj == GetDlgItem(this, IdAddr)) {
        traceLabel = "AcctForm";
        trace("AcctForm_acctAddrFld EN_KILLFOCUS message");
        acctAddrFld_LostFocus();
    }
    return QDialog::eventFilter(obj, ev);
}

void AcctForm::Form_Open() {
    traceLabel = "AcctForm.Form_Open";
    HelpInit();
    acctFwd.multiLine = false;

    auto* type = GetDlgItemAs<QComboBox>(this, IdType);
    // Index 0 means no type. OK_Action refuses it, and a type is guessed from the address only
    // while it is selected.
    type->addItem(QStringLiteral(" "));   // no type yet
    for (const AcctTypeRow& t : kAcctTypes) type->addItem(QString::fromLatin1(t.name));
    // Shows the whole type list without scrolling.
    type->setMaxVisibleItems(type->count());
    type->setCurrentIndex(0);

    auto* leave = GetDlgItemAs<QCheckBox>(this, IdLeave);
    auto* enable = GetDlgItemAs<QCheckBox>(this, IdEnable);
    // row_ is -1 when adding an account, including change mode with no selected row (a negative
    // selectedRow).
    row_ = globals.acctFormMode == 1 ? prefs_->selectedRow() : -1;
    if (row_ < 0) {
        setWindowTitle(QStringLiteral("Add Account"));
        type->setCurrentIndex(0);
        acctTypeFld_SelChange();
        leave->setChecked(false);
        enable->setChecked(true);
    } else {
        trace("AcctForm account index is %i", row_);
        setWindowTitle(QStringLiteral("Change Account"));
        QStringList f = prefs_->acctRow(row_);
        GetDlgItemAs<QLineEdit>(this, IdAddr)->setText(f[AcctAddr]);
        GetDlgItemAs<QLineEdit>(this, IdUser)->setText(f[AcctUser]);
        GetDlgItemAs<QLineEdit>(this, IdPass)->setText(f[AcctPass]);
        GetDlgItemAs<QLineEdit>(this, IdServer)->setText(f[AcctServer]);
        acctFwd.fieldSync = false;
        acctFwd.single->setText(f[AcctFwd]);
        leave->setChecked(textBool(f[AcctLeave]));
        GetDlgItemAs<QComboBox>(this, IdSecure)
            ->setCurrentIndex(prefs_secureMode(f[AcctSecure].toUtf8().constData()));
        enable->setChecked(textBool(f[AcctEnable]));
        // The sign-in choice and token are restored before the type. acctTypeFld_SelChange then
        // resets both if the type does not allow OAuth, and showSignIn reads token_ for its hint.
        // applyPreset is not called here, so the stored server and user name are kept.
        selectSignIn(f[AcctOAuth]);
        token_ = f[AcctToken];
        selectType(f[AcctType]);
        acctTypeFld_SelChange();
    }
    // An empty forward field shows "(default)", the same value OK_Action stores for an empty
    // field.
    if (FwdFields_text(acctFwd).isEmpty()) acctFwd.single->setText(QStringLiteral("(default)"));
    trace("AcctForm Form_Open exit");
}

// The comparison ignores case, and the search starts at 1 so the blank entry can never match.
// Unknown text selects the blank entry.
void AcctForm::selectType(const QString& text) {
    auto* type = GetDlgItemAs<QComboBox>(this, IdType);
    for (int i = 1; i < type->count(); ++i)
        if (type->itemText(i).compare(text, Qt::CaseInsensitive) == 0) {
            type->setCurrentIndex(i);
            return;
        }
    type->setCurrentIndex(0);
}

// Starts from password sign-in, so an empty or unknown provider name leaves it selected.
void AcctForm::selectSignIn(const QString& provider) {
    auto* signIn = GetDlgItemAs<QComboBox>(this, IdSignIn);
    signIn->setCurrentIndex(0);
    for (int i = 1; i < static_cast<int>(std::size(kSignInProviders)); ++i)
        if (provider == QLatin1String(kSignInProviders[i])) signIn->setCurrentIndex(i);
}

QString AcctForm::signInProvider() const {
    int i = GetDlgItemAs<QComboBox>(this, IdSignIn)->currentIndex();
    // An index of 0, or -1 when nothing is current, gives an empty provider.
    return QString::fromLatin1(i > 0 ? kSignInProviders[i] : "");
}

// With OAuth, the password is disabled and cleared. The hint comes from SignIn_hint, given whether
// OAuth is on and whether a token is held.
void AcctForm::showSignIn() {
    bool oauth = !signInProvider().isEmpty();
    auto* pass = GetDlgItemAs<QLineEdit>(this, IdPass);
    pass->setEnabled(!oauth);
    pass->setPlaceholderText(SignIn_hint(oauth, !token_.isEmpty()));
    if (oauth) pass->clear();
    GetDlgItem(this, IdSignInBtn)->setEnabled(oauth);
}

void AcctForm::startSignIn() {
    traceLabel = "AcctForm.startSignIn";
    // The trimmed address is passed, and any token obtained is written into token_.
    Dlg_runSignIn(this, signInProvider(), FieldText(GetItemText(this, IdAddr)), &token_);
    showSignIn();
}

// The server is cleared only if it still holds what the previous preset filled in, so a server the
// user typed survives. For example, a preset fills server S; choosing a type with no preset then
// clears S, but not a field the user changed to T.
void AcctForm::applyPreset() {
    QString type = GetDlgItemAs<QComboBox>(this, IdType)->currentText();
    const AcctTypeRow* p = presetOf(type);
    // A preset's server is no use to the next type chosen.
    auto* server = GetDlgItemAs<QLineEdit>(this, IdServer);
    if (!filledServer_.isEmpty() && server->text() == filledServer_) server->clear();
    filledServer_.clear();
    if (!p) return;
    filledServer_ = QString::fromLatin1(p->server);
    server->setText(filledServer_);
    // Without a TLS library no secure choice can be made.
    if (globals.tlsOk) GetDlgItemAs<QComboBox>(this, IdSecure)->setCurrentIndex(p->secure);
    // The user name is cleared because OK_Action fills an empty one with the whole address for
    // presets.
    GetDlgItemAs<QLineEdit>(this, IdUser)->clear();
    // The sign-in is changed only when it differs, so a token already held for the preset's
    // provider is kept.
    if (signInProvider() != QLatin1String(p->signIn)) {
        selectSignIn(QString::fromLatin1(p->signIn));
        token_.clear();
    }
}

// Moves to the offered type and applies it the same way a choice from the list does; with no
// offer, nothing happens.
void AcctForm::switchType() {
    const AcctTypeSwitch* s = switchFor(GetDlgItemAs<QComboBox>(this, IdType)->currentText());
    if (!s) return;
    selectType(QString::fromLatin1(s->to));
    applyPreset();
    acctTypeFld_SelChange();
}

void AcctForm::acctTypeFld_SelChange() {
    traceLabel = "AcctForm.acctTypeFld_SelChange";
    QString type = GetDlgItemAs<QComboBox>(this, IdType)->currentText();
    auto* secure = GetDlgItemAs<QComboBox>(this, IdSecure);
    auto* leave = GetDlgItemAs<QCheckBox>(this, IdLeave);
    bool protocol = showsServer(type);
    // These six rows show or hide together; for types that hide them, the note and button (1720,
    // 1721) take their place.
    for (int id : {IdServerLbl, IdServer, IdSecureLbl, IdSecure, IdUserLbl, IdUser})
        GetDlgItem(this, id)->setVisible(protocol);
    const AcctTypeSwitch* sw = switchFor(type);
    GetDlgItem(this, IdSwitchNote)->setVisible(sw != nullptr);
    GetDlgItem(this, IdSwitch)->setVisible(sw != nullptr);
    if (sw) {
        GetDlgItemAs<QLabel>(this, IdSwitchNote)->setText(QString::fromLatin1(sw->note));
        GetDlgItemAs<QPushButton>(this, IdSwitch)->setText(QString::fromLatin1(sw->button));
    }
    // OAuth 2.0 goes with the mail protocols; the web pages and the fixed
    // presets other than Gmail take a password.
    const AcctTypeRow* row = typeOf(type);
    bool oauthOk = row && row->oauth;
    auto* signIn = GetDlgItemAs<QComboBox>(this, IdSignIn);
    // Forcing password sign-in also drops the token, because a token belongs to its provider.
    if (!oauthOk && signIn->currentIndex() != 0) {
        signIn->setCurrentIndex(0);
        token_.clear();
    }
    signIn->setEnabled(oauthOk);
    showSignIn();
    if (protocol) {
        // Without TLS only "None" can be chosen; a secured account's choice
        // stays usable so that it can be changed.
        secure->setEnabled(globals.tlsOk != 0 || secure->currentIndex() != kSecureNone);
        leave->setEnabled(true);
        // Help id 2360 goes with the enabled checkbox and 2362 with the disabled, unchecked one.
        SetHelpId(help_, leave, 2360);
    } else if (row && row->serviceLeaves) {
        // Gmail itself decides what happens to collected mail.
        leave->setChecked(false);
        leave->setEnabled(false);
        SetHelpId(help_, leave, 2362);
    } else {
        leave->setEnabled(true);
        SetHelpId(help_, leave, 2360);
    }
}

void AcctForm::acctAddrFld_LostFocus() {
    traceLabel = "AcctForm.acctAddrFld_LostFocus";
    // Guesses a type only while none is chosen, so the user's choice is never overwritten.
    if (GetDlgItemAs<QComboBox>(this, IdType)->currentIndex() != 0) return;
    QString addr = GetItemText(this, IdAddr);
    int at = static_cast<int>(addr.indexOf(QLatin1Char('@')));
    // The domain is whatever follows the first '@', trimmed by FieldText. With no '@', or nothing
    // after it, the domain is empty and no type is set.
    QString domain = at >= 0 ? FieldText(addr.mid(at + 1)) : QString();
    trace("wkAddrFld: %s  wkDomain: %s", addr.toUtf8().constData(), domain.toUtf8().constData());
    if (!domain.isEmpty()) setTypeFromDomain(domain);
}

void AcctForm::setTypeFromDomain(const QString& domain) {
    traceLabel = "AcctForm.setTypeFromDomain";
    // Follows the same steps as a choice from the list: select the type, apply its preset, then
    // show its rows.
    selectType(QString::fromLatin1(AcctType_fromDomain(domain)));
    applyPreset();
    acctTypeFld_SelChange();
}

void AcctForm::acctFwdFld_TextChange(QWidget* changed) {
    traceLabel = "AcctForm.acctFwdFld_TextChange";
    FwdFields_textChange(acctFwd, changed);
}

void AcctForm::setAcctFwdFld() {
    traceLabel = "AcctForm.setAcctFwdFld";
    FwdFields_set(acctFwd);
}

// Trims the fields, then checks them in order. The first failure shows a caution, focuses the
// field if it is visible, and returns with the dialog still open. Only when every check passes is
// the record written and the dialog accepted.
void AcctForm::OK_Action() {
    traceLabel = "AcctForm.OK_Action.Trim the fields for editing";
    QString addr = FieldText(GetItemText(this, IdAddr));
    // A password is kept exactly as typed: spaces at its ends are part of it.
    QString pass = GetItemText(this, IdPass);
    QString server = FieldText(GetItemText(this, IdServer));
    QString user = FieldText(GetItemText(this, IdUser));
    QString fwd = FieldText(FwdFields_text(acctFwd));
    auto* typeFld = GetDlgItemAs<QComboBox>(this, IdType);
    int typeIndex = typeFld->currentIndex();
    // An index of -1 gives an empty type, which the type check below refuses.
    QString type = typeIndex >= 0 ? typeFld->itemText(typeIndex) : QString();

    traceLabel = "AcctForm.OK_Action.Set address and server";
    trace("acctType: %s", type.toUtf8().constData());
    // A fixed server replaces anything typed in the server field.
    if (const char* fixed = AcctType_server(type)) server = QString::fromLatin1(fixed);

    traceLabel = "AcctForm.OK_Action.Check the Address and Password";
    QWidget* addrFld = GetDlgItem(this, IdAddr);
    if (addr.isEmpty()) {
        caution("The E-Mail Address can not be blank.", "", addrFld);
        return;
    }
    // Refused: no '@', only spaces after the first '@', or a ':' anywhere in the address.
    int at = static_cast<int>(addr.indexOf(QLatin1Char('@')));
    // The stored record keeps address and password as "address:password",
    // so a ":" in the address would move part of it into the password.
    if (at < 0 || addr.mid(at + 1).trimmed().isEmpty() || addr.contains(QLatin1Char(':'))) {
        std::string expl =
            std::string("The E-Mail Address should be in the form \"") + kExampleAddress + "\".";
        caution("The E-Mail Address is invalid.", expl.c_str(), addrFld);
        return;
    }
    QString oauth = signInProvider();
    // A password made only of spaces fails this check, even though a password that passes is
    // stored untrimmed.
    if (oauth.isEmpty() && pass.trimmed().isEmpty()) {
        caution("The Password can not be blank.", "", GetDlgItem(this, IdPass));
        return;
    }
    if (!oauth.isEmpty() && token_.isEmpty()) {
        std::string expl = "Press Sign In... to sign in with the " + oauth.toStdString() +
                           " account of this address. Your web browser opens the sign-in page.";
        caution("The account is not signed in.", expl.c_str(), GetDlgItem(this, IdSignInBtn));
        return;
    }
    // The type is checked only after the address and sign-in checks have passed.
    if (typeIndex <= 0) {
        caution("The Account Type can not be blank.", "", typeFld);
        return;
    }
    // Today's providers log in with the whole address.
    if (user.isEmpty()) user = presetOf(type) ? addr : addr.left(at).trimmed();
    // By here the user name is never empty: presets use the whole address, other types the trimmed
    // part before the '@'.
    if (showsServer(type) && server.isEmpty()) {
        caution("The Mail Server can not be blank for POP or IMAP accounts.", "", GetDlgItem(this, IdServer));
        return;
    }
    auto* security = GetDlgItemAs<QComboBox>(this, IdSecure);
    // OAuth on a type that shows its server requires a security choice other than None.
    if (showsServer(type) && !oauth.isEmpty() && security->currentIndex() == kSecureNone) {
        std::string err =
            "An account that signs in with " + oauth.toStdString() + " needs a secured connection.";
        caution(
            err.c_str(),
            "Choose SSL/TLS or STARTTLS as Security: the sign-in's access token is never sent in plain text.",
            security);
        return;
    }
    // Checks only a port given in the server text; a server with no port passes.
    if (showsServer(type) && !bSocket_serverPortOk(server.toUtf8().constData())) {
        std::string err = "The Mail Server \"" + server.toStdString() + "\" has an invalid port.";
        caution(err.c_str(), "A port is a number from 1 to 65535. Leave it out to use the usual port.",
                GetDlgItem(this, IdServer));
        return;
    }
    // An empty forward field becomes "(default)" before it is checked and stored.
    if (fwd.isEmpty()) fwd = QStringLiteral("(default)");
    QByteArray fwdBytes = fwd.toUtf8();
    const char* bad;
    size_t badLen;
    // On failure, bad and badLen mark the offending text inside fwdBytes, which is still alive
    // here. Focus goes to whichever forward field is showing.
    if (smtp_findBadAddress(fwdBytes.constData(), &bad, &badLen)) {
        std::string err = "The forward-to address \"" + std::string(bad, badLen) + "\" cannot be used.";
        caution(err.c_str(), kAddressRule,
                acctFwd.multiLine ? static_cast<QWidget*>(acctFwd.multi) : acctFwd.single);
        return;
    }

    traceLabel = "AcctForm.OK_Action.Get row for current account";
    int row = row_;
    // A new account is given a row only if the table is not full; when it is full, the dialog
    // closes without saving. After appending, Add is disabled if the table has just filled up.
    if (row < 0) {
        if (prefs_->rowCount() >= PrefsForm::kMaxRows) {
            reject();
            return;
        }
        row = prefs_->appendAcctRow();
        GetDlgItem(prefs_, PrefsForm::IdAdd)->setEnabled(prefs_->rowCount() < PrefsForm::kMaxRows);
    }

    // Allowed, but worth knowing when the address is newly typed: both
    // accounts forward what they collect.
    traceLabel = "AcctForm.OK_Action.Look for the address in other accounts";
    // The note is checked only for a new account or a changed address, compared without case. Only
    // the first other row with the same trimmed address triggers it, and the row being written is
    // skipped.
    bool typed = row_ < 0 || prefs_->acctRow(row_)[AcctAddr].compare(addr, Qt::CaseInsensitive) != 0;
    for (int i = 0; typed && i < prefs_->rowCount(); ++i) {
        if (i == row || prefs_->acctRow(i)[AcctAddr].trimmed().compare(addr, Qt::CaseInsensitive) != 0)
            continue;
        std::string note = "Another account already uses the address " + addr.toStdString() + ".";
        ShowAlert("Note", "-1", note.c_str(),
                  "Each account keeps its own record of forwarded messages, so when both collect "
                  "the same mailbox every message is forwarded twice.");
        break;
    }

    traceLabel = "AcctForm.OK_Action.Update account info";
    trace("Updating account %i", row);
    QStringList f;
    // Built in the stored record's column order. The password is blank for OAuth accounts and the
    // token blank for password accounts, so changing the sign-in method drops the other
    // credential.
    f << addr << QString() << fwd << (oauth.isEmpty() ? pass : QString()) << server << user
      << boolText(GetDlgItemAs<QCheckBox>(this, IdLeave)->isChecked())
      << QString::fromLatin1(prefs_secureText(security->currentIndex()))
      << boolText(GetDlgItemAs<QCheckBox>(this, IdEnable)->isChecked()) << type << oauth
      << (oauth.isEmpty() ? QString() : token_);
    prefs_->setAcctRow(row, f);
    // The written row is selected in the preferences list before the dialog closes.
    prefs_->selectRow(row);
    accept();
}
