// SPDX-License-Identifier: GPL-3.0-or-later
#include "xprogram.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <vector>
#include <xcb/xtest.h>

#include <QDir>
#include <QTcpServer>
#include <QThread>

namespace {
// Drawing has finished when one picture has come three times; not
// necessarily in a row, since a blinking caret alternates between two.
QImage settle(const std::function<std::optional<QImage>()>& grab) {
    // Each distinct picture grabbed so far, with how many times it has come; pictures are compared
    // whole with QImage's operator==.
    std::vector<std::pair<QImage, int>> seen;
    QImage last;
    UiFixture::waitFor(
        [&] {
            std::optional<QImage> now = grab();
            // A failed grab, such as a window that is not found yet, counts nothing, and waitFor
            // calls again.
            if (!now) return false;
            last = *now;
            auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == last; });
            // A new picture starts at 0, and the increment below makes its first sighting count 1.
            if (it == seen.end()) it = seen.insert(seen.end(), {last, 0});
            // The pause spaces the grabs, so a caret picture sequence A, B, A, B, A settles on A
            // at the fifth grab, about a second in.
            QThread::msleep(200);
            return ++it->second >= 3;
        },
        30000);
    // If waitFor gives up after 30 s, the last picture grabbed is returned all the same, and it is
    // empty if no grab ever succeeded.
    return last;
}

// Owns a reply that xcb allocated with malloc and frees it when it goes out of scope, so a null
// reply from a failed request is also handled. Copying is deleted so the reply is freed exactly
// once.
template <class T>
struct Reply {
    T* r;
    explicit Reply(T* p) : r(p) {}
    ~Reply() { free(r); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return r; }
    explicit operator bool() const { return r != nullptr; }
};
}   // namespace

Screen::Screen(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
}

Screen::~Screen() { xcb_disconnect(conn_); }

xcb_atom_t Screen::atom(const char* name) {
    // With only_if_exists 0, the server creates the atom if it does not exist yet. The reply call
    // blocks for one round trip, and a failed request yields XCB_ATOM_NONE.
    Reply r(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, strlen(name), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string Screen::text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    // Reads at most 256 32-bit units (1024 bytes) from offset 0. If the property has another type,
    // the value length is 0, which gives an empty string.
    Reply r(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, 256), nullptr));
    return r ? std::string(static_cast<char*>(xcb_get_property_value(r.r)),
                           xcb_get_property_value_length(r.r))
             : std::string();
}

long Screen::cardinal(xcb_window_t w, xcb_atom_t prop) {
    Reply r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // Fewer than 4 bytes means the property is missing or not a CARDINAL. The -1 that marks this
    // cannot equal any unsigned 32-bit value held in a long.
    if (!r || xcb_get_property_value_length(r.r) < 4) return -1;
    return *static_cast<uint32_t*>(xcb_get_property_value(r.r));
}

bool Screen::isDialog(xcb_window_t w) {
    xcb_atom_t dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    Reply r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 0, 16), nullptr));
    if (!r) return false;
    auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(r.r));
    // The value length is in bytes, so dividing by 4 gives the number of atoms; at most 16 are
    // read.
    for (int i = 0; i < xcb_get_property_value_length(r.r) / 4; ++i)
        if (atoms[i] == dialog) return true;
    return false;
}

bool Screen::embedded(xcb_window_t w) {
    xcb_atom_t info = atom("_XEMBED_INFO");
    Reply r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, info, XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr));
    // Any type is accepted: the property exists exactly when its reported type is not NONE, and
    // its content is never read.
    return r && r->type != XCB_NONE;
}

template <class F>
void Screen::walk(xcb_window_t w, const F& visit) {
    Reply tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr));
    if (!tree) return;
    xcb_window_t* kids = xcb_query_tree_children(tree.r);
    for (int i = 0; i < xcb_query_tree_children_length(tree.r); ++i) {
        if (visit(kids[i])) continue;
        walk(kids[i], visit);
    }
}

bool Screen::viewable(xcb_window_t w) {
    Reply a(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr));
    // Viewable means the window and every one of its ancestors are mapped.
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

xcb_window_t Screen::client(const std::string& title, bool dialog) {
    xcb_atom_t name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    xcb_window_t out = 0;
    walk(root_, [&](xcb_window_t w) {
        // Once out is set, the && short-circuits, so the remaining windows cost no property
        // requests. Unlike find, this does not check that the window is mapped.
        if (!out && text(w, name, utf8) == title && isDialog(w) == dialog) out = w;
        return out != 0;
    });
    return out;
}

