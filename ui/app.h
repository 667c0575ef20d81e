// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program's start-up and message loop.
#pragma once

// Runs the program; returns its exit code (0 also when another instance was
// already running and has been woken instead).
int WinMain(int argc, char** argv);
