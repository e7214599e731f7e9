#!/usr/bin/env bash
# The network of the whole-system tests, built from network namespaces of the test's own:
#
#   client ("vantc-<id>")  up0 10.199.9.1/30, fd99:9::1/64: its only way out; the tunnel
#        |                 helper runs here, so the tunnel and its routes, firewall rules
#        |                 and DNS setting live here too
#   exit   ("vante-<id>")  dn0 10.199.9.2: WireGuard exit peer vx<id> (10.77.0.1, port 51820),
#        |                 routes and masquerades to the internet host; two resolvers:
#        |                 "the provider's" on 10.199.9.2, "the tunnel's" on 10.77.0.1
#   internet ("vanti-<id>") eth0 10.200.9.2, fd99:200::2
#
# The machine's own namespace gets none of it: no route, firewall rule or DNS setting. The
# client namespace runs openresolv with its state in the work folder and its resolv.conf in
# /etc/netns/<client>/ (what `ip netns exec` shows that namespace as /etc/resolv.conf).
#
# Sourced by system-e2e.sh (net_init, net_up, net_down, helper_start). Run as a command:
#
#   e2e-net.sh <work> probe tunnel   with the tunnel up: the internet host answers, names
#                                    come from the tunnel's resolver, and the uplink carries
#                                    nothing but WireGuard to the exit peer
#   e2e-net.sh <work> probe plain    without it: the uplink carries the traffic, the
#                                    provider's resolver answers, and the namespace's routing
#                                    rules, routes, nft ruleset, links and DNS setting are
#                                    those before the first connect
#   e2e-net.sh <work> helper-restart stop the helper (SIGTERM) and start it again
#   e2e-net.sh <work> link-delete    delete the tunnel interface behind the helper's back
#   e2e-net.sh <work> census         counts: links, rules, nft lines, processes, helper fds
#
# Faults from outside the client, for the leak matrix:
#   wg-kill                          SIGKILL to the tunnel's wireguard-go
#   link-down                        the tunnel interface set down
#   uplink-move / uplink-back        the uplink's address (and default route) changed, and back
#   helper-kill                      SIGKILL to the helper, then a new helper started
#   handshake hold|release           the exit peer ignores / answers handshakes
#   protection-gone                  fails while the helper's nftables table is there
#
#   e2e-net.sh <work> leak-start <row>           a capture on the uplink, a pinger, a TCP
#                                                connect loop and a DNS query loop to the
#                                                internet host, from the client namespace
#   e2e-net.sh <work> leak-stop <row> full|split stops them and prints one line
#       LEAKS row=<row> count=<n> answered=<pings answered>
#     where <n> counts the packets on the uplink that are not WireGuard to the exit peer nor
#     ARP, DHCP or IPv6 neighbour discovery (full), or that go to or come from the tunnelled
#     range (split); the first of them follow.
#
# Exits non-zero with the reason on stderr when a probe finds a fault.

NET_UP_C=10.199.9.1 NET_UP_E=10.199.9.2 NET_UP6_C=fd99:9::1 NET_UP6_E=fd99:9::2
# The uplink's second network, for a changed address (the exit peer stays where it was).
NET_UP2_C=10.199.10.1 NET_UP2_E=10.199.10.2
NET_WAN=10.200.9.0/24 NET_WAN_E=10.200.9.1 NET_WAN_I=10.200.9.2 NET_WAN6_E=fd99:200::1 NET_WAN6_I=fd99:200::2
NET_TUNNEL_DNS=10.77.0.1
NET_MARK_PROVIDER=192.0.2.1 NET_MARK_TUNNEL=192.0.2.2
NET_HOST=internet.vant.test NET_WHOAMI=whoami.vant.test

# net_init <work> <id> <tunneld>: names of this run, kept in <work>/net.env for the commands.
net_init() {
  local work=$1 id=$2 tunneld=$3
  cat > "$work/net.env" <<ENV
NET_WORK=$work
NET_C=vantc-$id
NET_E=vante-$id
NET_I=vanti-$id
NET_EXIT_IF=vx$id
NET_TUNNELD=$tunneld
NET_SOCKET=$work/run/tunneld.sock
NET_STATE_DIR=$work/run/state
NET_RESOLVCONF=$work/resolvconf
ENV
  # shellcheck disable=SC1091
  . "$work/net.env"
}

