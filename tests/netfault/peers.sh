#!/usr/bin/env bash
# The network-fault tier's stack: the three-broker stack of scripts/stack.sh,
# started on two addresses of this host that the tier makes, so that a
# network namespace reaches them over a link a test controls (see
# netfault_support.h for the whole design).
#
#   peers.sh start DIR    the peers' bridge and addresses, then the stack in DIR
#   peers.sh stop DIR     what the tests left (by the ledger), the stack, the addresses
#
# The bridge onfpeers, with no port, holds 10.213.0.1 (the node and etcd)
# and 10.213.0.2 (the brokers). The route "unreachable 10.213.0.0/16" keeps
# anything sent into the tier's range on this host: a packet whose link has
# gone (a namespace removed while a peer still talks to it) meets it instead
# of the default route. DIR/net.env names the addresses for the tests;
# DIR/ledger lists what the tests made (namespaces, processes), one line
# each, so that stop removes what a test killed by a time-out left.
# Needs root: namespaces, links, nftables and tap devices.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

net=10.213.0.0/16
peer_address=10.213.0.1
kafka_address=10.213.0.2
bridge=onfpeers

say() { echo "netfault: $*"; }
die() { echo "netfault: $*" >&2; exit 1; }

usage() { echo "usage: peers.sh start|stop DIR" >&2; exit 2; }

(($# == 2)) || usage
command=$1
dir=$2

check_host() {
  [ "$(id -u)" = 0 ] ||
    die "the network-fault tier needs root (network namespaces, nftables, tap devices): run it as root"
  local tool missing=()
  for tool in ip nft ss vde_switch wirefilter; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  ((${#missing[@]} == 0)) ||
    die "missing: ${missing[*]} (Debian's iproute2, nftables, vde-switch, vde-wirefilter: scripts/install-deps.sh installs them)"
  [ -c /dev/net/tun ] || die "no /dev/net/tun: the delay rows need tap devices"
}

# True when nothing of this host uses the tier's range.
range_free() {
  ! ip -o -4 addr show | grep -q ' inet 10\.213\.' && ! ip -4 route show table all | grep -q '10\.213\.'
}

# True when PID runs and its command line holds MARK.
ours() {
  [[ $1 =~ ^[0-9]+$ ]] && [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$2"
}

# What the ledger lists, removed: processes first (SIGKILL, by PID, when
# their command line still holds the mark), then the namespaces.
sweep_ledger() {
  local ledger=$dir/ledger kind a b i
  [ -f "$ledger" ] || return 0
  while read -r kind a b; do
    if [ "$kind" = pid ] && ours "$a" "$b"; then
      say "killing what a test left: pid $a ($b)"
      kill -KILL "$a" 2>/dev/null || true
    fi
  done <"$ledger"
  while read -r kind a b; do
    [ "$kind" = pid ] || continue
    for ((i = 0; i < 50; i++)); do
      ours "$a" "$b" || break
      sleep 0.1
    done
  done <"$ledger"
  while read -r kind a b; do
    if [ "$kind" = netns ] && ip netns list | grep -qw -- "$a"; then
      say "removing what a test left: namespace $a"
      ip netns del "$a" || true
    fi
  done <"$ledger"
  rm -f "$ledger"
}

# Sockets of this host whose peer is in the range are ended (ss -K) before
# the guard route goes: none then sends to an address without a link.
end_sockets() {
  local i
  for ((i = 0; i < 20; i++)); do
    ss -K -tan dst "$net" >/dev/null 2>&1 || true
    ss -K -tan src "$net" >/dev/null 2>&1 || true
    [ -z "$(ss -Htan dst "$net" 2>/dev/null)$(ss -Htan src "$net" 2>/dev/null)" ] && return 0
    sleep 0.2
  done
  say "sockets of the range still open: $(ss -Htan dst "$net" 2>/dev/null | wc -l)"
}

remove_addresses() {
  ip link del "$bridge" 2>/dev/null || true
  ip route del unreachable "$net" 2>/dev/null || true
  rm -f "$dir/net.env"
}

cmd_stop() {
  [ "$(id -u)" = 0 ] || die "the network-fault tier needs root: run it as root"
  sweep_ledger
  "$root/scripts/stack.sh" stop --dir "$dir"
  end_sockets
  if [ -f "$dir/net.env" ] || ip link show "$bridge" >/dev/null 2>&1; then
    remove_addresses
    say "addresses removed"
  fi
}

cmd_start() {
  check_host
  mkdir -p "$dir"
  range_free || die "something of this host already uses $net (ip -4 addr; ip -4 route show table all): a run of the tier, or another program"
  trap 'remove_addresses' EXIT
  ip route add unreachable "$net"
  ip link add "$bridge" type bridge
  ip addr add "$peer_address/32" dev "$bridge"
  ip addr add "$kafka_address/32" dev "$bridge"
  ip link set "$bridge" up
  {
    echo "# Written by tests/netfault/peers.sh"
    echo "NETFAULT_NET=$net"
    echo "NETFAULT_PEER_ADDRESS=$peer_address"
    echo "NETFAULT_KAFKA_ADDRESS=$kafka_address"
    echo "NETFAULT_LEDGER=$dir/ledger"
  } >"$dir/net.env"
  : >"$dir/ledger"
  "$root/scripts/stack.sh" start --brokers 3 --address "$peer_address" --kafka-address "$kafka_address" --dir "$dir"
  trap - EXIT
  say "peers on $peer_address (node, etcd) and $kafka_address (brokers)"
}

case $command in
  start) cmd_start ;;
  stop) cmd_stop ;;
  *) usage ;;
esac
