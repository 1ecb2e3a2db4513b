#!/usr/bin/env bash
# Checks the secure local stack (scripts/stack.sh start --secure) with the
# standard tools, in a folder of its own (a stack in .stack/ is left alone),
# in about a minute:
#   - Kafka: lines produced and read by a group through SASL_SSL with
#     SCRAM-SHA-256, SCRAM-SHA-512 and PLAIN, and through SSL with the client
#     certificate (tools/orvenna-kafka, librdkafka); a SCRAM login with
#     Kafka's Java client; a wrong password, an unrelated authority, no
#     client certificate and one of another authority are refused;
#   - OpenSearch: _cluster/health, HEAD /, bulk requests (new indices, a
#     data stream, an ingest pipeline) and GET _ingest/pipeline/* by the
#     service's user (curl -u, from a config on a pipe) and by its client
#     certificate; the admin certificate counts what they stored and reads
#     the security configuration; no credentials and a wrong password get
#     401, the user's deletes and searches and a certificate without a role
#     403, an unrelated authority fails;
#   - etcd: the service's certificate and the password login read and watch
#     /vendrik/ and may not write; a certificate without a user and no
#     certificate at all are refused; a password token works, outlives the
#     TTL while used, and expires once left unused for the TTL;
#   - the secrets: files of mode 0600 in folders of 0700, and no password in
#     any log, in stack.env, in what the checks printed or on a command line;
#   - stop: no process of the stack is left.
#
#   stack-smoke-secure.sh [--secure-kafka 3|4]     (also: stack-smoke.sh --secure ...)
#
# On Kafka 4 (--secure-kafka 4) with a librdkafka older than 2.6.1 the SCRAM
# logins are expected to be refused (that librdkafka cannot log in with
# SCRAM to a Kafka 4 broker): the checks then assert the refusal. Ends with
# "secure stack smoke: N passed, N failed"; the status is non-zero when a
# check failed. ORVENNA_KAFKA_TOOL as for scripts/stack.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

kafka_line=3
case ${1:-} in
  "") ;;
  --secure-kafka) kafka_line=${2:-}; shift 2 ;;
  *) echo "usage: stack-smoke-secure.sh [--secure-kafka 3|4]" >&2; exit 2 ;;
