// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/mainform.h"

#include <thread>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "engine/alert.h"
#include "engine/mailindex.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/folders.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "ui/appicon.h"
#include "ui/autotimer.h"
#include "ui/dialogs.h"
#include "ui/historyform.h"
#include "ui/instance.h"
#include "ui/logform.h"
#include "ui/systray.h"
#include "ui/watching.h"
#include "ui/winutil.h"

// Set by the constructor and cleared by the destructor; most functions below do nothing while it
// is null.
MainForm* mainWnd = nullptr;

namespace {

constexpr int kClientWidth = 307;   // reference pixels
constexpr int kClientHeight = 76;
// The cap of GetWindowList, counting the main and log windows.
constexpr int kMaxWindows = 19;
// Dynamic property that marks dialogs HideApp put away, so GetWindowList still finds them while
// they are invisible.
constexpr const char* kHiddenByApp = "conveyoHiddenByApp";
// The idle status; a program without accounts says what to do first.
constexpr const char* kIdle = "Idle";
// MainForm_showIdle switches only between these two texts.
constexpr const char* kIdleNoAccount = "Add an account in Preferences";

// Controls of the main window, in reference pixels.
const DlgItem kMainItems[] = {
    {-1, CtlKind::Static, "Account:", 12, 10, 50, 16},
    {IdAccountLbl, CtlKind::StaticElided, "None", 69, 10, 228, 16, 2000, HelpWhatsThis},
    {-1, CtlKind::Static, "Status:", 12, 27, 44, 16},
    {IdStatusLbl, CtlKind::StaticElided, kIdle, 69, 27, 228, 16, 2010, HelpWhatsThis},
    {IdProgress, CtlKind::Progress, "", 12, 50, 197, 12},
    {IdGetMail, CtlKind::Button, "Get Mail", 223, 44, 72, 23, 2020, HelpF1 | HelpWhatsThis},
};

// One menu entry. Id 0 is a separator; enabled is the item's state at creation.
struct MenuRow {
    int menu;   // 0 File, 1 Edit, 2 Help
    int id;     // 0: separator
    const char* text;
    bool enabled;
};
// The Edit items start disabled, and DoCommand ignores them.
const MenuRow kMenuRows[] = {
    {0, CmdGetMail, "&Get Mail\tCtrl+G", true},
    {0, CmdHistory, "&History...", true},
    {0, 0, nullptr, true},
    {0, CmdExit, "E&xit", true},
    {1, CmdUndo, "&Undo\tCtrl+Z", false},
    {1, 0, nullptr, true},
    {1, CmdCut, "Cu&t\tCtrl+X", false},
    {1, CmdCopy, "&Copy\tCtrl+C", false},
    {1, CmdPaste, "&Paste\tCtrl+V", false},
    {1, CmdDelete, "&Delete\tDelete", false},
    {1, 0, nullptr, true},
    {1, CmdPrefs, "Pre&ferences...", true},
    {2, CmdHelpTopics, "&Help Topics", true},
    {2, 0, nullptr, true},
    {2, CmdAbout, "&About Conveyo...", true},
};
const char* const kMenuTitles[3] = {"&File", "&Edit", "&Help"};

// Copied when each run starts, so a later MainForm_setWorkerEntry does not affect a run in
// progress.
WorkerEntry workerEntry = MainThread_RunSlots;
// The thread of the latest run; it is joined before the next run starts and in EndApp.
std::thread worker;
// Set only by full runs; stays an invalid QDateTime until the first one.
QDateTime lastCheck;
// Set for the whole of EndApp; it stops a second Exit and any new run.
bool endAppRunning = false;
// Set while GetMail_Main waits for the old worker. waitForWorker dispatches events, so a second
// request can arrive during the wait.
bool startingRun = false;

void runPrefs(QWidget* owner) { PrefsForm_Show(owner); }
void runAbout(QWidget* owner) { AboutForm_Show(owner); }
DialogRunner prefsRunner = runPrefs;
DialogRunner aboutRunner = runAbout;

void setPos(char** field, const QWidget* w) {
    char* pos = prefs_formatPos(w->x(), w->y(), w->width(), w->height());
    if (!pos) return;
    if (*field) mem_free(*field);
    *field = pos;
}

// The button's look in each state of a run.
void setButton(const char* text, bool enabled) {
    // Default makes Enter press the button. Focus moves to it only while the window is active, so
    // another window keeps its focus.
    QPushButton* b = mainWnd->getMailButton();
    b->setText(QString::fromUtf8(text));
    b->setEnabled(enabled);
    b->setDefault(enabled);
    if (enabled && mainWnd->isActiveWindow()) b->setFocus();
}

// Get Mail and Preferences are switched off for the length of a run.
void setRunCommands(bool enabled) {
    mainWnd->menuItem(CmdGetMail)->setEnabled(enabled);
    mainWnd->menuItem(CmdPrefs)->setEnabled(enabled);
}

// Waits until the worker has ended, serving its window calls meanwhile: the
// user-interface thread never waits without dispatching events.
void waitForWorker() {
    // With no worker running, returns without entering a loop.
    if (globals.threadRunning.load() != 1) return;
    QEventLoop loop;
    QTimer poll;
    // A nested event loop polled every 20 ms; it quits once the worker's thread has set
    // threadRunning back to 0.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&loop] {
        if (globals.threadRunning.load() != 1) loop.quit();
    });
    poll.start(20);
    loop.exec();
}

}   // namespace

