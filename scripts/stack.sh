#!/usr/bin/env bash
# The real local stack: Apache Kafka brokers (KRaft, each one controller and
# broker), one search node (OpenSearch, or Elasticsearch: --search) and etcd,
# all on loopback, with their data and logs in one folder (default .stack/ in
# the repo, git-ignored). The Kafka and search node jars come from Maven
# Central through stack/pom.xml and the node kinds' modules; etcd is
# Debian's. Every process runs in a session of its own (a terminal's Ctrl-C
# does not reach it) and is stopped by the PID recorded in the folder.
#
#   stack.sh fetch [--secure] [--search KIND]  fetch the jars, build the launchers
#   stack.sh start [--brokers 1|3] [--no-kafka] [--no-opensearch] [--no-etcd]
#                  [--es-small-write-queue] [--search KIND] [--address ADDR] [--kafka-address ADDR]
#                  [--secure [--secure-kafka 3|4] [--etcd-token-ttl S]]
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
# --secure runs the secured peers instead (scripts/stack-secure.sh): TLS and
# logins on Kafka (one broker, 3.9; 4.x with --secure-kafka 4), OpenSearch
# and etcd (tokens live --etcd-token-ttl seconds unused, default 5).
# --search picks the search node: opensearch-2 (the default, OpenSearch
# 2.19 on the default Java), opensearch-3 (OpenSearch 3.8 on a Java of 21 or
# newer: $ORVENNA_JAVA21_HOME, else $JAVA_HOME when it is one, else the
# newest under /usr/lib/jvm) or elasticsearch-8 (Elasticsearch 8.17 without
# its modules: no ingest processors, no data stream APIs). A kind's module
# is fetched when it is first asked for. Only opensearch-2 has a secured
# variant.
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

# --- the search node's kind -------------------------------------------------

# opensearch-2 runs from the default fetch (stack/opensearch) on the default
# Java. The others run from modules of their own, fetched only when asked
# for, so that the default fetch stays as it was: opensearch-3 from
# stack/opensearch3, built and run on a Java of 21 or newer; elasticsearch-8
# from stack/elasticsearch8, on the default Java.
search_kinds="opensearch-2 opensearch-3 elasticsearch-8"

# take_search_option ARG...: takes --search KIND out of a command's
# arguments into search_kind (default opensearch-2) and leaves the others,
# in order, in the array rest_args. Only opensearch-2 has a secured variant:
# --secure with another kind is refused here.
take_search_option() {
  local secure=0
  search_kind=opensearch-2
  rest_args=()
  while (($#)); do
    case $1 in
      --search) [ -n "${2:-}" ] || die "--search takes one of: $search_kinds"; search_kind=$2; shift ;;
      --search=*) search_kind=${1#--search=} ;;
      --secure) secure=1; rest_args+=("$1") ;;
      *) rest_args+=("$1") ;;
    esac
    shift
  done
  case " $search_kinds " in
    *" $search_kind "*) ;;
    *) die "--search takes one of: $search_kinds (not '$search_kind')" ;;
  esac
  if [ "$secure" = 1 ] && [ "$search_kind" != opensearch-2 ]; then
    die "--secure runs the secured OpenSearch 2 node: it does not combine with --search $search_kind"
  fi
}

# The feature release of the java binary JAVA (17, 21, 25), or nothing.
java_major() {
  "$1" -XshowSettings:properties -version 2>&1 | sed -n 's/^ *java.version = \([0-9]*\).*/\1/p'
}