esac
(($# == 0)) || { echo "usage: stack-smoke-secure.sh [--secure-kafka 3|4]" >&2; exit 2; }

dir=$(mktemp -d /tmp/orvenna-secure-smoke.XXXXXX)
stack() { ./scripts/stack.sh "$@" --dir "$dir"; }
watchers=()
cleanup() {
  local pid
  for pid in "${watchers[@]+"${watchers[@]}"}"; do kill "$pid" 2>/dev/null || true; done
  stack stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

passed=0
failed=0
# check WHAT COMMAND...: runs COMMAND, counts and reports the outcome; what
# a failed command printed is shown. Every output is kept in $dir/checks/,
# where the secrets check looks for passwords.
mkdir -p "$dir/checks"
check() {
  local what=$1 log
  shift
  log=$dir/checks/$((passed + failed + 1)).log
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "ok    $what"
  else
    failed=$((failed + 1))
    echo "FAIL  $what"
    tail -n 20 "$log" | sed 's/^/      /'
  fi
}
equals() { [ "$1" = "$2" ] || { echo "got '$1', expected '$2'"; return 1; }; }
# fails_with PATTERN COMMAND...: COMMAND fails and says PATTERN (an
# extended regular expression), so that it failed for the reason meant.
fails_with() {
  local pattern=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "$out" | tail -n 5
    echo "succeeded, expected a failure saying /$pattern/"
    return 1
  fi
  grep -qE -- "$pattern" <<<"$out" || { echo "$out" | tail -n 5; echo "failed without /$pattern/"; return 1; }
}
# Polls COMMAND every 0.2 s until it succeeds, for SECONDS at most.
eventually() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 5; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  "$@"
}

begin=$EPOCHREALTIME
stack start --secure --secure-kafka "$kafka_line"
echo "secure stack started in $(awk -v a="$begin" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
# shellcheck disable=SC1091
reload_env() { set -a; . "$dir/stack.env"; set +a; }
reload_env
stack status || true

# An authority the stack does not trust, with a client certificate of its own.
other=$dir/other-authority
mkdir -p "$other"
(
  cd "$other" &&
    openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ca.key \
      -days 1 -subj "/O=Elsewhere/CN=another authority" -out ca.pem &&
    openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout client.key \
      -subj "/O=Elsewhere/CN=$KAFKA_SASL_USER" -out client.csr &&
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 1 -out client.pem
) >"$dir/other-authority.log" 2>&1 || { echo "openssl could not make the other authority" >&2; exit 1; }
wrong_password=$dir/wrong.password
printf 'not-the-password' >"$wrong_password"

# --- Kafka ---
kafka() { "$KAFKA_TOOL" --timeout 20 "$@"; }
# sasl_with MECHANISM PASSWORD_FILE CA COMMAND...: through the SASL_SSL
# listener; sasl MECHANISM COMMAND... with the stack's password and authority.
sasl_with() {
  local mechanism=$1 password=$2 ca=$3
  shift 3
  "$KAFKA_TOOL" --bootstrap "$KAFKA_SASL_SSL" --timeout 20 -X security.protocol=SASL_SSL \
    -X sasl.mechanisms="$mechanism" -X sasl.username="$KAFKA_SASL_USER" --password-file "$password" \
    -X ssl.ca.location="$ca" "$@"
}
sasl() { sasl_with "$1" "$KAFKA_PASSWORD_FILE" "$STACK_CA_FILE" "${@:2}"; }
# mtls CA CERT KEY COMMAND...: through the SSL listener (CERT "" for none).
mtls() {
  local ca=$1 cert=$2 key=$3
  shift 3
  local client=()
  [ -z "$cert" ] || client=(-X ssl.certificate.location="$cert" -X ssl.key.location="$key")
  "$KAFKA_TOOL" --bootstrap "$KAFKA_SSL" --timeout 20 -X security.protocol=SSL \
    -X ssl.ca.location="$ca" "${client[@]}" "$@"
}
service_mtls() { mtls "$STACK_CA_FILE" "$STACK_CLIENT_CERT" "$STACK_CLIENT_KEY" "$@"; }
read_count() { grep -c "^$1 " || true; }

# round_trip NAME CLIENT...: 1,000 lines produced through CLIENT into a fresh
# topic and read back by a group through it.
round_trip() {
  local name=$1
  shift
  kafka create-topic "secure-$name" --partitions 2 &&
    "$@" produce "secure-$name" --count 1000 --prefix "$name" &&
    equals "$("$@" consume "secure-$name" --group "secure-$name" --count 1000 | read_count "$name")" 1000
}

rdkafka_version=$(pkg-config --modversion rdkafka 2>/dev/null || echo 0)
scram_works=1
if [ "$kafka_line" = 4 ] && [ "$(printf '%s\n' "$rdkafka_version" 2.6.1 | sort -V | head -n1)" != 2.6.1 ]; then
  scram_works=0
fi
check "the tools' PLAINTEXT listener answers" kafka metadata --expect-brokers 1
for mechanism in SCRAM-SHA-256 SCRAM-SHA-512; do
  if ((scram_works)); then
    check "SASL_SSL $mechanism: 1,000 lines produced and read by a group" round_trip "${mechanism,,}" sasl "$mechanism"
  else
    check "SASL_SSL $mechanism on Kafka $KAFKA_VERSION with librdkafka $rdkafka_version: refused (known: fixed in 2.6.1)" \
      fails_with "Authentication failed" sasl "$mechanism" --timeout 3 metadata
  fi
done
# Kafka's own Java client (the secure module's kafka-clients 3.9) logs in
# with SCRAM whatever the broker's version: the users are right also where
# librdkafka is refused.
java_scram_login() {
  "${JAVA_HOME:+$JAVA_HOME/bin/}java" -cp "$(cat stack/kafka-secure/target/classpath.txt)" \
    stack/kafka-secure/ScramLogin.java "$KAFKA_SASL_SSL" "$1" "$KAFKA_SASL_USER" "$KAFKA_PASSWORD_FILE" \
    "$STACK_CA_FILE"
}
for mechanism in SCRAM-SHA-256 SCRAM-SHA-512; do
  check "SASL_SSL $mechanism with Kafka's Java client: logged in" java_scram_login "$mechanism"
done
check "SASL_SSL PLAIN: 1,000 lines produced and read by a group" round_trip plain sasl PLAIN
check "SSL with the client certificate: 1,000 lines produced and read by a group" round_trip mtls service_mtls
check "SASL_SSL PLAIN with a wrong password is refused" \
  fails_with "Authentication failed" sasl_with PLAIN "$wrong_password" "$STACK_CA_FILE" --timeout 3 metadata
if ((scram_works)); then
  check "SASL_SSL SCRAM-SHA-512 with a wrong password is refused" \
    fails_with "Authentication failed" sasl_with SCRAM-SHA-512 "$wrong_password" "$STACK_CA_FILE" --timeout 3 metadata
fi
check "SASL_SSL with an unrelated authority fails" \
  fails_with "certificate verify failed" sasl_with PLAIN "$KAFKA_PASSWORD_FILE" "$other/ca.pem" --timeout 3 metadata
check "SSL with an unrelated authority fails" \
  fails_with "certificate verify failed" mtls "$other/ca.pem" "$STACK_CLIENT_CERT" "$STACK_CLIENT_KEY" --timeout 3 metadata
check "SSL without a client certificate is refused" \
  fails_with "alert bad certificate" mtls "$STACK_CA_FILE" "" "" --timeout 3 metadata
check "SSL with a client certificate of another authority is refused" \
  fails_with "alert certificate unknown" mtls "$STACK_CA_FILE" "$other/client.pem" "$other/client.key" --timeout 3 metadata

# --- OpenSearch ---
node() { curl -s --max-time 30 --cacert "$STACK_CA_FILE" "$@"; }
# The password goes to curl in a config read from a pipe, not on its
# command line.
as_user() {
  node -K <(printf 'user = "%s:%s"\n' "$OPENSEARCH_USER" "$(<"${password_file:-$OPENSEARCH_PASSWORD_FILE}")") "$@"
}
as_cert() { node --cert "$STACK_CLIENT_CERT" --key "$STACK_CLIENT_KEY" "$@"; }
as_admin() { node --cert "$STACK_ADMIN_CERT" --key "$STACK_ADMIN_KEY" "$@"; }
status_of() { "$@" -o /dev/null -w '%{http_code}'; }
bulk_lines() { printf '{"%s":{"_index":"%s"}}\n{"message":"line %s","@timestamp":"2024-05-01T00:00:00Z"}\n' "$@"; }
# bulk WHO QUERY: the body on standard input, into _bulk; true when every
# item was stored.
bulk() {
  "$1" -H 'Content-Type: application/x-ndjson' -XPOST "$OPENSEARCH_URL/_bulk$2" --data-binary @- |
    grep -q '"errors":false'
}
count_of() { as_admin "$OPENSEARCH_URL/$1/_count" | sed -n 's/.*"count":\([0-9]*\).*/\1/p'; }

check "the user reads _cluster/health" equals "$(status_of as_user "$OPENSEARCH_URL/_cluster/health")" 200
check "the user's HEAD / answers 200" equals "$(status_of as_user -I "$OPENSEARCH_URL/")" 200
check "the user bulk-indexes into a new index" bulk as_user '?refresh=true' < <(
  bulk_lines index logs-smoke-user 1 index logs-smoke-user 2 index logs-smoke-user 3)
# A data stream's template and an ingest pipeline (without processors: the
# node has no ingest module), made by the admin.
stream_and_pipeline() {
  as_admin -f -XPUT -H 'Content-Type: application/json' "$OPENSEARCH_URL/_index_template/smoke-stream" \
    -d '{"index_patterns":["logs-stream-*"],"data_stream":{},"priority":100}' &&
    as_admin -f -XPUT -H 'Content-Type: application/json' "$OPENSEARCH_URL/_ingest/pipeline/smoke" \
      -d '{"description":"passes documents on","processors":[]}'
}
check "the admin makes a data stream's template and an ingest pipeline" stream_and_pipeline
check "the user bulk-creates into a data stream (logs-*)" bulk as_user '?refresh=true' < <(
  bulk_lines create logs-stream-smoke 1)
check "the user reads _ingest/pipeline/*" grep -q '"smoke"' < <(as_user -f "$OPENSEARCH_URL/_ingest/pipeline/*")
check "the user bulk-indexes through an ingest pipeline" bulk as_user '?pipeline=smoke&refresh=true' < <(
  bulk_lines index logs-smoke-pipeline 1)
check "the client certificate reads _cluster/health" equals "$(status_of as_cert "$OPENSEARCH_URL/_cluster/health")" 200
check "the client certificate bulk-indexes" bulk as_cert '?refresh=true' < <(
  bulk_lines index logs-smoke-cert 1 index logs-smoke-cert 2)
check "the admin counts what they stored" equals \
  "$(count_of logs-smoke-user) $(count_of logs-stream-smoke) $(count_of logs-smoke-pipeline) $(count_of logs-smoke-cert)" "3 1 1 2"
check "no credentials: 401 on _cluster/health" equals "$(status_of node "$OPENSEARCH_URL/_cluster/health")" 401
check "no credentials: 401 on _bulk" equals "$(bulk_lines index logs-smoke-none 1 | status_of node \
  -H 'Content-Type: application/x-ndjson' -XPOST "$OPENSEARCH_URL/_bulk" --data-binary @-)" 401
check "a wrong password: 401" equals "$(password_file=$wrong_password status_of as_user "$OPENSEARCH_URL/_cluster/health")" 401
check "the user may not delete an index: 403" equals "$(status_of as_user -XDELETE "$OPENSEARCH_URL/logs-smoke-user")" 403
check "the user may not search: 403" equals "$(status_of as_user "$OPENSEARCH_URL/logs-smoke-user/_search")" 403
check "a certificate of the authority whose name has no role: 403" equals "$(status_of node \
  --cert "$STACK_GUEST_CERT" --key "$STACK_GUEST_KEY" "$OPENSEARCH_URL/_cluster/health")" 403
check "the admin certificate reads the security configuration" grep -q "\"$OPENSEARCH_USER\"" < <(
  as_admin -f "$OPENSEARCH_URL/_plugins/_security/api/internalusers")
check "an unrelated authority fails the node's TLS" fails_with "SSL certificate problem" \
  curl -sS --max-time 10 --cacert "$other/ca.pem" "$OPENSEARCH_URL/"
check "plain HTTP gets no answer from the node" fails_with "Empty reply from server" \
  curl -sSf --max-time 10 "http://${OPENSEARCH_URL#https://}/"

# --- etcd ---
# etcd_as CERT KEY ARGS...: etcdctl with that client certificate.
etcd_as() {
  local cert=$1 key=$2
  shift 2
  ETCDCTL_API=3 etcdctl --endpoints "$ETCD_TLS_ENDPOINT" --cacert "$STACK_CA_FILE" --cert "$cert" \
    --key "$key" --dial-timeout 5s --command-timeout 10s "$@"
}
as_root() { etcd_as "$STACK_ADMIN_CERT" "$STACK_ADMIN_KEY" "$@"; }
as_service() { etcd_as "$STACK_CLIENT_CERT" "$STACK_CLIENT_KEY" "$@"; }
as_guest() { etcd_as "$STACK_GUEST_CERT" "$STACK_GUEST_KEY" "$@"; }
# The password goes to etcdctl in its environment, not on its command line.
as_password() { ETCDCTL_USER=$ETCD_USER ETCDCTL_PASSWORD=$(<"$ETCD_PASSWORD_FILE") as_guest "$@"; }
keys_of() { "$@" get --prefix /vendrik/ --keys-only | grep . | tr '\n' ' '; }
agent='[{"style":"default","path":"/var/log/nginx/access.log","topic":"nginx"}]'

write_keys() {
  as_root put /vendrik/config/smoke-agent "$agent" && as_root put /vendrik/active/smoke-agent 1 &&
    as_root put /outside 1
}
check "root (the admin certificate) writes the agents' keys" write_keys
check "the service's certificate reads /vendrik/" \
  equals "$(keys_of as_service)" "/vendrik/active/smoke-agent /vendrik/config/smoke-agent "
check "the service's certificate may not write /vendrik/" fails_with "permission denied" as_service put /vendrik/active/x 1
check "the service's certificate may not read outside /vendrik/" fails_with "permission denied" as_service get /outside
check "the password login reads /vendrik/" \
  equals "$(keys_of as_password)" "/vendrik/active/smoke-agent /vendrik/config/smoke-agent "
check "the password login may not write /vendrik/" fails_with "permission denied" as_password put /vendrik/active/x 1
check "a certificate that names no user, without a password, may not read" \
  fails_with "permission denied|user name is empty" as_guest get --prefix /vendrik/
# etcd_refuses REASON CLIENT...: CLIENT's request fails and etcd logs that it
# rejected a connection for REASON. The client only sees the connection end
# (etcdctl: its deadline passes; curl: a reset, or the alert, as it falls).
etcd_refuses() {
  local reason=$1 before
  shift
  before=$(grep -cF -- "$reason" "$ETCD_LOG" || true)
  if "$@"; then
    echo "the request went through"
    return 1
  fi
  eventually 5 more_lines_than "$before" "$reason" "$ETCD_LOG"
}
more_lines_than() { [ "$(grep -cF -- "$2" "$3" || true)" -gt "$1" ]; }
check "no client certificate: refused" etcd_refuses "tls: client didn't provide a certificate" \
  curl -sS --max-time 10 --cacert "$STACK_CA_FILE" -XPOST "$ETCD_TLS_ENDPOINT/v3/kv/range" -d '{}'
check "a client certificate of another authority: refused" \
  etcd_refuses "x509: certificate signed by unknown authority" \
  curl -sS --max-time 10 --cacert "$STACK_CA_FILE" --cert "$other/client.pem" --key "$other/client.key" \
    -XPOST "$ETCD_TLS_ENDPOINT/v3/kv/range" -d '{}'

# start_watch WHO REVISION OUT: etcdctl watches /vendrik/ from REVISION on
# in the background, as the service's certificate (service) or the password
# login (password), into OUT; its PID (etcdctl's own: the subshell execs it)
# in watcher.
start_watch() {
  local who=$1 revision=$2 out=$3
  (
    cert=$STACK_CLIENT_CERT key=$STACK_CLIENT_KEY
    if [ "$who" = password ]; then
      cert=$STACK_GUEST_CERT key=$STACK_GUEST_KEY
      ETCDCTL_USER=$ETCD_USER ETCDCTL_PASSWORD=$(<"$ETCD_PASSWORD_FILE")
      export ETCDCTL_USER ETCDCTL_PASSWORD
    fi
    ETCDCTL_API=3 exec etcdctl --endpoints "$ETCD_TLS_ENDPOINT" --cacert "$STACK_CA_FILE" --cert "$cert" \
      --key "$key" --dial-timeout 5s watch --prefix /vendrik/ --rev "$revision"
  ) >"$out" 2>&1 &
  watcher=$!
  watchers+=("$watcher")
}

# watch_sees WHO KEY: a watch of /vendrik/ from the next revision on sees KEY
# once root writes it (from that revision, so that a watch that starts late
# misses nothing).
watch_sees() {
  local who=$1 key=$2 revision out=$dir/watch-$1.out pid watcher
  revision=$(as_root get /vendrik/ --prefix -w json | sed -n 's/.*"revision":\([0-9]*\).*/\1/p')
  [ -n "$revision" ] || { echo "no revision"; return 1; }
  start_watch "$who" $((revision + 1)) "$out"
  pid=$watcher
  as_root put "$key" 1 >/dev/null
  eventually 10 grep -qx -- "$key" "$out"
  local found=$?
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$found" = 0 ] || { cat "$out"; return 1; }
}
check "a watch with the service's certificate sees a new key" watch_sees service /vendrik/active/watched-1
check "a watch with the password login sees a new key" watch_sees password /vendrik/active/watched-2

# The token of a password login, through etcd's JSON gateway (which takes
# only client certificates without a common name: the guest's). The
# password goes in the body from a pipe; the token in a header file.
gateway() {
  curl -s --max-time 10 --cacert "$STACK_CA_FILE" --cert "$STACK_GUEST_CERT" --key "$STACK_GUEST_KEY" \
    -XPOST "$ETCD_TLS_ENDPOINT/v3/$1" "${@:2}"
}
token_header=$dir/token.header
login() {
  local token
  token=$(printf '{"name":"%s","password":"%s"}' "$ETCD_USER" "$(<"$ETCD_PASSWORD_FILE")" |
    gateway auth/authenticate -d @- | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ -n "$token" ] || { echo "no token"; return 1; }
  (umask 077 && printf 'Authorization: %s\n' "$token" >"$token_header")
}
# The keys under /vendrik/ read with the token (base64 in the JSON).
read_with_token() {
  gateway kv/range -H "@$token_header" \
    -d "{\"key\":\"$(printf /vendrik/ | base64)\",\"range_end\":\"$(printf /vendrik0 | base64)\",\"keys_only\":true}"
}
token_reads() { read_with_token | grep -q '"kvs"'; }
# Used every second for the TTL and two seconds more, it stays valid: each
# use renews it.
token_outlives_ttl_in_use() {
  local i
  for ((i = 0; i < ETCD_TOKEN_TTL + 2; i++)); do
    sleep 1
    token_reads || { echo "refused after $((i + 1)) s of use"; read_with_token; return 1; }
  done
}
login_and_read() { login && token_reads; }
check "the password login gets a token, which reads /vendrik/" login_and_read
check "the token in use outlives the TTL (${ETCD_TOKEN_TTL} s)" token_outlives_ttl_in_use
# Any use renews a token, so its expiry cannot be polled: the check leaves
# it unused for the TTL and two seconds (etcd drops expired tokens each
# second), once.
sleep $((ETCD_TOKEN_TTL + 2))
check "the token left unused for the TTL is refused" grep -q 'invalid auth token' < <(read_with_token)

# --- secrets ---
passwords=("$KAFKA_PASSWORD_FILE" "$OPENSEARCH_PASSWORD_FILE" "$ETCD_PASSWORD_FILE" "$ETCD_ROOT_PASSWORD_FILE"
  "$dir/secrets/kafka-keystore.password")
mode_of() { stat -c '%a' "$@" | sort -u | tr '\n' ' '; }
check "password and key files have mode 0600" equals \
  "$(mode_of "${passwords[@]}" "$dir"/tls/*.key "$dir/tls/kafka-keystore.p12" "$dir/kafka-1/server.properties")" "600 "
check "the secrets, certificates and etcd data folders have mode 0700" equals \
  "$(mode_of "$dir/secrets" "$dir/tls" "$dir/etcd/data")" "700 "
# Where a password may be: its own file, the broker's settings (the PLAIN
# user and the key store) and etcd's data: etcd 3.4 writes a new user's
# password into its write-ahead log (3.5 hashes it first), in a folder of
# mode 0700. Everything else in the folder (logs, stack.env, the node's
# configuration and data, the broker's data, what the checks printed) holds
# none.
no_password_leaks() {
  local file found=0
  for file in "${passwords[@]}"; do
    if grep -rlF --exclude-dir=secrets --exclude-dir=data --exclude=server.properties -- "$(<"$file")" "$dir" ||
      grep -rlF -- "$(<"$file")" "$dir/kafka-1/data" "$dir/opensearch/data"; then
      found=1
    fi
  done
  ((!found))
}
check "no password in a log, stack.env, the node's configuration or the checks' output" no_password_leaks
no_password_on_command_lines() {
  local pid file found=0
  for pid in $(pgrep -f -- "$dir"); do
    for file in "${passwords[@]}"; do
      if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$(<"$file")"; then
        echo "pid $pid has a password on its command line"
        found=1
      fi
    done
  done
  ((!found))
}
check "no password on a command line of the stack's processes" no_password_on_command_lines

# --- stop ---
check "stop" stack stop
check "no process of the stack is left" equals "$(pgrep -f "$dir" || true)" ""

echo "secure stack smoke: $passed passed, $failed failed"
[ "$failed" = 0 ]
