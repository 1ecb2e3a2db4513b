# Sourced by the packaging tests: the light local stack in a folder of the
# test's own (a real etcd on loopback with one active agent for the topic
# nginx, the Kafka mock cluster with the sample nginx lines, the local bulk
# endpoint that stores each document it takes), stopped by PID.
#
#   light_stack_start DIR BUILD   sets ETCD_ADDRESS, KAFKA_BOOTSTRAP, ES_URL,
#                                 DOCUMENTS (the stored documents' file)
#   light_stack_stop              stops what light_stack_start started
#   wait_for SECONDS COMMAND...   polls COMMAND every 0.2 s for at most
#                                 SECONDS; false then
#   free_port FROM                a loopback port nothing listens on
#   our_child PID                 true while PID is a child of this shell

light_stack_pids=()

# A PID that has ended is soon another process's (the PID space is small and
# tests start many): only a child of this shell is signalled.
our_child() {
  [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$$" ]
}

wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds)) k
  for ((k = 0; k < seconds * 5 && SECONDS < deadline; k++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "gave up after ${seconds}s waiting for: $*" >&2
  return 1
}

free_port() {
  local port
  for port in $(seq "$1" $(($1 + 500))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}

light_stack_start() {
  local dir=$1 build=$2 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$dir"
  local etcd_port peer_port
  etcd_port=$(free_port 24790)
  peer_port=$(free_port $((etcd_port + 1)))
  etcd --name packaging-test --data-dir "$dir/etcd" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "packaging-test=http://127.0.0.1:$peer_port" >"$dir/etcd.log" 2>&1 &
  light_stack_pids+=($!)
  ETCD_ADDRESS=127.0.0.1:$etcd_port
  local etcdctl=(env ETCDCTL_API=3 etcdctl --endpoints "$ETCD_ADDRESS")
  wait_for 20 "${etcdctl[@]}" endpoint health || return 1
  "${etcdctl[@]}" put /vendrik/config/web-1 \
    '[{"style":"nginx","path":"/var/log/nginx/access.log","topic":"nginx"}]' >/dev/null || return 1
  "${etcdctl[@]}" put /vendrik/active/web-1 1 >/dev/null || return 1

  "$build/tools/orvenna-mock-kafka" --brokers 1 --topic nginx:2 \
    --produce-file "nginx=$root/packaging/samples/nginx.log" \
    --bootstrap-file "$dir/kafka.bootstrap" >"$dir/kafka.log" 2>&1 &
  light_stack_pids+=($!)
  wait_for 20 test -s "$dir/kafka.bootstrap" || return 1
  KAFKA_BOOTSTRAP=$(cat "$dir/kafka.bootstrap")

  DOCUMENTS=$dir/documents.ndjson
  "$build/tools/orvenna-bulk-endpoint" --port 0 --out "$DOCUMENTS" >"$dir/es.log" 2>&1 &
  light_stack_pids+=($!)
  wait_for 20 grep -q '^listening on ' "$dir/es.log" || return 1
  ES_URL=$(sed -n 's/^listening on //p' "$dir/es.log")
}

light_stack_stop() {
  local pid
  for pid in "${light_stack_pids[@]}"; do our_child "$pid" && kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${light_stack_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  light_stack_pids=()
}

# The settings for the stack just started, with metrics on `metrics_port`
# and the dead-letter file `dead_letter` (none when empty).
light_stack_settings() {
  local metrics_port=$1 dead_letter=${2:-}
  cat <<CONF
# Written by the packaging test: the light local stack.
[kafka]
address = $KAFKA_BOOTSTRAP
[etcd]
address = $ETCD_ADDRESS
[es]
address = $ES_URL
bulk_size = 100
${dead_letter:+dead_letter = $dead_letter}
[output]
dump = false
[metrics]
address = 127.0.0.1:$metrics_port
CONF
}

# The body of a GET of `url` on standard output; false unless it answers
# 200 within 5 s.
http_get() {
  python3 - "$1" <<'PY'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=5) as answer:
    sys.stdout.write(answer.read().decode())
PY
}
