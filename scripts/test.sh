#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   build-asan  all tests under AddressSanitizer and UBSan: the unit and
#               end-to-end tests, then the real tier (label real: the binary
#               against the real local stack of scripts/stack.sh, and the
#               tests about the search node also against OpenSearch 3 and
#               Elasticsearch 8; their ctest fixtures start and stop each
#               node once) and the cluster runs (label
#               cluster: three instances on a three-broker stack while an
#               instance, a broker or the node fails; the whole matrix,
#               label cluster-full, is run by hand) and the network-fault
#               tier (label netfault: an instance in a network namespace
#               whose links to the brokers, the node or etcd are cut,
#               delayed or made lossy; as root); then the secure stack's
#               peers (scripts/stack.sh start --secure) with the standard
#               tools (scripts/stack-smoke-secure.sh); all skipped with
#               ORVENNA_LIGHT=1
#   build-tsan  the concurrent tests under ThreadSanitizer
#   build       the release binary and the benchmarks (built, not run); the
#               Debian package made from it, checked with lintian, installed,
#               run and purged (tests/packaging/package_test.sh, as root);
#               the Grafana dashboard against a live scrape; then the soak
#               shortened to 5 minutes (scripts/soak.sh: that binary on
#               three brokers through a node outage and a broker restart;
#               skipped with ORVENNA_LIGHT=1)
#   build-fuzz  clang: each libFuzzer target for a bounded time on its corpus,
#               and the thread-safety analysis of src/ and the fixtures
# and the Prometheus rules with promtool (tests/packaging/rules_test.sh).
# Every build treats warnings as errors; the tests run in shuffled order
# (GoogleTest prints the seed; GTEST_RANDOM_SEED=<seed> repeats an order).
# A build that fails counts as one failure and the next build still runs.
# Ends with one line "tests: N passed, N failed"; the status is non-zero
# when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${ORVENNA_FUZZ_SECONDS:-30}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=7:suppressions=$root/tests/tsan.supp}

passed=0
failed=0
status=0
timings=()

fail() {
  echo "test.sh: $*" >&2
  failed=$((failed + 1))
  status=1
}

# Runs a step and notes how long it took: timed <label> <command...>
timed() {
  local label=$1; shift
  local start=$SECONDS rc=0
  "$@" || rc=$?
  timings+=("$label $((SECONDS - start))s")
  return "$rc"
}

# Configures and builds with warnings as errors; false, with one failure
# counted, when either step fails. Ninja keeps going after a failed step,
# so one run shows every error of the build.
configure_and_build() {
  local dir=$1; shift
  if ! timed "$dir:configure" cmake -S . -B "$dir" -G Ninja -DORVENNA_WERROR=ON "$@" >/dev/null; then
    fail "configuring $dir failed"
    return 1
  fi
  if ! timed "$dir:build" cmake --build "$dir" -j"$jobs" -- -k 0; then
    fail "building $dir failed"
    return 1
  fi
}

# Runs ctest in a build: run_ctest <dir> <name> [ctest arguments]. The
# counts come from its JUnit report (ctest-junit-<name>.xml), one testcase
# per test binary, passed when its status is "run".
run_ctest() {
  local dir=$1 name=$2; shift 2
  local junit="$root/$dir/ctest-junit-$name.xml" rc=0
  rm -f "$junit"
  timed "$dir:$name" env GTEST_SHUFFLE=1 ctest --test-dir "$dir" --output-on-failure \
    --no-tests=error -j2 --output-junit "$junit" "$@" || rc=$?
  if [ ! -s "$junit" ]; then
    fail "$dir: ctest wrote no report (status $rc)"
    return
  fi
  local total run
  total=$(grep -c '<testcase ' "$junit" || true)
  run=$(grep -c '<testcase .*status="run"' "$junit" || true)
  passed=$((passed + run))
  failed=$((failed + total - run))
  if [ "$total" = 0 ]; then
    fail "$dir: no tests ran"
  elif [ "$run" != "$total" ]; then
    status=1
  elif [ "$rc" != 0 ]; then
    fail "$dir: ctest failed (status $rc) although every test passed"
  fi
}

