# shellcheck shell=bash
# The secured peers of the local stack (`scripts/stack.sh start --secure`).
# Sourced by stack.sh, not a command of its own: it uses stack.sh's helpers
# (pick_port, cds_flags, await, write_env, ...) and its variables ($dir,
# $root). One certificate authority made with openssl, its certificates, and
# random passwords in files of mode 0600, in the stack folder; then, each in
# place of the plain peer, under the same name, folder and PID mark (so stop,
# status and the stop-*/start-* commands treat it as the plain one):
#   - one Kafka broker, 3.9 (4.x with --secure-kafka 4): PLAINTEXT for the
#     tools, SASL_SSL (SCRAM-SHA-256, SCRAM-SHA-512, PLAIN) and SSL with a
#     client certificate required;
#   - an OpenSearch 2.19.4 node with its security plugin: TLS on HTTP and on
#     the transport layer, the service's internal user, client-certificate
#     logins, the admin by certificate;
#   - etcd with TLS and client certificates required, and authentication: the
#     service's user may read and watch /vendrik/ only; a token lives
#     --etcd-token-ttl seconds (5) unused.
# One name is the service's everywhere: the Kafka SASL user, the OpenSearch
# user, the etcd user and the common name of the client certificate.

service_user=orvenna
admin_cn=root
secure_org="Orvenna stack"
etcd_reader_role=orvenna-reader

# A stack.env sourced into the caller's environment must not make a plain
# stack secure: load_env sets this from the stack's own file.
STACK_SECURE=0

secure_stack() { [ "${STACK_SECURE:-0}" = 1 ]; }

# --- Maven: the secure modules (mvn -P secure) -------------------------------

kafka_secure_classpath=$root/stack/kafka-secure/target/classpath.txt
opensearch_secure_classpath=$root/stack/opensearch-secure/target/classpath.txt
opensearch_secure_jar=$root/stack/opensearch-secure/target/stack-opensearch-secure-1.0.0.jar
security_plugin_dir=$root/stack/opensearch-secure/target/opensearch-security

# The secure jars are there, from the Maven repository in use, with the
# plugin of the version the module names, and the launcher is newer than
# its sources.
secure_fetched() {
  local plugin_jar
  plugin_jar=$security_plugin_dir/opensearch-security-$(module_property opensearch-secure opensearch.security.version).jar
  [ "$(cat "$root/stack/target/maven-repo-secure" 2>/dev/null)" = "$(maven_repo)" ] &&
    classpath_present "$kafka_secure_classpath" && classpath_present "$opensearch_secure_classpath" &&
    [ "$kafka_secure_classpath" -nt "$root/stack/kafka-secure/pom.xml" ] &&
    [ "$opensearch_secure_classpath" -nt "$root/stack/opensearch-secure/pom.xml" ] &&
    [ -f "$plugin_jar" ] && [ -f "$opensearch_secure_jar" ] &&
    [ -z "$(find "$root/stack/opensearch-secure/src" -newer "$opensearch_secure_jar" -type f)" ]
}

# fetch_secure [3|4]: the secure modules; with 4 also the plain ones, whose
# Kafka 4 jars that broker runs on.
fetch_secure() {
  if [ "${1:-3}" = 4 ]; then fetch; fi
  if secure_fetched; then
    return 0
  fi
  command -v mvn >/dev/null || die "Maven (mvn) is missing: scripts/install-deps.sh installs it"
  local log=$root/stack/target/maven-secure.log
  mkdir -p "$root/stack/target"
  say "fetching Kafka $(module_property kafka-secure kafka.secure.version)," \
    "OpenSearch $(module_property opensearch-secure opensearch.secure.version) and its security plugin" \
    "from Maven Central into $(maven_repo) (about 110 MB on the first run), building the launcher"
  if ! mvn -B -q -f "$root/stack/pom.xml" -P secure -pl kafka-secure,opensearch-secure package >"$log" 2>&1; then
    if grep -qiE 'could not transfer|unknown ?host|connection refused|connect timed out|network is unreachable|no route to host|could not resolve' "$log"; then
      die "cannot reach Maven Central to fetch the secure stack's jars (Maven's output: $log)"
    fi
    die "Maven could not build the secure stack (its output: $log)"
  fi
  maven_repo >"$root/stack/target/maven-repo-secure"
  # Archives of the old jars would only be refused.
  rm -f "$cds_dir"/kafka-secure-* "$cds_dir"/opensearch-secure-*
  secure_fetched || die "Maven ran but left no secure classpath (its output: $log)"
}

