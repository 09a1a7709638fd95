#!/usr/bin/env bash
# Installs what is missing, builds pylar-agent and runs it in the foreground.
# Without arguments it runs on its built-in all-mock configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target pylar-agent
exec "$BUILD_DIR/cmd/pylar-agent/pylar-agent" "$@"
