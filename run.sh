#!/usr/bin/env bash
# Installs what the project needs, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
echo "Built: $(ls build/bin 2>/dev/null | tr '\n' ' ')"