# What a restart of this stack's broker or node needs.
fetch_for_stack() {
  if secure_stack; then fetch_secure "$KAFKA_SECURE"; else fetch; fi
}

# `stack.sh fetch --secure`: the secure modules too.
fetch_secure_if_asked() {
  case ${1:-} in
    "") ;;
    --secure) (($# == 1)) || usage; fetch_secure 4 ;;
    *) usage ;;
  esac
}

# --- options -----------------------------------------------------------------

# check_secure_options SECURE BROKERS KAFKA_LINE TOKEN_TTL ASKED: the secure
# options make sense together (ASKED: 1 when --secure-kafka or
# --etcd-token-ttl was given).
check_secure_options() {
  local secure=$1 brokers=$2 line=$3 ttl=$4 asked=$5
  if ((!secure)); then
    ((!asked)) || die "--secure-kafka and --etcd-token-ttl go with --secure"
    return 0
  fi
  [ "$brokers" = 1 ] || die "--secure runs one broker"
  case $line in 3 | 4) ;; *) die "--secure-kafka takes 3 or 4" ;; esac
  [[ $ttl =~ ^[1-9][0-9]{0,4}$ ]] || die "--etcd-token-ttl takes whole seconds, 1 to 99999"
}

# --- certificates and passwords ----------------------------------------------

tls_dir() { echo "$dir/tls"; }
secrets_dir() { echo "$dir/secrets"; }

remove_secure_files() {
  rm -rf "$(tls_dir)" "$(secrets_dir)" "$dir/openssl.log" "$dir/kafka-log4j.properties"
}

# new_password FILE: 24 random URL-safe characters, no line feed, mode 0600.
new_password() {
  (umask 077 && head -c 18 /dev/urandom | base64 | tr '+/' '-_' | tr -d '\n' >"$1")
}

# new_key NAME: an EC P-256 key, PKCS#8 (every peer and client reads it).
new_key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"
}

# new_certificate NAME SUBJECT EXTENSIONS: NAME.pem and NAME.key, signed by the
# stack's authority (ca.pem), valid for 30 days.
new_certificate() {
  local name=$1 subject=$2 extensions=$3
  new_key "$name" &&
    openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr" &&
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -days 30 \
      -set_serial "0x$(openssl rand -hex 16)" -extfile <(printf '%s\n' "$extensions") -out "$name.pem" &&
    rm -f "$name.csr"
}

client_extensions="basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth"

# The authority and its certificates, in DIR/tls (mode 0700, keys 0600):
#   ca.pem       the authority every peer and client trusts
#   server.*     the broker, the node (HTTP and transport: its DN is the
#                node's in nodes_dn) and etcd: SAN 127.0.0.1 and localhost
#   client.*     CN=orvenna: the service (Kafka's SSL listener, the node's
#                certificate login, etcd's user orvenna without a password)
#   guest.*      no common name: etcd's password login (etcd wants a client
#                certificate from everyone; one without a CN names no user,
#                and its gateway takes no certificate that has one)
#   admin.*      CN=root: the node's admin_dn and etcd's root
make_certificates() {
  local tls
  tls=$(tls_dir)
  (
    umask 077
    mkdir -p "$tls" && cd "$tls" || exit 1
    new_key ca &&
      openssl req -x509 -new -key ca.key -days 30 -subj "/O=$secure_org/CN=$secure_org authority" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out ca.pem &&
      new_certificate server "/O=$secure_org/CN=localhost" "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=IP:127.0.0.1,DNS:localhost" &&
      new_certificate client "/O=$secure_org/CN=$service_user" "$client_extensions" &&
      new_certificate guest "/O=$secure_org/OU=password login" "$client_extensions" &&
      new_certificate admin "/O=$secure_org/CN=$admin_cn" "$client_extensions"
  ) >"$dir/openssl.log" 2>&1 || die "openssl could not make the stack's certificates (its output: $dir/openssl.log)"
  STACK_CA_FILE=$tls/ca.pem
  STACK_CLIENT_CERT=$tls/client.pem
  STACK_CLIENT_KEY=$tls/client.key
  STACK_GUEST_CERT=$tls/guest.pem
  STACK_GUEST_KEY=$tls/guest.key
  STACK_ADMIN_CERT=$tls/admin.pem
  STACK_ADMIN_KEY=$tls/admin.key
}