QFont normalFont() { return QApplication::font(); }

QFont boldFont() {
    QFont f = normalFont();
    f.setWeight(QFont::Bold);
    return f;
}

void SetDialogIcon(QWidget* dlg) {
    traceLabel = "Main.SetDialogIcon";
    if (dlg) dlg->setWindowIcon(appIcon());
}

// Invalid until the first full run starts.
QDateTime lastCheckTime() { return lastCheck; }

// ---------------------------------------------------------------------------
// The window

MainForm::MainForm()
    : QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                               Qt::WindowCloseButtonHint) {
    traceLabel = "Main.Form_Constructor";
    trace("MainForm WM_CREATE");
    // Published before anything else; the destructor clears it only if it still points to this
    // window.
    mainWnd = this;
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QString::fromUtf8(productName));
    setWindowIcon(appIcon());
    setFont(normalFont());

    // Each action is stored in items_ under its command id and routed to DoCommand, the same path
    // the button uses.
    for (int m = 0; m < 3; ++m) menus_[m] = menuBar()->addMenu(QString::fromUtf8(kMenuTitles[m]));
    for (const MenuRow& r : kMenuRows) {
        if (r.id == 0) {
            menus_[r.menu]->addSeparator();
            continue;
        }
        QAction* a = Menu_addItem(menus_[r.menu], r.id, QString::fromUtf8(r.text));
        a->setEnabled(r.enabled);
        items_[r.id] = a;
        connect(a, &QAction::triggered, this, [id = r.id] { DoCommand(id); });
    }
    // The one accelerator; the action lives on the window too, so it works
    // wherever the focus is in it.
    QAction* getMail = items_[CmdGetMail];
    getMail->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
    // A window-wide shortcut added to the window itself also fires when focus is in a control.
    getMail->setShortcutContext(Qt::WindowShortcut);
    addAction(getMail);

    auto* client = new QWidget(this);
    DlgUnits u = DlgUnits_fromFont(font());
    client->setFixedSize(u.px(kClientWidth), u.py(kClientHeight));
    setCentralWidget(client);
    help_ = new HelpList(this, 3);
    // Builds the controls from kMainItems, scaled by the dialog units and registered for help.
    Dlg_buildRef(client, kMainItems, static_cast<int>(std::size(kMainItems)), u, help_);
    // The two captions are bold; they may need more room in that font.
    for (QLabel* l : client->findChildren<QLabel*>()) {
        // Only controls with id -1 are captions: "Account:" and "Status:".
        if (CtlId(l) != -1) continue;
        l->setFont(boldFont());
        // Measures the text in bold and adds 2 pixels; the label only grows, never shrinks.
        int need = QFontMetrics(boldFont()).horizontalAdvance(l->text()) + 2;
        if (need > l->width()) l->resize(need, l->height());
    }
    getMailButton()->setDefault(true);
    connect(getMailButton(), &QPushButton::clicked, this, [] { DoCommand(IdGetMail); });
    // Fixes the window to its layout's size hint; Form_Open also sizes the window from sizeHint.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    autoTimer_ = new QTimer(this);
    // Single shot: it fires autoTimer_Action once each time it is started.
    autoTimer_->setSingleShot(true);
    connect(autoTimer_, &QTimer::timeout, this, [] { autoTimer_Action(); });
}

MainForm::~MainForm() {
    if (mainWnd == this) mainWnd = nullptr;
}

QAction* MainForm::menuItem(int id) const {
    auto it = items_.find(id);
    // Null for an unknown id; separators are never stored.
    return it == items_.end() ? nullptr : it->second;
}

