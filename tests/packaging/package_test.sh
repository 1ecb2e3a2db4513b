#!/usr/bin/env bash
# The Debian package on this machine, from the Release build BUILD (default
# build/, configured with -DCMAKE_INSTALL_PREFIX=/usr):
#   cpack -G DEB, lintian without errors, dpkg -i, orvenna -v, the settings
#   as a conffile (0640 root:orvenna), systemd-analyze verify of the unit;
#   the unit's ExecStart run as its User against the light local stack until
#   a record is stored (under the usual soft open files limit and the
#   unit's LimitNOFILE and LimitCORE: the soft limit raised, no core file),
#   then stopped with SIGTERM within TimeoutStopSec;
#   an upgrade that keeps the operator's edits and the settings' mode; a
#   purge that leaves none of the package's files, /etc/orvenna nor
#   /var/lib/orvenna (the system user stays, as Debian keeps them).
# systemd is not process 1 here: the unit's sandbox is not exercised.
# Runs as root. A trap stops what it started and purges the package when a
# step fails. Needs an orvenna package not installed already.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
work=$build/package-test
. "$root/tests/packaging/light_stack.sh"

step() { echo "package test: $*"; }
die() { echo "package test: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "must run as root (dpkg -i, the package's user)"
if dpkg-query -W -f='${Status}' orvenna 2>/dev/null | grep -q 'installed'; then
  die "an orvenna package is installed already; the test would replace it"
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || die "$build is configured with the prefix '$prefix'; the package needs /usr"

rm -rf "$work"
mkdir -p "$work"
installed=0
service_pid=
cleanup() {
  local status=$?
  if [ -n "$service_pid" ] && our_child "$service_pid"; then
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  light_stack_stop
  if [ "$installed" = 1 ]; then
    echo "package test: purging the package after a failure" >&2
    dpkg --purge orvenna >/dev/null 2>&1 || true
  fi
  exit "$status"
}
trap cleanup EXIT

step "cpack -G DEB refuses a build of another prefix"
# Configured only: cpack stops before it installs anything.
other=$work/prefix-usr-local
cmake -S "$root" -B "$other" -DCMAKE_INSTALL_PREFIX=/usr/local -DORVENNA_TESTS=OFF -DORVENNA_BENCH=OFF >/dev/null
if (cd "$other" && cpack -G DEB -B "$other/cpack" >"$other/cpack.log" 2>&1); then
  die "cpack made a package of a build configured for /usr/local"
fi
grep -q "The Debian package needs a build configured with" "$other/cpack.log" ||
  { cat "$other/cpack.log"; die "cpack's refusal does not name the cmake option"; }
grep -q -- "-DCMAKE_INSTALL_PREFIX=/usr" "$other/cpack.log" || die "cpack's refusal does not name the cmake option"
rm -rf "$other"

step "cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; die "cpack"; }
deb=$(ls "$work"/cpack/orvenna_*.deb)
cp "$deb" "$work/"
deb=$work/$(basename "$deb")
dpkg-deb -I "$deb"

step "lintian"
# As an unprivileged user, as lintian wants, on a copy it can read.
lint=$(mktemp -d)
chmod 755 "$lint"
install -m 644 "$deb" "$lint/"
lintian_status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$lint" \
  lintian --fail-on error --display-info "$lint/$(basename "$deb")" >"$work/lintian.log" 2>&1 ||
  lintian_status=$?
rm -rf "$lint"
cat "$work/lintian.log"
[ "$lintian_status" = 0 ] || die "lintian reports errors"

control() { dpkg-deb -f "$deb" "$1"; }
[[ $(control Depends) == *adduser* && $(control Depends) == *librdkafka* ]] ||
  die "Depends lacks adduser or the libraries of dpkg-shlibdeps: $(control Depends)"

step "dpkg -i"
installed=1
dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; die "dpkg -i"; }
conf=/etc/orvenna/orvenna.conf
unit=/lib/systemd/system/orvenna.service
version=$(orvenna -v)
[[ $version == *"version:  $(control Version)" ]] || die "orvenna -v says '$version', the package is $(control Version)"
for f in /usr/bin/orvenna "$conf" "$unit" /usr/share/doc/orvenna/changelog.gz \
  /usr/share/doc/orvenna/copyright /usr/share/doc/orvenna/README.md \
  /usr/share/orvenna/orvenna.json /usr/share/orvenna/orvenna-rules.yml; do
  [ -f "$f" ] || die "$f is not installed"
done
[ "$(dpkg-query -W -f='${Conffiles}' orvenna | awk '{print $1}')" = "$conf" ] ||
  die "the conffiles are not just $conf: $(dpkg-query -W -f='${Conffiles}' orvenna)"
[ "$(stat -c '%a %U %G' "$conf")" = "640 root orvenna" ] || die "$conf is $(stat -c '%a %U %G' "$conf")"
[ "$(stat -c '%a %U %G' /var/lib/orvenna)" = "750 orvenna orvenna" ] ||
  die "/var/lib/orvenna is $(stat -c '%a %U %G' /var/lib/orvenna)"
[ "$(getent passwd orvenna | cut -d: -f7)" = /usr/sbin/nologin ] || die "no system user orvenna"

step "systemd-analyze verify"
systemd-analyze verify "$unit" || die "systemd-analyze verify $unit"
unit_value() { sed -n "s/^$1=//p" "$unit"; }
exec_start=$(unit_value ExecStart)
user=$(unit_value User)
group=$(unit_value Group)
stop_limit=$(unit_value TimeoutStopSec)
[ "$user" = orvenna ] && [ "$group" = orvenna ] && [ -n "$stop_limit" ] || die "the unit's User, Group or TimeoutStopSec"
# systemd would give the process these limits; a core file would hold the
# node's password.
open_files=$(unit_value LimitNOFILE)
core=$(unit_value LimitCORE)
[ "$open_files" = 65536 ] && [ "$core" = 0 ] || die "the unit's LimitNOFILE ($open_files) or LimitCORE ($core)"

step "the unit's command as $user on the light local stack"
light_stack_start "$work/stack" "$build" || die "the light stack did not start"
metrics_port=$(free_port 19464)
# The operator's edit of the conffile; written in place, the mode stays.
light_stack_settings "$metrics_port" /var/lib/orvenna/refused.ndjson >"$conf"
read -r -a command <<<"$exec_start"
# As systemd's usual soft limit of 1,024 would leave it, under the unit's
# hard limit (or this machine's, when lower: a container may not raise it):
# the service raises the soft one itself.
hard_open_files=$(ulimit -Hn)
if [ "$hard_open_files" = unlimited ] || [ "$hard_open_files" -gt "$open_files" ]; then hard_open_files=$open_files; fi
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin prlimit --nofile="1024:$hard_open_files" --core="$core:$core" -- \
  setpriv --reuid="$user" --regid="$group" --init-groups -- \
  "${command[@]}" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
metrics=http://127.0.0.1:$metrics_port
# The endpoint stores a document before it answers: the count follows.
delivered_and_healthy() {
  http_get "$metrics/health" >/dev/null &&
    http_get "$metrics/metrics" >"$work/metrics.txt" &&
    grep -q '^orvenna_healthy 1$' "$work/metrics.txt" &&
    grep -Eq '^orvenna_records_delivered_total [1-9]' "$work/metrics.txt"
}
if ! wait_for 60 test -s "$DOCUMENTS" || ! wait_for 30 delivered_and_healthy; then
  tail -n 30 "$work/service.log"
  die "no record stored, or not counted as delivered, or /health not 200"
fi
[ -f /var/lib/orvenna/refused.ndjson ] || die "the dead-letter file is not in /var/lib/orvenna"
[ "$(stat -c %U /var/lib/orvenna/refused.ndjson)" = orvenna ] || die "the dead-letter file's owner"
[ ! -s "$work/service.out" ] || die "records were dumped on standard output with dump = false"
limits() { awk -v what="$1" 'index($0, what) == 1 { print $(NF - 2), $(NF - 1) }' "/proc/$service_pid/limits"; }
[ "$(limits 'Max open files')" = "$hard_open_files $hard_open_files" ] ||
  die "open files limit $(limits 'Max open files'), not raised to $hard_open_files"
[ "$(limits 'Max core file size')" = "0 0" ] || die "core file size limit $(limits 'Max core file size')"

step "SIGTERM: the orderly stop within TimeoutStopSec ($stop_limit s)"
started=$SECONDS
kill -TERM "$service_pid"
service_status=0
wait "$service_pid" || service_status=$?
service_pid=
stopped_in=$((SECONDS - started))
[ "$service_status" = 0 ] || { tail -n 20 "$work/service.log"; die "exit status $service_status after SIGTERM"; }
[ "$stopped_in" -lt "${stop_limit%s}" ] || die "the stop took ${stopped_in}s"
grep -q 'Success unstall' "$work/service.log" || die "no orderly shutdown in the log"
light_stack_stop

step "upgrade: the operator's edits and the settings' mode are kept"
next=$work/next
dpkg-deb -R "$deb" "$next"
sed -i "s/^Version: .*/Version: $(control Version)+1/" "$next/DEBIAN/control"
dpkg-deb -b "$next" "$work/orvenna-next.deb" >/dev/null
dpkg -i "$work/orvenna-next.deb" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; die "the upgrade"; }
grep -q "^address = 127.0.0.1:$metrics_port$" "$conf" || die "the upgrade replaced the edited $conf"
[ "$(stat -c '%a %U %G' "$conf")" = "640 root orvenna" ] || die "after the upgrade $conf is $(stat -c '%a %U %G' "$conf")"
[ -f /var/lib/orvenna/refused.ndjson ] || die "the upgrade lost /var/lib/orvenna"

step "dpkg --purge"
files=$(dpkg -L orvenna)
dpkg --purge orvenna >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; die "dpkg --purge"; }
installed=0
left=()
while read -r path; do
  # Folders the package shares with others (/usr/bin, /etc) stay.
  if [ -e "$path" ] && [ ! -d "$path" ]; then left+=("$path"); fi
done <<<"$files"
for path in /etc/orvenna /var/lib/orvenna /usr/share/doc/orvenna /usr/share/orvenna; do
  [ ! -e "$path" ] || left+=("$path")
done
[ "${#left[@]}" = 0 ] || die "the purge left: ${left[*]}"
! dpkg-statoverride --list "$conf" >/dev/null || die "the purge left the statoverride of $conf"
getent passwd orvenna >/dev/null || die "the purge removed the system user (Debian keeps it)"
step "passed"
