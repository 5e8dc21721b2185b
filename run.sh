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
  exit 0
fi

# The modem program on a sound path that runs in real time without a sound card: a
# user-mode PulseAudio server whose default source is a pipe, fed with generated
# ZureVer-1 beacons at the pace of the sound, and ALSA pointed at that server through the
# HOME the program gets. The program runs from its own folder with its tessavim.ini.
demo="$PWD/build/demo"
rm -rf "$demo"
mkdir -p "$demo/prog" "$demo/home" "$demo/pulse"
cp build/bin/tessavim "$demo/prog/"
printf '[Init]\nMonitorLog=%s\n[KISS]\nServer=1\nPort=8100\n' "$demo/monitor.txt" \
  >"$demo/prog/tessavim.ini"
# Ten beacons a few seconds apart, with some noise.
build/bin/zv1gen --beacons 10 --gap 200 --ebn0 14 --lead 1 "$demo/signal.raw" >/dev/null
{
  echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$demo/pulse/socket"
  echo "load-module module-null-sink sink_name=demo_out"
  echo "load-module module-pipe-source source_name=demo_in file=$demo/pulse/capture.fifo" \
    "format=s16le rate=12000 channels=2"
  echo "set-default-source demo_in"
} >"$demo/pulse/demo.pa"
{
  echo "pcm.!default { type pulse; server \"unix:$demo/pulse/socket\" }"
  echo "ctl.!default { type pulse; server \"unix:$demo/pulse/socket\" }"
} >"$demo/home/.asoundrc"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
HOME="$demo/home" XDG_RUNTIME_DIR="$demo/pulse" pulseaudio -n -F "$demo/pulse/demo.pa" \
  --daemonize=no --exit-idle-time=-1 --disable-shm=yes --log-target=file:"$demo/pulse/log" &
pids+=($!)
for _ in $(seq 50); do
  [ -S "$demo/pulse/socket" ] && [ -p "$demo/pulse/capture.fifo" ] && break
  sleep 0.1
done
# 0.1 s of 16-bit stereo at 12000 Hz is 4800 bytes; the signal repeats.
(
  exec 3>"$demo/pulse/capture.fifo"
  size=$(stat -c %s "$demo/signal.raw")
  while true; do
    for ((block = 0; block * 4800 < size; block++)); do
      dd if="$demo/signal.raw" bs=4800 skip="$block" count=1 status=none >&3
      sleep 0.1
    done
  done
) &
pids+=($!)

if [ -x build/bin/tlmview ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  # Ticking "TCP client" connects it to the KISS server named in build/bin/conf.ini: the
  # modem's, on localhost:8100.
  build/bin/tlmview &
  pids+=($!)
  echo "Started tlmview (pid $!)"
fi

# What the modem decodes, as its monitor log receives it.
touch "$demo/monitor.txt"
tail -n +1 -F "$demo/monitor.txt" 2>/dev/null &
pids+=($!)

echo "tessavim runs from $demo/prog: KISS on port 8100, AGWPE on 8000,"
echo "monitor log $demo/monitor.txt. Close its window or press Ctrl-C to end it."
run=(env HOME="$demo/home" "$demo/prog/tessavim")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  run=(xvfb-run -a "${run[@]}")
fi
"${run[@]}" || true
