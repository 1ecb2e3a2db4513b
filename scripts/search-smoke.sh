#!/usr/bin/env bash
# Checks each kind of search node of the real local stack (stack.sh start
# --search KIND), one after the other, each on a stack of its own (one
# broker, the node, etcd) in a folder of its own, in about 20 s a kind once
# the jars are fetched:
#   - ingest pipelines: a `set` processor stores its field through
#     _bulk?pipeline=; a missing pipeline (GET, and named by a bulk request
#     or by one item), a `fail` processor and a `convert` of a non-number
#     are refused as the node refuses them (Elasticsearch 8 runs without its
#     ingest module: a pipeline with a processor is refused instead);
#   - data streams: a template with data_stream {} for logs-ds-*, bulk
#     `create` actions with @timestamp go in and _count counts them; an
#     `index` action, a `create` without @timestamp and a `create` with an
#     _id the stream holds are refused per item;
#   - a plain delivery: the service (build/src/main/orvenna, or
#     $ORVENNA_BINARY) reads 200 lines of a topic an agent names in etcd
#     and stores them in the index `logs`;
#   - stop: no process of the stack is left.
#
#   search-smoke.sh [--search KIND]... [--show]
#
# Without --search every kind. --show prints each answer the checks read
# (status and body) as the node gave it. Ends with "search smoke: N passed,
# N failed"; the status is non-zero when a check failed.
# ORVENNA_KAFKA_TOOL as for scripts/stack.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

kinds=()
show=0
while (($#)); do
  case $1 in
    --search) [ -n "${2:-}" ] || { echo "usage: search-smoke.sh [--search KIND]... [--show]" >&2; exit 2; }
      kinds+=("$2"); shift ;;
    --show) show=1 ;;
    *) echo "usage: search-smoke.sh [--search KIND]... [--show]" >&2; exit 2 ;;
  esac
  shift
