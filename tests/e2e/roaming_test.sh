#!/usr/bin/env bash
# The client's network changes under a running tunnel with a TCP transfer open through it:
#   address-change  the uplink's address is replaced (a new lease): orvvpn sees it and reconnects
#                   at once, without backoff
#   link-bounce     the uplink goes down for a while and comes back: orvvpn waits while there is
#                   no route to the gateway, then reconnects at once
#   uplink-moves    a second uplink appears and the route to the gateway moves to it: reconnect at
#                   once over the new link, from its address
#   router-change   the default route is replaced by another router while the gateway stays
#                   reachable as before: nothing to do, no reconnect
# In every case the device and its routes stay, and the transfer opened before the change ends
# with every byte as sent.
#
# Usage: roaming_test.sh [CASE...]   (no case: all of them). Exits 77 when it cannot run here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../scripts/lib/e2e.sh
source "$here/../../scripts/lib/e2e.sh"

# name            reconnects expected
cases=(
  "address-change 1"
  "link-bounce    1"
  "uplink-moves   1"
  "router-change  0"
)

: "${E2E_TRANSFER_BYTES:=262144}"
E2E_CL4_NEW=192.0.2.20
E2E_ROUTER2=192.0.2.2
E2E_SECOND_CL4=203.0.113.10
E2E_SECOND_GW4=203.0.113.1
E2E_SECOND_NET=203.0.113.0/24

file_size_at_least() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; }
# The tunnel's routes but the second uplink's throw route, which comes and goes with it.
our_routes() { e2e_c ip route show proto 173 table all | grep -v "^throw $E2E_SECOND_NET" || true; }
routes_are() { [ "$(our_routes)" = "$1" ]; }
routed_around() { e2e_c ip "$1" route show proto 173 table all type throw | grep -q "^throw $2"; }
not_routed_around() { ! routed_around "$@"; }
said() { grep -c -- "$1" "$E2E_DIR/orvvpn.out" || true; }

change_address-change() {
  e2e_c sh -e -c "
    ip addr del $E2E_CL4/24 dev $E2E_CLIENT_IF
    ip addr add $E2E_CL4_NEW/24 dev $E2E_CLIENT_IF
    ip route replace default via $E2E_GW4"
}

change_link-bounce() {
  e2e_c ip link set "$E2E_CLIENT_IF" down
  e2e_wait "orvvpn to see the path gone" grep -q 'waiting for' "$E2E_DIR/orvvpn.out"
  # The link's IPv6 address went with it, and so did its local subnet's throw route.
  e2e_wait "the throw route of the uplink's IPv6 subnet to go" not_routed_around -6 2001:db8:1::/64
  # Down for a while, as a cable pulled: no attempt is made meanwhile.
  sleep 3
  [ "$(said 'reconnecting')" = 0 ] || e2e_fail "orvvpn tried to reconnect while there was no route to the gateway"
  e2e_c sh -e -c "
    ip link set $E2E_CLIENT_IF up
    ip -6 addr add $E2E_CL6/64 dev $E2E_CLIENT_IF nodad
    ip route replace default via $E2E_GW4"
}

change_uplink-moves() {
  ip -n "$E2E_NS_CLIENT" link add veth-c2 type veth peer name veth-g2 netns "$E2E_NS_GATEWAY"
  e2e_g sh -e -c "
    ip link set veth-g2 up
    ip addr add $E2E_SECOND_GW4/24 dev veth-g2"
  e2e_c sh -e -c "
    ip link set veth-c2 up
    ip addr add $E2E_SECOND_CL4/24 dev veth-c2
    ip route add $E2E_GW4/32 via $E2E_SECOND_GW4 dev veth-c2"
  # The new link's subnet is a local one: it gets its throw route.
  e2e_wait "a throw route for the new uplink's subnet" routed_around -4 "$E2E_SECOND_NET"
}

change_router-change() {
  e2e_g ip addr add "$E2E_ROUTER2/24" dev "$E2E_GATEWAY_IF"
  e2e_c ip route replace default via "$E2E_ROUTER2"
}

