#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DPYLAR_BUILD_FUZZ=${PYLAR_BUILD_FUZZ:-OFF} >/dev/null
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"
# Both programs and the benchmarks in Release as well: -O3 brings warnings
# of its own, and the benchmark scripts build this directory.
if [ "${PYLAR_SKIP_RELEASE:-0}" != 1 ]; then
  RELEASE_BUILD_DIR=${RELEASE_BUILD_DIR:-build-bench}
  cmake -S . -B "$RELEASE_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLAR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$RELEASE_BUILD_DIR"
fi
# The fuzz targets are built with clang and run briefly over their corpora.
if [ "${PYLAR_SKIP_FUZZ:-0}" != 1 ]; then
  ./scripts/fuzz.sh "${PYLAR_FUZZ_SECONDS:-3}"
fi
