// SPDX-License-Identifier: GPL-3.0-or-later
// The Preferences dialog: the SMTP server and its options, the account list
// (added and changed in the account dialog, deleted here, reordered by
// dragging), the default forward-to address, automatic forwarding and the
// start at login.
//
// The dialog edits working copies; `globals` changes only when OK has
// validated the input, and OK then saves everything to the settings file.
#pragma once

#include <initializer_list>
#include <vector>

#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QStyleOptionViewItem>

#include "prefs/globals.h"
#include "ui/winutil.h"

class HelpList;
class QLineEdit;
class QListWidget;
class QComboBox;
class QPainter;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// Working copy of the SMTP options, edited by the SMTP options dialog and
// committed by the Preferences dialog's OK.
struct SmtpOptions {
    int secure = kSecureNone;   // a SecureMode
    QString auth;               // "0" none, "1" login
    QString login;              // user ":" password, or empty
    bool vfy = false;
    QString from;
    QString oauth;   // provider, or "" for a password
    QString token;   // refresh token when signed in with OAuth
};

// Signs in with an OAuth 2.0 provider in the web browser (login hint: the
// address); true with the refresh token. The dialogs' Sign In... buttons call
// it; tests put their own in its place.
using SignInFn = bool (*)(QWidget* parent, const OAuthProvider& provider, const QString& loginHint,
                          QString* refreshToken);
extern SignInFn Dlg_signIn;
// Signs in with the named provider through Dlg_signIn; *token changes only
// when the sign-in gave one.
void Dlg_runSignIn(QWidget* dlg, const QString& provider, const QString& loginHint, QString* token);
// The hint a password field shows while the sign-in is OAuth 2.0 (none
// otherwise): whether the account is signed in.
QString SignIn_hint(bool oauth, bool signedIn);
// Fills a security drop list with its choices, in SecureMode order.
void SecureList_fill(QComboBox* list);

// The fields of one account row, in row order.
enum AcctField : int {
    AcctAddr = 0,
    AcctUnused,
    AcctFwd,
    AcctPass,
    AcctServer,
    AcctUser,
    AcctLeave,
    AcctSecure,
    AcctEnable,
    AcctType,
    AcctOAuth,   // provider, or "" for a password
    AcctToken,   // refresh token of an OAuth account
    AcctFieldCount
};

// A text typed into a one-line field, made safe to store: control bytes
// (TAB, line breaks) would split the stored record's fields, so they become
// spaces; then trimmed.
QString FieldText(const QString& typed);

// A pair of forward-to fields: one line, and three lines for a list of
// addresses. A "," in the text shows the three-line field and makes the
// dialog taller (by kFwdListExtra reference pixels); without one the single
// line comes back.
inline constexpr int kFwdListExtra = 40;
struct FwdFields {
    QDialog* dlg = nullptr;
    QLineEdit* single = nullptr;
    QPlainTextEdit* multi = nullptr;
    std::vector<QWidget*> below;   // keep their distance from the dialog's bottom
    int initialHeight = 0;         // client height as first built
    int extra = 0;                 // pixels added while the list field shows
    bool multiLine = false;
    bool fieldSync = false;   // the dialog itself is copying text between the fields
};
// The change handler of both fields.
void FwdFields_textChange(FwdFields& f, QWidget* changed);
// Shows the field that multiLine asks for, resizing the dialog.
void FwdFields_set(FwdFields& f);
// The text of the visible field.
QString FwdFields_text(const FwdFields& f);
// Enter in the list field presses the dialog's default button instead of
// breaking the line (line breaks do not belong in an address list).
void FwdFields_watchEnter(FwdFields& f);
// The list field's lines end after a comma rather than inside an address.
// Call it before the field gets its text.
void FwdFields_breakAtCommas(FwdFields& f);

class PrefsForm : public QDialog {
    Q_OBJECT
public:
    enum : int {
        IdSmtpHostLbl = 1601,
        IdSmtpHost = 1602,
        IdSmtpOptions = 1603,
        IdAcctList = 1604,
        IdAdd = 1605,
        IdChange = 1606,
        IdDelete = 1607,
        IdDftFwdLbl = 1608,
        IdDftFwd = 1609,
        IdDftFwdMulti = 1610,
        IdAutoGroup = 1611,
        IdAutoFwd = 1612,
        IdAutoTimeLbl = 1613,
        IdAutoTime = 1614,
        IdAutostart = 1615,
        IdNotify = 1616,
        IdSecretsWhere = 1617,
        IdWatch = 1618,
    };
    static constexpr int kMaxRows = 20;

