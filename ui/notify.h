// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop notifications at the end of a run: what it forwarded, and, for a
// timer-started run, how many accounts failed or that it could not run (its
// errors went to the log window, not to an alert). Shown as the tray icon's message; without a
// tray, as a small window of our own in the corner of the screen. A click
// on either opens the History window. The Preferences value "Notify" turns
// them off.
#pragma once

#include <QString>
#include <QWidget>

#include "engine/bridge.h"

struct RunNotice {
    QString title;
    QString text;   // empty: nothing to tell
    bool warning = false;
};
// The notice for the end of a run.
RunNotice RunNotice_for(const RunTally& t);

// Shows the notice of a run that has ended, when notifications are on.
void Notify_runEnded(const RunTally& t);

// The corner window used where there is no tray; it closes itself after a
// while, and a click opens the History window.
class NoticePopup : public QWidget {
    Q_OBJECT
public:
    explicit NoticePopup(const RunNotice& n);

protected:
    void mousePressEvent(QMouseEvent* ev) override;
};
// The corner window on screen now, or null.
NoticePopup* noticePopup();
