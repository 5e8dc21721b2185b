#!/usr/bin/env bash
# Installs what the project needs, builds into build/ and runs every test.
# TV_SANITIZE=1 ./test.sh also builds into build-asan/ with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the tests there.
set -euo pipefail
# From the clone, also when started through a symbolic link to this script.
cd "$(dirname -- "$(realpath -- "$0")")"

scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

if [ "${TV_SANITIZE:-0}" = "1" ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTV_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$jobs"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j"$jobs")
fi
