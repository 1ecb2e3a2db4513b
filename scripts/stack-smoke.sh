#!/usr/bin/env bash
# Checks the real local stack end to end, in a folder of its own (so a stack
# in .stack/ is left alone), in about two minutes:
#   - three brokers: a topic of 6 partitions, 10,000 lines produced, the end
#     offsets, a consumer group that reads and commits them all;
#   - one broker killed with SIGKILL: producing goes on (min.insync.replicas
#     2), the broker restarts with its data, the group reads the rest;
#   - OpenSearch: a document through _bulk, read back and counted; parallel
#     bulk requests against the small write queue get items refused with 429;
#   - etcd: a key written and read;
#   - stop: no process of the stack is left.
# Ends with "stack smoke: N passed, N failed"; the status is non-zero when a
# check failed. ORVENNA_KAFKA_TOOL as for scripts/stack.sh.
# --secure [--secure-kafka 3|4] checks the secure stack instead
# (scripts/stack-smoke-secure.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --secure ]; then
  shift
  exec ./scripts/stack-smoke-secure.sh "$@"
fi

dir=$(mktemp -d /tmp/orvenna-stack-smoke.XXXXXX)
stack() { ./scripts/stack.sh "$@" --dir "$dir"; }
cleanup() {
  stack stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

passed=0
failed=0
# check WHAT COMMAND...: runs COMMAND, counts and reports the outcome; what
# a failed command printed is shown.
check() {
  local what=$1; shift
  if "$@" >"$dir/check.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok    $what"
  else
    failed=$((failed + 1))
    echo "FAIL  $what"
    tail -n 20 "$dir/check.log" | sed 's/^/      /'
  fi
}
equals() { [ "$1" = "$2" ] || { echo "got '$1', expected '$2'"; return 1; }; }
at_least() { [ "${1:-0}" -ge "$2" ] 2>/dev/null || { echo "got '$1', expected at least $2"; return 1; }; }

stack start --brokers 3 --es-small-write-queue
kafka() { "$KAFKA_TOOL" "$@"; }
total() { "$@" | sed -n 's/^total //p'; }
# shellcheck disable=SC1091
reload_env() { set -a; . "$dir/stack.env"; set +a; }
reload_env

# --- Kafka ---
check "create a topic of 6 partitions" kafka create-topic smoke --partitions 6
check "creating it again is fine" kafka create-topic smoke --partitions 6
check "produce 10,000 lines" kafka produce smoke --count 10000 --prefix a
check "end offsets add up to 10,000" equals "$(total kafka end-offsets smoke)" 10000
check "every partition got lines" equals "$(kafka end-offsets smoke | grep -c ' high 0$' || true)" 0
check "a group reads 10,000 lines" equals "$(kafka consume smoke --group smoke-group --count 10000 | grep -c '^a ')" 10000
check "the group committed 10,000" equals "$(total kafka committed smoke smoke-group)" 10000

kill -9 "$KAFKA_BROKER_2_PID"
check "produce 1,000 lines with broker 2 killed" kafka produce smoke --count 1000 --prefix b -X log_level=0
check "broker 2 restarts" stack start-broker 2
reload_env
check "three brokers answer" kafka metadata --expect-brokers 3
check "end offsets add up to 11,000" equals "$(total kafka end-offsets smoke)" 11000
check "the group reads the 1,000 others" equals "$(kafka consume smoke --group smoke-group --count 1000 | grep -c '^b ')" 1000
check "the group committed 11,000" equals "$(total kafka committed smoke smoke-group)" 11000
check "partitions go from 6 to 8" kafka add-partitions smoke --total 8

# --- OpenSearch ---
bulk() {
  curl -s --max-time 60 -H 'Content-Type: application/x-ndjson' -XPOST "$OPENSEARCH_URL/_bulk$1" --data-binary @-
}
check "a document goes in through _bulk" grep -q '"errors":false' < <(
  printf '{"index":{"_index":"smoke","_id":"one"}}\n{"msg":"hello"}\n' | bulk '?refresh=true')
check "the document reads back" grep -q '"msg":"hello"' < <(curl -s "$OPENSEARCH_URL/smoke/_doc/one")
check "the index counts 1" grep -q '"count":1,' < <(curl -s "$OPENSEARCH_URL/smoke/_count")
body=$dir/bulk.ndjson
for i in $(seq 1 2000); do printf '{"index":{"_index":"busy"}}\n{"msg":"line %d"}\n' "$i"; done >"$body"
answers=()
for i in $(seq 1 12); do
  bulk "" <"$body" >"$dir/bulk-$i.json" &
  answers+=($!)
done
for pid in "${answers[@]}"; do wait "$pid" || true; done
rejected=$(cat "$dir"/bulk-*.json | grep -o '"status":429' | wc -l)
check "parallel bulk requests meet 429s (small write queue)" at_least "$rejected" 1
check "the 429s are rejected executions" grep -q 'rejected_execution_exception' <(cat "$dir"/bulk-*.json)

# --- etcd ---
check "etcd keeps a key" equals "$(ETCDCTL_API=3 etcdctl --endpoints "$ETCD_ENDPOINT" put /smoke 1 >/dev/null &&
  ETCDCTL_API=3 etcdctl --endpoints "$ETCD_ENDPOINT" get --print-value-only /smoke)" 1

# --- stop ---
check "stop" stack stop
check "no process of the stack is left" equals "$(pgrep -f "$dir" || true)" ""

echo "stack smoke: $passed passed, $failed failed"
[ "$failed" = 0 ]
