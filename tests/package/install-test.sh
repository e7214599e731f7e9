#!/usr/bin/env bash
# Installs the Debian package on this machine and checks it as a user and an administrator
# would meet it, then purges it and checks that nothing is left:
#   lintian; installed files, modes and the group; the unit, the desktop entry and the AppStream
#   data; the installed helper started as its unit starts it (capabilities, group, read-only
#   system, runtime directory) in a network namespace of its own, driven over its socket by a
#   member and a non-member of the group, bringing a full tunnel up and down; the whole-system
#   end-to-end test against the installed helper; removal and purge.
# Needs root (CI runs it on a throwaway machine); run it under `scripts/lib/net-lock`.
#
#   install-test.sh <vant_*.deb> <build dir with the development backend and the e2e test>
set -euo pipefail
deb=$(realpath "${1:?usage: install-test.sh <deb> <build dir>}")
build=$(realpath "${2:?usage: install-test.sh <deb> <build dir>}")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "$(id -u)" != 0 ]; then echo "SKIP: the install test needs root"; exit 77; fi

unit=/lib/systemd/system/vant-tunneld.service
helper=/usr/libexec/vant/vant-tunneld
ns=vantpkg-ns
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "PASS: $*"; }
helper_pid=""
made_resolvconf_dir=""
package_state() { dpkg-query -W -f='${db:Status-Status}' vant 2>/dev/null || echo not-installed; }

cleanup() {
  if [ -n "$helper_pid" ]; then kill "$helper_pid" 2>/dev/null || true; fi
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns"
  if [ -n "$made_resolvconf_dir" ]; then rmdir /run/resolvconf 2>/dev/null || true; fi
  if [ "$(package_state)" != not-installed ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq vant >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
work=$(mktemp -d)
trap cleanup EXIT

echo "== lintian"
lintian --fail-on error --info "$deb" | tee "$work/lintian.txt" || fail "lintian reports errors"

echo "== install"
if [ "$(package_state)" != not-installed ]; then
  echo "vant was installed before the test: purging it first"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq vant >/dev/null
fi
getent group vant >/dev/null && { echo "group vant exists before the install: removing it"; groupdel vant; }
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "$deb" \
  > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; exit 1; }
dpkg -L vant > "$work/files.txt"

echo "== installed files"
# path | mode | owner:group
files=(
  "/usr/bin/vant|755|root:root"
  "$helper|755|root:root"
  "$unit|644|root:root"
  "/usr/lib/sysusers.d/vant.conf|644|root:root"
  "/usr/share/applications/app.vant.Vant.desktop|644|root:root"
  "/usr/share/metainfo/app.vant.Vant.metainfo.xml|644|root:root"
  "/usr/share/icons/hicolor/scalable/apps/app.vant.Vant.svg|644|root:root"
  "/usr/share/doc/vant/copyright|644|root:root"
)
for size in 16 24 32 48 64 128 256 512; do
  files+=("/usr/share/icons/hicolor/${size}x${size}/apps/app.vant.Vant.png|644|root:root")
done
for f in "${files[@]}"; do
  IFS='|' read -r path mode owner <<<"$f"
  if [ ! -f "$path" ]; then fail "$path is missing"; continue; fi
  got="$(stat -c '%a|%U:%G' "$path")"
  [ "$got" = "$mode|$owner" ] && pass "$path $mode $owner" || fail "$path is $got, want $mode|$owner"
done
# Each PNG is as large as the folder it sits in says, and the SVG is a drawing, not a frame.
for size in 16 24 32 48 64 128 256 512; do
  png=/usr/share/icons/hicolor/${size}x${size}/apps/app.vant.Vant.png
  got=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")
  [ "$got" = "${size}x${size}" ] || fail "$png is $got"
done
grep -q '<path' /usr/share/icons/hicolor/scalable/apps/app.vant.Vant.svg || fail "the SVG icon holds no path"
for exe in /usr/bin/vant "$helper"; do
  if ldd "$exe" | grep -q 'not found'; then fail "$exe misses libraries: $(ldd "$exe" | grep 'not found')"; fi
done
# Nothing of the development build: no test CA, no development backend.
grep -E 'devserver|/assets/' "$work/files.txt" && fail "the package carries development files"

echo "== the installed client starts"
# From /usr/bin, with nothing beside it: its QML modules (the package's Depends), fonts and tray
# icon must come from the system and its own resources. Still running after 5 s, no QML error.
mkdir -m 0700 "$work/home"
status=0
HOME="$work/home" XDG_RUNTIME_DIR="$work/home" QT_QPA_PLATFORM=offscreen \
  timeout 5 /usr/bin/vant > "$work/client.log" 2>&1 || status=$?
if [ "$status" = 124 ] && ! grep -Ei 'qrc:|is not installed|cannot load|failed to load' "$work/client.log"; then
  pass "the client runs"
else
  cat "$work/client.log"; fail "the installed client (exit $status)"
fi

echo "== group"
if gid=$(getent group vant | cut -d: -f3); then
  [ "$gid" -lt 1000 ] && pass "group vant exists (system gid $gid)" || fail "group vant has the user gid $gid"
else
  fail "the package did not create the group vant"
fi

echo "== unit, desktop entry, AppStream data"
# It also checks that the unit's man page is there, when man is.
man_check=--man=yes
command -v man >/dev/null || man_check=--man=no
systemd-analyze verify "$man_check" "$unit" && pass "systemd-analyze verify" || fail "systemd-analyze verify $unit"
systemd-analyze security --offline=true "$unit" > "$work/security.txt" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for vant-tunneld.service: \([0-9.]*\).*/\1/p' "$work/security.txt")
echo "exposure: ${exposure:-unknown}"
# The hardening is measured at 2.4; a change that gives much of it away fails here.
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 3.5) }'; then
  cat "$work/security.txt"; fail "the unit's exposure is ${exposure:-unknown}, more than 3.5"
