// SPDX-License-Identifier: GPL-3.0-or-later
// The real program's windows on a real X server (Xvfb): starts `conveyo`,
// waits for its windows and saves them as PNGs in the build folder
// (screenshots/): the main window and the log window after an unattended run
// that met a refused connection, the notice at the end of that run and the
// History window its click opens, and the alert of a missing SMTP host; each
// at scale 1 and 2.
#include <set>
#include <string>

#include <QDir>

#include "engine/history.h"
#include "foundation/codec.h"
#include "foundation/trace.h"
#include "platform/settings.h"
#include "xprogram.h"

namespace {

using ScreenshotTest = XProgramTest;

// Not a blank rectangle: a window with text and controls has many colours.
int colours(const QImage& img) {
    std::set<QRgb> seen;
    for (int y = 0; y < img.height(); y += 2)
        for (int x = 0; x < img.width(); x += 2) seen.insert(img.pixel(x, y));
    return static_cast<int>(seen.size());
}

}   // namespace

TEST_F(ScreenshotTest, MainAlertAndLogWindows) {
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(scale);
        QString sfx = QStringLiteral("_%1x.png").arg(scale);

        // The missing-SMTP-host alert, alone on the screen (program hidden in the tray).
        writeSettings({{"SMTPHost", ""}, {"autoFwd", "-1"}, {"HideApp", "-1"}});
        {
            QProcess p;
            startProgram(p, scale);
            Screen s(x.name());
            ASSERT_TRUE(s.ok());
            QImage alert = shoot(s, "Conveyo", true, "alert" + sfx);
            EXPECT_GT(colours(alert), 20);
            stopProgram(p);
        }

        // An unattended run against a refused POP3 port: logged twice, then
        // "Done" with the next check. Earlier runs left a history.
        std::string data = dir.file("data") + "/Conveyo";
        QDir().mkpath(QString::fromStdString(data));
        std::string history;
        for (const HistoryEntry& e : {
                 HistoryEntry{"2026-12-12 08:15:02", "ann@example.test", "Bob Example <bob@example.org>",
                              "Minutes of Friday's meeting", "48213", "Forwarded"},
                 HistoryEntry{"2026-12-12 08:15:03", "ann@example.test", "Shop <orders@shop.example>",
                              "Your order has shipped", "9120", "Forwarded"},
                 HistoryEntry{
                     "2026-12-12 09:30:40", "carl@example.net", "", "", "",
                     "Failed: POP host server returned an error. -ERR [AUTH] Authentication failed."},
             })
            history += history_line(e);
        writeFile(data + "/Conveyo History", history);
        int pop = closedPort();
        writeSettings({{"SMTPHost", "127.0.0.1:" + std::to_string(closedPort())},
                       {"autoFwd", "-1"},
                       {"autoTime", "15"},
                       {"HideApp", "0"},
                       {"MainPos", "40,40,400,150"},
                       {"LogPos", "0, 0, 0, 0"},
                       {"Account1",
                        accountRecord("ann@example.test", "POP", "-1", "127.0.0.1:" + std::to_string(pop))}});
        {
            QProcess p;
            startProgram(p, scale);
            Screen s(x.name());
            ASSERT_TRUE(s.ok());
            // The notice first: it closes itself after a while. A click on it
            // opens the History window.
            QImage notice = shoot(s, "Conveyo Notification", false, "notification" + sfx);
            EXPECT_GT(colours(notice), 20);
            if (auto f = s.find("Conveyo Notification", false)) s.click(f->x + f->w / 2, f->y + f->h / 2);
            QImage history = shoot(s, "Conveyo History", false, "history" + sfx);
            EXPECT_GT(colours(history), 20);
            QImage log = shoot(s, "Conveyo Log", false, "log" + sfx);
            QImage main = shoot(s, "Conveyo", false, "main" + sfx);
            EXPECT_GT(colours(log), 20);
            EXPECT_GT(colours(main), 20);
            stopProgram(p);
        }
    }
}
