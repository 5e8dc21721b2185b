#!/usr/bin/env bash
# Installs what the project needs, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the programs this job runs, in one parallel build; ./test.sh builds everything.
cmake --build build -j"$(nproc)" --target run_programs
echo "Built: $(find build/bin -maxdepth 1 -type f -executable -printf '%f\n' | sort | tr '\n' ' ')"

# The modem's servers. A port that another program holds would stop the modem at a box
# that no one sees on the display of its own below, so the script ends here instead.
agw_port=8000
kiss_port=8100
if ! scripts/check-ports.sh "$agw_port" "$kiss_port"; then
  echo "tessavim needs port $agw_port (AGWPE) and port $kiss_port (KISS). End the program" \
    "that listens there and run ./run.sh again." >&2
  exit 1
fi

# The modem program on a sound path that runs in real time without a sound card: a
# user-mode PulseAudio server whose default source is a pipe, fed with generated
# ZureVer-1 beacons at the pace of the sound, and ALSA pointed at that server through the
# HOME the program gets. The program runs from its own folder with its tessavim.ini. The
# beacons start when the program records, so the first frame shows a few seconds later.
demo="$PWD/build/demo"
rm -rf "$demo"
mkdir -p "$demo/prog" "$demo/home" "$demo/pulse"
cp build/bin/tessavim "$demo/prog/"
printf '[Init]\nMonitorLog=%s\n[AGWHost]\nPort=%s\n[KISS]\nServer=1\nPort=%s\n' \
  "$demo/monitor.txt" "$agw_port" "$kiss_port" >"$demo/prog/tessavim.ini"
# Ten beacons a few seconds apart, with some noise.
build/bin/zv1gen --beacons 10 --gap 200 --ebn0 14 --lead 0.5 "$demo/signal.raw" >/dev/null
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

# Ctrl-C or a kill ends the script through its exit trap, which ends what it started: the
# modem first (it closes, writing its settings and monitor log), then the rest.
pids=()
modem=""
cleanup() {
  # A second Ctrl-C or kill must not cut this short.
  trap '' INT TERM
  if [ -n "$modem" ] && kill "$modem" 2>/dev/null; then
    for _ in $(seq 50); do
      kill -0 "$modem" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$modem" 2>/dev/null || true
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The sound server and the display run in sessions of their own, so that Ctrl-C reaches the
# modem alone and it closes while they are still there; the exit trap ends them.
HOME="$demo/home" XDG_RUNTIME_DIR="$demo/pulse" setsid pulseaudio -n -F "$demo/pulse/demo.pa" \
  --daemonize=no --exit-idle-time=-1 --disable-shm=yes --log-target=file:"$demo/pulse/log" &
pids+=($!)
for _ in $(seq 50); do
  [ -S "$demo/pulse/socket" ] && [ -p "$demo/pulse/capture.fifo" ] && break
  sleep 0.1
done
# 0.1 s of 16-bit stereo at 12000 Hz is 4800 bytes; the signal repeats. It waits until the
# modem's capture stream is there, and keeps to the clock (not to a sleep per block, which
# would fall behind by the time each block takes to write).
(
  until [ -n "$(HOME="$demo/home" pactl -s "unix:$demo/pulse/socket" list short \
    source-outputs 2>/dev/null)" ]; do
    sleep 0.1
  done
  exec 3>"$demo/pulse/capture.fifo"
  size=$(stat -c %s "$demo/signal.raw")
  start=${EPOCHREALTIME/./}
  sent=0
  while true; do
    for ((block = 0; block * 4800 < size; block++)); do
      dd if="$demo/signal.raw" bs=4800 skip="$block" count=1 status=none >&3
      sent=$((sent + 1))
      ahead=$((start + sent * 100000 - ${EPOCHREALTIME/./}))
      if [ "$ahead" -gt 0 ]; then
        printf -v pause '%d.%06d' $((ahead / 1000000)) $((ahead % 1000000))
        sleep "$pause"
      fi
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

echo "tessavim runs from $demo/prog: KISS on port $kiss_port, AGWPE on $agw_port,"
echo "monitor log $demo/monitor.txt. Close its window or press Ctrl-C to end it."
display=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # A virtual display of its own, on the first free number, which it writes once it is ready.
  setsid Xvfb -displayfd 3 -nolisten tcp 3>"$demo/display" 2>"$demo/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$demo/display" ] && break
    sleep 0.1
  done
  display=(DISPLAY=":$(cat "$demo/display")")
fi
env "${display[@]}" HOME="$demo/home" "$demo/prog/tessavim" &
modem=$!
wait "$modem" || true
