#!/usr/bin/env bash
# Installs what the project needs, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
echo "Built: $(ls build/bin 2>/dev/null | tr '\n' ' ')"

# Until the modem program is built: three generated ZureVer-1 beacons on both channels,
# with noise and a clock offset, through the receive chain, printing the monitor texts.
if [ ! -x build/bin/tessavim ] && [ -x build/bin/zv1gen ] && [ -x build/bin/zv1rx ]; then
  build/bin/zv1gen --beacons 3 --channel both --ebn0 12 --amplitude 3000 --ppm 500 \
    build/zv1demo.wav
  build/bin/zv1rx --both build/zv1demo.wav
fi

# The telemetry viewer, where there is a screen to show it on. Ticking "TCP client" connects
# it to the KISS server named in build/bin/conf.ini: the modem's, on localhost:8100.
if [ -x build/bin/tlmview ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  build/bin/tlmview &
  echo "Started tlmview (pid $!)"
fi