// Null outside 0 to 2.
QMenu* MainForm::topMenu(int pos) const { return pos >= 0 && pos < 3 ? menus_[pos] : nullptr; }
QLabel* MainForm::accountLabel() const { return GetDlgItemAs<QLabel>(this, IdAccountLbl); }
QLabel* MainForm::statusLabel() const { return GetDlgItemAs<QLabel>(this, IdStatusLbl); }
QProgressBar* MainForm::progress() const { return GetDlgItemAs<QProgressBar>(this, IdProgress); }
QPushButton* MainForm::getMailButton() const { return GetDlgItemAs<QPushButton>(this, IdGetMail); }

void MainForm::closeEvent(QCloseEvent* ev) {
    traceLabel = "Main.MainForm";
    trace("MainForm WM_CLOSE");
    // While the program is not ending, the window is never closed.
    if (globals.appEnding.load() == 0) {
        // The close box only hides the program; it keeps running in the tray.
        // Without a tray it minimizes, so the taskbar still leads back.
        if (Tray_available())
            HideApp();
        else
            showMinimized();
        ev->ignore();
        return;
    }
    // EndApp waits for the worker before it closes windows, so this guard matters only if a close
    // comes earlier.
    if (globals.threadRunning.load() == 1) {
        ev->ignore();   // never taken down under a running worker
        return;
    }
    trace("DefWindowProc WM_CLOSE: %i", 0);
    ev->accept();
}

void MainForm::keyPressEvent(QKeyEvent* ev) {
    if ((ev->key() == Qt::Key_Return || ev->key() == Qt::Key_Enter) &&
        !(ev->modifiers() & ~Qt::KeypadModifier)) {
        // The key is consumed even while the button is disabled, such as after a stop request.
        if (getMailButton()->isEnabled()) GetMail_Action(getMailButton());
        ev->accept();
        return;
    }
    QMainWindow::keyPressEvent(ev);
}

void MainForm::moveEvent(QMoveEvent* ev) {
    traceLabel = "Main.Form_Moved";
    // Tells EndApp to save the positions.
    globals.posChanged = 1;
    QMainWindow::moveEvent(ev);
}

void MainForm::changeEvent(QEvent* ev) {
    QMainWindow::changeEvent(ev);
    // Each time the window becomes active, focus goes back to the button.
    if (ev->type() == QEvent::ActivationChange && isActiveWindow()) getMailButton()->setFocus();
}

// ---------------------------------------------------------------------------
// Opening

MainForm* MainForm_create(bool startHidden) {
    auto* form = new MainForm();
    Form_Open(form, startHidden);
    return form;
}

void Form_Open(MainForm* form, bool startHidden) {
    traceLabel = "Main.Form_Open";
    // The tray icon is added before the prefs are read.
    AddTrayIcon();

    traceLabel = "Main.Form_Open.Get file paths";
    // The index path is recomputed each time; any old string is freed.
    if (globals.indexPath) mem_free(globals.indexPath);
    globals.indexPath = MailIndex_path();
    RelocateOldIndex();

    // Loaded before MainForm_showIdle, which needs to know whether an account exists.
    prefs_load();
    // Shown below all the same where there is no tray to come back from.
    if (startHidden) globals.prefs_hideApp = 1;
    MainForm_showIdle();

    traceLabel = "Main.Form_Open.Get window width/height";
    QSize size = form->sizeHint();
    // The size always comes from the size hint; a saved width and height are not used for the main
    // window.
    form->resize(size);
    trace("GetWindowRect %i, %i, %i, %i", form->x(), form->y(), form->x() + size.width(),
          form->y() + size.height());
    int pos[4] = {0, 0, 0, 0};
    prefs_parsePos(globals.prefs_mainPos, pos);
    QRect work = Screen_workArea(QPoint(pos[0], pos[1]));
    // No saved width means nothing was saved, so a first position is computed and stored as text.
    if (pos[2] == 0) {
        // Converts to edges: x 0 with width 1920 gives right 1920.
        struct WorkArea area {
            work.x(), work.y(), work.x() + work.width(), work.y() + work.height()
        };
        prefs_firstPosition(area, size.width(), size.height(), &pos[0], &pos[1]);
        char* text = prefs_formatPos(pos[0], pos[1], size.width(), size.height());
        if (text) {
            if (globals.prefs_mainPos) mem_free(globals.prefs_mainPos);
            globals.prefs_mainPos = text;
        }
    }
    trace("prefs_mainPos: %s  wkLeft: %i  wkTop: %i  wkWidth: %i  wkHeight: %i",
          globals.prefs_mainPos ? globals.prefs_mainPos : "", work.x(), work.y(), work.width(),
          work.height());
    PosWindow(form, pos[0], pos[1], size.width(), size.height());

    // Starting hidden needs a tray to come back from.
    if (globals.prefs_hideApp == 0 || !Tray_available()) ShowApp();
    // ShowApp and loading the prefs set these flags; clearing them here means only later changes
    // get saved.
    globals.posChanged = 0;
    globals.prefsChanged = 0;
    Watching_update();

    // A null setting counts as empty text. When auto-forwarding, the button stays off and the
    // timer starts the runs.
    if (str_toBool(globals.prefs_autoFwd ? globals.prefs_autoFwd : "")) {
        QPushButton* b = form->getMailButton();
        b->setEnabled(false);
        b->setDefault(false);
        SetAutoTimer();
    }
}

