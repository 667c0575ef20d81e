// SPDX-License-Identifier: GPL-3.0-or-later
// Window services shared by every window of the program: dialog tables and
// dialog units, context help ("What's This?" and F1), the Edit popup menu of
// text fields, popup menus at the cursor, links, measuring, placing windows.
#pragma once

#include <cstdint>
#include <vector>

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

class QAction;
class QFont;
class QMenu;
class QPixmap;
class QWidget;

// ---------------------------------------------------------------------------
// Dialog units. A dialog unit is a quarter of the font's average character
// width and an eighth of its height, computed as Windows does, so a table
// written in dialog units keeps its proportions at any font and scale.
// "Reference pixels" are pixels of the classic 8-point dialog font at 96 dpi
// (6 x 13 base units); the main and log windows are described in those.
struct DlgUnits {
    int bx = 6;    // average character width
    int by = 13;   // character height

    int x(int dlu) const;   // dialog units -> pixels
    int y(int dlu) const;
    QRect rect(int x, int y, int w, int h) const;
    int px(int ref) const;   // reference pixels -> pixels
    int py(int ref) const;
};
DlgUnits DlgUnits_fromFont(const QFont& font);
// The font a dialog of this size (dialog units, plus extraRef reference
// pixels of height it may grow by) is built in: the program's font, made
// smaller in steps when the dialog with its frame would not fit the work
// area of the screen near owner (a small screen, or scale 2), so that the
// whole dialog stays on the screen.
QFont Dlg_font(const QWidget* owner, int widthDlu, int heightDlu, int extraRef = 0);

// Windows' MulDiv: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c);

// ---------------------------------------------------------------------------
// Dialog tables: one row per control; Dlg_build turns the rows into child
// widgets placed absolutely. Single-line controls whose font needs more room
// than the table gives grow around their centre, so nothing is clipped.
enum class CtlKind {
    Static,   // left-aligned text
    StaticRight,
    StaticCenter,
    StaticElided,   // a value: a text too long ends with "...", not cut mid-letter
    Edit,           // single line
    EditMulti,      // multi-line, vertical scroll bar
    EditPassword,
    Button,
    DefButton,   // default push button
    CheckBox,
    GroupBox,
    ListBox,
    DropList,   // drop-down list (not editable)
    Icon,       // a picture; set it with setPixmap
    Progress,
    Custom,   // made by DlgItem::make
};

struct DlgItem {
    int id;   // control id; -1 for "none"
    CtlKind kind;
    const char* text;
    int x, y, w, h;                                // dialog units (reference pixels with Dlg_buildRef)
    uint32_t helpId = 0;                           // 0: no context help
    uint32_t helpFlags = 0;                        // HelpF1 | HelpWhatsThis | HelpEditMenu
    QWidget* (*make)(QWidget* parent) = nullptr;   // CtlKind::Custom only
};

class HelpList;

// Builds the controls into parent (in table order, which is the tab order)
// and enters every row with a help id into help (when given). A label with
// text names the fields that follow it in the table (their accessible
// name) and its mnemonic focuses the first of them.
void Dlg_build(QWidget* parent, const DlgItem* items, int count, const DlgUnits& u, HelpList* help = nullptr);
// The same with the rectangles read as reference pixels.
void Dlg_buildRef(QWidget* parent, const DlgItem* items, int count, const DlgUnits& u,
                  HelpList* help = nullptr);

// The control with this id anywhere inside form, or null.
QWidget* GetDlgItem(const QWidget* form, int id);
template <class T>
T* GetDlgItemAs(const QWidget* form, int id) {
    return qobject_cast<T*>(GetDlgItem(form, id));
}
void SetCtlId(QWidget* w, int id);
int CtlId(const QWidget* w);   // -1 when none

// A control's rectangle in its form's coordinates.
QRect GetCtlRect(const QWidget* form, const QWidget* ctl);
// A control's whole text (labels, edits, buttons, check boxes), "" otherwise.
QString GetItemText(const QWidget* form, int id);
// Width and height that text needs in the control's font, wrapped at word
// breaks within width (the control's width when width <= 0).
QSize MeasureText(const QWidget* ctl, const QString& text, int width = 0);

// ---------------------------------------------------------------------------
// Context help.
enum : uint32_t {
    HelpF1 = 1,          // F1 on the focused control shows its help popup
    HelpWhatsThis = 2,   // a right click opens the "What's This?" menu
    HelpEditMenu = 4,    // a right click opens the Edit menu (text fields)
};

// Command ids of the shared popup menus.
enum : int {
    CmdUndo = 1101,
    CmdCut = 1102,
    CmdCopy = 1103,
    CmdPaste = 1104,
    CmdDelete = 1105,
    CmdSelectAll = 1107,
    CmdWhatsThis = 1204,
};

