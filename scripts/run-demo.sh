#!/usr/bin/env bash
# Usage: scripts/run-demo.sh BIN DEMO AGW_PORT KISS_PORT
# Runs the modem program of BIN (a build's bin folder) on a sound path that runs in real
# time without a sound card, from the folder DEMO (made if absent, emptied on every run),
# with its AGWPE and KISS servers on the two ports, until its window closes, Ctrl-C, a kill
# or a hang-up; then it ends everything it started. ./run.sh runs it with build/bin,
# build/demo, 8000 and 8100. DEMO must be absent, empty or a folder this script made, with
# no mount point inside: nothing else is touched.
set -euo pipefail

usage="usage: $0 BIN DEMO AGW_PORT KISS_PORT"
if [ $# -ne 4 ]; then
  echo "$usage" >&2
  exit 2
fi
# What to run again after a port is freed: ./run.sh names itself.
again=${TV_RUN_COMMAND:-$0}
agw_port=$3
kiss_port=$4

refuse() {
  echo "$*" >&2
  exit 2
}
# Said after a port in use is named, and only then.
advise_freeing() {
  echo "End the program that uses it (a connection that is closing lets go within a minute)" \
    "and run $again again." >&2
}
held() {
  echo "Another run of the demo holds $demo: end that one first (or give $0 another DEMO)." >&2
  exit 1
}
for p in pulseaudio pactl ss flock setsid; do
  command -v "$p" >/dev/null || refuse "$0 needs $p, which scripts/install-deps.sh installs."
done
if ! bin=$(realpath -e -- "$1" 2>/dev/null) || [ ! -d "$bin" ]; then
  refuse "BIN $1 is no folder (it is a build's bin folder, such as build/bin)."
fi
for p in tessavim zv1gen portcheck; do
  [ -f "$bin/$p" ] && [ -x "$bin/$p" ] ||
    refuse "BIN $bin has no program $p: build it with cmake --build BUILD --target run_programs."
done

# The folder the demo runs from, emptied on every run: only one that this script made (its
# mark is inside), or one that is absent or empty, so that no file of the user's is lost.
demo=$(realpath -m -- "$2")
mark=.run-demo-folder
mark_text="Made by run-demo.sh, which empties this folder on every run."
case $demo in
*$'\n'*) refuse "DEMO may not hold a line break: the modem's settings file could not name it." ;;
esac
case $bin/ in
"$demo"/*) refuse "DEMO $demo holds BIN $bin, which its emptying would delete." ;;
esac
# A mount point inside DEMO, as the kernel lists the mounts (a bind mount of a folder on
# DEMO's own file system has DEMO's device, which rm --one-file-system would go through):
# what is mounted there is no file of the demo's. DEMO itself may be one: its own files
# are the demo's. The list escapes a space, a tab, a line break and a backslash as \ooo.
refuse_mounts() {
  local inside=${demo%/}/ mounts=() line point
  mapfile -t mounts 2>/dev/null </proc/self/mountinfo || mounts=()
  # There is always the root's: an empty list is one that could not be read.
  [ ${#mounts[@]} -gt 0 ] || refuse "DEMO $demo may hold a mount point, which the list of" \
    "mounts (/proc/self/mountinfo) cannot tell: emptying DEMO could delete what is mounted there."
  for line in "${mounts[@]}"; do
    read -r _ _ _ _ point _ <<<"$line"
    printf -v point '%b' "${point//\\/\\0}"
    case $point in
    "$inside"*)
      refuse "DEMO $demo holds the mount point $point: what is mounted there is not the" \
        "demo's, and emptying DEMO would delete it. Unmount it, or give another DEMO."
      ;;
    esac
  done
}
if [ -e "$demo" ]; then
  [ -d "$demo" ] || refuse "DEMO $demo is not a folder: give a folder that is absent or empty."
  [ -r "$demo" ] && [ -x "$demo" ] || refuse "DEMO $demo cannot be read."
  # An empty mark alone is one that a run cut before it wrote the mark's text left behind.
  if ! { [ -f "$demo/$mark" ] && [ "$(head -n 1 -- "$demo/$mark")" = "$mark_text" ]; } &&
    [ -n "$(find "$demo" -mindepth 1 -maxdepth 1 ! \( -name "$mark" -type f -empty \) \
      -print -quit)" ]; then
    refuse "DEMO $demo holds files that $0 did not make: it would empty it." \
      "Give a folder that is absent or empty (one that a run before marked folders" \
      "made, without $mark inside, is yours to delete)."
  fi
  refuse_mounts
  # Its modem holds the ports too: said before the port check would call them in use.
  if [ -f "$demo/$mark" ] && ! flock -n "$demo/$mark" true 2>/dev/null; then held; fi
fi

# The modem's own server start-up on these ports: a port that something holds, in whatever
# way, would stop the modem at a box that no one sees on the display of its own below.
# The check says what stands in the way; only a port in use is for the user to free.
check=0
"$bin/portcheck" "$agw_port" "$kiss_port" || check=$?
case $check in
0) ;;
1)
  advise_freeing
  exit 1
  ;;
2)
  echo "$usage (ports from 1 to 65535, one for each server)" >&2
  exit 2
  ;;
3) exit 1 ;;
*)
  echo "The port check $bin/portcheck failed with status $check." >&2
  exit 1
  ;;
esac
# Checked as decimal numbers; from here on without leading zeros, which shell arithmetic
# and printf would read as octal.
agw_port=$((10#$agw_port))
kiss_port=$((10#$kiss_port))

# The mark goes in first and stays locked for the whole run, so that a second run on the
# same folder finds it and leaves everything alone. Started programs do not inherit it.
# Its text is only ever added to an empty mark, never rewritten: a run cut at any step
# here leaves an empty folder, an empty mark alone or a marked folder, each taken again.
mkdir -p -- "$demo" || refuse "DEMO $demo cannot be made."
exec 9>>"$demo/$mark"
flock -n 9 || held
[ -s "$demo/$mark" ] || echo "$mark_text" >&9
# Mounted since the check above, while the port check ran.
refuse_mounts
find "$demo" -mindepth 1 -maxdepth 1 ! -name "$mark" -exec rm -rf --one-file-system -- {} +

# Each program starts in a session of its own, so that neither Ctrl-C nor a hang-up from
# the terminal reaches it: the script alone gets those, and its exit trap ends what it
# started, the modem first (it closes, writing its settings and monitor log) while the
# sound server and the display are still there, then each other program's whole group.
modem=""
private=""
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
  [ -n "$private" ] && rm -rf --one-file-system -- "$private"
}
trap cleanup EXIT
trap 'trap "" HUP INT TERM; exit 129' HUP
trap 'trap "" HUP INT TERM; exit 130' INT
trap 'trap "" HUP INT TERM; exit 143' TERM

# The sound server's socket and pipe, and the runtime folder (which Qt and PulseAudio want
# private), live under /tmp: a server address is cut at spaces, a module argument at the
# characters a user's folder may hold, and a socket's path at 108 bytes.
private=$(mktemp -d /tmp/tessavim-demo.XXXXXX)
socket=$private/socket
fifo=$private/capture.fifo

# A user-mode PulseAudio server whose default source is a pipe, fed with generated
# ZureVer-1 beacons at the pace of the sound, and ALSA pointed at that server through the
# HOME the program gets. The program runs from its own folder with its tessavim.ini. The
# beacons start when the program records, so the first frame shows a few seconds later.
mkdir -p "$demo/prog" "$demo/home" "$demo/pulse"
cp "$bin/tessavim" "$demo/prog/"
printf '[Init]\nMonitorLog=%s\n[AGWHost]\nPort=%s\n[KISS]\nServer=1\nPort=%s\n' \
  "$demo/monitor.txt" "$agw_port" "$kiss_port" >"$demo/prog/tessavim.ini"
# Ten beacons a few seconds apart, with some noise.
"$bin/zv1gen" --beacons 10 --gap 200 --ebn0 14 --lead 0.5 "$demo/signal.raw" >/dev/null
{
  echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$socket"
  echo "load-module module-null-sink sink_name=demo_out"
  echo "load-module module-pipe-source source_name=demo_in file=$fifo" \
    "format=s16le rate=12000 channels=2"
  echo "set-default-source demo_in"
} >"$demo/pulse/demo.pa"
{
  echo "pcm.!default { type pulse; server \"unix:$socket\" }"
  echo "ctl.!default { type pulse; server \"unix:$socket\" }"
} >"$demo/home/.asoundrc"
# The sound server and its clients get the demo's HOME and runtime folder; the modem and
# the viewer keep a desktop's runtime folder (its display's socket may be there).
sound_env=(HOME="$demo/home" XDG_RUNTIME_DIR="$private")
runtime=${XDG_RUNTIME_DIR:-$private}
program_env=(HOME="$demo/home" XDG_RUNTIME_DIR="$runtime")

setsid env "${sound_env[@]}" pulseaudio -n -F "$demo/pulse/demo.pa" --daemonize=no \
  --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
  --log-target=file:"$demo/pulse/log" 9>&- &
sound=$!
for _ in $(seq 100); do
  { [ -S "$socket" ] && [ -p "$fifo" ]; } || ! kill -0 "$sound" 2>/dev/null && break
  sleep 0.1
done
if ! [ -S "$socket" ] || ! [ -p "$fifo" ]; then
  echo "The sound server did not start: see $demo/pulse/log." >&2
  exit 1
fi

# 0.1 s of 16-bit stereo at 12000 Hz is 4800 bytes; the signal repeats. It waits until the
# modem's capture stream is there, and keeps to the clock (not to a sleep per block, which
# would fall behind by the time each block takes to write).
feed() { # SIGNAL SOCKET FIFO
  until [ -n "$(pactl -s "unix:$2" list short source-outputs 2>/dev/null)" ]; do
    sleep 0.1
  done
  exec 3>"$3"
  size=$(stat -c %s "$1")
  start=${EPOCHREALTIME/./}
  sent=0
  while true; do
    for ((block = 0; block * 4800 < size; block++)); do
      dd if="$1" bs=4800 skip="$block" count=1 status=none >&3
      sent=$((sent + 1))
      ahead=$((start + sent * 100000 - ${EPOCHREALTIME/./}))
      if [ "$ahead" -gt 0 ]; then
        printf -v pause '%d.%06d' $((ahead / 1000000)) $((ahead % 1000000))
        sleep "$pause"
      fi
    done
  done
}
setsid env "${sound_env[@]}" bash -c "$(declare -f feed); feed \"\$@\"" feed \
  "$demo/signal.raw" "$socket" "$fifo" 9>&- &

display=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # A virtual display of its own, on the first free number, which it writes once it is ready.
  setsid Xvfb -displayfd 3 -nolisten tcp 3>"$demo/display" 2>"$demo/xvfb.log" 9>&- &
  xvfb=$!
  for _ in $(seq 100); do
    [ -s "$demo/display" ] || ! kill -0 "$xvfb" 2>/dev/null && break
    sleep 0.1
  done
  if ! [ -s "$demo/display" ]; then
    echo "Xvfb did not start a display: see $demo/xvfb.log." >&2
    exit 1
  fi
  display=(DISPLAY=":$(cat "$demo/display")")
fi
setsid env "${program_env[@]}" "${display[@]}" "$demo/prog/tessavim" 9>&- &
modem=$!

# How a program ended, from the status that wait gave.
ended() { # STATUS
  local name
  if [ "$1" -gt 128 ] && name=$(kill -l "$(($1 - 128))" 2>/dev/null); then
    echo "ended by signal SIG$name (status $1)"
  else
    echo "ended with status $1"
  fi
}

# The modem shows a port it cannot listen on in a box, and waits there; so the script
# waits, bounded, until the modem's own listening sockets are on both ports. The kernel's
# socket list comes from ss, which needs neither /proc/net/tcp nor an IPv6 stack.
listening() { # PORT: true when one of the modem's sockets listens on it
  local inodes line ino
  inodes=$(find /proc/"$modem"/fd -lname 'socket:*' -printf '%l ' 2>/dev/null) || return 1
  [ -n "$inodes" ] || return 1
  while read -r line; do
    [[ $line == *" ino:"* ]] || continue
    ino=${line##* ino:}
    ino=${ino%% *}
    [[ " $inodes" == *" socket:[$ino] "* ]] && return 0
  done < <(ss -Hltne "sport = :$1" 2>/dev/null)
  return 1
}
deadline=$((SECONDS + 30))
while ! { listening "$agw_port" && listening "$kiss_port"; }; do
  if ! kill -0 "$modem" 2>/dev/null; then
    status=0
    wait "$modem" || status=$?
    echo "tessavim $(ended "$status") before it listened on ports $agw_port and" \
      "$kiss_port: it did not start." >&2
    [ "$status" -ne 0 ] || status=1
    exit "$status"
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    # It opens the AGWPE server first and, behind that one's box, never tries the KISS one.
    p=$kiss_port
    listening "$agw_port" || p=$agw_port
    echo "Port $p is in use: tessavim cannot listen on it." >&2
    advise_freeing
    exit 1
  fi
  sleep 0.1
done

# What the modem decodes, as its monitor log receives it.
touch "$demo/monitor.txt"
setsid tail -n +1 -F "$demo/monitor.txt" 2>/dev/null 9>&- &
if [ -x "$bin/tlmview" ] && [ ${#display[@]} -eq 0 ]; then
  # Ticking "TCP client" connects it to the KISS server named in the conf.ini beside it:
  # the modem's, on the port given here.
  mkdir "$demo/viewer"
  cp "$bin/tlmview" "$demo/viewer/"
  printf 'TCP_SERVER=localhost\nTCP_PORT=%s\nSCREENSHOT=YES\n' "$kiss_port" \
    >"$demo/viewer/conf.ini"
  setsid env XDG_RUNTIME_DIR="$runtime" "$demo/viewer/tlmview" 9>&- &
  echo "Started tlmview (pid $!); tick \"TCP client\" for the modem's KISS port $kiss_port."
fi
echo "tessavim runs from $demo/prog: KISS on port $kiss_port, AGWPE on $agw_port,"
echo "monitor log $demo/monitor.txt; the next run empties $demo with its settings and log."
if [ ${#display[@]} -eq 0 ]; then
  echo "Close its window or press Ctrl-C to end it."
else
  echo "Its window is on a display of its own, which no one sees: press Ctrl-C to end it."
fi
status=0
wait "$modem" || status=$?
if [ "$status" -ne 0 ]; then
  echo "tessavim $(ended "$status")." >&2
  exit "$status"
fi
