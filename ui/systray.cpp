// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/systray.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include "foundation/trace.h"
#include "prefs/globals.h"
#include "ui/appicon.h"
#include "ui/historyform.h"
// A circle with the main window, which owns the tray icon: the icon's
// menu shows and hides the window.
#include "ui/mainform.h"
#include "ui/winutil.h"

namespace {
constexpr int kTrayCheckMs = 3000;
QSystemTrayIcon* tray = nullptr;
QMenu* trayMenu = nullptr;
bool (*trayProbe)() = nullptr;

// "Hide" only where the tray can bring the windows back.
bool hideOffered() {
    std::vector<QWidget*> windows = GetWindowList();
    return !windows.empty() && windows.front()->isVisible() && Tray_available();
}
}   // namespace

QSystemTrayIcon* trayIcon() { return tray; }

bool Tray_available() { return trayProbe ? trayProbe() : QSystemTrayIcon::isSystemTrayAvailable(); }

void Tray_setProbe(bool (*probe)()) { trayProbe = probe; }

void Tray_check() {
    if (!mainWnd || globals.appEnding.load() || globals.prefs_hideApp == 0 || Tray_available()) return;
    traceLabel = "SysTray.Tray_check";
    trace("Tray gone while hidden: showing the windows");
    ShowApp();
}

QString TrayTip_cut(const QString& text) {
    // Count characters, not UTF-16 units, so a character is never split.
    qsizetype units = 0;
    int chars = 0;
    while (units < text.size() && chars < kTrayTipMax) {
        units += (text[units].isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
        ++chars;
    }
    return text.left(units);
}

void AddTrayIcon() {
    traceLabel = "SysTray.AddTrayIcon";
    DeleteTrayIcon();
    tray = new QSystemTrayIcon(appIcon());
    tray->setToolTip(QString::fromUtf8(productName));
    // The menu is rebuilt each time it opens, so it tells the current state.
    trayMenu = new QMenu();
    QObject::connect(trayMenu, &QMenu::aboutToShow, trayMenu, [m = trayMenu] { TrayMenu_fill(m); });
    QObject::connect(trayMenu, &QMenu::triggered, trayMenu,
                     [](QAction* a) { TrayMenu_act(a->data().toInt()); });
    TrayMenu_fill(trayMenu);
    tray->setContextMenu(trayMenu);
    QObject::connect(tray, &QSystemTrayIcon::activated, tray, [](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger) TaskbarEvent(MouseLeftDown);
    });
    // The message tells what a run forwarded: a click shows the details.
    QObject::connect(tray, &QSystemTrayIcon::messageClicked, tray, [] { HistoryForm_show(); });
    tray->show();
    // No signal tells when a tray goes away; a hidden program looks now and then.
    auto* check = new QTimer(tray);
    QObject::connect(check, &QTimer::timeout, tray, [] { Tray_check(); });
    check->start(kTrayCheckMs);
}

void DeleteTrayIcon() {
    traceLabel = "SysTray.DeleteTrayIcon";
    if (!tray) return;
    // Later, not now: this may run inside the menu's own signal (Exit).
    tray->hide();
    tray->deleteLater();
    tray = nullptr;
    trayMenu->deleteLater();
    trayMenu = nullptr;
}

void SetTrayTip(const char* text) {
    if (!tray) return;
    tray->setToolTip(TrayTip_cut(QString::fromUtf8(text ? text : "")));
}

void SetTrayTipFromStatus() {
    if (!mainWnd) return;
    QString tip = QString::fromUtf8(productName) + QStringLiteral(" - ") + mainWnd->statusLabel()->text();
    SetTrayTip(tip.toUtf8().constData());
}

void TrayMenu_fill(QMenu* menu) {
    traceLabel = "SysTray.ShowTrayMenu";
    menu->clear();
    QString product = QString::fromUtf8(productName);
    QString first = mainWnd ? mainWnd->getMailButton()->text() : QStringLiteral("Get Mail");
    Menu_addItem(menu, TrayGetMail, first);
    Menu_addItem(menu, TrayShowHide,
                 (hideOffered() ? QStringLiteral("Hide ") : QStringLiteral("Show ")) + product);
    Menu_addItem(menu, TrayExit, QStringLiteral("Exit ") + product);
}

void TrayMenu_act(int id) {
    switch (id) {
        case TrayGetMail:
            // Exactly as a click on the button, even while it is disabled.
            DoCommand(IdGetMail);
            break;
        case TrayShowHide:
            if (hideOffered())
                HideApp();
            else
                ShowApp();
            break;
        case TrayExit:
            EndApp();
            break;
        default:
            break;
    }
}
