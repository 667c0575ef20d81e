// SPDX-License-Identifier: GPL-3.0-or-later
// The real program with and without a system tray, on Xvfb with a real
// window manager: icewm (a taskbar with a tray, or with the tray turned off)
// and openbox (no tray). Reads the windows' state from the X server and saves
// the whole screen as PNGs in the build folder (screenshots/tray_*.png,
// notray_*.png).
#include <cstdlib>
#include <string>
#include <vector>

#include <QDir>
#include <QThread>

#include "xprogram.h"

namespace {

// What a freshly started program needs to start without an alert: an SMTP
// host, and no unattended run.
std::vector<std::pair<std::string, std::string>> quietStart(const char* hideApp) {
    return {{"SMTPHost", "127.0.0.1:1"}, {"autoFwd", "0"}, {"HideApp", hideApp}};
}

bool inside(const QRect& area, const Found& f) { return area.contains(QRect(f.x, f.y, f.w, f.h)); }

struct TrayDesktop : XProgramTest {
    XClient wm;

    void TearDown() override {
        wm.stop();
        XProgramTest::TearDown();
    }

    // icewm with a quiet taskbar (no clock or meters, so its picture
    // settles), with or without its tray.
    void startIcewm(Screen& s, bool tray) {
        std::string cfg = dir.file("icewm");
        QDir().mkpath(QString::fromStdString(cfg));
        writeFile(cfg + "/preferences", std::string("TaskBarEnableSystemTray=") + (tray ? "1" : "0") +
                                            "\nTaskBarShowClock=0\nTaskBarShowCPUStatus=0\n"
                                            "TaskBarShowMEMStatus=0\nTaskBarShowNetStatus=0\n"
                                            "TaskBarShowMailboxStatus=0\n");
        ASSERT_TRUE(wm.start(x.name(), {"icewm"}, {{"HOME", dir.path}, {"ICEWM_PRIVCFG", cfg}}));
        ASSERT_TRUE(waitFor([&] { return s.wmRunning() && s.trayOwned() == tray; })) << "icewm did not start";
    }
    void startOpenbox(Screen& s) {
        ASSERT_TRUE(wm.start(x.name(), {"openbox"}, {{"HOME", dir.path}}));
        ASSERT_TRUE(waitFor([&] { return s.wmRunning(); })) << "openbox did not start";
    }
};

}   // namespace

// Started hidden with a tray: only the icon shows; a click on it shows the
// main window, the close box hides it again, and once the tray is gone the
// windows come back by themselves.
TEST_F(TrayDesktop, WithTrayStartsHiddenIconShowsCloseHides) {
    Screen s(x.name());
    ASSERT_TRUE(s.ok());
    startIcewm(s, true);
    ASSERT_FALSE(HasFatalFailure());
    writeSettings(quietStart("0"));   // the switch alone hides the start
    QProcess p;
    startProgram(p, "1", {"--hidden"});

    std::optional<Found> icon;
    ASSERT_TRUE(waitFor([&] { return (icon = s.trayIcon(p.processId())).has_value(); }, 90000))
        << "no icon in the tray";
    shootScreen(s, "tray_hidden_start.png");
    EXPECT_FALSE(s.find("Conveyo", false)) << "a hidden start mapped the main window";
    EXPECT_FALSE(s.find("Conveyo Log", false));
    icon = s.trayIcon(p.processId());
    ASSERT_TRUE(icon);
    // The taskbar, and so the tray, lies outside the work area.
    EXPECT_TRUE(inside(s.rootRect(), *icon));
    EXPECT_FALSE(s.workArea().intersects(QRect(icon->x, icon->y, icon->w, icon->h)));

    s.click(icon->x + icon->w / 2, icon->y + icon->h / 2);
    std::optional<Found> main;
    ASSERT_TRUE(waitFor([&] { return (main = s.find("Conveyo", false)).has_value(); }))
        << "a click did not show it";
    EXPECT_EQ(s.wmState(main->id), 1);
    std::optional<Found> frame = s.frame(main->id);
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->id, main->id) << "icewm did not frame the window";
    EXPECT_TRUE(inside(s.workArea(), *frame))
        << frame->x << "," << frame->y << " " << frame->w << "x" << frame->h;
    shootScreen(s, "tray_shown_by_click.png");

    // Hidden, not minimized: gone from the screen, still in the tray.
    s.requestClose(main->id);
    ASSERT_TRUE(waitFor([&] {
        int state = s.wmState(main->id);
        return !s.viewable(main->id) && (state == -1 || state == 0);
    })) << "the close box did not withdraw it (state "
        << s.wmState(main->id) << ")";
    EXPECT_FALSE(s.hasNetState(main->id, "_NET_WM_STATE_HIDDEN"));
    EXPECT_TRUE(s.trayIcon(p.processId()));
    EXPECT_EQ(p.state(), QProcess::Running);

    // No tray, no way back: the program shows its windows again.
    wm.stop();
    EXPECT_TRUE(waitFor([&] { return s.find("Conveyo", false).has_value(); })) << "still hidden with no tray";
    shootScreen(s, "tray_gone_shown.png");
    stopProgram(p);
}