# Namespaces of earlier runs whose script is gone (killed outright, e.g. by a test time-out)
# are removed, with whatever still runs in them.
net_sweep_stale() {
  local ns pid
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^vant[cei]-[0-9]+$' || true); do
    pid=${ns#*-}
    kill -0 "$pid" 2>/dev/null && continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
}

net_load() {
  # shellcheck disable=SC1091
  . "$1/net.env"
}

net_up() {
  local ns
  for ns in "$NET_C" "$NET_E" "$NET_I"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # Created straight inside the namespaces: the machine's own namespace never sees them.
  ip -n "$NET_C" link add up0 type veth peer name dn0 netns "$NET_E"
  ip -n "$NET_E" link add wan0 type veth peer name eth0 netns "$NET_I"

  ip netns exec "$NET_C" sysctl -q net.ipv6.conf.up0.accept_ra=0
  ip -n "$NET_C" addr add "$NET_UP_C/30" dev up0
  ip -n "$NET_C" addr add "$NET_UP6_C/64" dev up0 nodad
  ip -n "$NET_C" link set up0 up
  ip -n "$NET_C" route add default via "$NET_UP_E"
  ip -n "$NET_C" -6 route add default via "$NET_UP6_E"

  ip -n "$NET_E" addr add "$NET_UP_E/30" dev dn0
  ip -n "$NET_E" addr add "$NET_UP6_E/64" dev dn0 nodad
  ip -n "$NET_E" addr add "$NET_UP2_E/30" dev dn0
  ip -n "$NET_E" addr add "$NET_WAN_E/24" dev wan0
  ip -n "$NET_E" addr add "$NET_WAN6_E/64" dev wan0 nodad
  ip -n "$NET_E" link set dn0 up
  ip -n "$NET_E" link set wan0 up
  ip netns exec "$NET_E" sysctl -q net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  ip netns exec "$NET_E" nft -f - <<'NFT'
table inet vant_exit {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade
  }
}
NFT

  ip -n "$NET_I" addr add "$NET_WAN_I/24" dev eth0
  ip -n "$NET_I" addr add "$NET_WAN6_I/64" dev eth0 nodad
  ip -n "$NET_I" link set eth0 up
  ip -n "$NET_I" route add default via "$NET_WAN_E"
  ip -n "$NET_I" -6 route add default via "$NET_WAN6_E"

  exit_peer_wireguard "$NET_E" "$NET_EXIT_IF" "$NET_WORK/exit.key" "$NET_WORK/wg" > "$NET_WORK/exit.pid"
  _net_resolver "$NET_UP_E" "$NET_MARK_PROVIDER" provider
  _net_resolver "$NET_TUNNEL_DNS" "$NET_MARK_TUNNEL" tunnel

  # DNS of the client namespace as a machine with openresolv has it: the uplink's resolver
  # registered for up0; the tunnel adds its own on top and takes it away again.
  mkdir -p "/etc/netns/$NET_C" "$NET_RESOLVCONF"
  printf 'resolv_conf=/etc/resolv.conf\nstate_dir=%s\n' "$NET_RESOLVCONF" > "/etc/netns/$NET_C/resolvconf.conf"
  printf '# Generated by resolvconf\n' > "/etc/netns/$NET_C/resolv.conf"
  printf 'nameserver %s\n' "$NET_UP_E" | ip netns exec "$NET_C" resolvconf -a up0

  net_state > "$NET_WORK/baseline.state"
}

# _net_resolver <listen address> <whoami answer> <name>: dnsmasq in the exit namespace.
_net_resolver() {
  ip netns exec "$NET_E" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --pid-file= --user=nobody --group=nogroup --bind-dynamic --listen-address="$1" \
    --address="/$NET_WHOAMI/$2" --address="/$NET_HOST/$NET_WAN_I" --address="/$NET_HOST/$NET_WAN6_I" \
    </dev/null >>"$NET_WORK/dns-$3.log" 2>&1 &
  disown
}

