#!/usr/bin/env bash
# Kills the platform client with SIGKILL at random moments, restarts it
# each time, and checks that every committed message reached the platform,
# that no sequence number was reused and that no temporary files were left.
#   bench/crash_bench.sh [kills] [seed]   (default 50 kills, a random seed)
set -euo pipefail
cd "$(dirname "$0")/.."
KILLS=${1:-50}
SEED=${2:-$RANDOM}
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target crash_driver >/dev/null
exec "$BUILD_DIR/bench/crash_driver" run -kills "$KILLS" -seed "$SEED"
