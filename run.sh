#!/usr/bin/env bash
# Installs what the project needs, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
echo "Built: $(ls build/bin 2>/dev/null | tr '\n' ' ')"

# The telemetry viewer, where there is a screen to show it on. Ticking "TCP client" connects
# it to the KISS server named in build/bin/conf.ini: the modem's, on localhost:8100.
if [ -x build/bin/tlmview ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  build/bin/tlmview &
  echo "Started tlmview (pid $!)"
fi
