#!/usr/bin/env bash
# Usage: scripts/check-ports.sh PORT...
# Names each TCP port that a program of this machine already listens on, on any address,
# and ends with status 1 when one is taken, 0 when all are free. It reads the kernel's
# socket tables, so it needs no tools and sees the listeners of every user.
set -euo pipefail

tables=()
for t in /proc/net/tcp /proc/net/tcp6; do
  [ -r "$t" ] && tables+=("$t")
done

taken=0
for port in "$@"; do
  if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    echo "check-ports.sh: not a port: $port" >&2
    exit 2
  fi
  # Local address ADDR:PORT in hexadecimal; state 0A is a listening socket. A connection
  # that lingers on the port does not keep a server from listening there.
  printf -v hex ':%04X' "$port"
  if [ ${#tables[@]} -gt 0 ] &&
    awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' \
      "${tables[@]}"; then
    echo "Port $port is taken: another program listens on it." >&2
    taken=1
  fi
done
exit "$taken"
