// SPDX-License-Identifier: GPL-3.0-or-later
// The main window and the program's shell: its commands, the start of a run,
// the stop request, showing and hiding all windows, and the orderly end.
// Everything here runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <QFont>
#include <QMainWindow>

#include "engine/worker.h"

class HelpList;
class QAction;
class QDateTime;
class QFont;
class QIcon;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTimer;

// Controls of the main window.
enum : int { IdAccountLbl = 1501, IdStatusLbl = 1502, IdProgress = 1503, IdGetMail = 1504 };
// Menu commands (the Edit items use the ids of winutil.h).
enum : int {
    CmdGetMail = 1001,
    CmdExit = 1002,
    CmdHistory = 1003,
    CmdPrefs = 1106,
    CmdHelpTopics = 1201,
    CmdAbout = 1203,
};
// Tray notifications, as the tray icon and a second instance report them.
enum : int { MouseLeftDown = 0x201, MouseRightDown = 0x204 };

class MainForm : public QMainWindow {
    Q_OBJECT
public:
    MainForm();
    ~MainForm() override;

    QAction* menuItem(int id) const;
    QMenu* topMenu(int pos) const;   // 0 File, 1 Edit, 2 Help
    QLabel* accountLabel() const;
    QLabel* statusLabel() const;
    QProgressBar* progress() const;
    QPushButton* getMailButton() const;
    QTimer* autoTimer() const { return autoTimer_; }
    HelpList* helpList() const { return help_; }

protected:
    void closeEvent(QCloseEvent* ev) override;
    void keyPressEvent(QKeyEvent* ev) override;
    void moveEvent(QMoveEvent* ev) override;
    void changeEvent(QEvent* ev) override;

private:
    std::map<int, QAction*> items_;
    QMenu* menus_[3] = {};
    QTimer* autoTimer_;
    HelpList* help_;
};

// The main window; null before it is created and after the program ended.
extern MainForm* mainWnd;
// The local time of the last run's start (for the timer's trace).
QDateTime lastCheckTime();

// Fonts of every window: the desktop's font and its bold variant.
QFont normalFont();
QFont boldFont();
// Gives a dialog the program's icon.
void SetDialogIcon(QWidget* dlg);

// Creates the main window (constructor and Form_Open) and stores it in mainWnd.
// startHidden (the start at login): the windows stay hidden where the
// desktop has a tray, whatever "HideApp" says.
MainForm* MainForm_create(bool startHidden = false);
void Form_Open(MainForm* form, bool startHidden = false);

void DoCommand(int id);
void GetMail_Action(QPushButton* button);
// Starts a run (Get Mail, the timer); one over only some slots (bit n for
// slot n: a watch's news) leaves the timer's last check as it was.
void GetMail_Main(uint32_t slots = kAllSlots);
// 1 when an SMTP server is set, else 0 after offering the Preferences.
int CkSMTPHost();
// 1 when an account is set up, else 0 after offering the Preferences.
int CkAccount();
// An idle status label ("Idle", or the hint to add an account) made to
// fit the accounts as they are now.
void MainForm_showIdle();
void Pref_Handler(QWidget* owner);
void About_Handler(QWidget* owner);
void Help_Handler(QWidget* owner);
void Exit_Handler();
void EndApp();
void TaskbarEvent(int mouseMessage);

// All top-level windows of the program, the main window first, then the log
// window, then open dialogs (at most 19).
std::vector<QWidget*> GetWindowList();
void ShowApp();
void HideApp();
// Dispatches every waiting event.
void DoEvents();

// The help page shipped with the program; exists says whether it is there.
QString Help_path(bool* exists);

// The end-of-run reset of the button and the menu commands.
void MainForm_resetButtons();

// The worker's entry (given the slots of the run); tests put a scripted one
// in its place.
using WorkerEntry = int (*)(uint32_t slots);
void MainForm_setWorkerEntry(WorkerEntry entry);
// Waits for the thread of the last run to finish (it has, once
// threadRunning is 0) and releases it.
void MainForm_joinWorker();

// The Preferences and About dialogs; tests put recorders in their place.
using DialogRunner = void (*)(QWidget* owner);
void MainForm_setPrefsRunner(DialogRunner runner);
void MainForm_setAboutRunner(DialogRunner runner);
