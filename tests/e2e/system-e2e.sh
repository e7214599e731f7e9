#!/usr/bin/env bash
# The whole system on this machine for the end-to-end tests, with the configuration real users
# get: a full tunnel (AllowedIPs 0.0.0.0/0, ::/0) with a DNS server. The network lives in
# namespaces that this script makes (e2e-net.sh): a client namespace whose only way out is its
# uplink, where the tunnel helper (real WireGuard backend) runs; an exit namespace with the
# WireGuard exit peer, routing and masquerading to an "internet" host in a third one. The
# development backend listens on loopback here and provisions peers on the exit peer; the
# client under test runs here too and reaches the helper through its socket file. Then runs
# the given client test under a private keyring.
#
#   system-e2e.sh <vant-devserver> <vant-tunneld> <keyring-wrapper> <test> [args...]
#
# Needs root and /dev/net/tun; exits 77 (skipped) and says why without them. Where they are,
# a missing tool is a failure (scripts/deps installs them).
# It takes the machine's lock (scripts/lib/net-lock): wireguard-go's control sockets are shared
# by every namespace, and the client's interface name is fixed.
set -euo pipefail
shopt -s inherit_errexit
devserver=$1 tunneld=$2 keyring=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ]; then echo "SKIP: the end-to-end test needs root (network namespaces, WireGuard)"; exit 77; fi
if [ ! -c /dev/net/tun ]; then echo "SKIP: the end-to-end test needs /dev/net/tun"; exit 77; fi
for tool in wg wg-quick wireguard-go ip ping nft tcpdump dnsmasq resolvconf getent; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/deps)" >&2; exit 1; }
done
# One such run on the machine at a time, whichever clone or script started it.
if [ "${VANT_NET_LOCKED:-0}" != 1 ]; then
  exec "$here/../../scripts/lib/net-lock" "$0" "$devserver" "$tunneld" "$keyring" "$@"
fi

# shellcheck source=../../scripts/lib/exit-peer.sh
. "$here/../../scripts/lib/exit-peer.sh"
# shellcheck source=e2e-net.sh
. "$here/e2e-net.sh"

work=$(mktemp -d)
chmod 700 "$work"
# The machine's own DNS setting, to prove at the end that nothing touched it.
host_dns() { sha256sum /etc/resolv.conf; ls -d /etc/resolv.conf*; }
host_dns_before=$(host_dns)
backend_pids=()
cleanup() {
  local status=$?
  for pid in "${backend_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ -f "$work/net.env" ] && net_down
  if [ "$(host_dns)" != "$host_dns_before" ]; then
    echo "FAIL: the machine's own /etc/resolv.conf was changed" >&2
    status=1
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

net_sweep_stale
net_init "$work" $$ "$tunneld"
net_up

# backend <name> <args...>: a development backend on a free port of this namespace's loopback,
# provisioning peers on the exit peer; its address goes to backend_url.
backend() {
  local name=$1
  shift
  "$devserver" --data-dir "$work/$name" --port 0 --fast-password-hashing \
    --wg-interface "$NET_EXIT_IF" --wg-tool "$work/wg" --wg-endpoint "$NET_UP_E:51820" "$@" \
    > "$work/$name.ready" 2> "$work/$name.log" &
  backend_pids+=($!)
  for _ in $(seq 100); do grep -q '^listening on' "$work/$name.ready" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q '^listening on' "$work/$name.ready"; then cat "$work/$name.log" >&2; return 1; fi
  backend_url=$(sed -n 's/^listening on //p' "$work/$name.ready")
}
# The users' configuration, and a split tunnel (only the internet host's network) from a
# second backend whose tunnel addresses are the upper half of the exit peer's network.
backend backend --wg-allowed-ips "0.0.0.0/0, ::/0" --wg-dns "$NET_TUNNEL_DNS"
url=$backend_url
backend backend-split --pool 10.77.0.128/25 --wg-allowed-ips "$NET_WAN"
split_url=$backend_url

helper_start

export VANT_E2E_BASE_URL="$url" VANT_E2E_CA="$work/backend/tls/ca.pem"
export VANT_E2E_SPLIT_BASE_URL="$split_url" VANT_E2E_SPLIT_CA="$work/backend-split/tls/ca.pem"
export VANT_E2E_NET="$here/e2e-net.sh" VANT_E2E_WORK="$work" VANT_E2E_NETNS="$NET_C"
export VANT_TUNNELD_SOCKET="$NET_SOCKET"
status=0
"$keyring" "$@" || status=$?
if [ $status != 0 ]; then
  echo "--- backend log"; tail -n 40 "$work/backend.log"
  echo "--- split tunnel backend log"; tail -n 20 "$work/backend-split.log"
  echo "--- tunnel helper log"; tail -n 60 "$work/tunneld.log"
fi
exit $status
