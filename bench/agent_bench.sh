#!/usr/bin/env bash
# Measures pylar-agent on its all-mock defaults against two references:
# Debian's prometheus-node-exporter and a fixed-body server built with the
# same HTTP library (the ceiling of the HTTP layer).
#   bench/agent_bench.sh [idle-seconds]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
IDLE=${1:-30}
BUILD_DIR=${BUILD_DIR:-build-bench}
./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target pylar-agent fixed_body_server >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# wrk's latency report gives p99 as e.g. "99%  1.23ms"; print requests/s and p99 in ms.
load() {
  local url=$1
  wrk -t2 -c4 -d10s --latency "$url" >"$work/wrk.txt"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$work/wrk.txt")
  echo "$rps $p99"
}

agent_port=$(free_port)
printf 'api:\n  listen: 127.0.0.1:%s\nplatform:\n  spool_dir: %s/spool\n' "$agent_port" "$work" >"$work/agent.yaml"
(cd "$work" && exec "$OLDPWD/$BUILD_DIR/cmd/pylar-agent/pylar-agent" -config agent.yaml >"$work/agent.log" 2>&1) &
agent=$!; pids+=("$agent")

exporter_port=$(free_port)
prometheus-node-exporter --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.log" 2>&1 &
exporter=$!; pids+=("$exporter")

sleep 2
body_bytes=$(curl -s "http://127.0.0.1:$agent_port/status" | wc -c)
fixed_port=$(free_port)
"$BUILD_DIR/bench/fixed_body_server" "$fixed_port" "$body_bytes" &
fixed=$!; pids+=("$fixed")

echo "idle for ${IDLE}s ..."
t0_agent=$(cpu_ticks "$agent")
sleep "$IDLE"
t1_agent=$(cpu_ticks "$agent")
agent_rss=$(rss_kb "$agent")
exporter_rss=$(rss_kb "$exporter")
agent_cpu=$(echo "scale=4; ($t1_agent - $t0_agent) / $hz" | bc)
agent_cpu_pct=$(echo "scale=4; 100 * $agent_cpu / $IDLE" | bc)

read -r agent_rps agent_p99 < <(load "http://127.0.0.1:$agent_port/status")
read -r fixed_rps fixed_p99 < <(load "http://127.0.0.1:$fixed_port/status")
read -r exporter_rps exporter_p99 < <(load "http://127.0.0.1:$exporter_port/metrics")

echo
echo "status body: ${body_bytes} bytes"
printf 'agent resident memory after %ss: %s kB   (node-exporter: %s kB, ratio %.2f; target <= 0.5)\n' \
  "$IDLE" "$agent_rss" "$exporter_rss" "$(echo "$agent_rss / $exporter_rss" | bc -l)"
printf 'agent CPU over %ss idle: %ss = %s%% of one core (target < 0.1%%)\n' "$IDLE" "$agent_cpu" "$agent_cpu_pct"
printf 'GET /status: %s req/s, p99 %s ms   (fixed-body ceiling: %s req/s, p99 %s ms; ratio %.2f; target >= 0.5, p99 < 5 ms)\n' \
  "$agent_rps" "$agent_p99" "$fixed_rps" "$fixed_p99" "$(echo "$agent_rps / $fixed_rps" | bc -l)"
printf 'node-exporter /metrics: %s req/s, p99 %s ms\n' "$exporter_rps" "$exporter_p99"