// One form's help rows. Made with a fixed room; adding beyond it is refused.
// It watches the form and its rows' controls, so right clicks and F1 are
// handled in one place, also over disabled controls (whose clicks reach the
// form).
class HelpList : public QObject {
    Q_OBJECT
public:
    struct Row {
        QPointer<QWidget> w;
        uint32_t id;
        uint32_t flags;
    };
    HelpList(QWidget* form, int room);
    int add(QWidget* w, uint32_t id, uint32_t flags);   // 0, or -1 when full
    void setId(QWidget* w, uint32_t id);
    const std::vector<Row>& rows() const { return rows_; }
    QWidget* form() const { return form_; }

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    QWidget* form_;
    int room_;
    std::vector<Row> rows_;
};

int AddHelpItem(HelpList* list, QWidget* w, uint32_t id, uint32_t flags);
void SetHelpId(HelpList* list, QWidget* w, uint32_t id);
int SubclassHelpItem(QWidget* form, int ctlId, uint32_t id, uint32_t flags, HelpList* list);
// Right click at a global position: 1 when a row took it.
int HelpClick(HelpList* list, const QPoint& globalPos);
// F1: 1 when help was shown for the focused control.
int HelpKey(HelpList* list);
void WhatsThisMenu(QWidget* ctl, uint32_t id);
void ShowHelpPopup(QWidget* ctl, uint32_t id);

// The Edit menu of a text field (QLineEdit, QPlainTextEdit, QTextEdit), with
// its items grayed as the selection and the read-only state say. The caller
// owns the menu; EditPopupMenu shows it and carries out the choice.
QMenu* EditMenu_build(QWidget* field);
void EditMenu_act(QWidget* field, int cmd);
void EditPopupMenu(QWidget* field);

// The "What's This?" menu.
QMenu* WhatsThisMenu_build();

// Shows a menu at the cursor and returns the chosen command id (the action's
// data), 0 when none. With foreground set, owner is raised first.
int WinPopUp(QWidget* owner, QMenu* menu, bool foreground);
// Tests replace the interactive choice: the chooser sees the menu and returns
// the command id to act on.
using PopupChooser = int (*)(QMenu* menu);
void WinPopUp_setChooser(PopupChooser chooser);

// Adds an action carrying a command id.
QAction* Menu_addItem(QMenu* menu, int id, const QString& text);
QAction* Menu_item(QMenu* menu, int id);

// ---------------------------------------------------------------------------
// Links: a rectangle in the owner's coordinates and a target.
struct Link {
    QRect rect;
    QString target;
    bool pressed = false;
};
Link* NewLink();
void FreeLink(Link* link);
// Opens the target (a web or mailto address, or a file URL) with the
// desktop's handler: 1 when one took it. Otherwise an alert names the file
// or address, so the user can open it by hand.
int OpenLink(const Link* link);

// A copy of the picture with its white pixels transparent.
QPixmap MakeMaskBitmap(const QPixmap& picture);

// ---------------------------------------------------------------------------
// Placing windows. PosWindow_calc is the arithmetic: the size is cut to the
// work area, the window pulled back inside its right and bottom edges, and
// negative coordinates clamped to 0.
QRect PosWindow_calc(const QRect& work, int left, int top, int width, int height);
// Moves (and, for resizable windows, sizes) a top-level window inside the
// work area of the screen under its position. width and height are the
// client size; what must fit is the window with its frame. A window not yet
// shown has no frame of its own yet: it is placed with the frame of another
// shown window of the program and placed again, when it no longer fits,
// once the window manager has framed it.
void PosWindow(QWidget* win, int left, int top, int width, int height);
// Places a dialog about to be shown centred over its owner's window (on
// the screen without one), its frame inside the work area (PosWindow).
class QDialog;
void Dialog_place(QDialog* dlg);
QRect Screen_workArea(const QPoint& near);
// The frame around a top-level window: its own once known, else that of a
// shown window of the program (the same decorations), else none.
QMargins Window_frame(const QWidget* win);

// Runs a dialog modally (window-modal over its parent, else application-
// modal) and returns its result. Unlike QDialog::exec, hiding the dialog
// with the program's other windows (HideApp) does not end it.
class QDialog;
int Dialog_exec(QDialog* dlg);

// Appends "/" unless the path ends with one.
QString StdPathName(const QString& path);

// ---------------------------------------------------------------------------
// Mnemonics: "&" marks the Alt+letter of a label or button ("&&" is a shown
// "&").
// The text as shown, without the marks.
QString Mnemonic_strip(const QString& text);
// label with a mark added before the first letter not in *used (a word's
// first letter when one is free), which is then added to *used; a label
// given from outside keeps its own "&" as shown text.
QString Mnemonic_add(const QString& label, QString* used);

// Installs the program's style (once the application exists): the
// platform's, with the focused push button drawn differently from the
// default one.
void Style_install();
