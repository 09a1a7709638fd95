#!/usr/bin/env bash
# Builds the whole tree, tests included, under the sanitizers and runs the
# whole test suite under each: AddressSanitizer with UndefinedBehaviorSanitizer
# in build-asan, ThreadSanitizer in build-tsan. Not part of CI: each run takes
# far longer than the plain suite.
#
#   scripts/sanitize.sh [asan] [tsan]      (both when none is named)
#
# Both builds use clang 14: its AddressSanitizer sees a use after scope that
# g++ 12's misses, and g++ 12 turns ASan's instrumentation into a flood of
# false maybe-uninitialized warnings. Every process of the run, the test
# programs and the pylar-agent and pylar-modes they start alike, writes its
# reports to a file of its own under <build>/sanitizer-reports (log_path, set
# here and inherited by the children), since the harnesses kill or drop the
# output of many children. The counts at the end are the reports left after
# the suppressions in scripts/sanitize/ (in our code or fixtures) and those
# that the suppressions matched (library false positives).
#
# SANITIZE_JOBS sets the build's and ctest's parallelism (default 4); extra
# arguments after "--" go to ctest, e.g. scripts/sanitize.sh tsan -- -R Agent.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${SANITIZE_JOBS:-4}

kinds=()
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    asan | tsan) kinds+=("$1") ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: $0 [asan] [tsan] [-- ctest arguments]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# A sanitizer takes scripts/sanitize/<name>.supp where there is one.
supp="$root/scripts/sanitize"
suppressions() {
  if [ -f "$supp/$1.supp" ]; then printf ':suppressions=%s' "$supp/$1.supp"; fi
}
summary=()
failed=0
for kind in "${kinds[@]}"; do
  build="build-$kind"
  case "$kind" in
    asan) sanitizers=address,undefined ;;
    tsan) sanitizers=thread ;;
  esac
  echo "== $kind: building $build"
  if ! cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
      -DPYLAR_SANITIZE="$sanitizers" -DPYLAR_BUILD_BENCH=OFF >/dev/null ||
     ! cmake --build "$build" -j"$jobs"; then
    echo "!! $kind: the build failed" >&2
    failed=1
    summary+=("$kind: build failed")
    continue
  fi

  reports="$root/$build/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  common="log_path=$reports/$kind:log_exe_name=1:print_suppressions=1"
  # A report halts only where the sanitizer cannot go on (an ASan error);
  # UBSan and TSan reports are counted and the test goes on.
  export ASAN_OPTIONS="$common:detect_leaks=1:check_initialization_order=1"
  export LSAN_OPTIONS="print_suppressions=1$(suppressions lsan)"
  export UBSAN_OPTIONS="$common:print_stacktrace=1$(suppressions ubsan)"
  export TSAN_OPTIONS="$common:second_deadlock_stack=1$(suppressions tsan)"
  echo "== $kind: running the suite; reports in $reports"
  ctest_status=0
  ctest --test-dir "$build" --output-on-failure -j"$jobs" "${ctest_args[@]}" ||
    ctest_status=$?
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

  # A report ends with one SUMMARY line; an LSan report holds every leak of
  # its process. Suppressed ones are tallied at each process's exit.
  shopt -s nullglob
  files=("$reports"/*)
  shopt -u nullglob
  ours=0
  suppressed=0
  if [ ${#files[@]} -gt 0 ]; then
    ours=$(cat "${files[@]}" | grep -cE '^SUMMARY: [A-Za-z]+Sanitizer') || true
    # TSan: "ThreadSanitizer: Matched N suppressions"; LSan: a table of
    # "count bytes template" rows after "Suppressions used:".
    suppressed=$(cat "${files[@]}" | awk '
      /^ThreadSanitizer: Matched [0-9]+ suppressions/ { n += $3 }
      /^Suppressions used:/ { table = 1; next }
      table && /^ *count/ { next }
      table && /^ *[0-9]+ +[0-9]+ / { n += $1; next }
      table { table = 0 }
      END { print n + 0 }')
  fi
  echo "== $kind: ctest exit $ctest_status; $ours report(s) in our code or fixtures, $suppressed suppressed"
  for f in "${files[@]}"; do
    if grep -qE '^SUMMARY: [A-Za-z]+Sanitizer' "$f"; then
      echo "   $(basename "$f"): $(grep -E '^SUMMARY: [A-Za-z]+Sanitizer' "$f" | sort | uniq -c | head -n 5 | tr -s ' ' | tr '\n' ';')"
    fi
  done
  summary+=("$kind: ctest exit $ctest_status, reports in our code or fixtures $ours, suppressed $suppressed")
  if [ "$ctest_status" -ne 0 ] || [ "$ours" -ne 0 ]; then
    failed=1
  fi
done

echo "== summary"
printf '   %s\n' "${summary[@]}"
exit "$failed"
