// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/app.h"

// Passes the arguments to WinMain, whose result becomes the exit code.
int main(int argc, char** argv) { return WinMain(argc, argv); }
