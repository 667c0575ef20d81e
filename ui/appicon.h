// SPDX-License-Identifier: GPL-3.0-or-later
// The program's icon, drawn in code so one drawing serves every size: the
// windows and tray at run time, the installed PNG at build time.
#pragma once

class QIcon;
class QImage;

QImage AppIcon_render(int size);
QIcon appIcon();