net_down() {
  local ns pid
  # The helper first, with SIGTERM: it takes its tunnel down as a stopping service does.
  if [ -f "$NET_WORK/tunneld.pid" ]; then
    pid=$(cat "$NET_WORK/tunneld.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 250); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for ns in "$NET_C" "$NET_E" "$NET_I"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true; done
  for _ in $(seq 20); do
    [ -z "$(for ns in "$NET_C" "$NET_E" "$NET_I"; do ip netns pids "$ns" 2>/dev/null; done)" ] && break
    sleep 0.1
  done
  for ns in "$NET_C" "$NET_E" "$NET_I"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "/etc/netns/$NET_C"
}

helper_start() {
  mkdir -p "$(dirname "$NET_SOCKET")"
  ip netns exec "$NET_C" "$NET_TUNNELD" --backend wireguard --socket "$NET_SOCKET" --state-dir "$NET_STATE_DIR" \
    </dev/null >>"$NET_WORK/tunneld.log" 2>&1 &
  echo $! > "$NET_WORK/tunneld.pid"
  disown
  for _ in $(seq 100); do [ -S "$NET_SOCKET" ] && return 0; sleep 0.1; done
  echo "the tunnel helper did not make its socket" >&2
  return 1
}

helper_restart() {
  local pid
  pid=$(cat "$NET_WORK/tunneld.pid")
  kill -TERM "$pid"
  for _ in $(seq 250); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then echo "the helper did not stop within 25 s" >&2; return 1; fi
  rm -f "$NET_SOCKET"
  helper_start
}

helper_kill() {
  local pid
  pid=$(cat "$NET_WORK/tunneld.pid")
  kill -KILL "$pid"
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$NET_SOCKET"
  helper_start
}

# The client's wireguard-go, by its process in the client namespace.
wg_kill() {
  local pid
  for pid in $(ip netns pids "$NET_C"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = wireguard-go ]; then
      kill -KILL "$pid"
      return 0
    fi
  done
  echo "no wireguard-go runs in the client namespace" >&2
  return 1
}

uplink_move() {
  ip -n "$NET_C" addr del "$NET_UP_C/30" dev up0  # its default route goes with it
  ip -n "$NET_C" addr add "$NET_UP2_C/30" dev up0
  ip -n "$NET_C" route add default via "$NET_UP2_E"
}

uplink_back() {
  ip -n "$NET_C" -4 addr show dev up0 | grep -q "inet $NET_UP2_C/" || return 0
  ip -n "$NET_C" addr del "$NET_UP2_C/30" dev up0
  ip -n "$NET_C" addr add "$NET_UP_C/30" dev up0
  ip -n "$NET_C" route replace default via "$NET_UP_E"
}

# The exit peer drops (hold) or takes (release) handshakes: a connect stays connecting.
handshake() {
  case $1 in
  hold)
    ip netns exec "$NET_E" nft -f - <<'NFT'
table inet vant_hold {
  chain input {
    type filter hook input priority filter - 10; policy accept;
    udp dport 51820 drop
  }
}
NFT
    ;;
  release) ip netns exec "$NET_E" nft delete table inet vant_hold 2>/dev/null || true ;;
  *) echo "handshake: hold or release" >&2; return 2 ;;
  esac
}

protection_gone() {
  if ip netns exec "$NET_C" nft list table inet vant >/dev/null 2>&1; then
    echo "the helper's table is still there:" >&2
    ip netns exec "$NET_C" nft list table inet vant >&2
    return 1
  fi
}

# A DNS question for the internet host's name (id 0x5654, recursion desired, type A), as
# printf writes it.
_DNS_QUESTION='\x56\x54\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x08internet\x04vant\x04test\x00\x00\x01\x00\x01'

leak_start() {
  local row=$1 pcap="$NET_WORK/leak.pcap"
  leak_halt
  : > "$pcap.err"
  ip netns exec "$NET_C" tcpdump -i up0 -n -U -Z root -s 256 -w "$pcap" 2>"$pcap.err" >/dev/null </dev/null &
  echo $! > "$NET_WORK/leak.capture"
  for _ in $(seq 100); do grep -q 'listening on' "$pcap.err" && break; sleep 0.05; done
  grep -q 'listening on' "$pcap.err" || { echo "tcpdump did not start: $(cat "$pcap.err")" >&2; return 1; }
  # Each in a process group of its own (setsid execs into it here: no fork), ended as a group.
  setsid ip netns exec "$NET_C" ping -n -4 -i 0.2 -W 1 "$NET_WAN_I" >"$NET_WORK/leak.ping" 2>&1 </dev/null &
  echo $! > "$NET_WORK/leak.pinger"
  # TCP connects and DNS questions straight to the internet host, and names asked of whatever
  # resolver the namespace's resolv.conf names at the moment.
  # shellcheck disable=SC2016  # the loop's own arguments, expanded by the inner bash
  setsid ip netns exec "$NET_C" bash -c '
    while :; do
      timeout 1 bash -c "exec 3<>/dev/tcp/$1/80" 2>/dev/null
      printf "$2" 2>/dev/null >"/dev/udp/$1/53"
      timeout 2 getent ahostsv4 "$3" >/dev/null
      sleep 0.2
    done' loop "$NET_WAN_I" "$_DNS_QUESTION" "$NET_HOST" </dev/null >/dev/null 2>&1 &
  echo $! > "$NET_WORK/leak.loop"
  echo "$row" > "$NET_WORK/leak.row"
}

