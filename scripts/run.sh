#!/usr/bin/env bash
# Builds Conveyo and starts it: the desktop program when it was built and a
# display is available, otherwise the demo (scripts/demo.sh: one forwarding
# pass of conveyo-fetch against local POP3/IMAP and SMTP servers).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONVEYO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"

if [ -x build/ui/conveyo ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  echo "Starting the desktop program (build/ui/conveyo)"
  exec build/ui/conveyo
fi

echo "No display (or no desktop program): running the demo instead."
echo "The headless runner alone: build/app/conveyo-fetch --help"
echo
exec bash scripts/demo.sh build
