#!/usr/bin/env bash
# A long run of the release binary at least once on the real stack (three
# brokers, the search node, etcd; scripts/stack.sh) under a steady load,
# with one outage of the node and one broker restart on the way, to show
# that nothing grows and nothing is lost:
#
#   soak.sh [--minutes N] [--rate R] [--dir DIR] [--build DIR] [--keep-data]
#           [--service-env NAME=VALUE]...
#   soak.sh --plot DIR      the plot of a run again, from its samples
#
# R lines a second (5,000) go into 4 topics of 6 partitions for N minutes
# (60), one producer a topic (tools/orvenna-kafka, idempotent, acks=all),
# each line "<topic> <sequence number>". Every 10 s a sample of the
# service goes into DIR/samples.csv: its resident memory, descriptors and
# threads (/proc), and from its metrics the lag, the records and bytes it
# holds, what it read, delivered and dropped. The faults (DIR/events.csv):
#   - at 30 % of the run the node stops (stack.sh stop-opensearch) for 2
#     minutes, or a tenth of the run when N < 20, and starts again;
#   - at 60 % the broker that leads most of the topics' partitions stops
#     (stop-broker, SIGTERM) for 30 s, or a twentieth of the run when
#     N < 20, and starts again.
# Then every line is looked for in the node. The run fails when
#   - a line is missing from the node, or one is stored twice under two
#     ids (lost, doubled; replays by id are counted, not failed);
#   - RSS, descriptors or threads at the end (the median of the last
#     minute, or of 30 s when N < 20) are more than 10 % above their level
#     after the first 10 minutes (N < 20: after a fifth of the run); RSS
#     and descriptors above the higher of that level and their level once
#     the faults are over, since the heaps keep the pages of what the
#     node's outage held and the catch-up's workers keep their connections;
#   - the lag (summed over the partitions) is not back under 2 x (R x 10 s)
#     within 3 minutes of a fault's end (N < 20: a sixth of the run);
#   - the service, a producer or a fault's command fails.
# DIR (default .soak/<date>-<N>m) keeps the samples, the events, the logs,
# the figures (summary.md) and their plot (soak.png, with gnuplot); the
# stack's data goes at the end unless --keep-data. Everything the run
# starts it stops by PID, also when it fails. The release binary and
# orvenna-kafka come from --build (build/), built there when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tests/packaging/light_stack.sh"  # wait_for, free_port, our_child

say() { echo "soak: $*"; }
die() { echo "soak: FAIL $*" >&2; exit 1; }

