#!/usr/bin/env bash
# Installs what the project needs, builds, and runs the main job.
set -euo pipefail
# From the clone, also when started through a symbolic link to this script.
cd "$(dirname -- "$(realpath -- "$0")")"

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the programs this job runs, in one parallel build; ./test.sh builds everything.
cmake --build build -j"$(nproc)" --target run_programs
echo "Built: $(find build/bin -maxdepth 1 -type f -executable -printf '%f\n' | sort | tr '\n' ' ')"

# The modem on its usual ports, 8000 (AGWPE) and 8100 (KISS), from build/demo; the script
# says which port another program holds, if one does, and ends everything it started. Its
# advice to run again names this script as the user started it.
TV_RUN_COMMAND=$0 exec scripts/run-demo.sh build/bin build/demo 8000 8100
