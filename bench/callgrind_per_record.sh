#!/usr/bin/env bash
# Instructions per record, counted by callgrind (the same count on a busy
# machine as on an idle one): the record path (the consumer's formatter,
# stamp, document and action into a batch; no dump) and the whole process
# (the service binary against the Kafka mock cluster and a counting bulk
# endpoint, at least once, the dump off), each run at two message counts N1
# and N2, for default lines and for service lines. A figure is
# (instructions(N2) - instructions(N1)) / (N2 - N1): what start-up,
# shut-down and the first allocations cost falls out.
#
#   bench/callgrind_per_record.sh [--build DIR] [--annotate] [--top K]
#                                 [--record-path N1,N2] [--process N1,N2]
#                                 [--binary B] [--only record-path|process]
#
# --build     the Release build with the benchmarks (default: build)
# --annotate  also the top K functions (default 15) of each difference, and
#             the share of each object file (the binary, librdkafka, libc)
# --binary    the service binary the whole process runs (default: the
#             build's), so that a change is counted against the one before
# Counts default to 100000,300000 (record path) and 50000,150000 (process).
set -euo pipefail

build=build
annotate=0
top=15
record_counts=100000,300000
process_counts=50000,150000
binary=
only=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --annotate) annotate=1; shift ;;
    --top) top=$2; shift 2 ;;
    --record-path) record_counts=$2; shift 2 ;;
    --process) process_counts=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) echo "callgrind_per_record.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

driver=$build/bench/callgrind_driver
[ -x "$driver" ] || { echo "no $driver: build the Release build with the benchmarks first" >&2; exit 2; }
valgrind=$(command -v valgrind) || { echo "valgrind is not installed" >&2; exit 2; }
[ -n "$binary" ] || binary=$build/src/main/orvenna
binary=$(realpath "$binary")

work=$(mktemp -d /tmp/orvenna-callgrind.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The instructions a callgrind output file counts.
total() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }

# One run: kind (record-path or process), lines, messages; its output file.
run() {
  local kind=$1 lines=$2 n=$3 out=$work/$1-$2-$3.out
  local valgrind="$valgrind --tool=callgrind --callgrind-out-file=$out"
  if [ "$kind" = record-path ]; then
    $valgrind --toggle-collect='*RunRecordPath*' "$driver" record-path --lines "$lines" --messages "$n" \
      >"$work/$kind-$lines-$n.log" 2>&1 || { cat "$work/$kind-$lines-$n.log" >&2; return 1; }
  else
    "$driver" process --lines "$lines" --messages "$n" --binary "$binary" --valgrind "$valgrind" \
      >"$work/$kind-$lines-$n.log" 2>&1 || { cat "$work/$kind-$lines-$n.log" >&2; return 1; }
  fi
  echo "$out"
}

# Self instructions per function of an output file: "count<TAB>object<TAB>function".
functions() {
  callgrind_annotate --inclusive=no --threshold=100 "$1" 2>/dev/null | awk '
    /^ *[0-9,]+ / {
      n = $1; gsub(",", "", n)
      line = $0; sub(/^ *[0-9,]+ +(\([^)]*\) +)?/, "", line)
      object = "?"
      if (match(line, / \[[^]]*\]$/)) { object = substr(line, RSTART + 2, RLENGTH - 3); line = substr(line, 1, RSTART - 1) }
      sub(/^[^:]*:/, "", line)
      if (line != "PROGRAM TOTALS") print n "\t" object "\t" line
    }'
}

# The difference per record of two outputs, by function and by object.
difference() {
  local a=$1 b=$2 records=$3
  functions "$a" >"$work/a.tsv"
  functions "$b" >"$work/b.tsv"
  awk -F'\t' -v records="$records" -v top="$top" '
    FNR == NR { before[$2 "\t" $3] = $1; next }
    { after[$2 "\t" $3] = $1 }
    END {
      for (k in before) if (!(k in after)) after[k] = 0
      for (k in after) {
        d = (after[k] - before[k]) / records
        split(k, p, "\t"); n = split(p[1], parts, "/"); lib = parts[n]
        byobj[lib] += d; all += d
        if (d != 0) printf "%.1f\t%s\t%s\n", d, lib, p[2] > "/dev/stderr"
      }
      for (o in byobj) if (all != 0 && (byobj[o] >= 0.05 || byobj[o] <= -0.05)) printf "    %-40s %8.1f  %5.1f %%\n", o, byobj[o], 100 * byobj[o] / all
    }' "$work/a.tsv" "$work/b.tsv" 2>"$work/diff.tsv" | sort -k2 -nr >"$work/objects.txt"
  local all
  all=$(awk '{ s += $2 } END { print s }' "$work/objects.txt")
  echo "  by object file (instructions per record, share):"
  cat "$work/objects.txt"
  echo "  top $top functions (instructions per record, share, object):"
  # Sorted into a file first: head ending the pipe early would fail it.
  sort -t$'\t' -k1 -nr "$work/diff.tsv" >"$work/sorted.tsv"
  awk -F'\t' -v all="$all" -v top="$top" 'NR <= top { printf "    %8.1f  %5.1f %%  %-22s %s\n", $1, 100 * $1 / all, $2, substr($3, 1, 110) }' \
    "$work/sorted.tsv"
}

measure() {
  local kind=$1 counts=$2 lines
  local n1=${counts%,*} n2=${counts#*,}
  for lines in default service; do
    local a b i1 i2
    a=$(run "$kind" "$lines" "$n1")
    b=$(run "$kind" "$lines" "$n2")
    i1=$(total "$a")
    i2=$(total "$b")
    awk -v k="$kind" -v l="$lines" -v i1="$i1" -v i2="$i2" -v n1="$n1" -v n2="$n2" \
      'BEGIN { printf "%-12s %-8s %10.0f instructions per record  (%s at %d, %s at %d)\n", k, l, (i2 - i1) / (n2 - n1), i1, n1, i2, n2 }'
    if [ "$annotate" = 1 ]; then difference "$a" "$b" $((n2 - n1)); fi
  done
}

# Plain calls: `set -e` does not stop a failed run inside `a || b`.
if [ "$only" != process ]; then measure record-path "$record_counts"; fi
if [ "$only" != record-path ]; then measure process "$process_counts"; fi
