// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program's watch: while "Forward new mail as it arrives (IMAP
// accounts)" is checked (settings value Watch), each enabled IMAP account
// whose server offers IDLE keeps a connection open (engine/watch.h), and
// new mail starts a run over the accounts that got it, as the timer starts
// one (its problems go to the log window). Stop ends the watch, as it keeps
// the timer from re-arming; the next Get Mail or the Preferences' OK start
// it afresh, also the watch of an account whose login was refused.
// Everything here runs on the user-interface thread.
#pragma once

// Starts the watch when it is checked and not running, ends it when it is
// not checked.
void Watching_update();
// Ends the watch, closing its connections (Stop, unchecking, the end).
void Watching_end();
// Ends the watch and starts it again when it is checked (Get Mail).
void Watching_restart();
// The watchers' news and requests, served when no run is in progress.
void Watching_serve();
// Watching_serve, called soon on the user-interface thread; from any thread
// (a watcher, the worker at a run's end).
void Watching_wake();