make_secrets_dir() { (umask 077 && mkdir -p "$(secrets_dir)"); }

# The secure keys of stack.env, printed by write_env.
write_secure_env() {
  local var
  printf 'STACK_SECURE=%q\n' "${STACK_SECURE:-0}"
  secure_stack || return 0
  for var in STACK_CA_FILE STACK_CLIENT_CERT STACK_CLIENT_KEY STACK_GUEST_CERT STACK_GUEST_KEY \
    STACK_ADMIN_CERT STACK_ADMIN_KEY \
    KAFKA_SECURE KAFKA_SASL_SSL KAFKA_SSL KAFKA_SASL_USER KAFKA_PASSWORD_FILE \
    OPENSEARCH_SECURE_URL OPENSEARCH_USER OPENSEARCH_PASSWORD_FILE \
    ETCD_TLS_ENDPOINT ETCD_USER ETCD_PASSWORD_FILE ETCD_ROOT_USER ETCD_ROOT_PASSWORD_FILE ETCD_TOKEN_TTL; do
    printf '%s=%q\n' "$var" "${!var:-}"
  done
}

# --- Kafka -------------------------------------------------------------------

# The broker's settings, mode 0600: they hold the PLAIN password and the
# key store's. The tools and the other brokers' traffic (none: one broker)
# stay on PLAINTEXT; the clients under test use SASL_SSL or SSL.
write_secure_broker_properties() {
  local port=${KAFKA_BROKER_1##*:} controller=${KAFKA_BROKER_1_CONTROLLER##*:}
  local sasl=${KAFKA_SASL_SSL##*:} ssl=${KAFKA_SSL##*:} password keystore_password
  password=$(<"$KAFKA_PASSWORD_FILE")
  keystore_password=$(<"$(secrets_dir)/kafka-keystore.password")
  (umask 077 && cat >"$(broker_mark 1)") <<PROPS
# The secure broker of the local stack (scripts/stack.sh start --secure).
process.roles=broker,controller
node.id=1
controller.quorum.voters=1@127.0.0.1:$controller
listeners=PLAINTEXT://127.0.0.1:$port,SASL_SSL://127.0.0.1:$sasl,SSL://127.0.0.1:$ssl,CONTROLLER://127.0.0.1:$controller
advertised.listeners=PLAINTEXT://127.0.0.1:$port,SASL_SSL://127.0.0.1:$sasl,SSL://127.0.0.1:$ssl
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,SASL_SSL:SASL_SSL,SSL:SSL,CONTROLLER:PLAINTEXT
log.dirs=$dir/kafka-1/data
num.partitions=1
default.replication.factor=1
min.insync.replicas=1
offsets.topic.replication.factor=1
transaction.state.log.replication.factor=1
transaction.state.log.min.isr=1
offsets.topic.num.partitions=10
group.initial.rebalance.delay.ms=0
num.network.threads=2
num.io.threads=4
# TLS on both secure listeners: the server certificate in a PKCS#12 store,
# the stack's authority as a PEM trust store.
ssl.keystore.type=PKCS12
ssl.keystore.location=$(tls_dir)/kafka-keystore.p12
ssl.keystore.password=$keystore_password
ssl.key.password=$keystore_password
ssl.truststore.type=PEM
ssl.truststore.location=$STACK_CA_FILE
listener.name.ssl.ssl.client.auth=required
# SCRAM users live in the cluster's metadata (written at format time with
# --add-scram); the PLAIN user lives here.
listener.name.sasl_ssl.sasl.enabled.mechanisms=SCRAM-SHA-512,SCRAM-SHA-256,PLAIN
listener.name.sasl_ssl.scram-sha-512.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
listener.name.sasl_ssl.scram-sha-256.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
listener.name.sasl_ssl.plain.sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required user_$KAFKA_SASL_USER="$password";
PROPS
}

# Kafka 3.9 logs through reload4j (log4j 1 properties); 4.x through log4j 2
# (write_kafka_log4j).
write_kafka_log4j1() {
  cat >"$dir/kafka-log4j.properties" <<'PROPS'
# The secure broker logs to standard output, which the stack sends to kafka-1/kafka.log.
log4j.rootLogger=INFO, stdout
log4j.appender.stdout=org.apache.log4j.ConsoleAppender
log4j.appender.stdout.layout=org.apache.log4j.PatternLayout
log4j.appender.stdout.layout.ConversionPattern=[%d] %p %m (%c)%n
log4j.logger.kafka.request.logger=WARN
PROPS
}

# Sets `broker_jvm` to the classpath and logging flags of the secure broker's
# Kafka line, and `cds_name` to its class-data archive's name (4.x shares
# the plain broker's classpath, so its archives too).
secure_broker_jvm() {
  if [ "$KAFKA_SECURE" = 4 ]; then
    broker_jvm=(-Dlog4j2.configurationFile="$dir/kafka-log4j2.properties" -cp "$(cat "$kafka_classpath")")
    cds_name=kafka
  else
    broker_jvm=(-Dlog4j.configuration="file:$dir/kafka-log4j.properties" -cp "$(cat "$kafka_secure_classpath")")
    cds_name=kafka-secure-3
  fi
}

# Formats the broker's storage with the SCRAM users. The users' passwords go
# to the JVM in an argument file (mode 0600, removed after), not on a
# command line that every local user can read.
format_secure_broker() {
  local cluster_id password args broker_jvm cds_name cds
  cluster_id=$(head -c16 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' | sed 's/^-/A/')
  password=$(<"$KAFKA_PASSWORD_FILE")
  args=$(secrets_dir)/kafka-format.args
  (umask 077 && printf '%s\n' kafka.tools.StorageTool format -t "$cluster_id" -c "$(broker_mark 1)" \
    --add-scram "SCRAM-SHA-256=[name=$KAFKA_SASL_USER,password=$password]" \
    --add-scram "SCRAM-SHA-512=[name=$KAFKA_SASL_USER,password=$password]" >"$args")
  secure_broker_jvm
  cds_flags "$cds_name-format"
  if ! "$(java_bin)" -Xmx256m -XX:TieredStopAtLevel=1 -Djava.awt.headless=true "${cds[@]}" \
    "${broker_jvm[@]}" "@$args" >"$dir/kafka-1/format.log" 2>&1; then
    rm -f "$args"
    die "formatting the secure broker failed: $dir/kafka-1/format.log"
  fi
  rm -f "$args"
}

# Every word of a command line is worked out before the background job
# starts (here and in the other launchers): until it execs, the job's
# command line is the script's, and a liveness check right after the start
# would find no process with the mark.
launch_secure_broker() {
  local port log=$dir/kafka-1/kafka.log broker_jvm cds_name cds java mark
  for port in "${KAFKA_BROKER_1##*:}" "${KAFKA_SASL_SSL##*:}" "${KAFKA_SSL##*:}"; do
    port_free 127.0.0.1 "$port" || die "the secure broker: port $port is taken by another process"
  done
  secure_broker_jvm
  cds_flags "$cds_name"
  java=$(java_bin)
  mark=$(broker_mark 1)
  setsid "$java" -Xms512m -Xmx512m -XX:+UseG1GC -XX:MaxGCPauseMillis=20 \
    -XX:InitiatingHeapOccupancyPercent=35 -Djava.awt.headless=true "${cds[@]}" \
    "${broker_jvm[@]}" kafka.Kafka "$mark" </dev/null >>"$log" 2>&1 &
  KAFKA_BROKER_1_PID=$!
  KAFKA_BROKER_1_LOG=$log
}

# Ready when the broker answers a metadata request on its SSL listener with
# the stack's own authority and client certificate: a broker of another
# stack on this machine that took the PLAINTEXT port meanwhile (ours then
# fails to bind, and ends) cannot answer so.
await_secure_kafka() {
  awaited_brokers=1
  await kafka "$kafka_ready_s" brokers_alive \
    "$KAFKA_TOOL" --bootstrap "$KAFKA_SSL" --timeout 3 -X log_level=0 -X security.protocol=SSL \
    -X ssl.ca.location="$STACK_CA_FILE" -X ssl.certificate.location="$STACK_CLIENT_CERT" \
    -X ssl.key.location="$STACK_CLIENT_KEY" metadata --expect-brokers 1
}

start_secure_kafka() {
  local port controller sasl ssl keystore_password
  KAFKA_BROKERS=1
  if [ "$KAFKA_SECURE" = 4 ]; then
    KAFKA_VERSION=$(pom_property kafka.version)
  else
    KAFKA_VERSION=$(module_property kafka-secure kafka.secure.version)
  fi
  pick_port port 29092
  pick_port controller 29192
  pick_port sasl 29093
  pick_port ssl 29094
  KAFKA_BROKER_1=127.0.0.1:$port
  KAFKA_BROKER_1_CONTROLLER=127.0.0.1:$controller
  KAFKA_BOOTSTRAP=$KAFKA_BROKER_1
  KAFKA_SASL_SSL=127.0.0.1:$sasl
  KAFKA_SSL=127.0.0.1:$ssl
  KAFKA_SASL_USER=$service_user
  KAFKA_PASSWORD_FILE=$(secrets_dir)/kafka.password
  new_password "$KAFKA_PASSWORD_FILE"
  keystore_password=$(secrets_dir)/kafka-keystore.password
  new_password "$keystore_password"
  (umask 077 && openssl pkcs12 -export -in "$(tls_dir)/server.pem" -inkey "$(tls_dir)/server.key" \
    -certfile "$STACK_CA_FILE" -name server -passout "file:$keystore_password" \
    -out "$(tls_dir)/kafka-keystore.p12") >>"$dir/openssl.log" 2>&1 ||
    die "openssl could not make the broker's key store (its output: $dir/openssl.log)"
  mkdir -p "$dir/kafka-1/data"
  write_secure_broker_properties
  if [ "$KAFKA_SECURE" = 4 ]; then write_kafka_log4j; else write_kafka_log4j1; fi
  format_secure_broker
  launch_secure_broker
}

# --- OpenSearch ----------------------------------------------------------------

opensearch_config_dir() { echo "$dir/opensearch/home/config"; }

secure_opensearch_classpath() {
  local jars
  jars=$(find "$security_plugin_dir" -maxdepth 1 -name '*.jar' | sort | tr '\n' ':')
  echo "$opensearch_secure_jar:$(cat "$opensearch_secure_classpath"):${jars%:}"
}

# The bcrypt hash of the node's user, made by the plugin's own tool, which
# reads the password from an environment variable (not the command line).
opensearch_password_hash() {
  local hash
  hash=$(STACK_OPENSEARCH_PASSWORD=$(<"$OPENSEARCH_PASSWORD_FILE") "$(java_bin)" -XX:TieredStopAtLevel=1 \
    -cp "$(secure_opensearch_classpath)" org.opensearch.security.tools.Hasher \
    -env STACK_OPENSEARCH_PASSWORD 2>>"$dir/opensearch/hasher.log" | tail -n1)
  [[ $hash =~ ^\$2[aby]\$[0-9]{2}\$ ]] || die "the security plugin's Hasher made no hash ($dir/opensearch/hasher.log)"
  echo "$hash"
}

# The node's security configuration, mode 0600 in folders of mode 0700 (the
# plugin warns about anything wider): opensearch.yml with the TLS files and
# the DNs, and config/opensearch-security/, which the plugin loads into its
# index at the first start (allow_default_init_securityindex).
write_secure_opensearch_config() {
  local config hash salt
  config=$(opensearch_config_dir)
  hash=$(opensearch_password_hash) || exit 1
  salt=$(head -c 12 /dev/urandom | base64 | tr '+/' '-_')
  (umask 077 && mkdir -p "$config/opensearch-security" &&
    cp "$STACK_CA_FILE" "$config/ca.pem" && cp "$(tls_dir)/server.pem" "$config/node.pem" &&
    cp "$(tls_dir)/server.key" "$config/node.key") || die "cannot write the node's configuration in $config"
  (
    umask 077
    cd "$config" || exit 1
    cat >opensearch.yml <<YAML
# The secure node of the local stack (scripts/stack.sh start --secure).
plugins.security.ssl.transport.pemcert_filepath: node.pem
plugins.security.ssl.transport.pemkey_filepath: node.key
plugins.security.ssl.transport.pemtrustedcas_filepath: ca.pem
plugins.security.ssl.http.enabled: true
plugins.security.ssl.http.pemcert_filepath: node.pem
plugins.security.ssl.http.pemkey_filepath: node.key
plugins.security.ssl.http.pemtrustedcas_filepath: ca.pem
# A client certificate is asked for, not required: users log in with one or
# with a password.
plugins.security.ssl.http.clientauth_mode: OPTIONAL
plugins.security.allow_default_init_securityindex: true
plugins.security.nodes_dn:
  - "CN=localhost,O=$secure_org"
plugins.security.authcz.admin_dn:
  - "CN=$admin_cn,O=$secure_org"
plugins.security.audit.type: noop
plugins.security.compliance.salt: "$salt"
YAML
    cd opensearch-security || exit 1
    cat >config.yml <<'YAML'
_meta:
  type: "config"
  config_version: 2
config:
  dynamic:
    http:
      anonymous_auth_enabled: false
    authc:
      # A client certificate of the stack's authority logs in as its CN;
      # without one, HTTP basic against the internal users (a request
      # without credentials gets 401 and a challenge).
      clientcert_auth_domain:
        http_enabled: true
        order: 0
        http_authenticator:
          type: clientcert
          challenge: false
          config:
            username_attribute: cn
        authentication_backend:
          type: noop
      basic_internal_auth_domain:
        http_enabled: true
        order: 1
        http_authenticator:
          type: basic
          challenge: true
        authentication_backend:
          type: intern
YAML
    cat >internal_users.yml <<YAML
_meta:
  type: "internalusers"
  config_version: 2
$service_user:
  hash: "$hash"
  description: "the service: bulk indexing and health checks"
YAML
    # What the service does: HEAD / and _cluster/health (cluster_monitor),
    # bulk requests (also into new indices, data streams and through ingest
    # pipelines) and GET _ingest/pipeline/*; no reads, no deletes.
    cat >roles.yml <<'YAML'
_meta:
  type: "roles"
  config_version: 2
orvenna_writer:
  cluster_permissions:
    - "cluster_monitor"
    - "indices:data/write/bulk"
    - "cluster:admin/ingest/pipeline/get"
  index_permissions:
    - index_patterns: ["*"]
      allowed_actions:
        - "write"
        - "create_index"
YAML
    # The internal user and the client certificate's CN are the same name.
    cat >roles_mapping.yml <<YAML
_meta:
  type: "rolesmapping"
  config_version: 2
orvenna_writer:
  users: ["$service_user"]
YAML
    local type
    for type in action_groups:actiongroups tenants:tenants nodes_dn:nodesdn; do
      printf '_meta:\n  type: "%s"\n  config_version: 2\n' "${type#*:}" >"${type%%:*}.yml"
    done
    for type in allowlist whitelist audit; do
      printf '_meta:\n  type: "%s"\n  config_version: 2\nconfig:\n  enabled: false\n' "$type" >"$type.yml"
    done
  ) || die "cannot write the node's security configuration in $config"
}

launch_secure_opensearch() {
  local port=${OPENSEARCH_URL##*:} log=$dir/opensearch/opensearch.log cds java classpath
  cds_flags opensearch-secure
  java=$(java_bin)
  classpath=$(secure_opensearch_classpath)
  port_free 127.0.0.1 "$port" || die "opensearch: port $port is taken by another process"
  port_free 127.0.0.1 "$OPENSEARCH_TRANSPORT_PORT" ||
    die "opensearch: port $OPENSEARCH_TRANSPORT_PORT is taken by another process"
  local settings=(
    "$(opensearch_mark)"
    "-Epath.data=$dir/opensearch/data"
    "-Epath.logs=$dir/opensearch/logs"
    "-Ehttp.port=$port"
    "-Etransport.port=$OPENSEARCH_TRANSPORT_PORT"
  )
  if [ "${OPENSEARCH_SMALL_WRITE_QUEUE:-0}" = 1 ]; then
    settings+=("-Ethread_pool.write.size=1" "-Ethread_pool.write.queue_size=1")
  fi
  # The plain node's JVM flags and heap (see launch_opensearch).
  setsid "$java" -Xms1g -Xmx1g -XX:+UseG1GC -Djava.awt.headless=true "${cds[@]}" \
    -Dfile.encoding=UTF-8 -Djava.locale.providers=SPI,COMPAT \
    -Dopensearch.set.netty.runtime.available.processors=false \
    -Dio.netty.noUnsafe=true -Dio.netty.noKeySetOptimization=true \
    -Dio.netty.recycler.maxCapacityPerThread=0 \
    -Dlog4j.shutdownHookEnabled=false -Dlog4j2.disable.jmx=true \
    -Dlog4j2.configurationFile="$dir/opensearch-log4j2.properties" \
    -cp "$classpath" org.orvenna.stack.SecureOpenSearchNode \
    "${settings[@]}" </dev/null >>"$log" 2>&1 &
  OPENSEARCH_PID=$!
  OPENSEARCH_LOG=$log
}

# admin_curl ARGS...: curl as the node's admin (its certificate), over TLS
# with the stack's authority.
admin_curl() {
  curl -sf --max-time 10 --cacert "$STACK_CA_FILE" --cert "$STACK_ADMIN_CERT" --key "$STACK_ADMIN_KEY" "$@"
}

# Ready once the plugin has loaded its configuration (until then it answers
# 503) and the cluster is yellow.
secure_opensearch_healthy() {
  admin_curl --max-time 5 "$OPENSEARCH_URL/_cluster/health?wait_for_status=yellow&timeout=2s" >/dev/null
}

start_secure_opensearch() {
  local port
  OPENSEARCH_VERSION=$(module_property opensearch-secure opensearch.secure.version)
  OPENSEARCH_SMALL_WRITE_QUEUE=$1
  pick_port port 29200
  pick_port OPENSEARCH_TRANSPORT_PORT 29300
  OPENSEARCH_URL=https://127.0.0.1:$port
  OPENSEARCH_SECURE_URL=$OPENSEARCH_URL
  OPENSEARCH_USER=$service_user
  OPENSEARCH_PASSWORD_FILE=$(secrets_dir)/opensearch.password
  new_password "$OPENSEARCH_PASSWORD_FILE"
  mkdir -p "$dir/opensearch"
  write_opensearch_log4j
  write_secure_opensearch_config
  launch_secure_opensearch
}

# --- etcd --------------------------------------------------------------------

launch_secure_etcd() {
  local port=${ETCD_ENDPOINT##*:} log=$dir/etcd/etcd.log tls
  port_free 127.0.0.1 "$port" || die "etcd: port $port is taken by another process"
  tls=$(tls_dir)
  setsid etcd --name stack --data-dir "$dir/etcd/data" \
    --listen-client-urls "$ETCD_ENDPOINT" --advertise-client-urls "$ETCD_ENDPOINT" \
    --cert-file "$tls/server.pem" --key-file "$tls/server.key" \
    --trusted-ca-file "$STACK_CA_FILE" --client-cert-auth --auth-token-ttl "$ETCD_TOKEN_TTL" \
    --listen-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
    --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
    --initial-cluster "stack=http://127.0.0.1:$ETCD_PEER_PORT" </dev/null >>"$log" 2>&1 &
  ETCD_PID=$!
  ETCD_LOG=$log
}

# etcdctl as root (its certificate), over TLS with the stack's authority.
root_etcdctl() {
  ETCDCTL_API=3 etcdctl --endpoints "$ETCD_ENDPOINT" --cacert "$STACK_CA_FILE" \
    --cert "$STACK_ADMIN_CERT" --key "$STACK_ADMIN_KEY" "$@"
}

# `endpoint health` counts "permission denied" as healthy: it answers once
# authentication is on too.
secure_etcd_healthy() { root_etcdctl endpoint health; }

# The users, once etcd answers: root (the admin certificate, or its password)
# and the service's user, which may read and watch /vendrik/ only; then
# authentication goes on. Passwords go to etcdctl on standard input.
setup_etcd_auth() {
  local log=$dir/etcd/auth-setup.log
  {
    root_etcdctl user add "$ETCD_ROOT_USER" --interactive=false <"$ETCD_ROOT_PASSWORD_FILE" &&
      root_etcdctl role add root &&
      root_etcdctl user grant-role "$ETCD_ROOT_USER" root &&
      root_etcdctl user add "$ETCD_USER" --interactive=false <"$ETCD_PASSWORD_FILE" &&
      root_etcdctl role add "$etcd_reader_role" &&
      root_etcdctl role grant-permission "$etcd_reader_role" read --prefix=true /vendrik/ &&
      root_etcdctl user grant-role "$ETCD_USER" "$etcd_reader_role" &&
      root_etcdctl auth enable
  } >"$log" 2>&1 || die "etcd's users and authentication could not be set up (its output: $log)"
}

start_secure_etcd() {
  local port
  command -v etcd >/dev/null || die "etcd is missing: scripts/install-deps.sh installs it"
  pick_port port 23790
  pick_port ETCD_PEER_PORT 23890
  ETCD_ENDPOINT=https://127.0.0.1:$port
  ETCD_TLS_ENDPOINT=$ETCD_ENDPOINT
  ETCD_TOKEN_TTL=$1
  ETCD_USER=$service_user
  ETCD_PASSWORD_FILE=$(secrets_dir)/etcd.password
  ETCD_ROOT_USER=$admin_cn
  ETCD_ROOT_PASSWORD_FILE=$(secrets_dir)/etcd-root.password
  new_password "$ETCD_PASSWORD_FILE"
  new_password "$ETCD_ROOT_PASSWORD_FILE"
  mkdir -p "$dir/etcd"
  launch_secure_etcd
}

# --- the secure start ----------------------------------------------------------

# start_secure_stack KAFKA OPENSEARCH ETCD SMALL_QUEUE KAFKA_LINE TOKEN_TTL BEGIN:
# the order of the plain start (etcd first, then the JVMs together).
start_secure_stack() {
  local kafka=$1 opensearch=$2 etcd=$3 small_queue=$4 begin=$7
  STACK_SECURE=1
  KAFKA_SECURE=$5
  make_secrets_dir
  make_certificates
  if ((etcd)); then
    start_secure_etcd "$6"
    write_env
    await_etcd
    setup_etcd_auth
    say "etcd ready at $ETCD_ENDPOINT (TLS, client certificates, authentication) after $(since "$begin") s"
  fi
  if ((opensearch)); then start_secure_opensearch "$small_queue"; fi
  if ((kafka)); then start_secure_kafka; fi
  write_env
  if ((kafka)); then
    await_kafka
    say "kafka $KAFKA_VERSION ready (PLAINTEXT $KAFKA_BOOTSTRAP, SASL_SSL $KAFKA_SASL_SSL, SSL $KAFKA_SSL)" \
      "after $(since "$begin") s"
  fi
  if ((opensearch)); then
    await_opensearch
    admin_curl -XPUT -H 'Content-Type: application/json' "$OPENSEARCH_URL/_cluster/settings" \
      -d '{"persistent":{"cluster.default_number_of_replicas":0}}' >/dev/null ||
      die "opensearch refused the replica default"
    say "opensearch $OPENSEARCH_VERSION ready at $OPENSEARCH_URL (security plugin) after $(since "$begin") s"
  fi
}