done
((${#kinds[@]})) || kinds=(opensearch-2 opensearch-3 elasticsearch-8)

dir=$(mktemp -d /tmp/orvenna-search-smoke.XXXXXX)
stack_dir=""
service_pid=""
stack() { ./scripts/stack.sh "$@" --dir "$stack_dir"; }
stop_service() {
  [ -n "$service_pid" ] || return 0
  kill -TERM "$service_pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 150; i++)); do
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -KILL "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}
cleanup() {
  stop_service
  if [ -n "$stack_dir" ]; then stack stop >/dev/null 2>&1 || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

service=${ORVENNA_BINARY:-$root/build/src/main/orvenna}
if [ -z "${ORVENNA_BINARY:-}" ]; then
  if [ ! -f "$root/build/build.ninja" ] && [ ! -f "$root/build/Makefile" ]; then
    echo "search smoke: building the service in build/"
    cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$root/build" --target orvenna orvenna-kafka >/dev/null
  export ORVENNA_KAFKA_TOOL=${ORVENNA_KAFKA_TOOL:-$root/build/tools/orvenna-kafka}
fi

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

# answer NAME METHOD PATH [BODY]: asks the node, keeps the status in
# $dir/NAME.status and the body in $dir/NAME.json; with --show prints both.
# A BODY that holds a line feed goes as NDJSON (a bulk request).
answer() {
  local name=$1 method=$2 path=$3 body=${4:-} type=application/json data=()
  [[ $body != *$'\n'* ]] || type=application/x-ndjson
  [ -z "$body" ] || data=(--data-binary "$body")
  curl -s --max-time 30 -X "$method" -H "Content-Type: $type" -o "$dir/$name.json" \
    -w '%{http_code}' "${data[@]+"${data[@]}"}" "$OPENSEARCH_URL$path" >"$dir/$name.status" || true
  if [ "$show" = 1 ]; then
    echo "      [$SEARCH_KIND] $method $path -> HTTP $(cat "$dir/$name.status")"
    sed 's/^/      /' "$dir/$name.json"
    echo
  fi
}
status_of() { cat "$dir/$1.status"; }
# field NAME PATH: the value at PATH (keys and list indices, dot-separated)
# in the answer NAME, as JSON text for objects and plain text otherwise.
field() {
  python3 - "$dir/$1.json" "$2" <<'PY'
import json, sys
value = json.load(open(sys.argv[1]))
for key in sys.argv[2].split("."):
    value = value[int(key)] if isinstance(value, list) else value.get(key)
    if value is None:
        break
print(value if isinstance(value, str) else json.dumps(value))
PY
}
# item_is NAME N STATUS TYPE REASON: item N of the bulk answer NAME has that
# status and error (REASON: a part of the error's reason or of its cause's).
item_is() {
  local name=$1 n=$2 action
  action=$(python3 -c 'import json,sys; print(next(iter(json.load(open(sys.argv[1]))["items"][int(sys.argv[2])])))' \
    "$dir/$name.json" "$n")
  equals "$(field "$name" "items.$n.$action.status")" "$3" &&
    equals "$(field "$name" "items.$n.$action.error.type")" "$4" &&
    grep -qF -- "$5" <(field "$name" "items.$n.$action.error")
}
count_of() {
  curl -s --max-time 10 -XPOST "$OPENSEARCH_URL/$1/_refresh" >/dev/null || true
  curl -s --max-time 10 "$OPENSEARCH_URL/$1/_count" | sed -n 's/.*"count":\([0-9]*\).*/\1/p'
}

ingest_checks() {
  answer pipeline-missing GET /_ingest/pipeline/smoke-missing
  check "[$SEARCH_KIND] GET a missing pipeline: 404 {}" equals "$(status_of pipeline-missing) $(cat "$dir/pipeline-missing.json")" "404 {}"
  answer bulk-missing POST '/_bulk?pipeline=smoke-missing' \
    $'{"index":{"_index":"smoke-ingest","_id":"m1"}}\n{"msg":"a"}\n'
  check "[$SEARCH_KIND] a bulk request naming a missing pipeline: 200 ..." equals "$(status_of bulk-missing)" 200
  check "[$SEARCH_KIND] ... and its item 400" \
    item_is bulk-missing 0 400 illegal_argument_exception "pipeline with id [smoke-missing] does not exist"
  answer item-missing POST /_bulk \
    $'{"index":{"_index":"smoke-ingest","_id":"m2","pipeline":"smoke-missing"}}\n{"msg":"a"}\n{"index":{"_index":"smoke-ingest","_id":"m3"}}\n{"msg":"b"}\n'
  check "[$SEARCH_KIND] one item naming a missing pipeline: that item 400, the other 201" \
    bash -c '[ "$1" = 201 ]' _ "$(field item-missing items.1.index.status)"
  check "[$SEARCH_KIND] ... and the refused item says why" \
    item_is item-missing 0 400 illegal_argument_exception "pipeline with id [smoke-missing] does not exist"

  answer put-set PUT /_ingest/pipeline/smoke-set '{"processors":[{"set":{"field":"via","value":"pipeline"}}]}'
  if [ "$SEARCH_KIND" = elasticsearch-8 ]; then
    # Maven Central has no ingest-common module for Elasticsearch 8.
    check "[$SEARCH_KIND] no ingest processors: a set pipeline is refused (400 parse_exception)" \
      equals "$(status_of put-set) $(field put-set error.type)" "400 parse_exception"
    return 0
  fi
  check "[$SEARCH_KIND] a set pipeline is stored" equals "$(status_of put-set)" 200
  answer bulk-set POST '/_bulk?pipeline=smoke-set&refresh=true' \
    $'{"index":{"_index":"smoke-ingest","_id":"s1"}}\n{"msg":"a"}\n'
  answer doc-set GET /smoke-ingest/_doc/s1
  check "[$SEARCH_KIND] a document through ?pipeline= gets the field" equals "$(field doc-set _source.via)" pipeline

  answer put-fail PUT /_ingest/pipeline/smoke-fail '{"processors":[{"fail":{"message":"refused by the pipeline"}}]}'
  answer bulk-fail POST '/_bulk?pipeline=smoke-fail' $'{"index":{"_index":"smoke-ingest","_id":"f1"}}\n{"msg":"a"}\n'
  check "[$SEARCH_KIND] a fail processor: the item 500 fail_processor_exception" \
    item_is bulk-fail 0 500 fail_processor_exception "refused by the pipeline"
  answer put-convert PUT /_ingest/pipeline/smoke-convert '{"processors":[{"convert":{"field":"n","type":"integer"}}]}'
  answer bulk-convert POST '/_bulk?pipeline=smoke-convert' \
    $'{"index":{"_index":"smoke-ingest","_id":"c1"}}\n{"n":"12"}\n{"index":{"_index":"smoke-ingest","_id":"c2"}}\n{"n":"twelve"}\n'
  check "[$SEARCH_KIND] a convert of a number: 201" equals "$(field bulk-convert items.0.index.status)" 201
  check "[$SEARCH_KIND] a convert of a non-number: 400 illegal_argument_exception" \
    item_is bulk-convert 1 400 illegal_argument_exception "unable to convert [twelve] to integer"
}

data_stream_checks() {
  answer template PUT /_index_template/smoke-logs-ds \
    '{"index_patterns":["logs-ds-*"],"data_stream":{},"template":{"settings":{"number_of_replicas":0},"mappings":{"properties":{"@timestamp":{"type":"date"}}}}}'
  check "[$SEARCH_KIND] a data stream template is stored" equals "$(status_of template)" 200
  answer ds-create POST '/_bulk?refresh=true' \
    $'{"create":{"_index":"logs-ds-smoke","_id":"one"}}\n{"@timestamp":"2027-01-03T10:00:00Z","msg":"a"}\n{"create":{"_index":"logs-ds-smoke"}}\n{"@timestamp":"2027-01-03T10:00:01Z","msg":"b"}\n'
  check "[$SEARCH_KIND] create actions go into the data stream" \
    equals "$(field ds-create errors) $(field ds-create items.0.create.status) $(field ds-create items.1.create.status)" "false 201 201"
  check "[$SEARCH_KIND] ... into its backing index" grep -q '^\.ds-logs-ds-smoke-' <(field ds-create items.0.create._index)
  check "[$SEARCH_KIND] _count on the data stream counts 2" equals "$(count_of logs-ds-smoke)" 2
  answer ds-index POST /_bulk $'{"index":{"_index":"logs-ds-smoke","_id":"two"}}\n{"@timestamp":"2027-01-03T10:00:02Z","msg":"c"}\n'
  check "[$SEARCH_KIND] an index action into the data stream: 400" \
    item_is ds-index 0 400 illegal_argument_exception "only write ops with an op_type of create are allowed in data streams"
  answer ds-no-time POST /_bulk $'{"create":{"_index":"logs-ds-smoke","_id":"three"}}\n{"msg":"no time"}\n'
  check "[$SEARCH_KIND] a create without @timestamp: 400" \
    equals "$(field ds-no-time items.0.create.status)" 400
  check "[$SEARCH_KIND] ... naming @timestamp" grep -qF '@timestamp' <(field ds-no-time items.0.create.error)
  answer ds-twice POST /_bulk $'{"create":{"_index":"logs-ds-smoke","_id":"one"}}\n{"@timestamp":"2027-01-03T10:00:00Z","msg":"a again"}\n'
  check "[$SEARCH_KIND] a create of an id the stream holds: 409" \
    item_is ds-twice 0 409 version_conflict_engine_exception "[one]: version conflict, document already exists (current version [1])"
  check "[$SEARCH_KIND] the data stream still counts 2" equals "$(count_of logs-ds-smoke)" 2
}

# stored_at_least N: the index logs holds N documents or more.
stored_at_least() { [ "$(count_of logs)" -ge "$1" ] 2>/dev/null; }
# await SECONDS COMMAND...: polls COMMAND every half second, at most SECONDS.
await() {
  local deadline=$((SECONDS + $1)); shift
  while ((SECONDS < deadline)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  "$@"
}

delivery_checks() {
  local etcdctl=(env ETCDCTL_API=3 etcdctl --endpoints "$ETCD_ENDPOINT")
  "$KAFKA_TOOL" create-topic smoke-lines --partitions 2 >/dev/null
  "$KAFKA_TOOL" produce smoke-lines --count 200 --prefix line >/dev/null
  "${etcdctl[@]}" put /vendrik/config/smoke-1 '[{"style":"nginx","path":"/var/log/smoke.log","topic":"smoke-lines"}]' >/dev/null
  "${etcdctl[@]}" put /vendrik/active/smoke-1 1 >/dev/null
  cat >"$stack_dir/orvenna.conf" <<CONF
[kafka]
address = $KAFKA_BOOTSTRAP
[etcd]
address = $ETCD_ENDPOINT
[es]
address = $OPENSEARCH_URL
[output]
dump = false
CONF
  "$service" -c "$stack_dir/orvenna.conf" >/dev/null 2>"$stack_dir/orvenna.log" &
  service_pid=$!
  check "[$SEARCH_KIND] the service stores 200 lines in the index logs" await 60 stored_at_least 200
  answer logs-line GET '/logs/_search?q=message:%22line%2017%22'
  check "[$SEARCH_KIND] ... as the documents of default lines" \
    equals "$(field logs-line hits.hits.0._source)" '{"message": "line 17", "source": "orvennas", "topic": "smoke-lines"}'
  kill -TERM "$service_pid"
  local status=0
  await 30 bash -c '! kill -0 "$1"' _ "$service_pid" >/dev/null || true
  wait "$service_pid" || status=$?
  service_pid=""
  check "[$SEARCH_KIND] the service stops in order (status 0)" equals "$status" 0
  check "[$SEARCH_KIND] ... having stored each line once" equals "$(count_of logs)" 200
}

for kind in "${kinds[@]}"; do
  stack_dir=$dir/$kind
  mkdir -p "$stack_dir"
  if ! stack start --search "$kind"; then
    failed=$((failed + 1))
    echo "FAIL  [$kind] the stack does not start"
    stack stop >/dev/null 2>&1 || true
    continue
  fi
  set -a
  # shellcheck disable=SC1091
  . "$stack_dir/stack.env"
  set +a
  check "[$kind] stack.env names the kind" equals "$SEARCH_KIND" "$kind"
  ingest_checks
  data_stream_checks
  delivery_checks
  check "[$kind] stop" stack stop
  check "[$kind] no process of the stack is left" equals "$(pgrep -f "$stack_dir" || true)" ""
done

echo "search smoke: $passed passed, $failed failed"
[ "$failed" = 0 ]
