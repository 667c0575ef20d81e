// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's calls into the windows, carried out on the user-interface
// thread. A call from the worker waits until it is done; a call made on the
// user-interface thread itself runs at once.
#pragma once

struct WindowBridge;

// The desktop program's bridge (one per process).
WindowBridge* UiBridge();
// Installs it with bridge_set.
void UiBridge_install();