fi
[ -L /etc/systemd/system/multi-user.target.wants/vant-tunneld.service ] && pass "the unit is enabled" \
  || fail "the unit is not enabled for boot"
desktop-file-validate /usr/share/applications/app.vant.Vant.desktop && pass "desktop-file-validate" \
  || fail "desktop-file-validate"
appstreamcli validate --no-net /usr/share/metainfo/app.vant.Vant.metainfo.xml && pass "appstreamcli validate" \
  || fail "appstreamcli validate"

echo "== the installed helper, started as its unit starts it"
# Read the unit's settings that say how the helper runs.
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
exec_start=$(setting ExecStart)
group=$(setting Group)
caps=$(setting CapabilityBoundingSet)
umask_value=$(setting UMask)
runtime_mode=$(setting RuntimeDirectoryMode)
[ -n "$exec_start" ] && [ "$group" = vant ] && [ "$caps" = CAP_NET_ADMIN ] || fail "unexpected unit settings"
setpriv_caps="-all$(for c in $caps; do c=${c#CAP_}; printf ',+%s' "${c,,}"; done)"

preserve=$(setting RuntimeDirectoryPreserve)
# The unit's ReadWritePaths= ("-" marks one that may be missing).
read -ra rw_paths <<<"$(setting ReadWritePaths)"
# RuntimeDirectory= and ExecStartPre=, as systemd does them.
start_pre() {
  install -d -m "$runtime_mode" -o root -g "$group" /run/vant
  mkdir -p -m 0755 /run/wireguard
  if [ ! -d /run/resolvconf ] && [ -x /sbin/resolvconf ]; then
    mkdir -p -m 0755 /run/resolvconf
    made_resolvconf_dir=yes
  fi
}
start_pre
ip netns add "$ns"
ip -n "$ns" link set lo up
# The namespace's resolver as a machine with openresolv has it: /etc/resolv.conf a file that
# openresolv writes (what `ip netns exec` shows as /etc/resolv.conf), its state in
# /run/resolvconf (inside the helper's mount namespace a folder of this test's own).
mkdir -p "/etc/netns/$ns" "$work/resolvconf"
printf 'resolv_conf=/etc/resolv.conf\n' > "/etc/netns/$ns/resolvconf.conf"
printf '# Generated by resolvconf\n' > "/etc/netns/$ns/resolv.conf"
printf 'nameserver 10.66.1.1\n' | ip netns exec "$ns" unshare --mount sh -c \
  'mount --bind "$0" /run/resolvconf && resolvconf -a up0' "$work/resolvconf"
