// SPDX-License-Identifier: GPL-3.0-or-later
// The real program on a real X server (Xvfb): a fixture that starts the
// server, starts and stops `conveyo` on it and saves screenshots in the build
// folder (screenshots/), and a reader of the windows' state on the server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <xcb/xcb.h>

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QStringList>

#include "support/xvfb.h"
#include "uifixture.h"

struct Found {
    xcb_window_t id;
    int x, y, w, h;   // in root coordinates
};

// Client windows by title, at any depth (reparented by a window manager or
// not), and what the server and the window manager say about them.
class Screen {
public:
    explicit Screen(const std::string& display);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool ok() const { return !xcb_connection_has_error(conn_); }

    // A viewable window with the given title; dialogs or not.
    std::optional<Found> find(const std::string& title, bool dialog);
    // The window with the given title, mapped or not (0: none).
    xcb_window_t client(const std::string& title, bool dialog);
    // The icon of the program with that pid, docked in a tray, viewable.
    std::optional<Found> trayIcon(int pid);
    bool trayOwned();   // someone holds the tray selection
    bool wmRunning();   // a window manager announced itself
    bool viewable(xcb_window_t w);
    // WM_STATE: -1 none (withdrawn by the window manager), 1 normal, 3 iconic.
    int wmState(xcb_window_t w);
    bool hasNetState(xcb_window_t w, const char* state);
    // The window manager's frame around w (w itself without one).
    std::optional<Found> frame(xcb_window_t w);
    QRect workArea();
    QRect rootRect();

    QImage grab(const Found& f);
    QImage grabScreen();
    // WM_DELETE_WINDOW, as a window manager sends it for the close box.
    void requestClose(xcb_window_t w);
    // A left click at a root position through XTest.
    void click(int x, int y);
    // A key pressed and released through XTest, to the focused window.
    void key(uint32_t keysym);

private:
    xcb_atom_t atom(const char* name);
    std::string text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type);
    long cardinal(xcb_window_t w, xcb_atom_t prop);   // -1: none
    bool isDialog(xcb_window_t w);
    bool embedded(xcb_window_t w);
    template <class F>
    void walk(xcb_window_t w, const F& visit);
    // The first window of the tree that matches, with its root position.
    std::optional<Found> first(const std::function<bool(xcb_window_t)>& match);

    xcb_connection_t* conn_;
    xcb_window_t root_;
};

struct XProgramTest : UiFixture {
    Xvfb x;
    QString shots = QStringLiteral(CONVEYO_SHOT_DIR);
    const char* screenSize = "1600x1200x24";   // a fixture may ask for another before SetUp

    void SetUp() override;
    void TearDown() override;

    void startProgram(QProcess& p, const char* scale, const QStringList& args = {});
    // A loopback port with nobody listening: connections are refused.
    static int closedPort();
    void stopProgram(QProcess& p);

    // Waits for a window and for its picture to settle, then saves it.
    QImage shoot(Screen& s, const std::string& title, bool dialog, const QString& file);
    // The whole screen, once its picture has settled.
    QImage shootScreen(Screen& s, const QString& file);
};