// ---------------------------------------------------------------------------
// Commands

void DoCommand(int id) {
    traceLabel = "Main.DoCommand";
    if (!mainWnd) return;
    switch (id) {
        case CmdGetMail:
        // The menu command and the button's id take the same path.
        case IdGetMail:
            GetMail_Action(mainWnd->getMailButton());
            break;
        case CmdExit:
            Exit_Handler();
            break;
        case CmdHistory:
            HistoryForm_show();
            break;
        case CmdUndo:
        case CmdCut:
        case CmdCopy:
        case CmdPaste:
        case CmdDelete:
            // The Edit commands have no effect here.
            break;
        case CmdPrefs:
            Pref_Handler(mainWnd);
            break;
        case CmdHelpTopics:
            Help_Handler(mainWnd);
            break;
        case CmdAbout:
            About_Handler(mainWnd);
            break;
        default:
            QApplication::beep();
            break;
    }
}

void GetMail_Action(QPushButton* button) {
    traceLabel = "Main.GetMail_Action";
    if (!button) return;
    // The first nine characters must equal "Get Mail", ignoring case, to start a run; any other
    // text, such as "Stop", is a stop request.
    QString text = button->text().left(9);
    if (text.compare(QLatin1String("Get Mail"), Qt::CaseInsensitive) == 0) {
        trace("Get mail");
        GetMail_Main();
        return;
    }
    trace("Stop request");
    // The button stays off until the run ends and MainForm_resetButtons turns it back on.
    button->setEnabled(false);
    button->setDefault(false);
    // The worker reads this flag.
    globals.stopRequest = 1;
    Watching_end();
}

void GetMail_Main(uint32_t slots) {
    traceLabel = "Main.GetMail_Main";
    // No new run once the program is ending.
    if (!mainWnd || endAppRunning || globals.appEnding.load()) return;
    globals.stopRequest = 0;
    // Runs over all slots update the last-check time and tick count even if the checks below then
    // refuse the run.
    if (slots == kAllSlots) {
        uint32_t ticks = GetTickCount();
        globals.lastCheckTicks = ticks ? ticks : 1;   // 0 means "no run yet"
        lastCheck = QDateTime::currentDateTime();
        // The user's Get Mail starts the watch afresh: ended by Stop, or
        // an account's refused; the timer's run leaves it as it is.
        if (globals.autoRun.load() == 1)
            Watching_update();
        else
            Watching_restart();
    }
    // Either check may show an alert and return 0, and then no thread starts.
    if (!CkSMTPHost() || !CkAccount()) return;
    // The previous worker re-enables the button a moment before it ends;
    // let it finish (serving its last window calls) before the flag goes up
    // again, or its final "not running" would land on the new run. A second
    // request meanwhile is the same run.
    if (startingRun) return;
    startingRun = true;
    // Waits, then joins the old thread, before threadRunning is raised for the new one.
    waitForWorker();
    MainForm_joinWorker();
    startingRun = false;
    // Raised on this thread before the thread starts, so waitForWorker and closeEvent see the run
    // at once.
    globals.threadRunning = 1;
    setButton("Stop", true);
    setRunCommands(false);
    WorkerEntry entry = workerEntry;
    // The entry's return value is dropped. The flag drops only after the entry has returned.
    worker = std::thread([entry, slots] {
        entry(slots);
        globals.threadRunning = 0;
        Watching_wake();   // news that came during the run
    });
    // Trace only.
    trace("Thread handle is %p", reinterpret_cast<void*>(worker.native_handle()));
}

