#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   build-asan  all tests under AddressSanitizer and UBSan
#   build-tsan  the concurrent tests under ThreadSanitizer
#   build       the release binary and the benchmarks (built, not run)
#   build-fuzz  each libFuzzer target for a bounded time on its corpus
# Ends with one line "tests: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${ORVENNA_FUZZ_SECONDS:-30}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}

passed=0
failed=0

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# ctest's own summary stays in the output; the counts add to the final line.
run_ctest() {
  local dir=$1; shift
  local log="$dir/ctest.log" rc=0
  (cd "$dir" && ctest --output-on-failure -j2 "$@") 2>&1 | tee "$log" || rc=$?
  local total fail
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -n1)
  fail=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n1)
  passed=$((passed + ${total:-0} - ${fail:-0}))
  failed=$((failed + ${fail:-0}))
  [ "$rc" = 0 ] && [ "${fail:-1}" = 0 ]
}

status=0
configure_and_build build-asan -DORVENNA_SANITIZE=address -DORVENNA_BENCH=OFF
run_ctest build-asan || status=1

configure_and_build build-tsan -DORVENNA_SANITIZE=thread -DORVENNA_BENCH=OFF
run_ctest build-tsan -L concurrent || status=1

configure_and_build build -DCMAKE_BUILD_TYPE=Release -DORVENNA_TESTS=ON

CC=clang CXX=clang++ configure_and_build build-fuzz -DORVENNA_FUZZ=ON -DORVENNA_TESTS=OFF
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  echo "fuzzing $name for ${fuzz_seconds}s"
  if "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      "$work" "$corpus" >"$work.log" 2>&1; then
    passed=$((passed + 1))
  else
    tail -n 60 "$work.log"
    echo "fuzz target $name failed"
    failed=$((failed + 1))
    status=1
  fi
  rm -rf "$work" "$work.log"
done

echo "tests: $passed passed, $failed failed"
exit $status
