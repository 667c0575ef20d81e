// SPDX-License-Identifier: GPL-3.0-or-later
// The account dialog: adds one account to the Preferences dialog's list or
// changes the selected one (globals.acctFormMode 0 or 1). It guesses the
// type from the address's domain, fills in the server of the preset types,
// shows only the fields a type needs, and checks the input before it writes
// the row back. Nothing reaches `globals` here.
#pragma once

#include <QDialog>
#include <QString>

// A circle with the Preferences, which open this dialog: it writes into
// their account list.
#include "ui/prefsform.h"
#include "ui/winutil.h"

class HelpList;

// The dialog's type list is a blank entry (no type yet), then the rows of
// prefs/accttypes.h in their order.

// The type an address's domain suggests (the rows' domains; "POP" for any
// other domain).
const char* AcctType_fromDomain(const QString& domain);
// The server stored for a preset or web-mail type (its row's `stored`);
// null for the others, whose typed server is kept.
const char* AcctType_server(const QString& type);
// The example address of the dialogs' "invalid address" explanations.
inline constexpr const char* kExampleAddress = "jsmith@example.com";

class AcctForm : public QDialog {
    Q_OBJECT
public:
    enum : int {
        IdType = 1701,
        IdAddrLbl = 1702,
        IdAddr = 1703,
        IdUserLbl = 1704,
        IdUser = 1705,
        IdPassLbl = 1706,
        IdPass = 1707,
        IdServerLbl = 1708,
        IdServer = 1709,
        IdSecure = 1710,
        IdFwdLbl = 1711,
        IdFwd = 1712,
        IdFwdMulti = 1713,
        IdLeave = 1714,
        IdEnable = 1715,
        IdSignInLbl = 1716,
        IdSignIn = 1717,
        IdSignInBtn = 1718,
        IdSecureLbl = 1719,
        IdSwitchNote = 1720,
        IdSwitch = 1721,
    };

    explicit AcctForm(PrefsForm* prefs);
    ~AcctForm() override;

    FwdFields acctFwd;
    int row() const { return row_; }   // the row being changed, -1 when adding
    HelpList* helpList() const { return help_; }

    void Form_Open();
    void acctAddrFld_LostFocus();
    void acctTypeFld_SelChange();
    void setTypeFromDomain(const QString& domain);
    void setAcctFwdFld();
    void acctFwdFld_TextChange(QWidget* changed);
    void OK_Action();
    void HelpInit();

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    void selectType(const QString& type);
    void selectSignIn(const QString& provider);
    QString signInProvider() const;   // "" for a password
    void showSignIn();
    void startSignIn();
    // Fills server, security and sign-in of a chosen preset type.
    void applyPreset();
    // Moves a web-mail account to the preset that replaces its service.
    void switchType();

    PrefsForm* prefs_;
    HelpList* help_ = nullptr;
    DlgUnits u_;
    int row_ = -1;
    QString token_;          // refresh token of the chosen OAuth 2.0 sign-in
    QString filledServer_;   // the server the last preset chosen filled in
};
