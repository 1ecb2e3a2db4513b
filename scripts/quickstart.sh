#!/usr/bin/env bash
# Installs what is missing, builds Orvenna and runs it on a local stack that
# this script starts and stops itself: a real etcd on loopback seeded with
# sample agents, a Kafka mock cluster with sample lines in two topics, and a
# local bulk endpoint that stores every document it receives. Records flow
# on the terminal; Ctrl-C stops Orvenna (orderly shutdown) and then the stack.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-deps.sh

build=$root/build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvenna orvenna-mock-kafka orvenna-bulk-endpoint

stack=$root/.stack
rm -rf "$stack"
mkdir -p "$stack"
stack_pids=()
stop_stack() {
  for pid in "${stack_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${stack_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_stack EXIT

# Waits up to 20 s for a command to succeed.
wait_for() {
  for _ in $(seq 1 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "quickstart: gave up waiting for: $*" >&2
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

# The stack runs in sessions of its own, so the terminal's Ctrl-C reaches
# only Orvenna, which then delivers what it holds before the stack stops.
etcd_port=$(free_port 23790)
peer_port=$(free_port $((etcd_port + 1)))
setsid etcd --name quickstart --data-dir "$stack/etcd" \
  --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-cluster "quickstart=http://127.0.0.1:$peer_port" >"$stack/etcd.log" 2>&1 &
stack_pids+=($!)
etcdctl() { ETCDCTL_API=3 command etcdctl --endpoints "127.0.0.1:$etcd_port" "$@"; }
wait_for etcdctl endpoint health

# Two active agents (both ship nginx lines) and one inactive agent.
etcdctl put /vendrik/config/web-1 '[{"style":"nginx","path":"/var/log/nginx/access.log","topic":"nginx"},{"style":"wf","path":"/var/log/order/order.log.wf","topic":"order-service"}]' >/dev/null
etcdctl put /vendrik/active/web-1 1 >/dev/null
etcdctl put /vendrik/config/web-2 '[{"style":"nginx","path":"/var/log/nginx/access.log","topic":"nginx"}]' >/dev/null
etcdctl put /vendrik/active/web-2 1 >/dev/null
etcdctl put /vendrik/config/old-1 '[{"style":"nginx","path":"/var/log/old.log","topic":"retired"}]' >/dev/null
etcdctl put /vendrik/active/old-1 0 >/dev/null

setsid "$build/tools/orvenna-mock-kafka" --brokers 3 --topic nginx:3 --topic order-service:2 \
  --produce-file "nginx=$root/packaging/samples/nginx.log" \
  --produce-file "order-service=$root/packaging/samples/order-service.log" \
  --bootstrap-file "$stack/kafka.bootstrap" >"$stack/kafka.log" 2>&1 &
stack_pids+=($!)
wait_for test -s "$stack/kafka.bootstrap"

setsid "$build/tools/orvenna-bulk-endpoint" --port 0 --out "$stack/documents.ndjson" \
  >"$stack/es.log" 2>&1 &
stack_pids+=($!)
wait_for grep -q '^listening on ' "$stack/es.log"
es_url=$(sed -n 's/^listening on //p' "$stack/es.log")

metrics_port=$(free_port 9464)
cat >"$stack/orvenna.conf" <<CONF
[kafka]
address = $(cat "$stack/kafka.bootstrap")
[etcd]
address = 127.0.0.1:$etcd_port
[es]
address = $es_url
bulk_size = 100
[metrics]
address = 127.0.0.1:$metrics_port
CONF

cat <<MSG
== Orvenna quick start ==================================================
etcd           127.0.0.1:$etcd_port (agents web-1 and web-2 active, old-1 not)
Kafka (mock)   $(cat "$stack/kafka.bootstrap")  topics nginx, order-service
Elasticsearch  $es_url (documents go to $stack/documents.ndjson)
Metrics        curl -s http://127.0.0.1:$metrics_port/metrics
Health         curl -s http://127.0.0.1:$metrics_port/health
Records are printed below as they pass; the service log is on stderr.
Press Ctrl-C to stop.
=========================================================================
MSG

"$build/src/main/orvenna" -c "$stack/orvenna.conf" &
orvenna=$!
trap '' INT  # the script waits for Orvenna's own orderly shutdown
wait "$orvenna" || true
echo "== the bulk endpoint stored $(wc -l <"$stack/documents.ndjson" 2>/dev/null || echo 0) documents in $stack/documents.ndjson"
