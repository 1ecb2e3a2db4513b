#!/usr/bin/env bash
# The real local stack: Apache Kafka brokers (KRaft, each one controller and
# broker), one OpenSearch node and etcd, all on loopback, with their data and
# logs in one folder (default .stack/ in the repo, git-ignored). The Kafka and
# OpenSearch jars come from Maven Central through stack/pom.xml; etcd is
# Debian's. Every process runs in a session of its own (a terminal's Ctrl-C
# does not reach it) and is stopped by the PID recorded in the folder.
#
#   stack.sh fetch                  fetch the jars, build the OpenSearch launcher
#   stack.sh start [--brokers 1|3] [--no-kafka] [--no-opensearch] [--no-etcd]
#                  [--es-small-write-queue] [--address ADDR] [--kafka-address ADDR]
#   stack.sh stop | status
#   stack.sh stop-broker N [--kill] | start-broker N
#   stack.sh stop-opensearch [--kill] | start-opensearch
#   stack.sh stop-etcd [--kill] | start-etcd
#
# Every command takes --dir DIR (or ORVENNA_STACK_DIR). `start` throws away
# what an earlier stack in DIR left and writes DIR/stack.env, which names the
# addresses and PIDs; each stop-*/start-* rewrites it. A test reads it with
#   set -a; . .stack/stack.env; set +a
# `status` exits 0 when something runs.
# --es-small-write-queue gives the node a write pool of one thread and a
# queue of one, so a few parallel bulk requests meet real 429s.
# --address ADDR: the node's HTTP port and etcd's client port listen on ADDR
# instead of 127.0.0.1, and the brokers too unless --kafka-address names
# theirs (each broker listens on it and advertises it). ADDR must be an
# address of this host. What the peers say among themselves (the node's
# transport, etcd's peer port, the controllers' quorum) stays on loopback.
# The network-fault tier starts the stack on addresses it made, which its
# network namespaces reach over links it controls.
# The readiness checks use tools/orvenna-kafka: $ORVENNA_KAFKA_TOOL, else the
# one in build/ (built there, that target only, when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Bounds of the readiness waits, in seconds: a cold JVM on two busy cores
# takes tens of seconds, a warm one a fraction of that.
kafka_ready_s=180
opensearch_ready_s=180
etcd_ready_s=20
# How long a stop waits after SIGTERM before it sends SIGKILL.
stop_grace_s=30

say() { echo "stack: $*"; }
die() { echo "stack: $*" >&2; exit 1; }

usage() {
  sed -n '/^#   stack.sh/,/^# Every/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

# --- Maven: the jars and the launcher --------------------------------------

kafka_classpath=$root/stack/kafka/target/classpath.txt
opensearch_classpath=$root/stack/opensearch/target/classpath.txt
opensearch_jar=$root/stack/opensearch/target/stack-opensearch-1.0.0.jar

pom_property() {
  sed -n "s|.*<$1>\(.*\)</$1>.*|\1|p" "$root/stack/pom.xml" | head -n1
}

# True when every jar a classpath file names is still where Maven put it
# (a run with another maven.repo.local, or a cleaned cache, needs a fetch).
classpath_present() {
  local file=$1 jar
  [ -s "$file" ] || return 1
  [ "$file" -nt "$root/stack/pom.xml" ] || return 1
  while IFS= read -r jar; do
    [ -f "$jar" ] || return 1
  done < <(tr ':' '\n' <"$file")
}

# Maven's local repository, as MAVEN_OPTS may set it (a fresh-cache run uses
# MAVEN_OPTS=-Dmaven.repo.local=$(mktemp -d)).
maven_repo() {
  local opt
  for opt in ${MAVEN_OPTS:-}; do
    case $opt in -Dmaven.repo.local=*) echo "${opt#-Dmaven.repo.local=}"; return ;; esac
  done
  echo "$HOME/.m2/repository"
}

# The jars are there, were fetched into the Maven repository in use, and
# the launcher is newer than its sources.
fetched() {
  [ "$(cat "$root/stack/target/maven-repo" 2>/dev/null)" = "$(maven_repo)" ] &&
    classpath_present "$kafka_classpath" && classpath_present "$opensearch_classpath" &&
    [ -f "$opensearch_jar" ] && [ "$opensearch_jar" -nt "$root/stack/opensearch/pom.xml" ] &&
    [ -z "$(find "$root/stack/opensearch/src" -newer "$opensearch_jar" -type f)" ]
}

