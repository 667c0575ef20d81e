// SPDX-License-Identifier: GPL-3.0-or-later
#include "uifixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include "accounts/modules.h"
#include "engine/alert.h"
#include "engine/bridge.h"
#include "engine/worker.h"
#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/settings.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/b64.h"
#include "ui/alertdialog.h"
#include "ui/autotimer.h"
#include "ui/logform.h"
#include "ui/mainform.h"
#include "ui/systray.h"
#include "ui/uibridge.h"
#include "ui/watching.h"
#include "ui/winutil.h"

namespace script {
// Shared between the test thread and the worker thread that calls Open, so each is atomic; install
// puts all four back to their starting values.
std::atomic<int> mode{WaitForRelease};
std::atomic<int> released{0};
std::atomic<int> opened{0};
std::atomic<int> lastReply{0};

namespace {
// Counts each call and clears the message count. In RaiseAlert mode it shows an account alert and
// keeps the reply: a reply of 2 ends the run with Cancel, and 1 or 3 moves on to the next account.
// Otherwise it returns 0 once released, once a stop is requested, or after 30 seconds.
int32_t Open(AccountModule* m) {
    opened++;
    m->msgCount = 0;
    if (mode == RaiseAlert) {
        int r = ShowAlert("Caution", "Next Account, -1, Retry Account", "Connection refused.",
                          "The server did not answer.");
        lastReply = r;
        return acctModule_fail(m, r == 2 ? RunNext::Cancel : RunNext::NextAccount);
    }
    // Worker side: a plain wait is fine here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polled every 5 ms. The 30-second deadline keeps a test that never releases from holding the
    // worker forever.
    while (!released.load() && globals.stopRequest.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}
// Used for ProcessMsg and CloseAccount, so an opened account processes nothing and closes without
// error.
int32_t Nothing(AccountModule*) { return 0; }
void Init(AccountModule* m) {
    m->OpenAccount = Open;
    m->ProcessMsg = Nothing;
    m->CloseAccount = Nothing;
}
// The four listed entries all use Init, so an account of any of those kinds opens through the
// script.
const ModuleInit kTable[kAcctModuleKinds] = {Init, Init, Init, Init};
}   // namespace

// The state is reset before the table goes in, so a worker started afterwards never sees the
// previous test's release or mode. TearDown puts kModules back.
void install() {
    mode = WaitForRelease;
    released = 0;
    opened = 0;
    lastReply = 0;
    worker_setModules(kTable);
}
}   // namespace script

void SettingsFixture::SetUp() {
    // Never the desktop keyring of whoever runs the tests: the file keeps the secrets.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Set before InitGlobals, so anything that reads these variables from then on finds this
    // test's folders.
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    InitGlobals();
}

void SettingsFixture::TearDown() {
    // The bridge is cleared before the globals are freed, so nothing reaches a bridge that
    // belonged to the ended test.
    bridge_set(nullptr);
    FreeGlobals();
}

std::string SettingsFixture::settingsText() const { return readFile(settings_path()); }

void UiFixture::SetUp() {
    // The base comes first: the folders and fresh globals must exist before the bridge and the
    // scripted modules are installed.
    SettingsFixture::SetUp();
    UiBridge_install();
    script::install();
    // The windows' tests run as on a desktop with a tray unless they say otherwise.
    Tray_setProbe([] { return true; });
}

QProcessEnvironment UiFixture::programEnv() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("XDG_CONFIG_HOME", QString::fromStdString(dir.file("config")));
    e.insert("XDG_DATA_HOME", QString::fromStdString(dir.file("data")));
    e.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.file("run")));
    e.insert("HOME", QString::fromStdString(dir.path));
    e.insert("QT_QPA_PLATFORM", "offscreen");
    e.insert("LSAN_OPTIONS", "suppressions=" CONVEYO_LSAN_SUPP);
    // Removed so the started program runs without tracing, whatever the test runner's environment
    // holds.
    e.remove("CONVEYO_TRACE");
    return e;
}

void UiFixture::TearDown() {
    // End any run the test left going, serving its window calls meanwhile.
    globals.stopRequest = 1;
    // A run waiting in the script's Open ends on the stop or the release, whichever it checks
    // first.
    script::released = 1;
    // Answers every open alert with 2. In RaiseAlert mode that reply ends the run with Cancel, so
    // ShowAlert cannot keep the worker waiting.
    for (AlertDialog* a : openAlerts()) a->done(2);
    // Uses the 20-second default; the result is not checked, and the join follows regardless.
    waitFor([] { return globals.threadRunning.load() == 0; });
    MainForm_joinWorker();
    Watching_end();
    // Deleted only after the worker is joined and watching has ended, so no call can still reach
    // these windows.
    for (AlertDialog* a : openAlerts()) delete a;
    delete logWnd;
    delete mainWnd;
    DeleteTrayIcon();
    // Destroys objects scheduled with deleteLater now, not during some later test's event
    // processing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    worker_setModules(kModules);
    MainForm_setPrefsRunner(nullptr);
    MainForm_setAboutRunner(nullptr);
    MainForm_setWorkerEntry(nullptr);
    WinPopUp_setChooser(nullptr);
    AutoTimer_setClock(nullptr);
    Tray_setProbe(nullptr);
    SettingsFixture::TearDown();
}