namespace {

// A setting a run cannot do without is missing: says which, offers the
// Preferences, and returns 0.
int missingSetting(const char* error, const char* explanation) {
    // Shown even when the timer asked for the run.
    globals.autoRun = 0;
    // Returns 0 whatever the reply, so the caller abandons the run.
    int reply = ShowAlert("Stop", "Preferences...,-1", error, explanation);
    if (reply == 1) Pref_Handler(mainWnd);
    return 0;
}

// Only the first account slot is looked at; both a null and an empty address count as no account.
bool hasAccount() { return globals.prefs_acctAddr[0] && *globals.prefs_acctAddr[0]; }

}   // namespace

int CkSMTPHost() {
    // Works on a copy so trimming leaves the pref unchanged. Whitespace only, or a failed copy,
    // counts as no host.
    char* host = str_concat(globals.prefs_SMTPHost ? globals.prefs_SMTPHost : "");
    bool set = host && *str_trim(host);
    if (host) mem_free(host);
    if (set) return 1;
    return missingSetting("SMTP Host not defined.",
                          "In order to send mail, an SMTP Host needs to be specified in the "
                          "Preferences dialog.");
}

int CkAccount() {
    // The accounts fill the slots from the first one on.
    if (hasAccount()) return 1;
    return missingSetting("No e-mail account defined.",
                          "In order to forward mail, an e-mail account needs to be added in the "
                          "Preferences dialog.");
}

void MainForm_showIdle() {
    if (!mainWnd) return;
    QLabel* status = mainWnd->statusLabel();
    // Leaves other status texts, such as a run's, as they are.
    if (status->text() == QLatin1String(kIdle) || status->text() == QLatin1String(kIdleNoAccount))
        status->setText(QString::fromLatin1(hasAccount() ? kIdle : kIdleNoAccount));
}

void Pref_Handler(QWidget* owner) {
    traceLabel = "Main.Pref_Handler";
    // The setter never stores null; this check only guards the call.
    if (prefsRunner) prefsRunner(owner);
}

void About_Handler(QWidget* owner) {
    traceLabel = "Main.About_Handler";
    if (aboutRunner) aboutRunner(owner);
}

QString Help_path(bool* exists) {
    QString dir = QString::fromStdString(folders_programDir());
    QString name = QString::fromUtf8(productName) + QStringLiteral(".html");
    // Beside the program in a build folder, in share/ once installed.
    const QString candidates[] = {
        dir + QLatin1Char('/') + name,
        dir + QStringLiteral("/../share/conveyo/") + name,
    };
    // Looks next to the program first, then in the installed share folder.
    for (const QString& c : candidates)
        if (QFileInfo(c).isFile()) {
            if (exists) *exists = true;
            return QFileInfo(c).absoluteFilePath();
        }
    if (exists) *exists = false;
    // With neither found, returns the first candidate and sets exists to false.
    return candidates[0];
}

void Help_Handler(QWidget* owner) {
    (void)owner;
    traceLabel = "Main.Help_Handler";
    bool exists = false;
    QString path = Help_path(&exists);
    trace("Helpfile path: %s", path.toUtf8().constData());
    if (exists) {
        Link page;
        // Opened as a file URL through OpenLink.
        page.target = QUrl::fromLocalFile(path).toString();
        OpenLink(&page);
        return;
    }
    QByteArray name = QByteArray(productName) + ".html";
    QByteArray error = "The \"" + name + "\" file was not found.";
    QByteArray expl =
        "The \"" + name + "\" file should be installed in the " + QByteArray(productName) + " directory.";
    // Shown only when neither location holds the page.
    ShowAlert("Caution", "-1", error.constData(), expl.constData());
}

void Exit_Handler() {
    traceLabel = "Main.Exit_Handler";
    EndApp();
}

void MainForm_resetButtons() {
    if (!mainWnd) return;
    setButton("Get Mail", true);
    setRunCommands(true);
}

// ---------------------------------------------------------------------------
// Ending

