#!/usr/bin/env bash
# Usage: scripts/run-demo.sh BIN DEMO AGW_PORT KISS_PORT
# Runs the modem program of BIN (a build's bin folder) on a sound path that runs in real
# time without a sound card, from the folder DEMO (made afresh), with its AGWPE and KISS
# servers on the two ports, until its window closes, Ctrl-C, a kill or a hang-up; then it
# ends everything it started. ./run.sh runs it with build/bin, build/demo, 8000 and 8100.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: scripts/run-demo.sh BIN DEMO AGW_PORT KISS_PORT" >&2
  exit 2
fi
bin=$(realpath "$1")
demo=$(realpath -m "$2")
agw_port=$3
kiss_port=$4

retry="End the program that uses it (a connection that is closing lets go within a minute)"
retry+=" and run ./run.sh again."
# The modem's own server start-up on these ports: a port that something holds, in whatever
# way, would stop the modem at a box that no one sees on the display of its own below.
if ! "$bin/portcheck" "$agw_port" "$kiss_port"; then
  echo "$retry" >&2
  exit 1
fi
# Checked as decimal numbers; from here on without leading zeros, which shell arithmetic
# and printf would read as octal.
agw_port=$((10#$agw_port))
kiss_port=$((10#$kiss_port))

# A user-mode PulseAudio server whose default source is a pipe, fed with generated
# ZureVer-1 beacons at the pace of the sound, and ALSA pointed at that server through the
# HOME the program gets. The program runs from its own folder with its tessavim.ini. The
# beacons start when the program records, so the first frame shows a few seconds later.
rm -rf "$demo"
mkdir -p "$demo/prog" "$demo/home" "$demo/pulse"
# The programs' runtime folder (sockets, locks), which Qt and PulseAudio want private.
mkdir -m 700 "$demo/run"
cp "$bin/tessavim" "$demo/prog/"
printf '[Init]\nMonitorLog=%s\n[AGWHost]\nPort=%s\n[KISS]\nServer=1\nPort=%s\n' \
  "$demo/monitor.txt" "$agw_port" "$kiss_port" >"$demo/prog/tessavim.ini"
# Ten beacons a few seconds apart, with some noise.
"$bin/zv1gen" --beacons 10 --gap 200 --ebn0 14 --lead 0.5 "$demo/signal.raw" >/dev/null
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
# The sound server and its clients get the demo's HOME and runtime folder; the modem and
# the viewer keep a desktop's runtime folder (its display's socket may be there).
sound_env=(HOME="$demo/home" XDG_RUNTIME_DIR="$demo/run")
runtime=${XDG_RUNTIME_DIR:-$demo/run}
program_env=(HOME="$demo/home" XDG_RUNTIME_DIR="$runtime")

# Each program starts in a session of its own, so that neither Ctrl-C nor a hang-up from
# the terminal reaches it: the script alone gets those, and its exit trap ends what it
# started, the modem first (it closes, writing its settings and monitor log) while the
# sound server and the display are still there, then each other program's whole group.
modem=""
# True while one of these processes, or a process of its group, is there.
running() {
  local p
  for p; do
    { kill -0 "$p" || kill -0 -- "-$p"; } 2>/dev/null && return 0
  done
  return 1
}
# SIGTERM to each process and its group, again until all have gone (one started just
# before may only now have made its group), for at most 5 s; then SIGKILL.
end() {
  local p
  for _ in $(seq 50); do
    running "$@" || return 0
    for p; do kill -TERM -- "$p" "-$p" 2>/dev/null; done
    sleep 0.1
  done
  for p; do kill -KILL -- "$p" "-$p" 2>/dev/null; done
}
cleanup() {
  # Neither a second signal nor a terminal that has gone may cut this short.
  trap '' HUP INT TERM
  set +e
  [ -n "$modem" ] && end "$modem"
  # Every program started in the background, including one started as the signal came.
  end $(jobs -p)
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'trap "" HUP INT TERM; exit 129' HUP
trap 'trap "" HUP INT TERM; exit 130' INT
trap 'trap "" HUP INT TERM; exit 143' TERM

setsid env "${sound_env[@]}" pulseaudio -n -F "$demo/pulse/demo.pa" --daemonize=no \
  --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no --log-target=file:"$demo/pulse/log" &
for _ in $(seq 100); do
  [ -S "$demo/pulse/socket" ] && [ -p "$demo/pulse/capture.fifo" ] && break
  sleep 0.1
done

# 0.1 s of 16-bit stereo at 12000 Hz is 4800 bytes; the signal repeats. It waits until the
# modem's capture stream is there, and keeps to the clock (not to a sleep per block, which
# would fall behind by the time each block takes to write).
feed() {
  until [ -n "$(pactl -s "unix:$1/pulse/socket" list short source-outputs 2>/dev/null)" ]; do
    sleep 0.1
  done
  exec 3>"$1/pulse/capture.fifo"
  size=$(stat -c %s "$1/signal.raw")
  start=${EPOCHREALTIME/./}
  sent=0
  while true; do
    for ((block = 0; block * 4800 < size; block++)); do
      dd if="$1/signal.raw" bs=4800 skip="$block" count=1 status=none >&3
      sent=$((sent + 1))
      ahead=$((start + sent * 100000 - ${EPOCHREALTIME/./}))
      if [ "$ahead" -gt 0 ]; then
        printf -v pause '%d.%06d' $((ahead / 1000000)) $((ahead % 1000000))
        sleep "$pause"
      fi
    done
  done
}
setsid env "${sound_env[@]}" bash -c "$(declare -f feed); feed \"\$1\"" feed "$demo" &

display=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # A virtual display of its own, on the first free number, which it writes once it is ready.
  setsid Xvfb -displayfd 3 -nolisten tcp 3>"$demo/display" 2>"$demo/xvfb.log" &
    for _ in $(seq 100); do
    [ -s "$demo/display" ] && break
    sleep 0.1
  done
  display=(DISPLAY=":$(cat "$demo/display")")
fi
setsid env "${program_env[@]}" "${display[@]}" "$demo/prog/tessavim" &
modem=$!

# The modem shows a port it cannot listen on in a box, and waits there; so the script
# waits, bounded, until the modem's own listening sockets are on both ports.
listening() { # PORT: true when one of the modem's sockets listens on it
  local hex inodes
  printf -v hex ':%04X' "$1"
  inodes=$(find /proc/"$modem"/fd -lname 'socket:*' -printf '%l ' 2>/dev/null) || return 1
  [ -n "$inodes" ] &&
    awk -v p="$hex" -v list="$inodes" '
      BEGIN { n = split(list, a, " "); for (i = 1; i <= n; i++)
              mine[substr(a[i], 9, length(a[i]) - 9)] = 1 } # socket:[INODE]
      $4 == "0A" && substr($2, length($2) - 4) == p && ($10 in mine) { f = 1 }
      END { exit !f }' /proc/net/tcp /proc/net/tcp6
}
deadline=$((SECONDS + 30))
while kill -0 "$modem" 2>/dev/null && ! { listening "$agw_port" && listening "$kiss_port"; }; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    # It opens the AGWPE server first and, behind that one's box, never tries the KISS one.
    p=$kiss_port
    listening "$agw_port" || p=$agw_port
    echo "Port $p is in use: tessavim cannot listen on it." >&2
    echo "$retry" >&2
    exit 1
  fi
  sleep 0.1
done

# What the modem decodes, as its monitor log receives it.
touch "$demo/monitor.txt"
setsid tail -n +1 -F "$demo/monitor.txt" 2>/dev/null &
if [ -x "$bin/tlmview" ] && [ ${#display[@]} -eq 0 ]; then
  # Ticking "TCP client" connects it to the KISS server named in its conf.ini: the
  # modem's, on localhost:8100 when run by ./run.sh.
  setsid env XDG_RUNTIME_DIR="$runtime" "$bin/tlmview" &
    echo "Started tlmview (pid $!)"
fi
echo "tessavim runs from $demo/prog: KISS on port $kiss_port, AGWPE on $agw_port,"
echo "monitor log $demo/monitor.txt. Close its window or press Ctrl-C to end it."
wait "$modem" || true