# Sets java21 to the java that builds and runs the OpenSearch 3 node:
# $ORVENNA_JAVA21_HOME/bin/java, else $JAVA_HOME's when it is 21 or newer,
# else the newest JDK under /usr/lib/jvm. Kafka and the other nodes keep the
# default Java.
find_java21() {
  local home candidate major best="" best_major=0
  if [ -n "${ORVENNA_JAVA21_HOME:-}" ]; then
    java21=$ORVENNA_JAVA21_HOME/bin/java
    [ -x "$java21" ] || die "ORVENNA_JAVA21_HOME=$ORVENNA_JAVA21_HOME holds no bin/java"
    major=$(java_major "$java21")
    [ "${major:-0}" -ge 21 ] 2>/dev/null ||
      die "ORVENNA_JAVA21_HOME=$ORVENNA_JAVA21_HOME is Java ${major:-?}; OpenSearch 3 needs 21 or newer"
    return
  fi
  if [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/java" ] &&
    [ "$(java_major "$JAVA_HOME/bin/java")" -ge 21 ] 2>/dev/null; then
    java21=$JAVA_HOME/bin/java
    return
  fi
  for home in /usr/lib/jvm/*; do
    candidate=$home/bin/java
    [ -x "$candidate" ] || continue
    major=$(java_major "$candidate")
    if [ "${major:-0}" -gt "$best_major" ] 2>/dev/null; then
      best=$candidate
      best_major=$major
    fi
  done
  [ "$best_major" -ge 21 ] ||
    die "OpenSearch 3 needs Java 21 or newer: none under /usr/lib/jvm (ORVENNA_JAVA21_HOME may name one)"
  java21=$best
}

# The module of a node kind that has one (opensearch3, elasticsearch8), its
# launcher jar, its class path file and a property of its pom.
kind_module() { echo "${1//-/}"; }
module_jar() { echo "$root/stack/$1/target/stack-$1-1.0.0.jar"; }
module_classpath() { echo "$root/stack/$1/target/classpath.txt"; }
module_property() {
  sed -n "s|.*<$2>\(.*\)</$2>.*|\1|p" "$root/stack/$1/pom.xml" | head -n1
}

# As fetched, for a module of its own: its jars are in the Maven repository
# in use, and its launcher is newer than its pom, its sources and the parent.
module_fetched() {
  local module=$root/stack/$1 jar classpath
  jar=$(module_jar "$1")
  classpath=$(module_classpath "$1")
  [ "$(cat "$module/target/maven-repo" 2>/dev/null)" = "$(maven_repo)" ] &&
    classpath_present "$classpath" && [ "$classpath" -nt "$module/pom.xml" ] &&
    [ -f "$jar" ] && [ "$jar" -nt "$module/pom.xml" ] &&
    [ -z "$(find "$module/src" -newer "$jar" -type f)" ]
}

# fetch_module MODULE WHAT JAVA: builds the module alone (its parent's
# module list is the default fetch) with JAVA, fetching its jars.
fetch_module() {
  local name=$1 what=$2 java=$3 module=$root/stack/$1 log
  if module_fetched "$name"; then
    return 0
  fi
  command -v mvn >/dev/null || die "Maven (mvn) is missing: scripts/install-deps.sh installs it"
  log=$module/target/maven.log
  mkdir -p "$module/target"
  say "fetching $what from Maven Central into $(maven_repo), building its launcher with $java"
  if ! JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$java")")") \
    mvn -B -q -f "$module/pom.xml" package >"$log" 2>&1; then
    if grep -qiE 'could not transfer|unknown ?host|connection refused|connect timed out|network is unreachable|no route to host|could not resolve' "$log"; then
      die "cannot reach Maven Central to fetch $what (Maven's output: $log)"
    fi
    die "Maven could not build the launcher of $what (its output: $log)"
  fi
  maven_repo >"$module/target/maven-repo"
  rm -f "$cds_dir/$name"-*  # archives of the old jars would only be refused
  module_fetched "$name" || die "Maven ran but left no class path for $what (its output: $log)"
}

# fetch_search_node KIND: what the node of KIND needs beside the default fetch.
fetch_search_node() {
  case $1 in
    opensearch-3)
      find_java21
      fetch_module opensearch3 \
        "OpenSearch $(module_property opensearch3 opensearch3.version) (about 60 MB on the first run)" "$java21"
      ;;
    elasticsearch-8)
      fetch_module elasticsearch8 \
        "Elasticsearch $(module_property elasticsearch8 elasticsearch8.version) (about 40 MB on the first run)" \
        "$(command -v "$(java_bin)")"
      ;;
  esac
}

search_node_version() {
  case $1 in
    opensearch-2) pom_property opensearch.version ;;
    opensearch-3) module_property opensearch3 opensearch3.version ;;
    elasticsearch-8) module_property elasticsearch8 elasticsearch8.version ;;
  esac
}

search_node_name() {
  case $1 in elasticsearch-*) echo elasticsearch ;; *) echo opensearch ;; esac
}

# Sets, for the node of SEARCH_KIND, search_java (the java that runs it),
# cds (its class-data flags), search_flags (what that release's own JVM
# options have and the others lack: the locale providers, Netty's processor
# count left to the node) and search_launcher (-cp, the class path and the
# launcher class).
search_node_launcher() {
  local kind=${SEARCH_KIND:-opensearch-2} module
  module=$(kind_module "$kind")
  case $kind in
    opensearch-2)
      search_java=$(java_bin)
      cds_flags opensearch
      search_flags=(-Djava.locale.providers=SPI,COMPAT -Dopensearch.set.netty.runtime.available.processors=false)
      search_launcher=(-cp "$opensearch_jar:$(cat "$opensearch_classpath")" org.orvenna.stack.OpenSearchNode)
      return
      ;;
    opensearch-3)
      find_java21
      search_java=$java21
      # Java 23 removed COMPAT.
      search_flags=(-Djava.locale.providers=SPI,CLDR -Dopensearch.set.netty.runtime.available.processors=false)
      search_launcher=(org.orvenna.stack.OpenSearch3Node)
      ;;
    elasticsearch-8)
      search_java=$(java_bin)
      search_flags=(-Djava.locale.providers=CLDR -Des.set.netty.runtime.available.processors=false)
      search_launcher=(org.orvenna.stack.ElasticsearchNode)
      ;;
  esac
  cds_flags "$module" "$search_java"
  search_launcher=(-cp "$(module_jar "$module"):$(cat "$(module_classpath "$module")")" "${search_launcher[@]}")
}

# A single node holds no replicas, so that new indices turn green.
# OpenSearch: a persistent cluster setting (kept in the node's data); as a
# node setting the node takes it but index creation does not read it.
# Elasticsearch has no such setting: a legacy template of the lowest order
# gives every index that no composable template matches none (a data
# stream's template sets its own).
search_node_no_replicas() {
  local path body
  case ${SEARCH_KIND:-opensearch-2} in
    elasticsearch-*)
      path=_template/stack-no-replicas
      body='{"index_patterns":["*"],"order":-1,"settings":{"number_of_replicas":0}}'
      ;;
    *)
      path=_cluster/settings
      body='{"persistent":{"cluster.default_number_of_replicas":0}}'
      ;;
  esac
  curl -sf --max-time 10 -XPUT -H 'Content-Type: application/json' "$OPENSEARCH_URL/$path" -d "$body" >/dev/null
}

# --- class-data sharing ---------------------------------------------------

# A JVM started again from the same classpath maps the classes its first run
# archived at exit (AppCDS): a broker is ready in about half the time. The
# archives sit beside the classpaths they belong to, one per JDK, and go with
# every fetch. Each JVM that has no archive to use dumps one under a name of
# its own; a dump is adopted once the JVM that wrote it is gone.
cds_dir=$root/stack/target/cds

# java_id [JAVA]: the default java's, or JAVA's.
java_id() { "${1:-$(java_bin)}" -version 2>&1 | cksum | cut -d' ' -f1; }

# Sets the array `cds` to the flags of the JVM NAME (kafka, kafka-format,
# opensearch, and the modules of the other node kinds: opensearch3,
# elasticsearch8), run by the default java or by JAVA:
# cds_flags NAME [JAVA].
cds_flags() {
  local archive
  archive=$cds_dir/$1-$(java_id "${2:-}").jsa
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
    printf 'SEARCH_KIND=%q\n' "${SEARCH_KIND:-}"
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
    write_secure_env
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
# pick_port VAR BASE [HOST]. Stacks started at once (the test tiers start
# theirs in parallel) would pick the same free port before either listens
# on it, so each pick is noted with this script's PID in a file shared by
# all runs, under a lock, and a port noted by a running script is passed.
taken_ports=" "
ports_file=${TMPDIR:-/tmp}/orvenna-stack-ports
pick_port() {
  local candidate host=${3:-127.0.0.1} lock reserved
  exec {lock}>>"$ports_file.lock"
  flock -w 60 "$lock" || die "no lock on $ports_file.lock within 60 s"
  reserved=" $(live_reservations) "
  for ((candidate = $2; candidate < $2 + 1000; candidate++)); do
    case "$taken_ports$reserved" in *" $candidate "*) continue ;; esac
    if port_free "$host" "$candidate"; then
      taken_ports+="$candidate "
      echo "$candidate $$" >>"$ports_file"
      exec {lock}>&-
      printf -v "$1" '%s' "$candidate"
      return 0
    fi
  done
  exec {lock}>&-
  die "no free port of $host from $2 on"
}

# The ports that running scripts noted; the notes of ended ones go.
live_reservations() {
  local port pid kept=""
  [ -f "$ports_file" ] || return 0
  while read -r port pid; do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || continue
    kept+="$port $pid"$'\n'
    printf '%s ' "$port"
  done <"$ports_file"
  printf '%s' "$kept" >"$ports_file"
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
  ! secure_stack || { launch_secure_broker; return; }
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
  ! secure_stack || { await_secure_kafka; return; }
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
  ! secure_stack || { launch_secure_opensearch; return; }
  local address=${OPENSEARCH_URL#http://} log=$dir/opensearch/opensearch.log cds
  local host port search_java search_flags search_launcher
  host=$(host_of "$address")
  port=$(port_of "$address")
  search_node_launcher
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
  setsid "$search_java" -Xms1g -Xmx1g -XX:+UseG1GC -Djava.awt.headless=true "${cds[@]}" \
    -Dfile.encoding=UTF-8 "${search_flags[@]}" \
    -Dio.netty.noUnsafe=true -Dio.netty.noKeySetOptimization=true \
    -Dio.netty.recycler.maxCapacityPerThread=0 \
    -Dlog4j.shutdownHookEnabled=false -Dlog4j2.disable.jmx=true \
    -Dlog4j2.configurationFile="$dir/opensearch-log4j2.properties" \
    "${search_launcher[@]}" "${settings[@]}" </dev/null >>"$log" 2>&1 &
  OPENSEARCH_PID=$!
  OPENSEARCH_LOG=$log
}

opensearch_healthy() {
  ! secure_stack || { secure_opensearch_healthy; return; }
  curl -sf --max-time 5 "$OPENSEARCH_URL/_cluster/health?wait_for_status=yellow&timeout=2s" >/dev/null
}

opensearch_alive() { alive opensearch "$OPENSEARCH_PID" "$(opensearch_mark)" "$OPENSEARCH_LOG"; }

await_opensearch() {
  await opensearch "$opensearch_ready_s" opensearch_alive opensearch_healthy
}

start_opensearch() {
  local address=$2 port
  SEARCH_KIND=$search_kind
  OPENSEARCH_VERSION=$(search_node_version "$SEARCH_KIND")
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
  ! secure_stack || { launch_secure_etcd; return; }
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

etcd_healthy() {
  ! secure_stack || { secure_etcd_healthy; return; }
  ETCDCTL_API=3 etcdctl --endpoints "$ETCD_ENDPOINT" endpoint health
}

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

# fetch [--search KIND]: the default fetch, and the module of KIND.
cmd_fetch() {
  take_search_option "$@"
  fetch_secure_if_asked "${rest_args[@]+"${rest_args[@]}"}"
  fetch
  fetch_search_node "$search_kind"
  say "jars and launcher ready"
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
  local secure=0 secure_kafka=3 token_ttl=5 secure_asked=0
  take_search_option "$@"
  set -- "${rest_args[@]+"${rest_args[@]}"}"
  while (($#)); do
    case $1 in
      --brokers) brokers=${2:-}; shift ;;
      --no-kafka) kafka=0 ;;
      --no-opensearch) opensearch=0 ;;
      --no-etcd) etcd=0 ;;
      --es-small-write-queue) small_queue=1 ;;
      --secure) secure=1 ;;
      --secure-kafka) secure_kafka=${2:-}; secure_asked=1; shift ;;
      --etcd-token-ttl) token_ttl=${2:-}; secure_asked=1; shift ;;
      --address) address=${2:-}; shift ;;
      --kafka-address) kafka_address=${2:-}; shift ;;
      *) usage ;;
    esac
    shift
  done
  case $brokers in 1 | 3) ;; *) die "--brokers takes 1 or 3" ;; esac
  check_secure_options "$secure" "$brokers" "$secure_kafka" "$token_ttl" "$secure_asked"
  if ((secure)) && [ "$address$kafka_address" != 127.0.0.1 ]; then
    die "--secure runs on 127.0.0.1 only: it does not combine with --address or --kafka-address"
  fi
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
    if ((secure)); then fetch_secure "$secure_kafka"; else fetch; fi
    if ((opensearch)); then fetch_search_node "$search_kind"; fi
    adopt_archives
  fi
  if ((kafka)); then kafka_tool; fi
  # What an earlier stack left (data, logs, settings) goes; only the stack's
  # own entries, since DIR may be a folder of the caller's.
  rm -rf "$dir"/kafka-[0-9]* "$dir/opensearch" "$dir/etcd" "$dir/kafka-log4j2.properties" \
    "$dir/opensearch-log4j2.properties" "$(env_file)"
  remove_secure_files

  # If anything fails from here on, what was started stops again.
  trap 'stop_all >/dev/null 2>&1 || true' EXIT
  local begin
  begin=$(now)
  if ((secure)); then
    start_secure_stack "$kafka" "$opensearch" "$etcd" "$small_queue" "$secure_kafka" "$token_ttl" "$begin"
    trap - EXIT
    say "env: $(env_file)"
    return
  fi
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
    search_node_no_replicas || die "$(search_node_name "$SEARCH_KIND") refused the replica default"
    say "$(search_node_name "$SEARCH_KIND") $OPENSEARCH_VERSION ready at $OPENSEARCH_URL after $(since "$begin") s"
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
      opensearch) address=${OPENSEARCH_URL:-}${SEARCH_KIND:+ $SEARCH_KIND} ;;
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
      fetch_for_stack
      adopt_archives
      kafka_tool
      launch_broker "$n"
      write_env
      await_kafka "$n"
      ;;
    opensearch)
      [ -n "$OPENSEARCH_URL" ] || die "this stack has no OpenSearch"
      ! ours "$OPENSEARCH_PID" "$(opensearch_mark)" || die "opensearch already runs (pid $OPENSEARCH_PID)"
      fetch_for_stack
      fetch_search_node "${SEARCH_KIND:-opensearch-2}"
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

# shellcheck source=scripts/stack-secure.sh
. "$root/scripts/stack-secure.sh"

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
  fetch) cmd_fetch "$@" ;;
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
