#!/usr/bin/env bash
# Installs what is missing, builds Orvenna (Release, in build/) and runs it
# on a local stack that this script starts and stops itself, in .quickstart/
# (a folder of its own: a stack of scripts/stack.sh in .stack/ and the real
# tier's in build-asan/real-stack are left alone):
#
#   quickstart.sh            the real stack: one Kafka broker (KRaft), one
#                            OpenSearch node, etcd (scripts/stack.sh)
#   quickstart.sh --light    stand-ins, no Java: etcd, librdkafka's mock
#                            cluster and a local bulk endpoint that stores
#                            every document in .quickstart/documents.ndjson
#                            (also ORVENNA_LIGHT=1)
#
# etcd gets three sample agents, Kafka the lines of packaging/samples in the
# topics nginx and order-service; metrics are served. Records flow on the
# terminal. Ctrl-C stops Orvenna in order, then the script shows what the
# index holds and stops the stack; so do SIGTERM to the script and SIGINT to
# its process group (a script started in the background of another script
# ignores SIGINT itself, for good). Each phase prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

light=${ORVENNA_LIGHT:-0}
for arg in "$@"; do
  case $arg in
    --light) light=1 ;;
    *) echo "usage: quickstart.sh [--light]" >&2; exit 2 ;;
  esac
done

now() { echo "${EPOCHREALTIME/,/.}"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
say() { echo "quickstart: $*" >&2; }
phases=()
# phase NAME START: notes how long the phase that began at START took.
phase() {
  local took
  took=$(since "$2")
  phases+=("$1 ${took} s")
  say "$1: ${took} s"
}

# Until Orvenna runs, an interrupt ends the script (and the trap on EXIT
# stops what was started).
trap 'exit 130' INT
trap 'exit 143' TERM

begin=$(now)
if [ "$light" = 1 ]; then
  ./scripts/install-deps.sh --light
else
  ./scripts/install-deps.sh --no-fetch
fi
phase packages "$begin"

build=$root/build
begin=$(now)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ "$light" = 1 ]; then
  cmake --build "$build" -j"$(nproc)" --target orvenna orvenna-mock-kafka orvenna-bulk-endpoint
else
  cmake --build "$build" -j"$(nproc)" --target orvenna orvenna-kafka
fi
phase build "$begin"
built=$(now)

qs=$root/.quickstart
# A stack an earlier run left running in the folder is stopped by its PIDs
# before the folder goes.
if [ -f "$qs/stack.env" ]; then ./scripts/stack.sh stop --dir "$qs" >/dev/null || true; fi
rm -rf "$qs"
mkdir -p "$qs"

