// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/autotimer.h"

#include <chrono>
#include <cstdlib>

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QTimer>

#include "foundation/trace.h"
#include "prefs/globals.h"
// A circle with the main window, which arms the timer: the timer lives on
// the window.
#include "ui/mainform.h"

namespace {

// The 500 ms wait is used before the first run and whenever the interval has already passed; the
// 1000 ms retry is used while a run is still going.
constexpr uint32_t kFirstWait = 500;
constexpr uint32_t kBusyRetry = 1000;
// The Preferences dialog accepts 10 to 9999 minutes; a hand-edited file is
// held to the same top so the wait stays within the timer's range.
constexpr long kMaxMinutes = 9999;

// A null pointer means the real clock; AutoTimer_setClock swaps it.
uint32_t (*clockFn)() = nullptr;

uint32_t now() { return clockFn ? clockFn() : GetTickCount(); }

// The C library's text form of a time, without its line end.
QByteArray ctimeText(const QDateTime& t) {
    // ctime_r writes local time with a trailing newline into a buffer of at least 26 bytes; the
    // newline is trimmed off.
    time_t secs = static_cast<time_t>(t.toSecsSinceEpoch());
    char buf[64] = {0};
    if (!ctime_r(&secs, buf)) return QByteArray();
    QByteArray s(buf);
    return s.trimmed();
}

}   // namespace

uint32_t GetTickCount() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Only the low 32 bits are kept, so the count wraps about every 49.7 days.
    return static_cast<uint32_t>(ms);
}

void AutoTimer_setClock(uint32_t (*clock)()) { clockFn = clock; }

uint32_t AutoTimer_wait(uint32_t nowTicks, uint32_t lastCheck, const char* autoTime) {
    if (lastCheck == 0) return kFirstWait;
    // Text that is not a number reads as 0 minutes, so the period is 0 and the wait is 500 ms. The
    // top of 9999 minutes gives 599,940,000 ms, which fits in 32 bits.
    long minutes = std::strtol(autoTime ? autoTime : "", nullptr, 10);
    if (minutes < 0) minutes = 0;
    if (minutes > kMaxMinutes) minutes = kMaxMinutes;
    uint32_t period = static_cast<uint32_t>(minutes) * 60000u;
    // For example, with lastCheck 4294967000 and now 704, elapsed is 1000.
    uint32_t elapsed = nowTicks - lastCheck;   // modulo 2^32: a wrap in between is harmless
    // For example, with autoTime "15", lastCheck 1000 and now 301000, the period is 900000 and
    // elapsed is 300000, so the wait is 600000.
    return period > elapsed ? period - elapsed : kFirstWait;
}

// For example, "h:mm:ss AP" without "szt" becomes "h:mm AP": the ":" before "ss" is dropped with
// the field, and the text after it is kept.
QString TimeFormat_without(const QString& f, const QString& letters) {
    QString out;
    for (qsizetype i = 0; i < f.size();) {
        QChar c = f[i];
        if (c == QLatin1Char('\'')) {   // quoted text is kept as it is
            qsizetype j = f.indexOf(QLatin1Char('\''), i + 1);
            // An opening quote with no closing quote keeps the rest of the format as it is.
            if (j < 0) j = f.size() - 1;
            out += f.mid(i, j - i + 1);
            i = j + 1;
            continue;
        }
        if (letters.contains(c)) {
            // Drop the field and the separator that led to it.
            while (!out.isEmpty() && !out.back().isLetter() && out.back() != QLatin1Char('\'')) out.chop(1);
            while (i < f.size() && f[i] == c) ++i;
            continue;
        }
        out += c;
        ++i;
    }
    return out.trimmed();
}

QString TimeFormat_noSeconds(const QLocale& locale) {
    // The letters are those of Qt's formats: s is seconds, z is milliseconds and t is the time
    // zone.
    return TimeFormat_without(locale.timeFormat(QLocale::ShortFormat), QStringLiteral("szt"));
}

QString TimeFormat_withSeconds(const QLocale& locale) {
    return TimeFormat_without(locale.timeFormat(QLocale::LongFormat), QStringLiteral("t"));
}

QString NextCheck_suffix(const QDateTime& at, const QLocale& locale) {
    return QStringLiteral(" (Next check: ") + locale.toString(at.time(), TimeFormat_noSeconds(locale)) +
           QStringLiteral(")");
}

void SetAutoTimer() {
    traceLabel = "Main.SetAutoTimer";
    if (!mainWnd) return;
    trace("Set AutoTimer");
    QTimer* t = mainWnd->autoTimer();
    if (globals.timerSet == 1) {
        t->stop();
        trace("KillTimer return: %u", 1u);
        globals.timerSet = 0;
    }
    uint32_t wait = AutoTimer_wait(now(), globals.lastCheckTicks, globals.prefs_autoTime);
    trace("timer wkInt: %u", wait);
    // The largest wait, 599,940,000 ms, still fits in the int that QTimer takes.
    t->start(static_cast<int>(wait));
    trace("SetTimer return code: %i", t->isActive() ? 1 : 0);
    globals.timerSet = 1;
    trace("Timer set: %u  ID: %i", wait, globals.timerSet);

    // The current time is cut to whole seconds, and the next check adds wait / 1000 seconds,
    // dropping the rest.
    QDateTime current = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    trace("Current time (C): %s", ctimeText(current).constData());
    QDateTime next = current.addSecs(wait / 1000);
    trace("Next check time: %s", ctimeText(next).constData());
    QLabel* status = mainWnd->statusLabel();
    // The suffix is appended to whatever the label already holds.
    status->setText(status->text() + NextCheck_suffix(next, QLocale::system()));
    trace("%s", status->text().toUtf8().constData());
}

// The flag is cleared even when there is no main window.
void KillAutoTimer() {
    if (mainWnd) mainWnd->autoTimer()->stop();
    globals.timerSet = 0;
}

void autoTimer_Action() {
    traceLabel = "Main.autoTimer_Action";
    if (!mainWnd) return;
    trace("--------------------\r\nAutoTimer Action  Timer: %i", 1);
    QTimer* t = mainWnd->autoTimer();
    // The timer is stopped before anything else, so it fires once per arming; it is armed again
    // either by the next SetAutoTimer or by the retry below.
    t->stop();
    trace("Timer kill request: %i", 1);
    globals.timerSet = 0;
    trace("Ticks since lastCheck: %i", static_cast<int>(now() - globals.lastCheckTicks));
    QLocale loc = QLocale::system();
    trace("Time of lastCheck: %s",
          loc.toString(lastCheckTime().time(), QLocale::LongFormat).toUtf8().constData());
    trace("Current time (C): %s", ctimeText(QDateTime::currentDateTime()).constData());
    // Only when no run is in progress does it set autoRun and start one; otherwise it retries
    // after kBusyRetry.
    if (globals.threadRunning.load() != 1) {
        globals.autoRun = 1;
        GetMail_Main();
    } else {
        trace("Timer reschedule");
        t->start(static_cast<int>(kBusyRetry));
        globals.timerSet = 1;
    }
}
