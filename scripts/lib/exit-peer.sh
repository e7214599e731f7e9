# WireGuard exit peer in a network namespace of its own, for development runs and tests.
# Source this file, then:
#
#   exit_peer_up <namespace> <veth prefix> <link /30 prefix, e.g. 10.199.1> <interface> <key file> <wg wrapper>
#       Makes <namespace> with a veth pair (<prefix>0 here at .1, <prefix>1 there at .2) and
#       runs the exit peer's WireGuard in it (exit_peer_wireguard). Prints the process id of
#       wireguard-go.
#   exit_peer_wireguard <namespace> <interface> <key file> <wg wrapper>
#       In an existing <namespace>: runs wireguard-go for <interface> (listen port 51820,
#       tunnel address 10.77.0.1/24, private key generated into <key file> if missing) and
#       writes <wg wrapper>, a script that runs `wg` inside the namespace. Prints the process
#       id of wireguard-go.
#   exit_peer_down <namespace> <veth prefix>
#       Ends every process in the namespace and removes it and the veth pair.
#
# The interface needs a name of its own: wireguard-go's control sockets are shared by every
# namespace.

exit_peer_down() {
  local ns=$1 veth=$2
  ip link del "${veth}0" 2>/dev/null || true
  if ip netns list | grep -qw "$ns"; then
    ip netns pids "$ns" | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  fi
}

exit_peer_wireguard() {
  local ns=$1 iface=$2 key=$3 wrapper=$4
  [ -f "$key" ] || (umask 077; wg genkey > "$key")
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go "$iface" >/dev/null 2>&1 &
  local pid=$!
  disown
  for _ in $(seq 50); do ip -n "$ns" link show "$iface" >/dev/null 2>&1 && break; sleep 0.1; done
  ip netns exec "$ns" wg set "$iface" listen-port 51820 private-key "$key"
  ip -n "$ns" addr add 10.77.0.1/24 dev "$iface"
  ip -n "$ns" link set "$iface" up
  printf '#!/bin/sh\nexec ip netns exec %s wg "$@"\n' "$ns" > "$wrapper"
  chmod 700 "$wrapper"
  echo "$pid"
}

exit_peer_up() {
  local ns=$1 veth=$2 link=$3 iface=$4 key=$5 wrapper=$6
  exit_peer_down "$ns" "$veth"
  ip netns add "$ns"
  ip link add "${veth}0" type veth peer name "${veth}1"
  ip link set "${veth}1" netns "$ns"
  ip addr add "$link.1/30" dev "${veth}0"
  ip link set "${veth}0" up
  ip -n "$ns" addr add "$link.2/30" dev "${veth}1"
  ip -n "$ns" link set "${veth}1" up
  ip -n "$ns" link set lo up
  exit_peer_wireguard "$ns" "$iface" "$key" "$wrapper"
}
