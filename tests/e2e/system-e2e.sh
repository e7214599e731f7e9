#!/usr/bin/env bash
# The whole system on this machine for the end-to-end test: an exit peer (WireGuard) in a
# network namespace of its own, the development backend that provisions peers on it, and the
# tunnel helper with the real backend. Then runs the given client test under a private
# keyring. Needs root and /dev/net/tun; exits 77 (skipped) and says why elsewhere.
#
#   system-e2e.sh <vant-devserver> <vant-tunneld> <keyring-wrapper> <test> [args...]
set -euo pipefail
shopt -s inherit_errexit
devserver=$1 tunneld=$2 keyring=$3
shift 3

if [ "$(id -u)" != 0 ]; then echo "SKIP: the end-to-end test needs root (network namespaces, WireGuard)"; exit 77; fi
if [ ! -c /dev/net/tun ]; then echo "SKIP: the end-to-end test needs /dev/net/tun"; exit 77; fi
for tool in wg wg-quick wireguard-go ip ping; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

# shellcheck source=../../scripts/lib/exit-peer.sh
. "$(dirname "$0")/../../scripts/lib/exit-peer.sh"

ns=vantsys-exit
work=$(mktemp -d)
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # A tunnel the test left up is taken down, whatever happened.
  wg-quick down "$work/run/state/zavo0.conf" >/dev/null 2>&1 || true
  ip link del zavo0 2>/dev/null || true
  exit_peer_down "$ns" vantsys-veth
  rm -rf "$work"
}
trap cleanup EXIT

# The exit peer: 10.199.1.2 on a veth link, tunnel address 10.77.0.1.
pids+=("$(exit_peer_up "$ns" vantsys-veth 10.199.1 vantsysexit0 "$work/exit.key" "$work/wg")")

# The backend, on a free port.
"$devserver" --data-dir "$work/backend" --port 0 --fast-password-hashing \
  --wg-interface vantsysexit0 --wg-tool "$work/wg" --wg-endpoint 10.199.1.2:51820 \
  --wg-allowed-ips 10.77.0.0/24 > "$work/backend.ready" 2> "$work/backend.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$work/backend.ready" 2>/dev/null && break; sleep 0.1; done
if ! grep -q '^listening on' "$work/backend.ready"; then cat "$work/backend.log" >&2; exit 1; fi
url=$(sed -n 's/^listening on //p' "$work/backend.ready")

# The tunnel helper, real backend, with a socket of its own.
"$tunneld" --backend wireguard --socket "$work/run/tunneld.sock" --state-dir "$work/run/state" 2> "$work/tunneld.log" &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/run/tunneld.sock" ] && break; sleep 0.1; done

export VANT_E2E_BASE_URL="$url" VANT_E2E_CA="$work/backend/tls/ca.pem" VANT_E2E_EXIT_ADDRESS=10.77.0.1
export VANT_TUNNELD_SOCKET="$work/run/tunneld.sock"
status=0
"$keyring" "$@" || status=$?
if [ $status != 0 ]; then
  echo "--- backend log"; tail -n 40 "$work/backend.log"
  echo "--- tunnel helper log"; tail -n 40 "$work/tunneld.log"
fi
exit $status
