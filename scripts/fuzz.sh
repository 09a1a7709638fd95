#!/usr/bin/env bash
# Builds every libFuzzer target (each executable named *_fuzz under fuzz/)
# with clang 14 in build-fuzz and runs each one for the given number of
# seconds (default 5), starting from a copy of its seed corpus in
# fuzz/corpus/<target>/. The committed corpus is never written to; new
# inputs and any crash reproducers stay under the build directory.
#
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-5}
build=${FUZZ_BUILD_DIR:-build-fuzz}

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

# Our own code is instrumented for coverage and the sanitizers as well, so
# that libFuzzer is guided by it and not only by the target's own file.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DPYLAR_BUILD_FUZZ=ON -DPYLAR_BUILD_TESTS=OFF -DPYLAR_BUILD_BENCH=OFF \
  -DPYLAR_SANITIZE=fuzzer-no-link,address,undefined \
  "-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined" >/dev/null

mapfile -t targets < <(ninja -C "$build" -t targets all |
  sed -n 's|^fuzz/\([A-Za-z0-9_]*_fuzz\): .*|\1|p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets found" >&2
  exit 1
fi
ninja -C "$build" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Targets fed with documents from outside get room for a whole 1 MiB input,
# so that deep nesting and long texts are within the fuzzer's reach.
large_inputs=" command_fuzz remote_state_fuzz commissioning_fuzz modes_status_fuzz request_body_fuzz test_state_fuzz "
failed=0
for t in "${targets[@]}"; do
  max_len=()
  if [[ "$large_inputs" == *" $t "* ]]; then
    max_len=(-max_len=1048576)
  fi
  work="$build/fuzz-work/$t"
  artifacts="$build/fuzz-artifacts/$t"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  if [ -d "fuzz/corpus/$t" ]; then
    cp -R "fuzz/corpus/$t/." "$work/"
  fi
  echo "== $t: ${seconds}s"
  # Leaks are checked once, at exit, not after every input: exchange
  # deadlines stay registered with the context timer for a while after the
  # call, which per-input leak checking would take for leaks (and would slow
  # the run a hundredfold).
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${max_len[@]}" \
      -detect_leaks=0 \
      -artifact_prefix="$artifacts/" "$work" 2>"$build/fuzz-artifacts/$t.log"; then
    failed=1
    echo "!! $t failed; reproducers in $artifacts, log in $build/fuzz-artifacts/$t.log" >&2
    tail -n 40 "$build/fuzz-artifacts/$t.log" >&2
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' \
      "$build/fuzz-artifacts/$t.log" || true
  fi
done
exit "$failed"