# The plot of a run (DIR/soak.png, from DIR/samples.csv, DIR/events.csv and
# DIR/plan.env): RSS and the lag above, descriptors and threads below, the
# faults shaded. plot DIR
plot() {
  local dir=$1
  command -v gnuplot >/dev/null ||
    { say "no gnuplot (scripts/install-deps.sh installs gnuplot-nox): no plot"; return 0; }
  (
    # shellcheck disable=SC1091
    . "$dir/plan.env"
    # The minutes a fault lasted, from its stop to the peer ready again.
    span() {
      awk -F, -v a="$1-stop" -v b="$1-ready" '$2 == a { s = $1 } $2 == b { e = $1 }
        END { printf "%.3f %.3f", s / 60, e / 60 }' "$dir/events.csv"
    }
    read -r node_from node_to <<<"$(span node)"
    read -r broker_from broker_to <<<"$(span broker)"
    gnuplot <<GNUPLOT
set terminal pngcairo size 1200,860 font "sans,10"
set output "$dir/soak.png"
set datafile separator ","
set lmargin 10
set rmargin 12
set multiplot layout 2,1 title "Orvenna at least once, $rate lines/s into $topics topics on 3 brokers, $minutes minutes (samples every 10 s)"
set object 1 rect from first $node_from, graph 0 to first $node_to, graph 1 fc rgb "#f2c4c4" fs solid 0.5 noborder behind
set object 2 rect from first $broker_from, graph 0 to first $broker_to, graph 1 fc rgb "#c4cdf2" fs solid 0.5 noborder behind
set label 1 "node outage" at first $node_from, graph 0.96 offset 0.4,0 font ",9"
set label 2 "broker $restarted restart" at first $broker_from, graph 0.96 offset 0.4,0 font ",9"
set xrange [0:$minutes]
set xlabel "minutes"
set grid
set key top right opaque
set ylabel "RSS (MiB)"
set y2label "lag (messages, all partitions)"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
plot "$dir/samples.csv" skip 1 using (\$1/60):(\$2/1024) with lines lw 2 lc rgb "#1b5e20" title "RSS", \\
     "" skip 1 using (\$1/60):5 axes x1y2 with lines lw 1.5 lc rgb "#b71c1c" title "lag", \\
     $bound axes x1y2 with lines dt 2 lc rgb "#b71c1c" title "lag bound"
set ylabel "descriptors, threads"
unset y2label
unset y2tics
set ytics mirror
plot "$dir/samples.csv" skip 1 using (\$1/60):3 with lines lw 2 lc rgb "#0d47a1" title "descriptors", \\
     "" skip 1 using (\$1/60):4 with lines lw 2 lc rgb "#e65100" title "threads"
unset multiplot
GNUPLOT
  ) >"$dir/plot.log" 2>&1 || say "the plot could not be made (its log: $dir/plot.log)"
}

minutes=60
rate=5000
build=$root/build
run=
keep_data=0
service_env=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=${2:-}; shift 2 ;;
    --rate) rate=${2:-}; shift 2 ;;
    --dir) run=${2:-}; shift 2 ;;
    --build) build=${2:-}; shift 2 ;;
    --keep-data) keep_data=1; shift ;;
    --service-env) service_env+=("${2:?--service-env takes NAME=VALUE}"); shift 2 ;;
    --plot) plot "${2:?--plot takes the folder of a run}"; exit 0 ;;
    *) echo "usage: soak.sh [--minutes N] [--rate R] [--dir DIR] [--build DIR] [--keep-data] [--service-env NAME=VALUE]... | --plot DIR" >&2; exit 2 ;;
  esac
done
topics=4
partitions=6
[[ $minutes =~ ^[0-9]+$ ]] && ((minutes >= 5 && minutes <= 1440)) ||
  { echo "soak: --minutes takes 5 to 1440 (both faults need room)" >&2; exit 2; }
[[ $rate =~ ^[0-9]+$ ]] && ((rate >= topics && rate <= 1000000)) ||
  { echo "soak: --rate takes $topics to 1000000 lines a second" >&2; exit 2; }

# --- the plan: every time in seconds from the producers' start -------------

total=$((minutes * 60))
if ((minutes >= 20)); then
  baseline=600 window=60 outage=120 broker_down=30 recover=180
else
  # Short runs (CI's 5 minutes): the same shape, scaled to the run.
  baseline=$((total / 5)) window=30 outage=$((total / 10)) broker_down=$((total / 20)) recover=$((total / 6))
fi
outage_at=$((total * 3 / 10))
broker_at=$((total * 6 / 10))
per_topic=$((rate / topics))
rate=$((per_topic * topics))
lines_per_topic=$((per_topic * total))
bound=$((2 * rate * 10))

run=${run:-$root/.soak/$(date -u +%Y%m%d-%H%M%S)-${minutes}m}
mkdir -p "$run"
run=$(cd "$run" && pwd)
stack_dir=$run/stack
samples_csv=$run/samples.csv
events_csv=$run/events.csv
: >"$events_csv"

# --- what runs, and its stop --------------------------------------------

service_pid=
driver_pid=
sleeper=
producer_pids=()