# Waits up to 20 s for a command to succeed.
wait_for() {
  for _ in $(seq 1 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  say "gave up waiting for: $*"
  return 1
}

# A loopback port that nothing listens on, from $1 upwards.
free_port() {
  local port
  for port in $(seq "$1" $(($1 + 500))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}

# --- the stack ----------------------------------------------------------------
# Every process of the stack runs in a session of its own, so the terminal's
# Ctrl-C reaches only Orvenna (and this script), which then delivers what it
# holds before the stack stops.

light_pids=()
stop_stack() {
  if [ "$light" = 1 ]; then
    for pid in "${light_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${light_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  else
    ./scripts/stack.sh stop --dir "$qs" || true
  fi
}
trap stop_stack EXIT

start_light_stack() {
  local etcd_port peer_port
  etcd_port=$(free_port 23790)
  peer_port=$(free_port $((etcd_port + 1)))
  setsid etcd --name quickstart --data-dir "$qs/etcd" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "quickstart=http://127.0.0.1:$peer_port" >"$qs/etcd.log" 2>&1 &
  light_pids+=($!)
  ETCD_ENDPOINT=127.0.0.1:$etcd_port
  wait_for etcdctl endpoint health

  setsid "$build/tools/orvenna-mock-kafka" --brokers 3 --topic nginx:3 --topic order-service:2 \
    --produce-file "nginx=$root/packaging/samples/nginx.log" \
    --produce-file "order-service=$root/packaging/samples/order-service.log" \
    --bootstrap-file "$qs/kafka.bootstrap" >"$qs/kafka.log" 2>&1 &
  light_pids+=($!)
  wait_for test -s "$qs/kafka.bootstrap"
  KAFKA_BOOTSTRAP=$(cat "$qs/kafka.bootstrap")

  setsid "$build/tools/orvenna-bulk-endpoint" --port 0 --out "$qs/documents.ndjson" \
    >"$qs/es.log" 2>&1 &
  light_pids+=($!)
  wait_for grep -q '^listening on ' "$qs/es.log"
  ES_URL=$(sed -n 's/^listening on //p' "$qs/es.log")
}

start_real_stack() {
  local begin
  begin=$(now)
  ./scripts/stack.sh fetch
  phase jars "$begin"
  begin=$(now)
  ORVENNA_KAFKA_TOOL=$build/tools/orvenna-kafka ./scripts/stack.sh start --dir "$qs"
  phase "stack ready" "$begin"
  set -a
  # shellcheck disable=SC1091
  . "$qs/stack.env"
  set +a
  ES_URL=$OPENSEARCH_URL
  local kafka=("$KAFKA_TOOL" --bootstrap "$KAFKA_BOOTSTRAP")
  "${kafka[@]}" create-topic nginx --partitions 3 >/dev/null
  "${kafka[@]}" create-topic order-service --partitions 2 >/dev/null
  "${kafka[@]}" produce nginx --file "$root/packaging/samples/nginx.log" >/dev/null
  "${kafka[@]}" produce order-service --file "$root/packaging/samples/order-service.log" >/dev/null
}

etcdctl() { ETCDCTL_API=3 command etcdctl --endpoints "$ETCD_ENDPOINT" "$@"; }

if [ "$light" = 1 ]; then start_light_stack; else start_real_stack; fi

# Two active agents (both ship nginx lines) and one inactive agent.
etcdctl put /vendrik/config/web-1 '[{"style":"nginx","path":"/var/log/nginx/access.log","topic":"nginx"},{"style":"wf","path":"/var/log/order/order.log.wf","topic":"order-service"}]' >/dev/null
etcdctl put /vendrik/active/web-1 1 >/dev/null
etcdctl put /vendrik/config/web-2 '[{"style":"nginx","path":"/var/log/nginx/access.log","topic":"nginx"}]' >/dev/null
etcdctl put /vendrik/active/web-2 1 >/dev/null
etcdctl put /vendrik/config/old-1 '[{"style":"nginx","path":"/var/log/old.log","topic":"retired"}]' >/dev/null
etcdctl put /vendrik/active/old-1 0 >/dev/null

metrics_port=$(free_port 9464)
cat >"$qs/orvenna.conf" <<CONF
[kafka]
address = $KAFKA_BOOTSTRAP
[etcd]
address = $ETCD_ENDPOINT
[es]
address = $ES_URL
bulk_size = 100
[metrics]
address = 127.0.0.1:$metrics_port
CONF

if [ "$light" = 1 ]; then
  kafka_text="Kafka (mock)   $KAFKA_BOOTSTRAP  topics nginx, order-service"
  es_text="Elasticsearch  $ES_URL (the local bulk endpoint: documents go to $qs/documents.ndjson)"
else
  kafka_text="Kafka $KAFKA_VERSION   $KAFKA_BOOTSTRAP  topics nginx, order-service"
  es_text="OpenSearch     $ES_URL  index logs: curl -s '$ES_URL/logs/_search?pretty'"
fi
cat <<MSG
== Orvenna quick start ==================================================
etcd           $ETCD_ENDPOINT (agents web-1 and web-2 active, old-1 not)
$kafka_text
$es_text
Metrics        curl -s http://127.0.0.1:$metrics_port/metrics
Health         curl -s http://127.0.0.1:$metrics_port/health
Set-up: ${phases[*]}
Records are printed below as they pass; the service log is on stderr.
Press Ctrl-C to stop.
=========================================================================
MSG

# Documents stored so far; 0 when none can be counted.
stored() {
  if [ "$light" = 1 ]; then
    wc -l <"$qs/documents.ndjson" 2>/dev/null || echo 0
  else
    curl -s --max-time 5 -XPOST "$ES_URL/logs/_refresh" >/dev/null 2>&1 || true
    curl -s --max-time 5 "$ES_URL/logs/_count" 2>/dev/null | sed -n 's/.*"count":\([0-9]*\).*/\1/p' | grep . || echo 0
  fi
}

"$build/src/main/orvenna" -c "$qs/orvenna.conf" &
orvenna=$!
# From now on an interrupt or a terminate stops Orvenna in order and the
# script goes on: it waits for Orvenna's end, then shows what was stored.
# SIGTERM, since a program started in the background of a script ignores
# SIGINT until it has handlers of its own.
trap 'kill -TERM "$orvenna" 2>/dev/null || true' INT TERM

# Says once when the first document is stored (at most two minutes).
(
  for _ in $(seq 1 240); do
    if [ "$(stored)" -gt 0 ]; then
      say "the first document is stored, $(since "$built") s after the build ended"
      exit 0
    fi
    sleep 0.5
  done
) &
watcher=$!

status=0
while kill -0 "$orvenna" 2>/dev/null; do
  status=0
  wait "$orvenna" || status=$?
done
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
say "Orvenna ended with status $status"

if [ "$light" = 1 ]; then
  echo "== the bulk endpoint stored $(stored) documents in $qs/documents.ndjson; the first:"
  head -n 1 "$qs/documents.ndjson" 2>/dev/null || true
else
  echo "== the index logs holds $(stored) documents; one of them, fetched back from $ES_URL:"
  curl -s --max-time 10 "$ES_URL/logs/_search?size=1&q=topic:order-service&filter_path=hits.hits._source&pretty" || true
fi