run_case() {
  local name=$1 expected=$2 port=5020
  echo "== $name"
  e2e_setup "roaming-$name"
  e2e_gateway_config framing=hdlc sessions=yes
  e2e_gateway_start
  e2e_client_start
  local dev routes
  dev=$(e2e_tun_device)
  routes=$(our_routes)

  local first="$E2E_DIR/first" second="$E2E_DIR/second" received="$E2E_DIR/received" go="$E2E_DIR/go"
  head -c "$E2E_TRANSFER_BYTES" /dev/urandom >"$first"
  head -c "$E2E_TRANSFER_BYTES" /dev/urandom >"$second"
  e2e_spawn receiver "$E2E_NS_GATEWAY" socat -u "TCP-LISTEN:$port,bind=$E2E_CORP4,reuseaddr" \
    "OPEN:$received,creat,trunc"
  local receiver=${E2E_SPAWNED[-1]}
  e2e_wait "the receiver to listen" sh -c "ip netns exec $E2E_NS_GATEWAY ss -Htln 'sport = :$port' | grep -q ."
  e2e_spawn sender "$E2E_NS_CLIENT" sh -c \
    "{ cat '$first'; while [ ! -e '$go' ]; do sleep 0.02; done; cat '$second'; } | socat -u - TCP:$E2E_CORP4:$port"
  local sender=${E2E_SPAWNED[-1]}
  e2e_wait "the first half to arrive" file_size_at_least "$received" "$E2E_TRANSFER_BYTES"
  # Traffic through the tunnel while the network changes.
  e2e_spawn pinger "$E2E_NS_CLIENT" ping -n -i 0.2 "$E2E_TUNNEL_GW4"

  e2e_step "the change: $name"
  local started
  started=$(e2e_ms)
  "change_$name"
  if [ "$expected" -gt 0 ]; then
    e2e_client_wait_up $((1 + expected))
    echo "   connected again $(($(e2e_ms) - started)) ms after the change began"
    [ "$(said 'reconnecting at once')" -ge 1 ] || e2e_fail "orvvpn did not say why it reconnected at once"
  else
    # Long enough for the settle delay and a check of the path; a reconnect would show by then.
    sleep 2
  fi
  [ "$(said 'next attempt in')" = 0 ] || e2e_fail "orvvpn waited a backoff after the network change"
  [ "$(e2e_client_ups)" = $((1 + expected)) ] ||
    e2e_fail "orvvpn connected $(e2e_client_ups) times, expected $((1 + expected))"
  [ "$(e2e_tun_device)" = "$dev" ] || e2e_fail "the tunnel device was made again"
  # (the local subnets' throw routes follow the uplink's addresses, so they may take a moment)
  e2e_wait "the tunnel's routes as before the change" routes_are "$routes"

  e2e_step "the transfer ends"
  touch "$go"
  e2e_reap "$sender" || e2e_fail "the sender failed"
  e2e_reap "$receiver" || e2e_fail "the receiver failed"
  [ "$(cat "$first" "$second" | sha256sum)" = "$(sha256sum <"$received")" ] ||
    e2e_fail "the bytes received ($(stat -c %s "$received")) differ from those sent"
  ip netns exec "$E2E_NS_CLIENT" ping -n -q -c 2 -i 0.2 -w "${E2E_TIMEOUT:-30}" "$E2E_TUNNEL_GW4" >/dev/null ||
    e2e_fail "no ping through the tunnel after the change"

  local status
  status=$(e2e_client_status)
  grep -q '^link up' <<<"$status" || e2e_fail "the status does not say the link is up: $status"
  grep -q "reconnects $expected\$" <<<"$status" || e2e_fail "the status does not count $expected reconnects: $status"

  e2e_client_stop_checked
  e2e_gateway_stop_checked
  e2e_teardown
  echo "== $name: passed"
}

e2e_require_root
e2e_require_tools socat ping
e2e_run_cases run_case "${cases[@]}" -- "$@"
