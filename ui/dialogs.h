// SPDX-License-Identifier: GPL-3.0-or-later
// The settings dialogs, each modal over its owner.
#pragma once

class QWidget;

// The Preferences dialog. Returns 1 when OK saved the settings, 0 when it was
// cancelled. On closing (unless the program is ending) it cuts the status
// label at its first " (", re-arms the timer when automatic forwarding is on
// (SetAutoTimer) and sets the tray tip to "Conveyo - " + the status text.
int PrefsForm_Show(QWidget* owner);

// The About box.
void AboutForm_Show(QWidget* owner);
