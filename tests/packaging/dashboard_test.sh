#!/usr/bin/env bash
# The Grafana dashboard (packaging/grafana/orvenna.json) against a live
# scrape: the service of the build BUILD (default build/) runs on the light
# local stack with a metrics address until a record is stored and the lag
# is known; /metrics is scraped once and the service stopped. Then
# check_dashboard.py checks the dashboard with that scrape, and is shown to
# find the faults it is for in two broken copies.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
work=$build/dashboard-test
. "$root/tests/packaging/light_stack.sh"

die() { echo "dashboard test: FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
service_pid=
cleanup() {
  local status=$?
  if [ -n "$service_pid" ] && our_child "$service_pid"; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  light_stack_stop
  exit "$status"
}
trap cleanup EXIT

light_stack_start "$work/stack" "$build" || die "the light stack did not start"
metrics_port=$(free_port 19564)
light_stack_settings "$metrics_port" >"$work/orvenna.conf"
"$build/src/main/orvenna" -c "$work/orvenna.conf" >/dev/null 2>"$work/service.log" &
service_pid=$!
metrics=http://127.0.0.1:$metrics_port/metrics
# The lag comes with the client's statistics (every 5 s), the node's last
# success with its first answer.
scraped() {
  http_get "$metrics" >"$work/metrics.txt" &&
    grep -q '^orvenna_kafka_consumer_lag{' "$work/metrics.txt" &&
    grep -q '^orvenna_es_node_last_success_timestamp_seconds{' "$work/metrics.txt"
}
if ! wait_for 60 test -s "$DOCUMENTS" || ! wait_for 30 scraped; then
  tail -n 20 "$work/service.log"
  die "no record stored, or no lag in the scrape"
fi
kill -TERM "$service_pid"
wait "$service_pid" || die "the service's exit status after SIGTERM"
service_pid=
light_stack_stop

check="$root/tests/packaging/check_dashboard.py"
dashboard="$root/packaging/grafana/orvenna.json"
"$check" "$dashboard" "$work/metrics.txt" || die "the dashboard"

# The check finds a metric the service does not have, and a query promtool
# cannot read.
python3 - "$dashboard" "$work" <<'PY'
import json, sys
dashboard = json.load(open(sys.argv[1]))
queries = [t for p in dashboard["panels"] for t in p.get("targets", [])]
original = queries[0]["expr"]
queries[0]["expr"] = original.replace("orvenna_", "orvenna_missing_", 1)
json.dump(dashboard, open(sys.argv[2] + "/unknown-metric.json", "w"))
queries[0]["expr"] = original + " +"
json.dump(dashboard, open(sys.argv[2] + "/bad-query.json", "w"))
PY
for broken in unknown-metric bad-query; do
  if "$check" "$work/$broken.json" "$work/metrics.txt" >"$work/$broken.log" 2>&1; then
    die "check_dashboard.py passed the broken copy $broken.json"
  fi
done
grep -q 'orvenna_missing_.* not in the live scrape' "$work/unknown-metric.log" || die "the unknown metric was not named"
grep -q 'promtool check rules failed' "$work/bad-query.log" || die "promtool did not refuse the bad query"
echo "dashboard test: passed"
