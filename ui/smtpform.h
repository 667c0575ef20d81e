// SPDX-License-Identifier: GPL-3.0-or-later
// The SMTP options dialog: the security (none, TLS, STARTTLS), the
// authentication (none, a password, or an OAuth 2.0 sign-in) with the user
// name and password, the mail format check, and an optional
// sender account. It edits the Preferences dialog's working copy; the values
// reach `globals` only when the Preferences dialog's OK commits them.
#pragma once

#include <QDialog>

// A circle with the Preferences, which open this dialog: it writes into
// their SMTP fields.
#include "ui/prefsform.h"
#include "ui/winutil.h"

class HelpList;

class SMTPForm : public QDialog {
    Q_OBJECT
public:
    enum : int {
        IdSecure = 1801,
        IdAuth = 1802,
        IdUserLbl = 1803,
        IdUser = 1804,
        IdPassLbl = 1805,
        IdPass = 1806,
        IdVfy = 1807,
        IdFromLbl = 1808,
        IdFrom = 1809,
        IdSignIn = 1810,
        IdSecureLbl = 1811,
    };

    SMTPForm(QWidget* owner, SmtpOptions* options);
    ~SMTPForm() override;
    HelpList* helpList() const { return help_; }

    void Form_Open();
    void smtpAuthFld_SelChange();
    void OK_Action();
    void HelpInit();

private:
    QString provider() const;   // the OAuth 2.0 provider chosen, "" for none
    void startSignIn();

    SmtpOptions* options_;
    QString token_;   // refresh token of the chosen OAuth 2.0 sign-in
    HelpList* help_ = nullptr;
    DlgUnits u_;
};