resolv_before=$(sha256sum < "/etc/netns/$ns/resolv.conf")
grep -qx 'nameserver 10.66.1.1' "/etc/netns/$ns/resolv.conf" || fail "the namespace's resolver was not set up"
# ProtectSystem=strict with ReadWritePaths=, ProtectHome=, PrivateTmp=: a mount namespace in
# which everything but the runtime directories and ReadWritePaths= is read-only (links
# followed, as systemd does). Then the unit's user, group, capabilities, no-new-privileges and
# umask.
writable=(/run/vant)
for p in "${rw_paths[@]}"; do
  optional=""
  [ "${p#-}" != "$p" ] && optional=yes
  p=${p#-}
  if [ -n "$optional" ] && [ ! -e "$(ip netns exec "$ns" realpath -m "$p")" ]; then continue; fi
  writable+=("$(ip netns exec "$ns" realpath -m "$p")")
done
cat > "$work/as-unit.sh" <<SH
set -e
[ -d /run/resolvconf ] && mount --bind "$work/resolvconf" /run/resolvconf
for rw in ${writable[*]}; do mount --bind "\$rw" "\$rw"; done
findmnt -rno TARGET | while read -r target; do
  case "\$target" in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*) continue ;; esac
  for rw in ${writable[*]}; do [ "\$target" = "\$rw" ] && continue 2; done
  mount -o remount,bind,ro "\$target" 2>/dev/null || true
done
if touch /usr/.vant-probe 2>/dev/null || touch /var/.vant-probe 2>/dev/null || touch /etc/.vant-probe 2>/dev/null; then
  rm -f /usr/.vant-probe /var/.vant-probe /etc/.vant-probe
  echo "as-unit: the system stayed writable" >&2
  exit 1
fi
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o ro,mode=0755 tmpfs /home
mount -t tmpfs -o ro,mode=0700 tmpfs /root
umask $umask_value
exec setpriv --regid "$group" --clear-groups --inh-caps=-all --bounding-set="$setpriv_caps" --no-new-privs -- $exec_start
SH
start_as_unit() {
  ip netns exec "$ns" unshare --mount -- sh "$work/as-unit.sh" 2>> "$work/helper.log" &
  helper_pid=$!
  for _ in $(seq 100); do [ -S /run/vant/tunneld.sock ] && break; sleep 0.1; done
  if [ ! -S /run/vant/tunneld.sock ]; then cat "$work/helper.log"; fail "the helper did not open /run/vant/tunneld.sock"; exit 1; fi
  pass "the helper listens"
}
# SIGTERM, as systemd stops the unit; answers once the helper has ended.
stop_as_unit() {
  kill -TERM "$helper_pid"
  for _ in $(seq 250); do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=""
}
# `systemctl stop`: the signal, then the runtime folder goes unless the unit preserves it.
systemctl_stop() {
  stop_as_unit
  [ "$preserve" = yes ] || rm -rf /run/vant
}
# `systemctl start`: ExecStartPre= and RuntimeDirectory=, then the helper.
systemctl_start() {
  start_pre
  start_as_unit
}
table_in_ns() { ip netns exec "$ns" nft list table inet vant >/dev/null 2>&1; }
ns_nameservers() { sed -n 's/^nameserver //p' "/etc/netns/$ns/resolv.conf" | paste -sd' '; }
: > "$work/helper.log"
start_as_unit
# Its capabilities are the unit's: CAP_NET_ADMIN (bit 12) and nothing else.
cap_eff=$(sed -n 's/^CapEff:\t//p' "/proc/$helper_pid/status")
cap_bnd=$(sed -n 's/^CapBnd:\t//p' "/proc/$helper_pid/status")
[ "$(readlink "/proc/$helper_pid/exe")" = "$helper" ] || fail "process $helper_pid is not the helper"
[ "$cap_eff" = 0000000000001000 ] && [ "$cap_bnd" = 0000000000001000 ] && pass "the helper runs with CAP_NET_ADMIN alone" \
  || fail "the helper's capabilities are effective $cap_eff, bounding $cap_bnd"
sock_mode=$(stat -c '%a %U:%G' /run/vant/tunneld.sock)
[ "$sock_mode" = "660 root:vant" ] && pass "socket $sock_mode" || fail "the socket is $sock_mode, want 660 root:vant"