fetch() {
  if fetched; then
    return 0
  fi
  command -v mvn >/dev/null || die "Maven (mvn) is missing: scripts/install-deps.sh installs it"
  local log=$root/stack/target/maven.log
  mkdir -p "$root/stack/target"
  say "fetching Kafka $(pom_property kafka.version) and OpenSearch $(pom_property opensearch.version)" \
    "from Maven Central into $(maven_repo) (about 100 MB on the first run), building the launcher"
  if ! mvn -B -q -f "$root/stack/pom.xml" package >"$log" 2>&1; then
    if grep -qiE 'could not transfer|unknown ?host|connection refused|connect timed out|network is unreachable|no route to host|could not resolve' "$log"; then
      die "cannot reach Maven Central to fetch the stack's jars (Maven's output: $log)"
    fi
    die "Maven could not build the stack (its output: $log)"
  fi
  maven_repo >"$root/stack/target/maven-repo"
  rm -rf "$cds_dir"  # archives of the old jars would only be refused
  fetched || die "Maven ran but left no classpath (its output: $log)"
}

java_bin() {
  if [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/java" ]; then
    echo "$JAVA_HOME/bin/java"
  else
    command -v java || true
  fi
}

check_java() {
  local java major
  java=$(java_bin)
  [ -n "$java" ] || die "no java: scripts/install-deps.sh installs a JDK"
  major=$("$java" -XshowSettings:properties -version 2>&1 | sed -n 's/^ *java.version = \([0-9]*\).*/\1/p')
  [ "${major:-0}" -ge 17 ] 2>/dev/null || die "$java is Java ${major:-?}; Kafka 4 and OpenSearch 2.19 need 17 or newer"
}

# --- class-data sharing ---------------------------------------------------

# A JVM started again from the same classpath maps the classes its first run
# archived at exit (AppCDS): a broker is ready in about half the time. The
# archives sit beside the classpaths they belong to, one per JDK, and go with
# every fetch. Each JVM that has no archive to use dumps one under a name of
# its own; a dump is adopted once the JVM that wrote it is gone.
cds_dir=$root/stack/target/cds

java_id() { "$(java_bin)" -version 2>&1 | cksum | cut -d' ' -f1; }

# Sets the array `cds` to the flags of the JVM NAME (kafka, kafka-format,
# opensearch).
cds_flags() {
  local archive
  archive=$cds_dir/$1-$(java_id).jsa
  mkdir -p "$cds_dir"
  if [ -f "$archive" ]; then
    cds=("-XX:SharedArchiveFile=$archive")
  else
    cds=("-XX:ArchiveClassesAtExit=$archive.${EPOCHREALTIME/[.,]/}.$RANDOM.part")
  fi
}

adopt_archives() {
  local part final
  for part in "$cds_dir"/*.part; do
    [ -e "$part" ] || continue
    if pgrep -f -- "ArchiveClassesAtExit=$part" >/dev/null; then
      continue  # its JVM still runs
    fi
    final=${part%.*.*.part}
    if [ -f "$final" ]; then rm -f "$part"; else mv "$part" "$final"; fi
  done
}

# --- the stack folder and its env file -------------------------------------

dir=${ORVENNA_STACK_DIR:-$root/.stack}
env_file() { echo "$dir/stack.env"; }

# The stack's variables, as the last start or restart left them.
load_env() {
  [ -f "$(env_file)" ] || die "no stack in $dir (no stack.env): run start first"
  # shellcheck disable=SC1090
  . "$(env_file)"
}

# Rewrites stack.env from the current variables; written aside and renamed,
# so a reader never sees half of it.
write_env() {
  local tmp n var
  tmp=$(env_file).tmp
  {
    echo "# Written by scripts/stack.sh; read it with: set -a; . $(env_file); set +a"
    printf 'STACK_DIR=%q\n' "$dir"
    printf 'STACK_SCRIPT=%q\n' "$root/scripts/stack.sh"
    printf 'KAFKA_TOOL=%q\n' "${KAFKA_TOOL:-}"
    printf 'KAFKA_VERSION=%q\n' "${KAFKA_VERSION:-}"
    printf 'KAFKA_BROKERS=%q\n' "${KAFKA_BROKERS:-0}"
    printf 'KAFKA_BOOTSTRAP=%q\n' "${KAFKA_BOOTSTRAP:-}"
    for ((n = 1; n <= ${KAFKA_BROKERS:-0}; n++)); do
      for var in KAFKA_BROKER_$n KAFKA_BROKER_${n}_CONTROLLER KAFKA_BROKER_${n}_PID KAFKA_BROKER_${n}_LOG; do
        printf '%s=%q\n' "$var" "${!var:-}"
      done
    done
    printf 'OPENSEARCH_VERSION=%q\n' "${OPENSEARCH_VERSION:-}"
    printf 'OPENSEARCH_URL=%q\n' "${OPENSEARCH_URL:-}"
    printf 'OPENSEARCH_TRANSPORT_PORT=%q\n' "${OPENSEARCH_TRANSPORT_PORT:-}"
    printf 'OPENSEARCH_SMALL_WRITE_QUEUE=%q\n' "${OPENSEARCH_SMALL_WRITE_QUEUE:-0}"
    printf 'OPENSEARCH_PID=%q\n' "${OPENSEARCH_PID:-}"
    printf 'OPENSEARCH_LOG=%q\n' "${OPENSEARCH_LOG:-}"
    printf 'ETCD_ENDPOINT=%q\n' "${ETCD_ENDPOINT:-}"
    printf 'ETCD_PEER_PORT=%q\n' "${ETCD_PEER_PORT:-}"
    printf 'ETCD_PID=%q\n' "${ETCD_PID:-}"
    printf 'ETCD_LOG=%q\n' "${ETCD_LOG:-}"
  } >"$tmp"
  mv "$tmp" "$(env_file)"
}

# --- processes -------------------------------------------------------------

# True when PID runs and its command line holds MARK (a path inside the
# stack folder), so a PID the system has since given to another process is
# never signalled.
ours() {
  local pid=$1 mark=$2
  [[ $pid =~ ^[0-9]+$ ]] && [ -r "/proc/$pid/cmdline" ] &&
    tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$mark"
}

# stop_pids SIGNAL "NAME PID MARK"...: sends SIGNAL to each, waits up to
# stop_grace_s for all of them, then kills the ones left.
stop_pids() {
  local signal=$1; shift
  local entry name pid mark left i
  for entry in "$@"; do
    read -r name pid mark <<<"$entry"
    if ours "$pid" "$mark"; then
      kill "-$signal" "$pid" 2>/dev/null || true
    fi
  done
  for ((i = 0; i < stop_grace_s * 5; i++)); do
    left=0
    for entry in "$@"; do
      read -r name pid mark <<<"$entry"
      ! ours "$pid" "$mark" || left=1
    done
    [ "$left" = 1 ] || return 0
    sleep 0.2
  done
  for entry in "$@"; do
    read -r name pid mark <<<"$entry"
    if ours "$pid" "$mark"; then
      say "$name (pid $pid) still runs ${stop_grace_s}s after SIG$signal: killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  for ((i = 0; i < 50; i++)); do
    left=0
    for entry in "$@"; do
      read -r name pid mark <<<"$entry"
      ! ours "$pid" "$mark" || left=1
    done
    [ "$left" = 1 ] || return 0
    sleep 0.1
  done
  die "some processes outlived SIGKILL: $*"
}

# A port of HOST (127.0.0.1 when left out) that nothing listens on and this
# run has not handed out, from BASE upwards, into the variable VAR:
# pick_port VAR BASE [HOST].
taken_ports=" "
pick_port() {
  local candidate host=${3:-127.0.0.1}
  for ((candidate = $2; candidate < $2 + 1000; candidate++)); do
    case $taken_ports in *" $candidate "*) continue ;; esac
    if port_free "$host" "$candidate"; then
      taken_ports+="$candidate "
      printf -v "$1" '%s' "$candidate"
      return 0
    fi
  done
  die "no free port of $host from $2 on"
}

# port_free HOST PORT
port_free() { ! (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# An address:port's address and port.
host_of() { echo "${1%:*}"; }
port_of() { echo "${1##*:}"; }

# True when an interface of this host holds the IPv4 address ADDR.
local_address() {
  [ "$1" = 127.0.0.1 ] && return 0
  ip -o -4 addr show 2>/dev/null | grep -qF " $1/"
}

now() { echo "${EPOCHREALTIME/,/.}"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Waits for CHECK to succeed, at most SECONDS, while ALIVE (a command that
# tells what died) succeeds: await NAME SECONDS ALIVE CHECK...
await() {
  local name=$1 seconds=$2 alive_check=$3; shift 3
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    $alive_check || die "$name exited before it was ready"
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.5
  done
  die "$name was not ready within ${seconds}s (logs in $dir)"
}

# alive NAME PID MARK LOG: true while PID runs, else the end of its log.
alive() {
  local name=$1 pid=$2 mark=$3 log=$4
  ours "$pid" "$mark" && return 0
  echo "stack: $name (pid ${pid:-none}) is not running; the end of $log:" >&2
  tail -n 30 "$log" >&2 2>/dev/null || true
  return 1
}

rss_mib() {
  local pid=$1
  awk '/^VmRSS:/ { printf "%d MiB", $2 / 1024 }' "/proc/$pid/status" 2>/dev/null || echo "?"
}

# --- the Kafka tool --------------------------------------------------------

kafka_tool() {
  if [ -n "${ORVENNA_KAFKA_TOOL:-}" ]; then
    [ -x "$ORVENNA_KAFKA_TOOL" ] || die "ORVENNA_KAFKA_TOOL=$ORVENNA_KAFKA_TOOL is not a program"
    KAFKA_TOOL=$ORVENNA_KAFKA_TOOL
    return
  fi
  local build=$root/build
  if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    say "building tools/orvenna-kafka in $build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  # A no-op when it is up to date.
  cmake --build "$build" --target orvenna-kafka >/dev/null ||
    die "could not build orvenna-kafka in $build (ORVENNA_KAFKA_TOOL may name one)"
  KAFKA_TOOL=$build/tools/orvenna-kafka
}

# --- Kafka -----------------------------------------------------------------

broker_mark() { echo "$dir/kafka-$1/server.properties"; }

# The broker's settings: each node is controller and broker; the
# controllers form one quorum of all nodes.
write_broker_properties() {
  local n=$1 voters=$2 replication=$3 min_isr=$4 port controller
  local var=KAFKA_BROKER_$n cvar=KAFKA_BROKER_${n}_CONTROLLER host
  host=$(host_of "${!var}")
  port=$(port_of "${!var}")
  controller=$(port_of "${!cvar}")
  cat >"$dir/kafka-$n/server.properties" <<PROPS
# Broker $n of the local stack (scripts/stack.sh).
process.roles=broker,controller
node.id=$n
controller.quorum.voters=$voters
listeners=PLAINTEXT://$host:$port,CONTROLLER://127.0.0.1:$controller
advertised.listeners=PLAINTEXT://$host:$port
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT
log.dirs=$dir/kafka-$n/data
num.partitions=1
default.replication.factor=$replication
min.insync.replicas=$min_isr
offsets.topic.replication.factor=$replication
transaction.state.log.replication.factor=$replication
transaction.state.log.min.isr=$min_isr
# Fewer offsets partitions than the default 50: the first group of a test
# waits for all of them to get leaders, which takes seconds on two cores.
offsets.topic.num.partitions=10
# A group's first member is assigned at once instead of after 3 s: tests
# start consumers one after the other. Not for production.
group.initial.rebalance.delay.ms=0
# Two cores serve everything here.
num.network.threads=2
num.io.threads=4
PROPS
}

write_kafka_log4j() {
  cat >"$dir/kafka-log4j2.properties" <<'PROPS'
# The brokers log to standard output, which the stack sends to kafka-N/kafka.log.
status = warn
rootLogger.level = INFO
rootLogger.appenderRef.out.ref = out
appender.out.type = Console
appender.out.name = out
appender.out.layout.type = PatternLayout
appender.out.layout.pattern = [%d] %p %m (%c)%n
logger.request.name = kafka.request.logger
logger.request.level = WARN
PROPS
}

launch_broker() {
  local n=$1 var
  var=KAFKA_BROKER_$n
  port_free "$(host_of "${!var}")" "$(port_of "${!var}")" || die "broker $n: ${!var} is taken by another process"
  local log=$dir/kafka-$n/kafka.log cds
  cds_flags kafka
  setsid "$(java_bin)" -Xms512m -Xmx512m -XX:+UseG1GC -XX:MaxGCPauseMillis=20 \
    -XX:InitiatingHeapOccupancyPercent=35 -Djava.awt.headless=true "${cds[@]}" \
    -Dlog4j2.configurationFile="$dir/kafka-log4j2.properties" \
    -cp "$(cat "$kafka_classpath")" kafka.Kafka "$(broker_mark "$n")" \
    </dev/null >>"$log" 2>&1 &
  printf -v "KAFKA_BROKER_${n}_PID" '%s' "$!"
  printf -v "KAFKA_BROKER_${n}_LOG" '%s' "$log"
}

# The brokers that should run: all, or the one being restarted.
awaited_brokers=""
brokers_alive() {
  local n pid
  for n in $awaited_brokers; do
    pid=KAFKA_BROKER_${n}_PID
    alive "kafka broker $n" "${!pid}" "$(broker_mark "$n")" "$dir/kafka-$n/kafka.log" || return 1
  done
}

# await_kafka [N]: ready when a metadata request lists every broker that
# runs; with N (a restart), while broker N runs.
await_kafka() {
  local n pid running=0
  awaited_brokers=${1:-$(seq 1 "$KAFKA_BROKERS")}
  for ((n = 1; n <= KAFKA_BROKERS; n++)); do
    pid=KAFKA_BROKER_${n}_PID
    if ours "${!pid}" "$(broker_mark "$n")"; then running=$((running + 1)); fi
  done
  await kafka "$kafka_ready_s" brokers_alive \
    "$KAFKA_TOOL" --bootstrap "$KAFKA_BOOTSTRAP" --timeout 3 -X log_level=0 \
    metadata --expect-brokers "$running"
}

start_kafka() {
  local brokers=$1 address=$2 n voters="" replication=1 min_isr=1 cluster_id cds
  KAFKA_BROKERS=$brokers
  KAFKA_VERSION=$(pom_property kafka.version)
  if [ "$brokers" = 3 ]; then
    replication=3
    min_isr=2
  fi
  KAFKA_BOOTSTRAP=""
  for ((n = 1; n <= brokers; n++)); do
    local port controller
    pick_port port 29092 "$address"
    pick_port controller 29192
    printf -v "KAFKA_BROKER_$n" '%s:%s' "$address" "$port"
    printf -v "KAFKA_BROKER_${n}_CONTROLLER" '127.0.0.1:%s' "$controller"
    KAFKA_BOOTSTRAP+="${KAFKA_BOOTSTRAP:+,}$address:$port"
    voters+="${voters:+,}$n@127.0.0.1:$controller"
  done
  write_kafka_log4j
  # One cluster id for all nodes: 16 random bytes, base64url without padding,
  # never beginning with "-" (the storage tool would read it as an option).
  cluster_id=$(head -c16 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' | sed 's/^-/A/')
  local formats=() failed=0
  for ((n = 1; n <= brokers; n++)); do
    mkdir -p "$dir/kafka-$n/data"
    write_broker_properties "$n" "$voters" "$replication" "$min_isr"
    # Formatting is a short JVM run of its own; the brokers' run in parallel.
    cds_flags kafka-format
    "$(java_bin)" -Xmx256m -XX:TieredStopAtLevel=1 -Djava.awt.headless=true "${cds[@]}" \
      -Dlog4j2.configurationFile="$dir/kafka-log4j2.properties" \
      -cp "$(cat "$kafka_classpath")" kafka.tools.StorageTool format \
      -t "$cluster_id" -c "$(broker_mark "$n")" >"$dir/kafka-$n/format.log" 2>&1 &
    formats+=($!)
  done
  # Every format is awaited before a failure ends the start, so none is left.
  for ((n = 1; n <= brokers; n++)); do
    wait "${formats[n - 1]}" || { say "formatting broker $n failed: $dir/kafka-$n/format.log"; failed=1; }
  done
  [ "$failed" = 0 ] || die "the brokers' storage could not be formatted"
  for ((n = 1; n <= brokers; n++)); do launch_broker "$n"; done
}

# --- OpenSearch -----------------------------------------------------------

opensearch_mark() { echo "-Epath.home=$dir/opensearch/home"; }

write_opensearch_log4j() {
  cat >"$dir/opensearch-log4j2.properties" <<'PROPS'
# The node logs to standard output, which the stack sends to opensearch/opensearch.log.
status = warn
rootLogger.level = info
rootLogger.appenderRef.out.ref = out
appender.out.type = Console
appender.out.name = out
appender.out.layout.type = PatternLayout
appender.out.layout.pattern = [%d{ISO8601}][%-5p][%c{1.}] %m%n
PROPS
}

launch_opensearch() {
  local address=${OPENSEARCH_URL#http://} log=$dir/opensearch/opensearch.log cds
  local host port
  host=$(host_of "$address")
  port=$(port_of "$address")
  cds_flags opensearch
  port_free "$host" "$port" || die "opensearch: $address is taken by another process"
  port_free 127.0.0.1 "$OPENSEARCH_TRANSPORT_PORT" ||
    die "opensearch: port $OPENSEARCH_TRANSPORT_PORT is taken by another process"
  local settings=(
    "$(opensearch_mark)"
    "-Epath.data=$dir/opensearch/data"
    "-Epath.logs=$dir/opensearch/logs"
    "-Ehttp.host=$host"
    "-Ehttp.port=$port"
    "-Etransport.port=$OPENSEARCH_TRANSPORT_PORT"
  )
  if [ "${OPENSEARCH_SMALL_WRITE_QUEUE:-0}" = 1 ]; then
    # Static settings: they hold from the start and cannot be changed later.
    settings+=("-Ethread_pool.write.size=1" "-Ethread_pool.write.queue_size=1")
  fi
  # The JVM flags follow OpenSearch's own jvm.options where they matter:
  # Netty must not set the processor count (the node does), and log4j must
  # not stop before the node has closed.
  setsid "$(java_bin)" -Xms1g -Xmx1g -XX:+UseG1GC -Djava.awt.headless=true "${cds[@]}" \
    -Dfile.encoding=UTF-8 -Djava.locale.providers=SPI,COMPAT \
    -Dopensearch.set.netty.runtime.available.processors=false \
    -Dio.netty.noUnsafe=true -Dio.netty.noKeySetOptimization=true \
    -Dio.netty.recycler.maxCapacityPerThread=0 \
    -Dlog4j.shutdownHookEnabled=false -Dlog4j2.disable.jmx=true \
    -Dlog4j2.configurationFile="$dir/opensearch-log4j2.properties" \
    -cp "$opensearch_jar:$(cat "$opensearch_classpath")" org.orvenna.stack.OpenSearchNode \
    "${settings[@]}" </dev/null >>"$log" 2>&1 &
  OPENSEARCH_PID=$!
  OPENSEARCH_LOG=$log
}

opensearch_healthy() {
  curl -sf --max-time 5 "$OPENSEARCH_URL/_cluster/health?wait_for_status=yellow&timeout=2s" >/dev/null
}

opensearch_alive() { alive opensearch "$OPENSEARCH_PID" "$(opensearch_mark)" "$OPENSEARCH_LOG"; }

await_opensearch() {
  await opensearch "$opensearch_ready_s" opensearch_alive opensearch_healthy
}

start_opensearch() {
  local address=$2 port
  OPENSEARCH_VERSION=$(pom_property opensearch.version)
  OPENSEARCH_SMALL_WRITE_QUEUE=$1
  pick_port port 29200 "$address"
  pick_port OPENSEARCH_TRANSPORT_PORT 29300
  OPENSEARCH_URL=http://$address:$port
  mkdir -p "$dir/opensearch"
  write_opensearch_log4j
  launch_opensearch
}

# --- etcd ------------------------------------------------------------------

etcd_mark() { echo "--data-dir $dir/etcd/data"; }

launch_etcd() {
  local log=$dir/etcd/etcd.log
  port_free "$(host_of "$ETCD_ENDPOINT")" "$(port_of "$ETCD_ENDPOINT")" ||
    die "etcd: $ETCD_ENDPOINT is taken by another process"
  setsid etcd --name stack --data-dir "$dir/etcd/data" \
    --listen-client-urls "http://$ETCD_ENDPOINT" --advertise-client-urls "http://$ETCD_ENDPOINT" \
    --listen-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
    --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
    --initial-cluster "stack=http://127.0.0.1:$ETCD_PEER_PORT" </dev/null >>"$log" 2>&1 &
  ETCD_PID=$!
  ETCD_LOG=$log
}

etcd_healthy() { ETCDCTL_API=3 etcdctl --endpoints "$ETCD_ENDPOINT" endpoint health; }

etcd_alive() { alive etcd "$ETCD_PID" "$(etcd_mark)" "$ETCD_LOG"; }

await_etcd() {
  await etcd "$etcd_ready_s" etcd_alive etcd_healthy
}

start_etcd() {
  local address=$1 port
  command -v etcd >/dev/null || die "etcd is missing: scripts/install-deps.sh installs it"
  pick_port port 23790 "$address"
  pick_port ETCD_PEER_PORT 23890
  ETCD_ENDPOINT=$address:$port
  mkdir -p "$dir/etcd"
  launch_etcd
}

# --- commands ---------------------------------------------------------------

# Every process of the stack as "NAME PID MARK", one a line; the PID is "-"
# for one that was never started or was stopped.
stack_processes() {
  local n var
  for ((n = 1; n <= ${KAFKA_BROKERS:-0}; n++)); do
    var=KAFKA_BROKER_${n}_PID
    echo "kafka-$n ${!var:--} $(broker_mark "$n")"
  done
  echo "opensearch ${OPENSEARCH_PID:--} $(opensearch_mark)"
  echo "etcd ${ETCD_PID:--} $(etcd_mark)"
}

anything_running() {
  local name pid mark
  while read -r name pid mark; do
    ! ours "$pid" "$mark" || return 0
  done < <(stack_processes)
  return 1
}

stop_all() {
  local entries=()
  mapfile -t entries < <(stack_processes)
  stop_pids TERM "${entries[@]}"
}

cmd_stop() {
  [ -f "$(env_file)" ] || { say "nothing to stop in $dir"; return 0; }
  load_env
  stop_all
  adopt_archives
  say "stopped"
}

cmd_start() {
  local brokers=1 kafka=1 opensearch=1 etcd=1 small_queue=0 address=127.0.0.1 kafka_address=""
  while (($#)); do
    case $1 in
      --brokers) brokers=${2:-}; shift ;;
      --no-kafka) kafka=0 ;;
      --no-opensearch) opensearch=0 ;;
      --no-etcd) etcd=0 ;;
      --es-small-write-queue) small_queue=1 ;;
      --address) address=${2:-}; shift ;;
      --kafka-address) kafka_address=${2:-}; shift ;;
      *) usage ;;
    esac
    shift
  done
  case $brokers in 1 | 3) ;; *) die "--brokers takes 1 or 3" ;; esac
  kafka_address=${kafka_address:-$address}
  local a
  for a in "$address" "$kafka_address"; do
    [[ $a =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "--address and --kafka-address take an IPv4 address, not '$a'"
    local_address "$a" || die "no interface of this host holds the address $a"
  done

  if [ -f "$(env_file)" ]; then
    (load_env; ! anything_running) || die "a stack still runs in $dir: stop it first"
  fi
  if ((kafka + opensearch)); then
    check_java
    fetch
    adopt_archives
  fi
  if ((kafka)); then kafka_tool; fi
  # What an earlier stack left (data, logs, settings) goes; only the stack's
  # own entries, since DIR may be a folder of the caller's.
  rm -rf "$dir"/kafka-[0-9]* "$dir/opensearch" "$dir/etcd" "$dir/kafka-log4j2.properties" \
    "$dir/opensearch-log4j2.properties" "$(env_file)"

  # If anything fails from here on, what was started stops again.
  trap 'stop_all >/dev/null 2>&1 || true' EXIT
  local begin
  begin=$(now)
  # etcd is ready in a second when alone, but waits for CPU behind starting
  # JVMs; then the JVMs start together (OpenSearch, the slowest, first;
  # Kafka formats its storage before its brokers start) and each is awaited
  # in turn. The times printed run from the start of the stack.
  if ((etcd)); then
    start_etcd "$address"
    write_env
    await_etcd
    say "etcd ready at $ETCD_ENDPOINT after $(since "$begin") s"
  fi
  if ((opensearch)); then start_opensearch "$small_queue" "$address"; fi
  if ((kafka)); then start_kafka "$brokers" "$kafka_address"; fi
  write_env
  if ((kafka)); then
    await_kafka
    say "kafka $KAFKA_VERSION ready ($brokers broker(s): $KAFKA_BOOTSTRAP) after $(since "$begin") s"
  fi
  if ((opensearch)); then
    await_opensearch
    # One node holds no replicas: new indices get none and turn green. A
    # persistent cluster setting (kept in the node's data); as a node
    # setting the node takes it but index creation does not read it.
    curl -sf --max-time 10 -XPUT -H 'Content-Type: application/json' "$OPENSEARCH_URL/_cluster/settings" \
      -d '{"persistent":{"cluster.default_number_of_replicas":0}}' >/dev/null ||
      die "opensearch refused the replica default"
    say "opensearch $OPENSEARCH_VERSION ready at $OPENSEARCH_URL after $(since "$begin") s"
  fi
  trap - EXIT
  say "env: $(env_file)"
}

cmd_status() {
  [ -f "$(env_file)" ] || { say "no stack in $dir"; return 0; }
  load_env
  local name pid mark address n var running=0
  while read -r name pid mark; do
    case $name in
      kafka-*) n=${name#kafka-}; var=KAFKA_BROKER_$n; address=${!var} ;;
      opensearch) address=${OPENSEARCH_URL:-} ;;
      etcd) address=${ETCD_ENDPOINT:-} ;;
    esac
    [ -n "$address" ] || continue
    if ours "$pid" "$mark"; then
      printf '%-11s running  pid %-7s rss %-9s %s\n' "$name" "$pid" "$(rss_mib "$pid")" "$address"
      running=1
    else
      printf '%-11s stopped  %s\n' "$name" "$address"
    fi
  done < <(stack_processes)
  [ "$running" = 1 ]
}

check_broker() {
  if ! [[ $1 =~ ^[0-9]+$ ]] || (($1 < 1 || $1 > ${KAFKA_BROKERS:-0})); then
    die "no broker '$1' in this stack (1..${KAFKA_BROKERS:-0})"
  fi
}

# stop-broker N / stop-opensearch / stop-etcd, with --kill for SIGKILL.
cmd_stop_one() {
  local what=$1 n="" signal=TERM
  shift
  if [ "$what" = broker ]; then
    n=${1:-}
    shift || true
  fi
  case ${1:-} in --kill) signal=KILL; shift ;; "") ;; *) usage ;; esac
  (($# == 0)) || usage
  load_env
  case $what in
    broker)
      check_broker "$n"
      local var=KAFKA_BROKER_${n}_PID
      stop_pids "$signal" "kafka-$n ${!var:--} $(broker_mark "$n")"
      printf -v "$var" '%s' ""
      ;;
    opensearch)
      [ -n "$OPENSEARCH_URL" ] || die "this stack has no OpenSearch"
      stop_pids "$signal" "opensearch ${OPENSEARCH_PID:--} $(opensearch_mark)"
      OPENSEARCH_PID=""
      ;;
    etcd)
      [ -n "$ETCD_ENDPOINT" ] || die "this stack has no etcd"
      stop_pids "$signal" "etcd ${ETCD_PID:--} $(etcd_mark)"
      ETCD_PID=""
      ;;
  esac
  write_env
  adopt_archives
  say "$what ${n:+$n }stopped (SIG$signal)"
}

# start-broker N / start-opensearch / start-etcd: the same ports and data.
cmd_start_one() {
  local what=$1 n=${2:-} begin
  load_env
  begin=$(now)
  case $what in
    broker)
      check_broker "$n"
      local var=KAFKA_BROKER_${n}_PID
      ! ours "${!var}" "$(broker_mark "$n")" || die "broker $n already runs (pid ${!var})"
      fetch
      adopt_archives
      kafka_tool
      launch_broker "$n"
      write_env
      await_kafka "$n"
      ;;
    opensearch)
      [ -n "$OPENSEARCH_URL" ] || die "this stack has no OpenSearch"
      ! ours "$OPENSEARCH_PID" "$(opensearch_mark)" || die "opensearch already runs (pid $OPENSEARCH_PID)"
      fetch
      adopt_archives
      launch_opensearch
      write_env
      await_opensearch
      ;;
    etcd)
      [ -n "$ETCD_ENDPOINT" ] || die "this stack has no etcd"
      ! ours "$ETCD_PID" "$(etcd_mark)" || die "etcd already runs (pid $ETCD_PID)"
      launch_etcd
      write_env
      await_etcd
      ;;
  esac
  say "$what ${n:+$n }ready after $(since "$begin") s"
}

# --dir may come anywhere after the command.
args=()
while (($#)); do
  case $1 in
    --dir) [ -n "${2:-}" ] || usage; dir=$2; shift 2 ;;
    --dir=*) dir=${1#--dir=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

command=${1:-}
shift || true
case $command in
  fetch) fetch; say "jars and launcher ready" ;;
  start) cmd_start "$@" ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  stop-broker) cmd_stop_one broker "$@" ;;
  start-broker) cmd_start_one broker "$@" ;;
  stop-opensearch) cmd_stop_one opensearch "$@" ;;
  start-opensearch) cmd_start_one opensearch ;;
  stop-etcd) cmd_stop_one etcd "$@" ;;
  start-etcd) cmd_start_one etcd ;;
  *) usage ;;
esac
