#!/usr/bin/env bash
# Installs what is missing, builds pylar-modes and runs it in the foreground
# beside an agent on its default address, with a run directory of its own
# (RUN_DIR, default /tmp/mirvane) that holds the player's socket and a
# playlist for normal mode. Arguments are added to its flags and override
# them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
RUN_DIR=${RUN_DIR:-/tmp/mirvane}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target pylar-modes
mkdir -p "$RUN_DIR"
# Normal mode plays this playlist: one still picture, made once, so that a
# return to normal has something to show.
if [ ! -e "$RUN_DIR/playlist.txt" ]; then
  cat >"$RUN_DIR/normal.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="640" height="1080">
<rect width="640" height="1080" fill="#0b3d91"/>
<text x="320" y="540" font-family="DejaVu Sans" font-size="48" fill="#ffffff" text-anchor="middle">NORMAL PLAYLIST</text>
</svg>
SVG
  rsvg-convert --output "$RUN_DIR/normal.png" "$RUN_DIR/normal.svg"
  printf '%s\n' "$RUN_DIR/normal.png" >"$RUN_DIR/playlist.txt"
fi
exec "$BUILD_DIR/cmd/pylar-modes/pylar-modes" -agent http://127.0.0.1:8730 -run-dir "$RUN_DIR" \
  -mpv-socket "$RUN_DIR/mpv.sock" -playlist "$RUN_DIR/playlist.txt" "$@"