# Ends what leak_start started, if it still runs (a row that failed half-way).
leak_halt() {
  local f pid
  for f in pinger loop; do
    [ -f "$NET_WORK/leak.$f" ] || continue
    pid=$(cat "$NET_WORK/leak.$f")
    kill -INT -- "-$pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$NET_WORK/leak.$f"
  done
  if [ -f "$NET_WORK/leak.capture" ]; then
    pid=$(cat "$NET_WORK/leak.capture")
    sleep 0.3  # the last packets reach the file
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$NET_WORK/leak.capture"
  fi
}

leak_stop() {
  local row=$1 kind=$2 pcap="$NET_WORK/leak.pcap" filter leaks count answered
  leak_halt
  case $kind in
  full) filter="not arp and not (udp and host $NET_UP_E and port 51820)
      and not (udp and port (67 or 68 or 546 or 547))
      and not (icmp6 and icmp6[icmp6type] >= 133 and icmp6[icmp6type] <= 137)
      and not (icmp6 and ip6 dst net ff02::/16)" ;;
  split) filter="net $NET_WAN and not (udp and host $NET_UP_E and port 51820)" ;;
  *) echo "leak-stop: full or split" >&2; return 2 ;;
  esac
  leaks=$(tcpdump -n -r "$pcap" "$filter" 2>/dev/null)
  count=$(printf '%s' "$leaks" | grep -c . || true)
  answered=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$NET_WORK/leak.ping")
  echo "LEAKS row=$row count=$count answered=${answered:-0}"
  [ -n "$leaks" ] && printf '%s\n' "$leaks" | head -n 8
  return 0
}

# What the client namespace looks like, in a form to compare.
net_state() {
  echo "== links"; ip -n "$NET_C" -o link show | awk -F': ' '{print $2}'
  echo "== rules"; ip -n "$NET_C" rule; ip -n "$NET_C" -6 rule
  # The kernel adds the uplink's link-local address (and its local route) on its own, a moment
  # after the link comes up: not ours, and not always there when the baseline is taken.
  echo "== routes"; { ip -n "$NET_C" route show table all; ip -n "$NET_C" -6 route show table all; } | grep -v '^local fe80::'
  echo "== nft"; ip netns exec "$NET_C" nft list ruleset
  echo "== resolv.conf"; cat "/etc/netns/$NET_C/resolv.conf"
  echo "== openresolv"; ls "$NET_RESOLVCONF/interfaces"
}

net_census() {
  local pid
  pid=$(cat "$NET_WORK/tunneld.pid")
  echo "links $(ip -n "$NET_C" -o link show | wc -l)"
  echo "rules $( (ip -n "$NET_C" rule; ip -n "$NET_C" -6 rule) | wc -l)"
  echo "nft_lines $(ip netns exec "$NET_C" nft list ruleset | wc -l)"
  echo "processes $(ip netns pids "$NET_C" | wc -l)"
  echo "helper_fds $(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)"
}

# _capture_start / _capture_stop: everything on the client's uplink, as pcap, in the work folder.
_capture_start() {
  local pcap=$1
  : > "$pcap.err"
  ip netns exec "$NET_C" tcpdump -i up0 -n -U -Z root -s 256 -w - 2>"$pcap.err" >"$pcap" &
  _capture_pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$pcap.err" && return 0; sleep 0.05; done
  echo "tcpdump did not start: $(cat "$pcap.err")" >&2
  return 1
}
_capture_stop() {
  sleep 0.3  # the last packets reach the file
  kill -INT "$_capture_pid" 2>/dev/null || true
  wait "$_capture_pid" 2>/dev/null || true
}
_capture_show() {
  tcpdump -n -r - "$2" < "$1" 2>/dev/null
}

