// SPDX-License-Identifier: GPL-3.0-or-later
// The automatic check timer: a one-shot timer on the main window, armed for
// what remains of the interval since the last run started, re-armed when the
// run it started has ended. While it is armed the status label shows
// " (Next check: " + time + ")".
#pragma once

#include <cstdint>

class QDateTime;
class QLocale;
class QString;

// Milliseconds from a steady clock as a wrapping 32-bit count.
uint32_t GetTickCount();
// Tests set a fake clock; null restores the real one.
void AutoTimer_setClock(uint32_t (*clock)());

// The wait before the next automatic run: 500 ms before the first run
// (lastCheck 0); otherwise what remains of autoTime minutes since lastCheck,
// counted modulo 2^32, or 500 ms when nothing remains.
uint32_t AutoTimer_wait(uint32_t now, uint32_t lastCheck, const char* autoTime);

// A date/time format with the fields of the given letters (and the
// separator before each) taken out; quoted text stays.
QString TimeFormat_without(const QString& format, const QString& letters);
// The locale's short time format without seconds (or time zone).
QString TimeFormat_noSeconds(const QLocale& locale);
// The locale's time format with seconds, without the time zone.
QString TimeFormat_withSeconds(const QLocale& locale);
// " (Next check: " + at's time in that format + ")".
QString NextCheck_suffix(const QDateTime& at, const QLocale& locale);

// Arms the timer (disarming it first) and appends the next-check text to
// the status label.
void SetAutoTimer();
// Disarms the timer (the Preferences dialog does while it is open).
void KillAutoTimer();
// The timer's action: starts a run, or retries in a second while one runs.
void autoTimer_Action();
