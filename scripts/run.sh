#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Conveyo and starts it.
#
#   bash scripts/run.sh          the desktop program on your own settings
#   bash scripts/run.sh --demo   the demo: local POP3/IMAP and SMTP servers with
#                                sample mail and throwaway settings (scripts/demo.sh)
#
# Without a display the desktop program cannot start, so both run the demo's
# headless pass (conveyo-fetch) instead.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
[ "${1:-}" = "--demo" ] && demo=1

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONVEYO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"

display=0
[ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] && display=1

if [ $display -eq 1 ] && [ -x build/ui/conveyo ]; then
  if [ $demo -eq 1 ]; then exec bash scripts/demo.sh --desktop build; fi
  echo "Starting the desktop program (build/ui/conveyo)"
  exec build/ui/conveyo
fi

echo "No display: running the demo's headless pass instead."
echo "The headless runner alone: build/app/conveyo-fetch --help"
echo
exec bash scripts/demo.sh build