# Sends SIGTERM to a child of this shell and waits for it, at most
# SECONDS; then SIGKILL. stop_child PID SECONDS
stop_child() {
  local pid=$1 seconds=$2 k
  [ -n "$pid" ] || return 0
  our_child "$pid" && kill -TERM "$pid" 2>/dev/null || true
  for ((k = 0; k < seconds * 10; k++)); do
    our_child "$pid" || break
    sleep 0.1
  done
  our_child "$pid" && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  stop_child "$sleeper" 1
  stop_child "$driver_pid" 10
  for pid in "${producer_pids[@]}"; do stop_child "$pid" 10; done
  stop_child "$service_pid" 30
  if [ -f "$stack_dir/stack.env" ]; then
    "$root/scripts/stack.sh" stop --dir "$stack_dir" >>"$run/stack.log" 2>&1 || true
  fi
  if [ "$keep_data" = 0 ]; then
    rm -rf "$stack_dir"/kafka-*/data "$stack_dir/opensearch/data" "$stack_dir/etcd/data"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the binaries and the stack --------------------------------------------

if [ ! -x "$build/src/main/orvenna" ] || [ ! -x "$build/tools/orvenna-kafka" ]; then
  say "building the release binary and orvenna-kafka in $build"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$run/build.log" 2>&1 ||
      die "configuring $build failed (its output: $run/build.log)"
  fi
  cmake --build "$build" --target orvenna orvenna-kafka >>"$run/build.log" 2>&1 ||
    die "building in $build failed (its output: $run/build.log)"
fi
binary=$build/src/main/orvenna
kafka_tool=$build/tools/orvenna-kafka
export ORVENNA_KAFKA_TOOL=$kafka_tool

say "$minutes minutes, $rate lines a second into $topics topics; the run's folder: $run"
"$root/scripts/stack.sh" start --brokers 3 --dir "$stack_dir" >"$run/stack.log" 2>&1 ||
  { tail -n 20 "$run/stack.log" >&2; die "the stack did not start (its log: $run/stack.log)"; }
set -a
# shellcheck disable=SC1091
. "$stack_dir/stack.env"
set +a
kafka() { "$kafka_tool" --bootstrap "$KAFKA_BOOTSTRAP" "$@"; }

names=()
for ((k = 1; k <= topics; k++)); do names+=("soak-$k"); done
collectors=
for name in "${names[@]}"; do
  kafka create-topic "$name" --partitions "$partitions" --replication 3 >>"$run/stack.log" ||
    die "could not create the topic $name"
  collectors+="{\"style\":\"soak\",\"path\":\"/var/log/$name.log\",\"topic\":\"$name\"},"
done
etcdctl=(env ETCDCTL_API=3 etcdctl --endpoints "$ETCD_ENDPOINT")
"${etcdctl[@]}" put /vendrik/config/soak "[${collectors%,}]" >/dev/null || die "could not write the agent"
"${etcdctl[@]}" put /vendrik/active/soak 1 >/dev/null || die "could not mark the agent active"

# The broker that leads most of the topics' partitions: its restart moves
# the most leaders.
restarted=$(kafka metadata | awk -v prefix="soak-" '
  /^topic / { ours = index($2, prefix) == 1 }
  ours && /^  partition / { led[$4]++ }
  END { best = 1; for (b in led) if (led[b] > led[best]) best = b; print best }')

# What the plot and a later look need to know of the run.
cat >"$run/plan.env" <<PLAN
minutes=$minutes
rate=$rate
topics=$topics
partitions=$partitions
restarted=$restarted
total=$total
baseline=$baseline
window=$window
outage_at=$outage_at
outage=$outage
broker_at=$broker_at
broker_down=$broker_down
recover=$recover
bound=$bound
PLAN

# --- the service -----------------------------------------------------------

# Starts the service with metrics on a free port; another process may take
# the port between the look and the bind, then the start is tried again.
start_service() {
  local attempt
  for ((attempt = 1; attempt <= 5; attempt++)); do
    metrics_port=$(free_port $((29464 + RANDOM % 500)))
    cat >"$run/orvenna.conf" <<CONF
# Written by scripts/soak.sh.
[kafka]
address = $KAFKA_BOOTSTRAP
delivery = at-least-once
[etcd]
address = $ETCD_ENDPOINT
[es]
address = $OPENSEARCH_URL
[output]
dump = false
[metrics]
address = 127.0.0.1:$metrics_port
CONF
    env ${service_env[@]+"${service_env[@]}"} "$binary" -c "$run/orvenna.conf" \
      >"$run/orvenna.out" 2>"$run/orvenna.log" &
    service_pid=$!
    if wait_for 120 curl -sf --max-time 2 "http://127.0.0.1:$metrics_port/health"; then
      return 0
    fi
    if our_child "$service_pid" || ! grep -q 'address already in use' "$run/orvenna.log"; then
      tail -n 20 "$run/orvenna.log" >&2
      die "the service did not become healthy within 120 s (its log: $run/orvenna.log)"
    fi
    wait "$service_pid" 2>/dev/null || true
  done
  die "no free port for the metrics after 5 tries"
}
start_service
say "the service runs (pid $service_pid, metrics on 127.0.0.1:$metrics_port)"

# --- producers, faults, samples -------------------------------------------

t0=${EPOCHREALTIME/,/.}
elapsed() { awk -v a="$t0" -v b="${EPOCHREALTIME/,/.}" 'BEGIN { printf "%.1f", b - a }'; }
# Sleeps until AT seconds after t0; a signal ends the wait at once.
pause_until() {
  local left
  left=$(awk -v a="$t0" -v at="$1" -v b="${EPOCHREALTIME/,/.}" 'BEGIN { d = a + at - b; printf "%.3f", (d > 0 ? d : 0) }')
  sleep "$left" &
  sleeper=$!
  wait "$sleeper" || true
  sleeper=
}

for name in "${names[@]}"; do
  # A message may wait 5 minutes for its broker (message.timeout.ms); the
  # idempotent producer writes each line once, also when it sends again.
  # Started as itself, not through the function: its PID is the tool's.
  "$kafka_tool" --bootstrap "$KAFKA_BOOTSTRAP" --timeout 300 -X enable.idempotence=true -X log_level=4 \
    produce "$name" --count "$lines_per_topic" --rate "$per_topic" --prefix "$name" \
    >"$run/produce-$name.log" 2>&1 &
  producer_pids+=($!)
done

# The faults, in a child of their own: each step's command is awaited in
# the background, so that a stop of the run ends it at once.
fault_driver() {
  local child=""
  # Its children are its own: their PIDs stay theirs until it waits.
  trap 'kill -TERM $child $sleeper 2>/dev/null || true; exit 143' TERM
  note() { printf '%s,%s\n' "$(elapsed)" "$1" >>"$events_csv"; }
  step() {
    local event=$1; shift
    note "$event"
    "$root/scripts/stack.sh" "$@" --dir "$stack_dir" >>"$run/faults.log" 2>&1 &
    child=$!
    if ! wait "$child"; then note "$event-failed"; exit 1; fi
    child=""
  }
  pause_until "$outage_at"
  step node-stop stop-opensearch
  pause_until $((outage_at + outage))
  step node-start start-opensearch
  note node-ready
  pause_until "$broker_at"
  step broker-stop stop-broker "$restarted"
  pause_until $((broker_at + broker_down))
  step broker-start start-broker "$restarted"
  note broker-ready
}
fault_driver &
driver_pid=$!

# One line of samples.csv: the process from /proc, the rest from a scrape
# (empty fields when the scrape did not answer).
echo "t_s,rss_kib,fds,threads,lag,held_records,held_bytes,queue_bytes,kept_records,read,delivered,dropped,es_concurrency,healthy,cpu_s" \
  >"$samples_csv"
sample() {
  local at=$1 rss fds threads metrics
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status" 2>/dev/null) || rss=
  fds=$(ls "/proc/$service_pid/fd" 2>/dev/null | wc -l)
  threads=$(ls "/proc/$service_pid/task" 2>/dev/null | wc -l)
  metrics=$(curl -s --max-time 5 "http://127.0.0.1:$metrics_port/metrics" || true)
  awk -v at="$at" -v rss="$rss" -v fds="$fds" -v threads="$threads" '
    /^orvenna_kafka_consumer_lag\{/ { lag += $NF; seen = 1 }
    /^orvenna_sender_held_records / { held = $NF }
    /^orvenna_sender_held_bytes / { held_bytes = $NF }
    /^orvenna_record_queue_bytes / { queue = $NF }
    /^orvenna_sender_kept_records / { kept = $NF }
    /^orvenna_kafka_records_read_total\{/ { read += $NF }
    /^orvenna_records_delivered_total / { delivered = $NF }
    /^orvenna_records_dropped_total\{/ { dropped += $NF }
    /^orvenna_es_concurrency / { concurrency = $NF }
    /^orvenna_healthy / { healthy = $NF; scraped = 1 }
    /^process_cpu_seconds_total / { cpu = $NF }
    END {
      if (!scraped) { printf "%s,%s,%s,%s,,,,,,,,,,,\n", at, rss, fds, threads; exit }
      printf "%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n", at, rss, fds, threads, seen ? lag : "",
        held, held_bytes, queue, kept, read + 0, delivered, dropped + 0, concurrency, healthy, cpu
    }' <<<"$metrics" >>"$samples_csv"
}

say "producing until $total s; the node stops at $outage_at s for $outage s," \
  "broker $restarted at $broker_at s for $broker_down s"
driver_status=running
for ((k = 0; k <= total / 10; k++)); do
  pause_until $((k * 10))
  our_child "$service_pid" || { tail -n 20 "$run/orvenna.log" >&2; die "the service ended during the run"; }
  sample $((k * 10))
  if [ "$driver_status" = running ] && ! our_child "$driver_pid"; then
    driver_status=0
    wait "$driver_pid" || driver_status=$?
    [ "$driver_status" = 0 ] || { tail -n 20 "$run/faults.log" >&2; die "a fault's command failed (events: $events_csv)"; }
  fi
  if ((k % 30 == 0)); then say "$(tail -n 1 "$samples_csv")"; fi
done

# --- the end: everything produced, delivered and committed -------------------

# A producer behind its schedule catches up; the last lines may wait for
# their broker up to the message time-out.
for ((k = 0; k < 3600; k++)); do
  left=0
  for pid in "${producer_pids[@]}"; do our_child "$pid" && left=1; done
  [ "$left" = 1 ] || break
  sleep 0.1
done
for ((k = 0; k < topics; k++)); do
  status=0
  wait "${producer_pids[k]}" || status=$?
  [ "$status" = 0 ] || { tail -n 5 "$run/produce-${names[k]}.log" >&2; die "the producer of ${names[k]} failed (status $status)"; }
done
producer_pids=()
[ "$driver_status" = 0 ] || die "the faults did not all happen by the end (events: $events_csv)"
produced=$((lines_per_topic * topics))
say "produced $produced lines; waiting for the node to hold them"

count_in_node() {
  curl -sf --max-time 30 -XPOST "$OPENSEARCH_URL/logs/_refresh" >/dev/null &&
    curl -sf --max-time 30 "$OPENSEARCH_URL/logs/_count" | sed -n 's/.*"count":\([0-9]*\).*/\1/p'
}
all_stored() { [ "$(count_in_node)" = "$produced" ]; }
committed_all() {
  local name
  for name in "${names[@]}"; do
    [ "$(kafka committed "$name" "${name}_group" | sed -n 's/^total //p')" = \
      "$(kafka end-offsets "$name" | sed -n 's/^total //p')" ] || return 1
  done
}
drain_began=$SECONDS
wait_for 300 all_stored || say "the node holds $(count_in_node) documents of $produced after 300 s"
wait_for 60 committed_all || say "the groups have not committed every line 60 s after"
say "drained in $((SECONDS - drain_began)) s"
curl -s --max-time 5 "http://127.0.0.1:$metrics_port/metrics" >"$run/metrics-end.txt" || true
kill -TERM "$service_pid"
for ((k = 0; k < 400; k++)); do our_child "$service_pid" || break; sleep 0.1; done
status=0
wait "$service_pid" || status=$?
service_pid=
[ "$status" = 0 ] || die "the service ended with status $status after SIGTERM"

# --- the figures --------------------------------------------------------

offsets=0
for name in "${names[@]}"; do
  offsets=$((offsets + $(kafka end-offsets "$name" | sed -n 's/^total //p')))
done
specs=()
for name in "${names[@]}"; do specs+=("$name:$name:$lines_per_topic"); done
python3 "$root/scripts/soak-check.py" lines "$OPENSEARCH_URL" logs "${specs[@]}" >"$run/lines.txt" ||
  die "the node's documents could not be read"
# A figure of the "total" line of lines.txt: total_of NAME
total_of() { awk -v name="$1" '/^total / { for (i = 2; i < NF; i += 2) if ($i == name) print $(i + 1) }' "$run/lines.txt"; }
stored=$(total_of stored) missing=$(total_of missing) doubled=$(total_of doubled)
replayed=$(total_of replayed) rewrites=$(total_of rewrites) foreign=$(total_of foreign) scan_s=$(total_of seconds)
requests=$(awk '/^orvenna_es_bulk_requests_total\{/ { split($1, a, "\""); n[a[2]] += $NF }
  END { for (o in n) { printf "%s%s %d", sep, o, n[o]; sep = ", " } }' "$run/metrics-end.txt")
delivered=$(awk '/^orvenna_records_delivered_total / { print $NF }' "$run/metrics-end.txt")

figures=0
python3 "$root/scripts/soak-check.py" figures "$samples_csv" "$events_csv" --total "$total" \
  --baseline "$baseline" --window "$window" --bound "$bound" --recover "$recover" >"$run/figures.md" || figures=1
{
  echo "# Soak: $minutes minutes, $rate lines a second, $(date -u +%Y-%m-%d)"
  echo
  echo "Three brokers (RF 3, min.insync.replicas 2), $topics topics of $partitions partitions, at least once."
  echo "The node stopped at $outage_at s for $outage s; broker $restarted stopped at $broker_at s for $broker_down s."
  echo "Levels: medians of $window s from $baseline s on, and of the last $window s."
  echo
  cat "$run/figures.md"
  echo
  echo "| lines | produced | in Kafka | stored (distinct ids) | lost | doubled | replayed by id (writes again) | delivered (metric) |"
  echo "|---|---|---|---|---|---|---|---|"
  echo "| $produced | $produced | $offsets | $stored | $missing | $doubled | $replayed ($rewrites) | $delivered |"
  echo
  echo "Bulk requests: ${requests:-none}. The scan of the node took $scan_s s."
} >"$run/summary.md"

plot "$run"

cat "$run/summary.md"
failed=0
((figures == 0)) || failed=1
if [ "$missing" != 0 ] || [ "$stored" != "$produced" ]; then
  echo "soak: FAIL $missing of $produced lines lost (the node holds $stored of them)"; failed=1
fi
if [ "$doubled" != 0 ] || [ "$offsets" != "$produced" ]; then
  echo "soak: FAIL $doubled lines stored twice; Kafka holds $offsets of $produced lines"; failed=1
fi
[ "$foreign" = 0 ] || { echo "soak: FAIL $foreign documents of no line produced"; failed=1; }
((failed == 0)) || die "see $run/summary.md"
say "passed: nothing lost, nothing grew (the figures: $run/summary.md)"