// Without a tray a hidden start (by the switch or by the stored setting) is
// shown, and the close box minimizes: iconified, not withdrawn. On icewm with
// its tray turned off (the taskbar keeps a button for the window) and on
// openbox (no taskbar at all).
TEST_F(TrayDesktop, WithoutTrayStartsShownCloseMinimizes) {
    struct Case {
        const char* wm;
        QStringList args;
        const char* hideApp;
    };
    const Case cases[] = {{"icewm", {"--hidden"}, "0"}, {"openbox", {}, "-1"}};
    Screen s(x.name());
    ASSERT_TRUE(s.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wm);
        if (std::string(c.wm) == "icewm")
            startIcewm(s, false);
        else
            startOpenbox(s);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_FALSE(s.trayOwned());
        writeSettings(quietStart(c.hideApp));
        QProcess p;
        startProgram(p, "1", c.args);
        std::optional<Found> main;
        ASSERT_TRUE(waitFor([&] { return (main = s.find("Conveyo", false)).has_value(); }, 90000))
            << "not shown without a tray";
        EXPECT_EQ(s.wmState(main->id), 1);
        std::optional<Found> frame = s.frame(main->id);
        ASSERT_TRUE(frame);
        EXPECT_NE(frame->id, main->id) << "the window manager did not frame the window";
        EXPECT_TRUE(inside(s.workArea(), *frame))
            << frame->x << "," << frame->y << " " << frame->w << "x" << frame->h;
        shootScreen(s, QStringLiteral("notray_%1_shown.png").arg(c.wm));

        s.requestClose(main->id);
        EXPECT_TRUE(waitFor([&] { return s.wmState(main->id) == 3; })) << "not iconified";
        EXPECT_TRUE(s.hasNetState(main->id, "_NET_WM_STATE_HIDDEN"));
        EXPECT_FALSE(s.viewable(main->id));
        shootScreen(s, QStringLiteral("notray_%1_minimized.png").arg(c.wm));
        stopProgram(p);
        wm.stop();
    }
}

namespace {
struct SmallScreen : TrayDesktop {
    SmallScreen() { screenSize = "1280x1024x24"; }
};
}   // namespace

// A 1280x1024 screen at scale 2 (640x512 to the program) with a taskbar:
// the log window first opens at the top right of the work area, and the
// Preferences open with their frame inside it.
TEST_F(SmallScreen, AtScale2TheLogWindowIsTopRightAndThePreferencesInside) {
    Screen s(x.name());
    ASSERT_TRUE(s.ok());
    startIcewm(s, true);
    ASSERT_FALSE(HasFatalFailure());
    auto framed = [&](const char* title, bool dialog) -> std::optional<Found> {
        std::optional<Found> w;
        if (!waitFor([&] { return (w = s.find(title, dialog)).has_value(); }, 90000)) return std::nullopt;
        // The window manager frames it, then our placing may move it once more.
        std::optional<Found> f;
        waitFor([&] {
            std::optional<Found> now = s.frame(w->id);
            bool same = now && f && now->x == f->x && now->y == f->y && now->w == f->w && now->h == f->h;
            f = now;
            QThread::msleep(300);
            return same && now->id != w->id;
        });
        return f;
    };

    // An unattended run meets a refused connection and logs it.
    writeSettings({{"SMTPHost", "127.0.0.1:" + std::to_string(closedPort())},
                   {"autoFwd", "-1"},
                   {"HideApp", "0"},
                   {"LogPos", "0,0,0,0"},
                   {"Account1", accountRecord("ann@example.test", "POP", "-1",
                                              "127.0.0.1:" + std::to_string(closedPort()))}});
    {
        QProcess p;
        startProgram(p, "2");
        std::optional<Found> log = framed("Conveyo Log", false);
        ASSERT_TRUE(log) << "no log window";
        QRect work = s.workArea();
        // Within a pixel of the program's: at scale 2 a frame edge of an odd
        // number of screen pixels is rounded.
        EXPECT_LE(std::abs(log->x + log->w - (work.x() + work.width())), 2) << log->x << "+" << log->w;
        EXPECT_EQ(log->y, work.y());
        shootScreen(s, "small_2x_log.png");
        stopProgram(p);
    }

    // No SMTP server: Enter in the alert (its Preferences...) opens them.
    writeSettings({{"SMTPHost", ""}, {"autoFwd", "-1"}, {"HideApp", "0"}});
    {
        QProcess p;
        startProgram(p, "2");
        ASSERT_TRUE(framed("Conveyo", true)) << "no alert";
        s.key(0xff0d);   // Return
        std::optional<Found> prefs = framed("Preferences", true);
        ASSERT_TRUE(prefs) << "no Preferences";
        EXPECT_TRUE(inside(s.workArea(), *prefs))
            << prefs->x << "," << prefs->y << " " << prefs->w << "x" << prefs->h;
        // Over the middle of the main window, as high as the screen lets it.
        std::optional<Found> main = s.find("Conveyo", false);
        ASSERT_TRUE(main);
        std::optional<Found> mainFrame = s.frame(main->id);
        ASSERT_TRUE(mainFrame);
        EXPECT_LE(std::abs((prefs->x + prefs->w / 2) - (mainFrame->x + mainFrame->w / 2)), 2)
            << "Preferences at " << prefs->x << ", main window at " << mainFrame->x;
        shootScreen(s, "small_2x_prefs.png");
        stopProgram(p);
    }
}
