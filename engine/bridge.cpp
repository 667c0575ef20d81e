// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/bridge.h"

namespace {
// The one bridge of the process, not owned here. While it is null, bridge() returns null and every
// win_ helper below does nothing.
WindowBridge* current = nullptr;
}

WindowBridge* bridge() { return current; }
// Only the pointer is stored, so the caller keeps the object alive while it is set.
void bridge_set(WindowBridge* b) { current = b; }

void win_account(const char* text) {
    if (current) current->accountLabel(text);
}
void win_status(const char* text) {
    if (current) current->statusLabel(text);
}
void win_progressRange(int max) {
    if (current) current->progressRange(max);
}
void win_progressPos(int pos) {
    if (current) current->progressPos(pos);
}
void win_trayTip(const char* text) {
    if (current) current->trayTip(text);
}
void win_waiting(const char* label, int ms) {
    if (current) current->waiting(label, ms);
}