    explicit PrefsForm(QWidget* owner);
    ~PrefsForm() override;

    // The account rows.
    QListWidget* acctListFld() const { return list_; }
    int rowCount() const;
    int selectedRow() const;   // -1 when none
    QStringList acctRow(int row) const;
    void setAcctRow(int row, const QStringList& fields);
    int appendAcctRow();   // an empty row at the end; its index
    void selectRow(int row);
    int rowHeight() const { return rowHeight_; }
    int topIndex() const;

    SmtpOptions smtpOptions;
    bool acctDeleted = false;
    FwdFields dftFwd;
    HelpList* helpList() const { return help_; }
    const QPixmap& arrowBitmap() const { return arrow_; }

    // The drag state of the list.
    struct Drag {
        bool dragging = false;
        QPoint last;
        int insertIndex = -1;   // row boundary, -1 none
        int scrollDir = 0;      // -2 fast up, -1 slow up, 0 none, 1 slow down, 2 fast down
        int scrollDelay = 0;    // ms per row
    };
    const Drag& drag() const { return drag_; }
    QTimer* scrollTimer() const { return scrollTimer_; }

    // Handlers, named after the control and the event.
    void Form_Open();
    void Form_Activate();
    void Form_Close(int result);
    void SmtpOptions_Action();
    void acctListFld_SelChange();
    void acctListFld_DoubleClick();
    void acctListFld_Paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index);
    void Add_Action();
    void Change_Action();
    void Delete_Action();
    void autoFwd_Action();
    // Writes or removes the start-at-login entry when the box was changed.
    void setAutostart(bool on);
    void OK_Action();
    void Cancel_Action();
    void setEditButtons();
    void setDftFwdFld();
    void SetAutoTime();
    void dftFwdFld_TextChange(QWidget* changed);
    void HelpInit();

    // Mouse handlers of the list, in the list's viewport coordinates; true
    // when the event was taken.
    bool acctListFld_MouseDown(const QPoint& p);
    bool acctListFld_MouseMove(const QPoint& p);
    bool acctListFld_MouseUp(const QPoint& p);
    void scrollTimer_Tick();
    // Draws the insertion marker over the list while a drag has one.
    void drawInsertMarker(QPainter* p);

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;
    void changeEvent(QEvent* ev) override;
    void reject() override;

private:
    void setInsertIndex(int index);
    void startScroll(int dir);
    void stopScroll();
    int visibleRows() const;

    DlgUnits u_;
    QListWidget* list_ = nullptr;
    HelpList* help_ = nullptr;
    QPixmap arrow_;
    int rowHeight_ = 13;
    Drag drag_;
    QTimer* scrollTimer_ = nullptr;
    bool closed_ = false;
    bool autostartShown_ = false;   // the entry was there when the dialog opened
};

// The arrow between the two columns of an account row, drawn for these
// dialog units: a white picture with a small right-pointing arrow.
QPixmap AcctArrow_bitmap(const DlgUnits& u);

// Pixel spans of the two columns of an account row (address, forward-to).
struct AcctColumns {
    int addrLeft, addrRight, fwdLeft, fwdRight;
};
AcctColumns AcctColumns_for(const DlgUnits& u);

// Outgoing servers of web-mail services that do not relay other senders'
// mail; the Preferences OK warns about them.
bool SmtpHost_isWebMail(const QString& host);

// A drop-down list built from a table row whose height is that of its open
// list: the closed box gets its own height, centred on the table's first
// line (rowHeight dialog units), and shows every item when open.
void DropList_fit(QWidget* combo, const DlgUnits& u, int y, int rowHeight);

// Enters the help rows of a dialog table in the given order of control ids.
void Dlg_helpInit(HelpList* help, QWidget* form, const DlgItem* items, int count,
                  std::initializer_list<int> order);

// Labels that the builder had to widen beyond the dialog's left margin (a
// font wider than the one the table was drawn for) start at the margin
// instead, in the dialog's font, reaching further right; the field beside
// such a label on its row starts later by as much.
void Dlg_fitLabels(QWidget* dlg, const DlgUnits& u);
// Buttons the style made wider than their table rows, set again side by
// side, the last one ending at right, gap pixels apart, so they neither
// overlap nor leave the dialog.
void ButtonRow_place(std::initializer_list<QWidget*> leftToRight, int right, int gap);

// Replaces a text field of `globals` by a copy of value.
void Globals_setText(char** field, const QString& value);