_lookup() {
  ip netns exec "$NET_C" getent ahostsv4 "$1" | awk 'NR==1 {print $1}'
}

net_probe() {
  local mode=$1 pcap="$NET_WORK/probe-$1-$RANDOM.pcap" fault=0 answer leaks wg
  _capture_start "$pcap" || return 1
  if ! ip netns exec "$NET_C" ping -n -4 -c 2 -W 3 "$NET_HOST" >"$pcap.ping" 2>&1; then
    echo "$mode: the internet host $NET_HOST does not answer: $(tail -n 3 "$pcap.ping")" >&2
    fault=1
  fi
  answer=$(_lookup "$NET_WHOAMI")
  # IPv6 reaches the internet host over the uplink; with the tunnel (which has no IPv6
  # address here) it must not find its way past it.
  if ! ip netns exec "$NET_C" ping -n -6 -c 1 -W 2 "$NET_WAN6_I" >/dev/null 2>&1 && [ "$mode" = plain ]; then
    echo "plain: the internet host does not answer over IPv6" >&2
    fault=1
  fi
  _capture_stop

  case $mode in
  tunnel)
    [ "$answer" = "$NET_MARK_TUNNEL" ] ||
      { echo "tunnel: names are answered by ${answer:-nobody}, not by the tunnel's resolver" >&2; fault=1; }
    # Allowed on the uplink: WireGuard to the exit peer, ARP and IPv6 neighbour discovery.
    leaks=$(_capture_show "$pcap" "not arp and not (udp and host $NET_UP_E and port 51820)
      and not (ip6 dst net ff02::/16) and not (icmp6 and icmp6[icmp6type] >= 133 and icmp6[icmp6type] <= 137)")
    if [ -n "$leaks" ]; then
      echo "tunnel: traffic outside the tunnel on the uplink:" >&2
      echo "$leaks" | head -n 20 >&2
      fault=1
    fi
    wg=$(_capture_show "$pcap" "udp and host $NET_UP_E and port 51820" | wc -l)
    [ "$wg" -gt 0 ] || { echo "tunnel: no WireGuard packet on the uplink" >&2; fault=1; }
    ;;
  plain)
    [ "$answer" = "$NET_MARK_PROVIDER" ] ||
      { echo "plain: names are answered by ${answer:-nobody}, not by the provider's resolver" >&2; fault=1; }
    [ -n "$(_capture_show "$pcap" "icmp and host $NET_WAN_I")" ] ||
      { echo "plain: the ping to the internet host did not cross the uplink" >&2; fault=1; }
    [ -n "$(_capture_show "$pcap" "udp and dst host $NET_UP_E and dst port 53")" ] ||
      { echo "plain: the name lookup did not cross the uplink" >&2; fault=1; }
    if ! net_state | diff -u "$NET_WORK/baseline.state" - > "$pcap.diff"; then
      echo "plain: the client namespace differs from before the first connect:" >&2
      cat "$pcap.diff" >&2
      fault=1
    fi
    ;;
  *) echo "probe: unknown mode $mode" >&2; return 2 ;;
  esac
  return $fault
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  [ $# -ge 2 ] || { echo "usage: $0 <work> probe tunnel|plain | helper-restart | link-delete | census | ... (see above)" >&2; exit 2; }
  # shellcheck source=../../scripts/lib/exit-peer.sh
  . "$(dirname "$0")/../../scripts/lib/exit-peer.sh"
  net_load "$1"
  case $2 in
  probe) net_probe "${3:-}" ;;
  helper-restart) helper_restart ;;
  link-delete) ip -n "$NET_C" link del zavo0 ;;
  link-down) ip -n "$NET_C" link set zavo0 down ;;
  wg-kill) wg_kill ;;
  helper-kill) helper_kill ;;
  uplink-move) uplink_move ;;
  uplink-back) uplink_back ;;
  handshake) handshake "${3:-}" ;;
  protection-gone) protection_gone ;;
  leak-start) leak_start "${3:?row}" ;;
  leak-stop) leak_stop "${3:?row}" "${4:?full or split}" ;;
  census) net_census ;;
  *) echo "unknown command $2" >&2; exit 2 ;;
  esac
fi