std::optional<Found> Screen::first(const std::function<bool(xcb_window_t)>& match) {
    std::optional<Found> out;
    walk(root_, [&](xcb_window_t w) {
        if (!out && match(w)) {
            // The geometry's x and y are relative to the parent, so the window's origin is
            // translated to root coordinates for its absolute position.
            Reply g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
            Reply t(xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, root_, 0, 0),
                                                    nullptr));
            // If the window vanished between the requests, out stays empty and the walk goes on to
            // the next match.
            if (g && t) out = Found{w, t->dst_x, t->dst_y, g->width, g->height};
        }
        return out.has_value();
    });
    return out;
}

std::optional<Found> Screen::find(const std::string& title, bool dialog) {
    xcb_atom_t name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    return first(
        [&](xcb_window_t w) { return viewable(w) && text(w, name, utf8) == title && isDialog(w) == dialog; });
}

std::optional<Found> Screen::trayIcon(int pid) {
    xcb_atom_t pidAtom = atom("_NET_WM_PID");
    // Docked by a tray: embedded, and unlike the windows a window manager
    // took in, without WM_STATE.
    return first([&](xcb_window_t w) {
        // cardinal returns -1 for a missing _NET_WM_PID, so such a window never equals a real pid.
        return viewable(w) && embedded(w) && wmState(w) == -1 && cardinal(w, pidAtom) == pid;
    });
}

bool Screen::trayOwned() {
    // Only screen 0's tray selection is asked about.
    Reply r(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atom("_NET_SYSTEM_TRAY_S0")),
                                          nullptr));
    return r && r->owner != XCB_NONE;
}

bool Screen::wmRunning() {
    Reply r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    // The property must hold exactly one window id (4 bytes).
    if (!r || xcb_get_property_value_length(r.r) != 4) return false;
    // A window manager that has gone leaves the property behind, naming a
    // window that is gone too.
    xcb_window_t check = *static_cast<xcb_window_t*>(xcb_get_property_value(r.r));
    // A geometry request on a destroyed window gets an error and no reply, which gives false.
    Reply g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, check), nullptr));
    return static_cast<bool>(g);
}

int Screen::wmState(xcb_window_t w) {
    xcb_atom_t state = atom("WM_STATE");
    // The type of WM_STATE is the WM_STATE atom itself. Two units are read (the state and the icon
    // window), and only the state is used.
    Reply r(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, state, state, 0, 2), nullptr));
    if (!r || xcb_get_property_value_length(r.r) < 4) return -1;
    return static_cast<int>(*static_cast<uint32_t*>(xcb_get_property_value(r.r)));
}

bool Screen::hasNetState(xcb_window_t w, const char* state) {
    xcb_atom_t want = atom(state);
    Reply r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32), nullptr));
    if (!r) return false;
    auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(r.r));
    for (int i = 0; i < xcb_get_property_value_length(r.r) / 4; ++i)
        if (atoms[i] == want) return true;
    return false;
}

std::optional<Found> Screen::frame(xcb_window_t w) {
    // The frame is w's ancestor just below the root.
    for (;;) {
        Reply tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr));
        if (!tree) return std::nullopt;
        // A window that is already a direct child of the root is its own frame.
        if (tree->parent == root_) break;
        w = tree->parent;
    }
    Reply g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
    if (!g) return std::nullopt;
    int b = g->border_width;
    // The geometry x and y give the outer corner relative to the root, and width and height
    // exclude the border, so a border is added on both sides; for example, 800×600 with border 1
    // gives 802×602.
    return Found{w, g->x, g->y, g->width + 2 * b, g->height + 2 * b};
}

QRect Screen::rootRect() {
    Reply g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr));
    return g ? QRect(0, 0, g->width, g->height) : QRect();
}

QRect Screen::workArea() {
    Reply r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4), nullptr));
    // Only the first desktop's x, y, width and height are used; without them, the whole root is
    // the work area.
    if (!r || xcb_get_property_value_length(r.r) < 16) return rootRect();
    auto* v = static_cast<uint32_t*>(xcb_get_property_value(r.r));
    return QRect(v[0], v[1], v[2], v[3]);
}

QImage Screen::grab(const Found& f) {
    Reply img(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, f.x, f.y, f.w, f.h, ~0u), nullptr));
    if (!img) return QImage();
    // Rows are read as f.w × 4 bytes of 32-bit pixels. copy() detaches the image from the reply
    // buffer, which Reply frees on return.
    return QImage(xcb_get_image_data(img.r), f.w, f.h, f.w * 4, QImage::Format_RGB32).copy();
}