if configure_and_build build-asan -DORVENNA_SANITIZE=address -DORVENNA_BENCH=OFF; then
  run_ctest build-asan ctest -LE 'real|cluster|netfault'
  if [ "${ORVENNA_LIGHT:-0}" = 1 ]; then
    echo "test.sh: the real tier, the cluster runs and the network-fault tier are skipped (ORVENNA_LIGHT=1: no Java, no stack)"
  else
    run_ctest build-asan real -L real
    run_ctest build-asan cluster -L '^cluster$'
    run_ctest build-asan netfault -L netfault
  fi
fi

if configure_and_build build-tsan -DORVENNA_SANITIZE=thread -DORVENNA_BENCH=OFF; then
  run_ctest build-tsan ctest -L concurrent
fi

# Runs one check script and counts it: run_check <label> <command...>
run_check() {
  local label=$1; shift
  if timed "$label" "$@"; then
    passed=$((passed + 1))
  else
    fail "$label failed"
  fi
}

# The secure stack (TLS and logins on Kafka, the node and etcd) checked with
# the standard tools and this build's orvenna-kafka, in a folder of its own:
# about 40 s, and 110 MB of jars into Maven's cache on a first run.
if [ "${ORVENNA_LIGHT:-0}" != 1 ]; then
  if [ -x build-asan/tools/orvenna-kafka ]; then
    ORVENNA_KAFKA_TOOL=$root/build-asan/tools/orvenna-kafka run_check stack:secure ./scripts/stack-smoke-secure.sh
  else
    fail "stack:secure: no orvenna-kafka in build-asan to check the secure stack with"
  fi
fi

# The operators' kit: the Prometheus rules; then, from the Release build
# (prefix /usr, as the Debian package wants), the package installed, run
# and purged on this machine (as root), and the Grafana dashboard against
# a live scrape.
run_check packaging:rules ./tests/packaging/rules_test.sh
if configure_and_build build -DCMAKE_BUILD_TYPE=Release -DORVENNA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr; then
  as_root=()
  [ "$(id -u)" = 0 ] || as_root=(sudo)
  run_check packaging:package "${as_root[@]}" ./tests/packaging/package_test.sh build
  run_check packaging:dashboard ./tests/packaging/dashboard_test.sh build
fi

# The soak, shortened: the release binary at least once on three brokers
# for 5 minutes under a steady load, through a node outage and a broker
# restart; nothing may grow or be lost (scripts/soak.sh; about 7 minutes).
if [ "${ORVENNA_LIGHT:-0}" != 1 ]; then
  run_check soak:5m ./scripts/soak.sh --minutes 5
fi

run_fuzzers() {
  local fuzzers=0 fuzzer name corpus work
  for fuzzer in build-fuzz/fuzz/fuzz_*; do
    [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
    fuzzers=$((fuzzers + 1))
    name=$(basename "$fuzzer")
    corpus="$root/fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    echo "fuzzing $name for ${fuzz_seconds}s"
    if "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 \
        "$work" "$corpus" >"$work.log" 2>&1; then
      passed=$((passed + 1))
    else
      tail -n 60 "$work.log"
      fail "fuzz target $name failed"
    fi
    rm -rf "$work" "$work.log"
  done
  [ "$fuzzers" -gt 0 ] || fail "no fuzz target was built in build-fuzz/fuzz"
}

if CC=clang CXX=clang++ configure_and_build build-fuzz -DORVENNA_FUZZ=ON -DORVENNA_TESTS=OFF; then
  timed "build-fuzz:fuzz" run_fuzzers
fi

echo "time: ${timings[*]}"
echo "tests: $passed passed, $failed failed"
exit $status