void DoEvents() {
    traceLabel = "Main.DoEvents";
    // Returns once the waiting events are dispatched and does not wait for new ones.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void EndApp() {
    if (endAppRunning || !mainWnd) return;   // a second Exit while the first waits
    endAppRunning = true;
    traceLabel = "Main.EndApp";
    // Disables the three top menus so no command can start while EndApp waits for the worker.
    for (int m = 0; m < 3; ++m) mainWnd->topMenu(m)->menuAction()->setEnabled(false);

    traceLabel = "Main.EndApp.Wait for thread to quit";
    trace("Set stop request");
    // Order matters: the stop flag and the end of the watch let the worker finish, and killing the
    // timer prevents a new run before waitForWorker and the join.
    globals.stopRequest = 1;
    Watching_end();
    trace("Waiting for thread to end");
    KillAutoTimer();
    waitForWorker();
    trace("Wait complete");
    MainForm_joinWorker();

    traceLabel = "Main.EndApp.Update window position prefs";
    // Positions are saved only after a move or a show/hide. The log window's are saved only while
    // it exists.
    if (globals.posChanged) {
        setPos(&globals.prefs_mainPos, mainWnd);
        if (logWnd) setPos(&globals.prefs_logPos, logWnd);
        prefs_savePositions();
    }

    traceLabel = "Main.EndApp.Reorg Index File";
    // The index reorganization requested during the session runs once, at the end.
    if (globals.reorgIndex) {
        MailIndex* idx = MailIndex_new();
        if (idx) {
            ReorgIndex(idx, globals.indexPath ? globals.indexPath : "");
            MailIndex_delete(idx);
        }
        globals.reorgIndex = 0;
    }

    traceLabel = "Main.EndApp.Delete the tray icon";
    DeleteTrayIcon();
    traceLabel = "Main.EndApp.Release the application mutex";
    Instance_release();
    // Set before the windows close, so closeEvent accepts instead of hiding the window.
    globals.appEnding = 1;

    traceLabel = "Main.EndApp.Close all windows";
    trace("Closing all windows");
    // Closes the main window, the log window and open dialogs, including those HideApp put away.
    for (QWidget* w : GetWindowList()) w->close();
    QCoreApplication::quit();
    // Cleared after quit is requested; the event loop ends afterwards.
    endAppRunning = false;
}

void TaskbarEvent(int mouseMessage) {
    traceLabel = "Main.TaskbarEvent";
    // A left click shows every window; other notifications are ignored.
    if (mouseMessage == MouseLeftDown) ShowApp();
    // The tray icon opens its own menu on a right click.
}

// ---------------------------------------------------------------------------
// Showing and hiding

std::vector<QWidget*> GetWindowList() {
    traceLabel = "Main.GetWindowList";
    std::vector<QWidget*> list;
    // The order is fixed: the main window, then the log window, then dialogs up to 19 windows in
    // total.
    if (mainWnd) list.push_back(mainWnd);
    if (logWnd) list.push_back(logWnd);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (static_cast<int>(list.size()) >= kMaxWindows) break;
        if (w == mainWnd || w == logWnd) continue;
        auto* dlg = qobject_cast<QDialog*>(w);
        if (!dlg) continue;
        // Open dialogs, including those HideApp put away.
        if (dlg->isVisible() || dlg->property(kHiddenByApp).toBool()) list.push_back(dlg);
    }
    return list;
}

void ShowApp() {
    traceLabel = "Main.ShowApp";
    std::vector<QWidget*> list = GetWindowList();
    // Dialogs come first and the main window last; the main window then gets the focus.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        (*it)->setProperty(kHiddenByApp, false);
        if ((*it)->isMinimized())
            (*it)->showNormal();
        else
            (*it)->show();
        (*it)->raise();
    }
    if (!list.empty()) {
        list.front()->raise();
        list.front()->activateWindow();
    }
    // posChanged makes EndApp save the positions.
    globals.prefs_hideApp = 0;
    globals.posChanged = 1;
}

void HideApp() {
    traceLabel = "Main.HideApp";
    std::vector<QWidget*> list = GetWindowList();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        // Only dialogs that were visible get the mark; dialogs already hidden stay hidden when
        // ShowApp runs.
        if (qobject_cast<QDialog*>(*it) && (*it)->isVisible()) (*it)->setProperty(kHiddenByApp, true);
        (*it)->hide();
    }
    globals.prefs_hideApp = 1;
    globals.posChanged = 1;
}

// ---------------------------------------------------------------------------
// Test seams

void MainForm_setWorkerEntry(WorkerEntry entry) { workerEntry = entry ? entry : MainThread_RunSlots; }

void MainForm_joinWorker() {
    // Blocks until the thread ends; callers run waitForWorker first so the thread's window calls
    // are served.
    if (worker.joinable()) worker.join();
}

// Null restores the real dialog.
void MainForm_setPrefsRunner(DialogRunner runner) { prefsRunner = runner ? runner : runPrefs; }
void MainForm_setAboutRunner(DialogRunner runner) { aboutRunner = runner ? runner : runAbout; }
