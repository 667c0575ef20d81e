// SPDX-License-Identifier: GPL-3.0-or-later
// The tray icon: the way back to hidden windows, a menu (Get Mail or Stop,
// Show or Hide, Exit) and a tip telling what the program is doing.
#pragma once

#include <QString>

class QMenu;
class QSystemTrayIcon;

// Tray menu commands.
enum : int { TrayGetMail = 101, TrayShowHide = 102, TrayExit = 103 };
inline constexpr int kTrayTipMax = 63;

void AddTrayIcon();
void DeleteTrayIcon();
// Replaces the tip; it is cut to 63 characters.
void SetTrayTip(const char* text);
// Sets the tip to "Conveyo - " + the status label's text, next-check time included.
void SetTrayTipFromStatus();
QSystemTrayIcon* trayIcon();   // null while no icon is registered

// Whether the desktop has a tray to keep the icon in. Without one, hidden
// windows would leave no way back to the program: the close box minimizes
// instead, "Hide" is not offered and the program never starts hidden.
bool Tray_available();
// Shows the windows the program hid when the tray has gone away meanwhile;
// the icon's own timer calls it while the icon is registered.
void Tray_check();
// Tests put a fixed answer in place of the desktop's (null: ask the desktop).
void Tray_setProbe(bool (*probe)());

// A tip cut to 63 characters (never in the middle of a character).
QString TrayTip_cut(const QString& text);

// Fills menu with the three items as they read now.
void TrayMenu_fill(QMenu* menu);
// Carries out a tray menu command.
void TrayMenu_act(int id);