void UiFixture::writeSettings(const std::vector<std::pair<std::string, std::string>>& values) {
    SettingsKey* key = nullptr;
    ASSERT_EQ(settings_openOut(&key), 0);
    // A failing step leaves the function at once through ASSERT_EQ and fails the test.
    for (const auto& [name, value] : values) ASSERT_EQ(settings_set(key, name.c_str(), value.c_str()), 0);
    ASSERT_EQ(settings_close(key), 0);
}

std::string UiFixture::accountRecord(const std::string& addr, const std::string& type,
                                     const std::string& enable, const std::string& server) {
    std::string user = addr.substr(0, addr.find('@'));
    return b64(addr + ":secret") + "\t" + server + "\t(default)\t\t" + b64(user) + "\t-1\t0\t" + enable +
           "\t" + type + "\t";
}

MainForm* UiFixture::open() { return MainForm_create(); }

// Checks cond before the clock, so a condition that already holds returns true even with ms 0.
// Between checks it processes events for up to 10 ms and sleeps 2 ms. It returns false on the
// first check after more than ms have passed.
bool UiFixture::waitFor(const std::function<bool()>& cond, int ms) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

std::vector<AlertDialog*> UiFixture::openAlerts() {
    std::vector<AlertDialog*> r;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* a = qobject_cast<AlertDialog*>(w); a && a->isVisible()) r.push_back(a);
    return r;
}

// Returns the first open alert, or nullptr once waitFor's 20-second default passes.
AlertDialog* UiFixture::waitForAlert() {
    AlertDialog* found = nullptr;
    waitFor([&] {
        auto v = openAlerts();
        found = v.empty() ? nullptr : v.front();
        return found != nullptr;
    });
    return found;
}

std::vector<QString> UiFixture::buttonOrder(AlertDialog* dlg) {
    std::vector<QPushButton*> shown;
    for (int n = 1; n <= 3; ++n)
        if (!dlg->button(n)->isHidden()) shown.push_back(dlg->button(n));
    // Sorted by x position so the result follows the screen order, not buttons 1 to 3; hidden
    // buttons were dropped before sorting.
    std::sort(shown.begin(), shown.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    std::vector<QString> texts;
    for (QPushButton* b : shown) texts.push_back(Mnemonic_strip(b->text()));
    return texts;
}

// ---- the dialogs' fixture

namespace {
void putField(char** field, const std::string& v) { str_set(field, v.c_str()); }
}   // namespace

void DlgFixture::SetUp() {
    SettingsFixture::SetUp();
    prefs_load();
    // Marked on so the dialogs under test act as if TLS is available.
    globals.tlsOk = 1;
    // Alerts raised from here on go to rec, which records them and answers from its replies.
    bridge_set(&rec);
}

void DlgFixture::putAccount(int slot, const std::string& addr, const std::string& type,
                            const std::string& enable, const std::string& fwd) {
    auto& g = globals;
    putField(&g.prefs_acctAddr[slot], addr);
    putField(&g.prefs_acctPass[slot], "pw-" + addr);
    putField(&g.prefs_acctPop[slot], "mail.example.net");
    putField(&g.prefs_acctFwd[slot], fwd);
    putField(&g.prefs_acctUser[slot], addr.substr(0, addr.find('@')));
    putField(&g.prefs_acctLeave[slot], "-1");
    putField(&g.prefs_acctSecure[slot], "0");
    putField(&g.prefs_acctEnable[slot], enable);
    putField(&g.prefs_acctType[slot], type);
}

std::string DlgFixture::slotAddr(int slot) {
    const char* a = globals.prefs_acctAddr[slot];
    // An empty slot holds a null pointer, which is returned as "".
    return a ? a : "";
}

void DlgFixture::reload() {
    // Freeing first keeps what the test changed in memory out of the reloaded values, so only what
    // the file holds comes back.
    FreeGlobals();
    InitGlobals();
    prefs_load();
}

void DlgFixture::activate(QWidget* w) {
    w->show();
    w->activateWindow();
    QApplication::setActiveWindow(w);
    EXPECT_TRUE(QTest::qWaitForWindowActive(w));
}

void DlgFixture::clickBox(QWidget* box) {
    // Clicks at half the height from the top-left corner, over the box itself: a 20-pixel-high
    // check box is clicked at (10,10).
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->height() / 2, box->height() / 2));
}

// findText matches exactly, so "POP" does not find "POP3". From index 0 toward 2, the first loop
// presses Down twice and the Up loop does nothing. Each loop stops after count presses, so an
// entry the keys cannot reach ends with false, not a hang.
bool DlgFixture::choose(QWidget* w, const char* text) {
    auto* combo = qobject_cast<QComboBox*>(w);
    if (!combo) return false;
    int target = combo->findText(QString::fromUtf8(text));
    if (target < 0) return false;
    for (int i = 0; i < combo->count() && combo->currentIndex() < target; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    for (int i = 0; i < combo->count() && combo->currentIndex() > target; ++i)
        QTest::keyClick(combo, Qt::Key_Up);
    return combo->currentIndex() == target;
}