# A full tunnel to a peer that is not there: brought up (stage connecting) and down again.
priv=$(wg genkey)
peer=$(wg genkey | wg pubkey)
config=$(printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\nDNS = 10.66.0.53\n\n[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0\nEndpoint = 10.66.99.1:51820\nPersistentKeepalive = 25\n' "$priv" "$peer")
start_args=$(python3 -c 'import json,sys; print(json.dumps({"serverAddress": "10.66.99.1:51820", "wgQuickConfig": sys.argv[1], "providerBundleIdentifier": "app.vant.desktop.WGExtension"}))' "$config")
init_args='{"localizedDescription":"zavo0","win32ServiceName":null,"vpnName":"VANT","groupId":null}'
request() { # <who: member|stranger> <requests...>
  local who=$1; shift
  local groups=(--clear-groups)
  [ "$who" = member ] && groups=(--groups "$(getent group vant | cut -d: -f3)")
  setpriv --reuid 65534 --regid 65534 "${groups[@]}" -- /usr/bin/python3 "$here/tunnel_request.py" /run/vant/tunneld.sock "$@"
}

# who | requests (separated by @) | expected replies (one per line, joined by ;)
# A stranger does not even reach the helper: the socket is root:vant 0660.
cases=(
  "stranger|stage|connect-failed Permission denied"
  "member|initialize=$init_args@stage|ok null;ok \"disconnected\""
  "member|initialize=$init_args@start=$start_args@stage|ok null;ok null;ok \"connecting\""
  "member|initialize=$init_args@stop@stage|ok null;ok null;ok \"disconnected\""
)
for c in "${cases[@]}"; do
  IFS='|' read -r who requests want <<<"$c"
  IFS='@' read -ra reqs <<<"$requests"
  got=$(request "$who" "${reqs[@]}" | paste -sd';' || true)
  label="$who:"
  for r in "${reqs[@]}"; do label+=" ${r%%=*}"; done
  [ "$got" = "$want" ] && pass "$label -> $got" || { fail "$label -> $got, want $want"; tail -n 20 "$work/helper.log"; }
  if [[ $requests == *start=* ]]; then
    ip -n "$ns" link show zavo0 >/dev/null 2>&1 && pass "zavo0 is up in the namespace" || fail "no zavo0 after start"
    ip -n "$ns" -4 rule | grep -q 'not from all fwmark' && pass "the full tunnel's routing rule is in place" \
      || fail "no routing rule for the full tunnel"
    # Under the unit's sandbox the tunnel's DNS server is the one the namespace's resolver uses.
    [ "$(ns_nameservers)" = 10.66.0.53 ] && pass "the tunnel's DNS took effect under the unit" \
      || { fail "the namespace's resolver uses '$(ns_nameservers)', not the tunnel's 10.66.0.53"; tail -n 20 "$work/helper.log"; }
  fi
done
ip -n "$ns" link show zavo0 >/dev/null 2>&1 && fail "zavo0 is still there after stop"
[ "$(sha256sum < "/etc/netns/$ns/resolv.conf")" = "$resolv_before" ] && pass "the stop gave the resolver file back as it was" \
  || fail "the resolver file after the stop: $(cat "/etc/netns/$ns/resolv.conf")"
grep -E "$priv" "$work/helper.log" && fail "the private key is in the helper's log"

# An upgrade restarts the service marked as a hand-over (the package's postinst, before systemd
# restarts the unit; KillMode=process signals the helper alone): the tunnel stays up and the
# next helper takes it over.
mark=$(sed -n 's/.*touch \(\/run\/vant\/state\/handover\).*/\1/p' /var/lib/dpkg/info/vant.postinst)
[ "$mark" = /run/vant/state/handover ] && pass "the upgrade marks the restart as a hand-over" \
  || fail "the package's postinst marks no hand-over"
got=$(request member "initialize=$init_args" "start=$start_args" | paste -sd';' || true)
[ "$got" = "ok null;ok null" ] && ip -n "$ns" link show zavo0 >/dev/null 2>&1 || fail "no tunnel to upgrade with ($got)"
touch /run/vant/state/handover
stop_as_unit
ip -n "$ns" link show zavo0 >/dev/null 2>&1 && pass "the tunnel stayed up over the restart" \
  || fail "the restart for an upgrade took the tunnel down"
[ -e /run/vant/state/handover ] && fail "the hand-over mark outlived the restart"
start_as_unit
got=$(request member "initialize=$init_args" "stage" | paste -sd';' || true)
[ "$got" = 'ok null;ok "connecting"' ] && pass "the next helper took the tunnel over ($got)" \
  || fail "the next helper did not take the tunnel over ($got)"

# A tunnel that is up when the service stops goes with it, wireguard-go and all: SIGTERM to the
# helper alone (KillMode=process). Its protection stays (the kernel keeps the table, the
# runtime folder keeps the intent), and the next start keeps both, until the user's stop.
systemctl_stop
table_in_ns && pass "the table stayed over the service stop" || fail "the service stop took the table away"
[ -f /run/vant/state/protection.json ] && pass "the intent stayed over the service stop" \
  || fail "the service stop took the intent away ($(ls -A /run/vant/state 2>&1 | paste -sd' '))"
systemctl_start
table_in_ns && [ -f /run/vant/state/protection.json ] && pass "the next start found the table and the intent" \
  || fail "the next start removed the protection (table: $(table_in_ns && echo yes || echo no))"
got=$(request member "initialize=$init_args" "stop" "stage" | paste -sd';' || true)
[ "$got" = 'ok null;ok null;ok "disconnected"' ] || fail "the user's stop after a service restart: $got"
table_in_ns && fail "the table outlived the user's stop" || pass "the user's stop removed the table"
[ -z "$(ls -A /run/vant/state)" ] && pass "nothing is left in the state folder" \
  || fail "left in the state folder: $(ls -A /run/vant/state | paste -sd' ')"
[ "$(sha256sum < "/etc/netns/$ns/resolv.conf")" = "$resolv_before" ] || fail "the resolver file changed"
# And the plain service stop with a tunnel up, for the checks below.
got=$(request member "initialize=$init_args" "start=$start_args" | paste -sd';' || true)
[ "$got" = "ok null;ok null" ] || fail "no tunnel before the service stop ($got)"
systemctl_stop
for _ in $(seq 50); do ip -n "$ns" link show zavo0 >/dev/null 2>&1 || break; sleep 0.1; done
ip -n "$ns" link show zavo0 >/dev/null 2>&1 && fail "the tunnel outlived the stopped service" \
  || pass "the tunnel went down with the service"
for _ in $(seq 50); do [ -z "$(ip netns pids "$ns")" ] && break; sleep 0.1; done
[ -z "$(ip netns pids "$ns")" ] && pass "nothing of the tunnel runs on" \
  || fail "processes outlived the stopped service: $(ip netns pids "$ns" | xargs -r -I{} ps -o comm= -p {} | paste -sd' ')"
for pid in $(ip netns pids "$ns"); do kill -KILL "$pid" 2>/dev/null || true; done
[ -e /run/vant/tunneld.sock ] && fail "the stopped helper left its socket"
# The package's removal takes the table and the intent away: here in the namespace, where the
# table of this test's helper is (the maintainer scripts run in the namespace they are called in).
table_in_ns || fail "no table left by the service stop to remove"
DEBIAN_FRONTEND=noninteractive ip netns exec "$ns" apt-get -o DPkg::Lock::Timeout=900 remove -y -qq vant \
  > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove"; }
table_in_ns && fail "apt-get remove left the table (the namespace stays without network)" \
  || pass "apt-get remove took the table away"
[ -e /run/vant ] && fail "apt-get remove left /run/vant" || pass "apt-get remove took /run/vant away"
ip netns del "$ns"
rm -rf "/etc/netns/$ns"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "$deb" \
  > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install after the removal"; exit 1; }

echo "== the whole system against the installed helper"
e2e_status=0
# The environment ctest gives the test.
QT_QPA_PLATFORM=offscreen LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
"$root/tests/e2e/system-e2e.sh" "$build/tools/devserver/vant-devserver" "$helper" \
  "$root/tests/storage/with-keyring.sh" "$build/tests/e2e/system_e2e_test" > "$work/e2e.log" 2>&1 || e2e_status=$?
case $e2e_status in
  0) pass "system end-to-end test with $helper" ;;
  77) cat "$work/e2e.log"; fail "the system end-to-end test skipped" ;;
  *) cat "$work/e2e.log"; fail "system end-to-end test with $helper (exit $e2e_status)" ;;
