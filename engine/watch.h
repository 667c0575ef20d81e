// SPDX-License-Identifier: GPL-3.0-or-later
// Watch mode: new mail forwarded as it arrives.
//
// One thread per watched account (an enabled account whose type the IMAP
// module visits: the IMAP type and its presets) keeps one connection in IDLE
// on the inbox and tells the coordinator, the thread that runs the
// forwarding passes, when mail came. The coordinator then runs a pass of the
// usual loop over those accounts (MainThread_RunSlots), under the run lock
// like any run, so a watch never forwards beside another run. The watchers
// touch no settings, index or window: the coordinator hands each its login
// and reports for it.
//
// A watcher
//   - asks the coordinator for its login before each connect (a sign-in's
//     access token is renewed there as for a run);
//   - reports a login the server refuses (any answer but OK to a command
//     of the login, or our own refusal to send it) once, through the
//     coordinator's log entry, and ends: it never tries a refused password
//     again;
//   - ends quietly on a server that does not offer IDLE: the timer's runs
//     serve that account;
//   - after a broken connection (the server's BYE, a greeting that is not
//     OK) connects again after
//     watch_backoffMs[0], doubling up to watch_backoffMs[1], back to the
//     first after a connect that worked;
//   - counts every connect as news, so what came while it was away is
//     forwarded;
//   - leaves IDLE and enters it again every watch_renewMs: servers drop
//     connections idle for 30 minutes;
//   - looks at the stop flag every watch_sliceMs while it waits; a stop sends
//     DONE and LOGOUT and closes without waiting for the answers.
#pragma once

#include <atomic>
#include <cstdint>

struct Watch;

// Milliseconds; tests shorten them.
extern int watch_sliceMs;        // 1000: a stop ends an idle watch within this
extern int watch_renewMs;        // 25 minutes
extern int watch_backoffMs[2];   // 2 s first, 4 minutes at most

// Starts a watcher for every watchable account (see above). stop set to 1
// ends them all. wake (null for none) is called on a watcher's thread when
// it has news or needs the coordinator, for a coordinator that does not
// wait in watch_next; it runs under the watch's lock, so it only posts a
// call for later. Null only when out of memory.
Watch* watch_start(const std::atomic<int32_t>* stop, void (*wake)() = nullptr);

// Waits up to ms (ending sooner on news, on a watcher that needs the
// coordinator, or on stop) while serving the watchers: a login asked for
// is made from the account's secret (prefs_readSecrets, tokens_forAccount
// under the run lock, so a sign-in is renewed only while no run is in
// progress; one that cannot be had is reported as a run reports it and that
// watch ends), a refused login is reported once with alert_logEntry. Runs on the
// coordinator's thread, never during a pass (it uses globals.curAcct*).
// Returns the slots (bit n for slot n) that got news since the last call.
uint32_t watch_next(Watch* w, int ms);

// Slots with a watcher that is still running or reconnecting.
uint32_t watch_watching(Watch* w);

// Ends every watcher (each within watch_sliceMs, a connect's or read's
// within one wait slice, bSocket_sliceMs) and
// frees w; null is allowed.
void watch_end(Watch* w);
