#!/usr/bin/env bash
# The threads and open descriptors the service costs per topic: runs the
# binary with 0 topics and with more, each time with a fresh etcd holding one
# agent that names that many topics (3 partitions each), waits until every
# consumer has joined its group and the counts have settled, and prints one
# line per run: topics, threads, descriptors (settled), and the most of each
# seen from the start on (the group checks' short-lived clients included).
#
#   topic-cost.sh [--build DIR] [--delivery at-most-once|at-least-once]
#                 [--counts "0 1 10 20"] [--more TEXT]
#                 (--mock-brokers N | --kafka BOOTSTRAP)
#
# --more appends TEXT to the settings file (whole sections, after
# [output]): "[etcd]\nwatch = true\n[metrics]\naddress = 127.0.0.1:0".
# --mock-brokers starts librdkafka's mock cluster with N brokers and the
# topics, a new one per run; --kafka uses running brokers (the real stack's
# KAFKA_BOOTSTRAP) and creates the topics there with tools/orvenna-kafka.
# Everything it starts it stops by PID, also on failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tests/packaging/light_stack.sh"  # wait_for, free_port, our_child

build=$root/build
delivery=at-most-once
counts="0 1 10 20"
mock_brokers=0
kafka=
more=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --delivery) delivery=$2; shift 2 ;;
    --counts) counts=$2; shift 2 ;;
    --mock-brokers) mock_brokers=$2; shift 2 ;;
    --kafka) kafka=$2; shift 2 ;;
    --more) more=$2; shift 2 ;;
    *) echo "topic-cost: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$mock_brokers" -gt 0 ] || [ -n "$kafka" ] || { echo "topic-cost: --mock-brokers N or --kafka BOOTSTRAP" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/orvenna-topic-cost.XXXXXX")
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do our_child "$pid" && kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$dir"' EXIT

"$build/tools/orvenna-bulk-endpoint" --port 0 --out /dev/null >"$dir/es.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q '^listening on ' "$dir/es.log"
es_url=$(sed -n 's/^listening on //p' "$dir/es.log")

etcd_port=$(free_port 24890)
peer_port=$(free_port $((etcd_port + 1)))
etcd --name topic-cost --data-dir "$dir/etcd" \
  --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-cluster "topic-cost=http://127.0.0.1:$peer_port" >"$dir/etcd.log" 2>&1 &
pids+=($!)
etcdctl=(env ETCDCTL_API=3 etcdctl --endpoints "127.0.0.1:$etcd_port")
wait_for 20 "${etcdctl[@]}" endpoint health

# Threads and descriptors of a process, "threads fds"; empty once it is gone.
counts_of() {
  local threads fds
  threads=$(sed -n 's/^Threads:\t*//p' "/proc/$1/status" 2>/dev/null) || return 0
  fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l) || return 0
  [ -n "$threads" ] && echo "$threads $fds"
}

run=$$
printf '%-6s %8s %12s %12s %12s\n' topics threads descriptors most_threads most_fds
for n in $counts; do
  names=()
  for ((k = 0; k < n; k++)); do names+=("cost-$run-$n-$k"); done
  bootstrap=$kafka
  mock_pid=
  if [ "$mock_brokers" -gt 0 ]; then
    args=()
    for t in "${names[@]}"; do args+=(--topic "$t:3"); done
    rm -f "$dir/kafka.bootstrap"
    "$build/tools/orvenna-mock-kafka" --brokers "$mock_brokers" "${args[@]}" \
      --bootstrap-file "$dir/kafka.bootstrap" >"$dir/kafka.log" 2>&1 &
    mock_pid=$!
    pids+=($mock_pid)
    wait_for 30 test -s "$dir/kafka.bootstrap"
    bootstrap=$(cat "$dir/kafka.bootstrap")
  else
    for t in "${names[@]}"; do
      "$build/tools/orvenna-kafka" --bootstrap "$kafka" create-topic "$t" --partitions 3 >/dev/null
    done
  fi
  list=
  for t in "${names[@]}"; do list+="{\"topic\":\"$t\"},"; done
  "${etcdctl[@]}" put /vendrik/config/cost "[${list%,}]" >/dev/null
  "${etcdctl[@]}" put /vendrik/active/cost 1 >/dev/null
  cat >"$dir/orvenna.conf" <<CONF
[kafka]
address = $bootstrap
delivery = $delivery
[etcd]
address = 127.0.0.1:$etcd_port
[es]
address = $es_url
[output]
dump = false
CONF
  printf '%b\n' "$more" >>"$dir/orvenna.conf"
  "$build/src/main/orvenna" -c "$dir/orvenna.conf" 2>"$dir/orvenna.log" &
  pid=$!
  pids+=($pid)
  # Every consumer started, then each group joined: the counts hold still
  # for 3 s (sampled every 0.1 s, 90 s at most).
  most_threads=0 most_fds=0 last= still=0
  for ((k = 0; k < 900 && still < 30; k++)); do
    now=$(counts_of "$pid")
    [ -n "$now" ] || { echo "topic-cost: the service ended:" >&2; cat "$dir/orvenna.log" >&2; exit 1; }
    read -r threads fds <<<"$now"
    ((threads > most_threads)) && most_threads=$threads
    ((fds > most_fds)) && most_fds=$fds
    started=$(grep -c 'Start Customer Group\[' "$dir/orvenna.log" || true)
    if [ "$started" -ge "$n" ] && [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
    last=$now
    sleep 0.1
  done
  [ "$still" -ge 30 ] || echo "topic-cost: the counts of $n topics did not settle" >&2
  printf '%-6s %8s %12s %12s %12s\n' "$n" "$threads" "$fds" "$most_threads" "$most_fds"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  if [ -n "$mock_pid" ]; then kill -TERM "$mock_pid"; wait "$mock_pid" 2>/dev/null || true; fi
  pids=("${pids[@]:0:2}")
done
