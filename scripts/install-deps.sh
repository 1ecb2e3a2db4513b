#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Orvenna
# needs, and the real local stack's jars (Kafka, OpenSearch: scripts/stack.sh
# fetch, from Maven Central into Maven's cache) with a JDK and Maven to run
# and fetch them. Safe to run again: it only asks apt for what is missing,
# and the fetch does nothing once the jars are there.
#
#   install-deps.sh [--light | --no-fetch | --secure]
#
# --light (or ORVENNA_LIGHT=1): the light stack only (etcd, the Kafka mock
# cluster, the local bulk endpoint): no Java, no Maven, no Maven Central.
# --no-fetch: the packages only, the JDK and Maven included; the jars come
# later (scripts/stack.sh fetch, or its start).
# --secure: the secure stack's jars too (stack.sh fetch --secure: Kafka 3.9,
# OpenSearch 2.19.4 and its security plugin), which only a secure start needs.
set -euo pipefail
cd "$(dirname "$0")/.."

light=${ORVENNA_LIGHT:-0}
fetch=1
secure=()
for arg in "$@"; do
  case $arg in
    --light) light=1 ;;
    --no-fetch) fetch=0 ;;
    --secure) secure=(--secure) ;;
    *) echo "usage: install-deps.sh [--light | --no-fetch | --secure]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  librdkafka-dev libssl-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev libsystemd-dev libmicrohttpd-dev libyajl-dev
  etcd-server etcd-client
  rsyslog rsyslog-kafka rsyslog-elasticsearch
  ca-certificates procps
  dpkg-dev adduser python3
)

# Tools the tests run, installed without the packages they recommend:
# promtool (in prometheus) checks the metrics text, the rules and the
# dashboard's queries; its recommended node exporter is not wanted. The
# package test runs lintian and systemd-analyze (in systemd); dpkg-dev
# brings dpkg-shlibdeps, which cpack runs for the package's Depends.
lean_packages=(prometheus lintian systemd)

not_installed() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
# The real stack runs on Java 17 or newer and is fetched with Maven: Debian's
# JDK and Maven come only when no such javac or no mvn is found. curl asks the
# OpenSearch node whether it is ready; openssl makes the secure stack's
# certificates. The network-fault tier makes namespaces and links (ip and
# ss, in iproute2), drops packets (nft, in nftables) and delays them
# (vde_switch in vde-switch, wirefilter in vde-wirefilter). The soak
# (scripts/soak.sh) plots its samples with gnuplot (gnuplot-nox, without
# the fonts and groff it recommends).
java_ok() {
  local version
  command -v javac >/dev/null || return 1
  version=$(javac -version 2>&1 | sed -n 's/^javac \([0-9]*\).*/\1/p')
  [ "${version:-0}" -ge 17 ] 2>/dev/null
}
if [ "$light" != 1 ]; then
  java_ok || packages+=(openjdk-17-jdk-headless)
  command -v mvn >/dev/null || packages+=(maven)
  packages+=(curl openssl iproute2 nftables vde-switch vde-wirefilter)
  lean_packages+=(gnuplot-nox)
fi

mapfile -t missing < <(not_installed "${packages[@]}")
mapfile -t missing_lean < <(not_installed "${lean_packages[@]}")
if ((${#missing[@]} + ${#missing_lean[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "installing: ${missing[*]} ${missing_lean[*]}"
  $sudo apt-get update -qq
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  if ((${#missing_lean[@]})); then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing_lean[@]}" >/dev/null
  fi
fi

if [ "$light" != 1 ] && [ "$fetch" = 1 ]; then
  ./scripts/stack.sh fetch "${secure[@]+"${secure[@]}"}"
fi
