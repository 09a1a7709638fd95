#!/usr/bin/env bash
# Measures pylar-modes against the real pylar-agent on its all-mock defaults:
#   - POST /mode/aging to the "loadfile" line on the player socket (board
#     built, rasterised by rsvg-convert, handed over), against rsvg-convert
#     alone on the same SVG in the same run;
#   - CPU in normal mode while idle, and resident memory beside the agent's.
#   bench/modes_bench.sh [idle-seconds] [rounds]   (defaults 30 and 20)
set -euo pipefail
cd "$(dirname "$0")/.."
IDLE=${1:-30}
ROUNDS=${2:-20}
BUILD_DIR=${BUILD_DIR:-build}
./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target pylar-agent pylar-modes >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

agent_port=$(free_port)
printf 'api:\n  listen: 127.0.0.1:%s\nplatform:\n  spool_dir: %s/spool\n' "$agent_port" "$work" >"$work/agent.yaml"
(cd "$work" && exec "$OLDPWD/$BUILD_DIR/cmd/pylar-agent/pylar-agent" -config agent.yaml >"$work/agent.log" 2>&1) &
agent=$!; pids+=("$agent")

modes_port=$(free_port)
# The player: a listener that notes when each "loadfile" line arrives.
cat >"$work/driver.py" <<'PY'
import os, socket, statistics, subprocess, sys, threading, time, urllib.request
sock_path, modes_port, run_dir, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(sock_path); srv.listen(16)
loads = []
cv = threading.Condition()
def serve():
    while True:
        c, _ = srv.accept()
        data = b""
        while True:
            b = c.recv(65536)
            if not b: break
            data += b
        c.close()
        if b'"loadfile"' in data:
            with cv:
                loads.append((time.perf_counter(), data.decode()))
                cv.notify_all()
threading.Thread(target=serve, daemon=True).start()
print("ready", flush=True)
sys.stdin.readline()  # the service is up
def post(path):
    urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d%s" % (modes_port, path), data=b"", method="POST"), timeout=10).read()
service, renderer = [], []
for i in range(rounds + 1):
    post("/mode/normal")
    time.sleep(0.3)
    with cv:
        n = len(loads)
    t0 = time.perf_counter()
    post("/mode/aging?mode=1")
    with cv:
        cv.wait_for(lambda: len(loads) > n, timeout=10)
        t1, line = loads[n]
    png = line.split('"')[5]
    svg = png[:-4] + ".svg"
    r0 = time.perf_counter()
    subprocess.run(["rsvg-convert", "--width", "640", "--height", "1080", "--output", os.path.join(run_dir, "bench.png"), svg], check=True)
    r1 = time.perf_counter()
    if i == 0: continue  # warm-up
    service.append(t1 - t0); renderer.append(r1 - r0)
post("/mode/normal")
s, r = statistics.median(service), statistics.median(renderer)
print("POST /mode/aging to loadfile: median %.1f ms (min %.1f, max %.1f) over %d rounds" % (1000*s, 1000*min(service), 1000*max(service), len(service)))
print("rsvg-convert alone, same SVG:  median %.1f ms (min %.1f, max %.1f)" % (1000*r, 1000*min(renderer), 1000*max(renderer)))
print("service adds: %.1f %% (goal: at most 20 %%)" % (100 * (s - r) / r))
PY
coproc DRIVER { python3 "$work/driver.py" "$work/mpv.sock" "$modes_port" "$work/run" "$ROUNDS"; }
read -r _ <&"${DRIVER[0]}"
"$BUILD_DIR/cmd/pylar-modes/pylar-modes" -agent "http://127.0.0.1:$agent_port" -run-dir "$work/run" \
  -mpv-socket "$work/mpv.sock" -playlist "$work/playlist.txt" -listen "127.0.0.1:$modes_port" \
  2>"$work/modes.log" &
modes=$!; pids+=("$modes")
until curl -sf "http://127.0.0.1:$modes_port/state" >/dev/null; do sleep 0.1; done
echo >&"${DRIVER[1]}"
while read -r line <&"${DRIVER[0]}"; do echo "$line"; done || true

echo "idle in normal mode for ${IDLE}s ..."
t0=$(cpu_ticks "$modes")
sleep "$IDLE"
t1=$(cpu_ticks "$modes")
echo "pylar-modes idle CPU: $(echo "scale=4; 100 * ($t1 - $t0) / $hz / $IDLE" | bc) % of a core (goal: below 0.1 %)"
echo "resident memory: pylar-modes $(rss_kb "$modes") KiB, pylar-agent $(rss_kb "$agent") KiB"