QImage Screen::grabScreen() {
    QRect r = rootRect();
    return grab(Found{root_, 0, 0, r.width(), r.height()});
}

void Screen::requestClose(xcb_window_t w) {
    // Zero-initialised, so unused data fields and the sequence number are 0.
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask, X delivers the event to the client that created the window. The
    // flush is needed because no reply is waited for.
    xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
}

void Screen::click(int x, int y) {
    // The motion with detail 0 moves the pointer to an absolute root position, and the press and
    // release then happen wherever the pointer is, so their coordinates are 0.
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
    xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
    // A round trip: the server has carried out the click when this returns.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void Screen::key(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    // Keycodes run from min to max inclusive.
    int count = setup->max_keycode - setup->min_keycode + 1;
    Reply map(xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr));
    if (!map) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.r);
    int per = map->keysyms_per_keycode;
    // The keysyms form count rows of per entries each, so i / per is the row; for example, with
    // per 4, a match at i 42 is keycode min + 10.
    for (int i = 0; i < count * per; ++i) {
        if (syms[i] != keysym) continue;
        auto code = static_cast<uint8_t>(setup->min_keycode + i / per);
        xcb_test_fake_input(conn_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_test_fake_input(conn_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        // Only the keycode is pressed, with no modifier, and a keysym found in no row sends
        // nothing.
        return;
    }
}

// ---------------------------------------------------------------------------

void XProgramTest::SetUp() {
    UiFixture::SetUp();
    // The display number is 90 plus pid mod 50, which lies in 90..139, so test processes running
    // side by side mostly get different displays; pid 1234 gives :124.
    if (!x.start(90 + getpid() % 50, 200, screenSize)) GTEST_SKIP() << "Xvfb could not be started";
    QDir().mkpath(shots);
}

void XProgramTest::TearDown() {
    x.stop();
    UiFixture::TearDown();
}

void XProgramTest::startProgram(QProcess& p, const char* scale, const QStringList& args) {
    QProcessEnvironment e = programEnv();
    e.insert("DISPLAY", QString::fromStdString(x.name()));
    e.insert("QT_QPA_PLATFORM", "xcb");
    e.insert("QT_SCALE_FACTOR", scale);
    e.insert("LANG", "en_US.UTF-8");
    e.remove("WAYLAND_DISPLAY");
    // The tray icon on X11 (XEMBED), not one of a session bus's tray.
    e.remove("DBUS_SESSION_BUS_ADDRESS");
    // Created owner-only before the program starts. mkdir's failure, for example when the
    // directory already exists, is ignored.
    mkdir(dir.file("run").c_str(), 0700);
    p.setProcessEnvironment(e);
    // The program's output goes straight to the test's own stdout and stderr.
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(CONVEYO_EXE, args);
    // An ASSERT in a void helper returns only from startProgram, so the caller goes on unless it
    // checks for a fatal failure.
    ASSERT_TRUE(p.waitForStarted(10000));
}

int XProgramTest::closedPort() {
    QTcpServer s;
    // Port 0 lets the system pick a free port; closing the server right after leaves nobody
    // listening on it.
    s.listen(QHostAddress::LocalHost, 0);
    int port = s.serverPort();
    s.close();
    return port;
}

void XProgramTest::stopProgram(QProcess& p) {
    p.terminate();   // SIGTERM to its pid: the program ends as Exit does
    // 30 s to end on its own; after that, kill makes sure no program outlives the test, and FAIL
    // returns before the exit code is checked.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        FAIL() << "the program did not end";
    }
    EXPECT_EQ(p.exitCode(), 0);
}

QImage XProgramTest::shoot(Screen& s, const std::string& title, bool dialog, const QString& file) {
    // On timeout the failure is recorded, but settling and saving still run, which can take up to
    // another 30 s.
    EXPECT_TRUE(waitFor([&] { return s.find(title, dialog).has_value(); }, 90000)) << title;
    QImage last = settle([&]() -> std::optional<QImage> {
        std::optional<Found> f = s.find(title, dialog);
        if (!f) return std::nullopt;
        return s.grab(*f);
    });
    // The folder was created in SetUp, so the save fails only if the image is empty or the write
    // fails.
    EXPECT_TRUE(last.save(shots + "/" + file)) << file.toStdString();
    return last;
}

QImage XProgramTest::shootScreen(Screen& s, const QString& file) {
    QImage last = settle([&]() -> std::optional<QImage> { return s.grabScreen(); });
    EXPECT_TRUE(last.save(shots + "/" + file)) << file.toStdString();
    return last;
}
