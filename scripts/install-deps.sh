#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Orvenna
# needs. Safe to run again: it only asks apt for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  librdkafka-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev libsystemd-dev libmicrohttpd-dev libyajl-dev
  etcd-server etcd-client
  rsyslog rsyslog-kafka rsyslog-elasticsearch
  ca-certificates procps
)

# Tools the tests run, installed without the packages they recommend:
# promtool (in prometheus) checks the metrics text; its recommended node
# exporter is not wanted.
lean_packages=(prometheus)

not_installed() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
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
