#!/usr/bin/env bash
# Builds Conveyo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONVEYO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
echo "Conveyo is built in build/. The programs arrive with the engine and the desktop windows."