esac

echo "== remove, then purge"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 remove -y -qq vant > "$work/remove.log" 2>&1 \
  || { cat "$work/remove.log"; fail "apt-get remove"; }
[ -e /usr/bin/vant ] || [ -e "$helper" ] && fail "remove left the programs"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq vant > "$work/purge.log" 2>&1 \
  || { cat "$work/purge.log"; fail "apt-get purge"; }
left=()
while read -r f; do
  # Shared folders (/usr, /usr/share/icons/...) belong to others as well.
  if [ -f "$f" ] || { [ -L "$f" ] && [ ! -d "$f" ]; }; then left+=("$f"); fi
done < "$work/files.txt"
for f in /run/vant /var/lib/vant /etc/systemd/system/multi-user.target.wants/vant-tunneld.service \
         /usr/lib/vant /usr/libexec/vant /usr/share/doc/vant; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done
((${#left[@]} == 0)) && pass "purge left no file" || fail "purge left: ${left[*]}"
getent group vant >/dev/null && fail "purge left the group vant" || pass "purge removed the group"
ip link show zavo0 >/dev/null 2>&1 && fail "an interface zavo0 is left on the machine"
[ "$(package_state)" = not-installed ] || fail "dpkg still knows vant ($(package_state))"

if ((failures)); then echo "== install test: $failures failure(s)"; exit 1; fi
echo "== install test passed"
