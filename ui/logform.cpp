// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/logform.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QLocale>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include "foundation/trace.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "ui/appicon.h"
#include "ui/autotimer.h"
// A circle with the main window, which opens the log: the log shows only
// when the window does.
#include "ui/mainform.h"
#include "ui/winutil.h"

// The one log window. CreateLogWindow sets it and the destructor clears it; the window is deleted
// on close, so the next entry builds a new one.
LogForm* logWnd = nullptr;

namespace {
// Client size in reference pixels; the constructor converts it through the dialog units of the
// window's font.
constexpr int kClientWidth = 307;   // reference pixels
constexpr int kClientHeight = 87;
// Ends every entry and is counted in its length, so trimming the oldest entry removes its
// separator too.
const QString kSeparator = QStringLiteral("-----\n");

// Stores the window's geometry as position text in a prefs field. If formatting fails, the old
// text stays; otherwise the old text is freed first.
void setPosText(char** field, const QWidget* w) {
    char* pos = prefs_formatPos(w->x(), w->y(), w->width(), w->height());
    if (!pos) return;
    if (*field) mem_free(*field);
    *field = pos;
}
}   // namespace

LogForm::LogForm() : QWidget(nullptr, Qt::Window) {
    traceLabel = "LogForm.CreateLogWindow";
    // Closing deletes the window, and the destructor then resets logWnd.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("LogForm"));
    setWindowTitle(QString::fromUtf8(productName) + QStringLiteral(" Log"));
    setWindowIcon(appIcon());
    setFont(normalFont());
    trace("LogForm WM_CREATE");

    DlgUnits u = DlgUnits_fromFont(font());
    int w = u.px(kClientWidth);
    // Minimum and maximum width are equal, so only the height can be changed.
    setMinimumSize(w, u.py(kClientHeight));
    setMaximumWidth(w);
    resize(w, u.py(kClientHeight));

    text_ = new QPlainTextEdit(this);
    SetCtlId(text_, IdLogText);
    text_->setReadOnly(true);
    text_->setUndoRedoEnabled(false);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text_->setFont(normalFont());
    // The text field takes the tooltip colours of the current palette.
    QPalette pal = text_->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::ToolTipBase));
    pal.setColor(QPalette::Text, pal.color(QPalette::ToolTipText));
    text_->setPalette(pal);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(text_);

    // Runs last because Form_Open registers help for text_, which must already exist.
    Form_Open();
}

LogForm::~LogForm() {
    trace("LogForm WM_DESTROY");
    if (logWnd == this) logWnd = nullptr;
}

void LogForm::Form_Open() {
    traceLabel = "LogForm.Form_Open";
    help_ = new HelpList(this, 1);
    AddHelpItem(help_, text_, 2800, HelpF1 | HelpEditMenu);
    trace("LogForm_LogText hWnd: %p", static_cast<void*>(text_));
    // While set, the move and resize handlers leave posChanged alone, so the placement done here
    // does not count as the user's change.
    opening_ = true;
    int pos[4] = {0, 0, 0, 0};
    // Nothing saved leaves all four zeros; a zero width marks the first opening.
    prefs_parsePos(globals.prefs_logPos, pos);
    if (pos[2] == 0) {
        // First time: the top right corner of the work area. Asked for at
        // its right edge, the window is pulled back inside by the width its
        // frame turns out to have.
        trace("GetWindowRect %i, %i, %i, %i", x(), y(), width(), height());
        QRect work = Screen_workArea(QPoint(0, 0));
        pos[0] = work.x() + work.width();
        pos[1] = work.y();
        pos[2] = width();
        pos[3] = height();
        // The computed position is stored at once, so the saved text is never empty afterwards.
        char* text = prefs_formatPos(pos[0], pos[1], pos[2], pos[3]);
        if (text) {
            if (globals.prefs_logPos) mem_free(globals.prefs_logPos);
            globals.prefs_logPos = text;
        }
    }
    // This work area is only used for the trace below.
    QRect work = Screen_workArea(QPoint(pos[0], pos[1]));
    trace("prefs_logPos: %s  wkLeft: %i  wkTop: %i  wkWidth: %i  wkHeight: %i",
          globals.prefs_logPos ? globals.prefs_logPos : "", work.x(), work.y(), work.width(), work.height());
    PosWindow(this, pos[0], pos[1], pos[2], pos[3]);
    opening_ = false;
}

void LogForm::addEntry(const QString& entry) {
    QTextDocument* doc = text_->document();
    // Entries sit back to back from position 0, and lengths_ holds their sizes in the same order.
    if (static_cast<int>(lengths_.size()) >= kLogEntriesKept) {
        // The oldest entry goes as a whole, its separator line with it.
        QTextCursor c(doc);
        c.setPosition(0);
        // Selects exactly the oldest entry: if it is 40 characters long, positions 0 to 40 are
        // removed.
        c.setPosition(lengths_.front(), QTextCursor::KeepAnchor);
        c.removeSelectedText();
        lengths_.pop_front();
    }
    QTextCursor c(doc);
    c.movePosition(QTextCursor::End);
    int start = c.position();
    c.insertText(entry);
    // The size includes the trailing separator line, which is what the trimming above depends on.
    lengths_.push_back(static_cast<int>(entry.size()));
    text_->setTextCursor(c);
    // Show the new entry from its first line.
    int line = doc->findBlock(start).firstLineNumber();
    QScrollBar* bar = text_->verticalScrollBar();
    bar->setValue(std::min(line, bar->maximum()));
}

void LogForm::closeEvent(QCloseEvent* ev) {
    // Writes the position text directly; posChanged decides only whether EndApp saves it again.
    setPosText(&globals.prefs_logPos, this);
    ev->accept();   // the window is deleted with its text
}

void LogForm::moveEvent(QMoveEvent* ev) {
    if (!opening_) globals.posChanged = 1;
    QWidget::moveEvent(ev);
}

void LogForm::resizeEvent(QResizeEvent* ev) {
    if (!opening_) globals.posChanged = 1;
    QWidget::resizeEvent(ev);
}

void CreateLogWindow() {
    // Only one log window exists at a time.
    if (logWnd) return;
    logWnd = new LogForm();
    trace("Window client size  width: %i  height: %i", logWnd->width(), logWnd->height());
    // Hidden in the tray stays hidden: the next ShowApp shows it.
    if (mainWnd && mainWnd->isVisible()) logWnd->showNormal();
}

QString LogEntry_format(const QDateTime& at, const QLocale& locale, const QString& message) {
    QString msg = message;
    // Only CR LF pairs are converted; lone CRs stay as they are.
    msg.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return QStringLiteral("Date: ") + locale.toString(at.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(at.time(), TimeFormat_withSeconds(locale)) + QLatin1Char('\n') + msg +
           QLatin1Char('\n') + kSeparator;
}

void LogForm_logMsg(const char* text) {
    traceLabel = "LogForm.LogForm_logMsg.Write text to the log field";
    // The first message creates the window.
    if (!logWnd) CreateLogWindow();
    trace("LogForm_logMsg add new text");
    logWnd->addEntry(LogEntry_format(QDateTime::currentDateTime(), QLocale::system(),
                                     QString::fromUtf8(text ? text : "")));
    traceLabel = "LogForm.LogForm_logMsg.exit";
}
