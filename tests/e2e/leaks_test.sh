#!/usr/bin/env bash
# The leak harness: orvvpn in a full tunnel to orvgw, and on the gateway side of the veth pair an
# nftables counter of every packet from the client that is not the tunnel's own connection (TCP to
# orvgw's port), neighbour discovery or link-local multicast. Each case provokes traffic that a
# leaky client would send by the uplink and reads the counter, without and with the kill switch.
# A ping to the gateway's uplink address (a local subnet, allowed either way) goes last: once its
# answer is back, every packet sent before it has been counted.
#
# Usage: leaks_test.sh [CASE...]   (no case: all of them). Exits 77 when it cannot run here.
# LEAKS_REPORT=FILE: append "case<TAB>kill switch<TAB>packets leaked" lines (bench/e2e/leaks).
# LEAKS_ALL_MODES=1: also run the cases that are about the kill switch without it, counting only.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../scripts/lib/e2e.sh
source "$here/../../scripts/lib/e2e.sh"

cases=(
  "other-family"
  "injected-routes"
  "dns"
  "backoff"
  "sigkill"
  "gateway-enforced"
  "unprivileged"
)

# Addresses outside every namespace subnet: reached only by the default routes.
FAR4=203.0.113.88
FAR6=2001:db8:ff::88

leak_counter_setup() {
  e2e_g nft -f - <<EOF
table inet leaks {
  counter leaked { }
  counter sentinel { }
  chain ingress {
    type filter hook prerouting priority -300; policy accept;
    iifname != "$E2E_GATEWAY_IF" return
    ip daddr $E2E_GW4 tcp dport $E2E_PORT return
    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } return
    ip6 daddr ff02::/16 return
    ip daddr $E2E_GW4 icmp type echo-request counter name "sentinel" return
    counter name "leaked"
  }
}
EOF
}

leak_reset() {
  e2e_g nft reset counters table inet leaks >/dev/null
}

# The packets counted since the last reset, once a ping to the gateway has come back.
leak_count() {
  e2e_c ping -n -q -c 1 -w "${E2E_TIMEOUT:-30}" "$E2E_GW4" >/dev/null ||
    e2e_fail "the sentinel ping to the gateway's uplink address got no answer"
  e2e_g nft list counter inet leaks leaked | awk '/packets/ {for (i = 1; i < NF; ++i) if ($i == "packets") print $(i + 1)}'
}

# One UDP datagram (bash's /dev/udp); fails at once when the route or a firewall refuses it.
udp_send() {
  e2e_c timeout 5 bash -c "printf x >/dev/udp/$1/$2" 2>"$E2E_DIR/send.err"
}

# A TCP connect (bash's /dev/tcp).
tcp_connect() {
  e2e_c timeout 5 bash -c "exec 3<>/dev/tcp/$1/$2" 2>"$E2E_DIR/send.err"
}

# The attempt must fail at once with an error, not leave and time out.
expect_refused() {
  local what=$1
  shift
  if "$@"; then
    e2e_fail "$what: it was sent"
  fi
  grep -qiE 'unreachable|no route to host|not permitted|prohibited|refused' "$E2E_DIR/send.err" ||
    e2e_fail "$what: failed, but not with a refusal: $(cat "$E2E_DIR/send.err")"
}

expect_leaked() {
  local what=$1 want=$2 got
  got=$(leak_count)
  record "$what" "$got"
  case $want in
    0) [ "$got" = 0 ] || e2e_fail "$what: $got packets left by the uplink ($(e2e_g nft list table inet leaks))" ;;
    some) [ "$got" -gt 0 ] || e2e_fail "$what: nothing reached the uplink, though it should without the kill switch" ;;
    any) ;;
  esac
}

record() {
  [ -z "${LEAKS_REPORT:-}" ] || printf '%s\t%s\t%s\n' "$1" "$KILL_SWITCH" "$2" >>"$LEAKS_REPORT"
}

start() {
  local ipv6=$1
  e2e_gateway_config framing=fast ipv6="$ipv6" split=no exclude=""
  e2e_gateway_start
  leak_counter_setup
  local extra=()
  [ "$KILL_SWITCH" = on ] && extra=(--kill-switch)
  e2e_client_start "${extra[@]}"
  if [ "$KILL_SWITCH" = on ]; then
    e2e_c nft list tables | grep -qx 'table inet orvvpn_0' || e2e_fail "no kill switch table"
    e2e_client_status | grep -q '^kill switch on' || e2e_fail "the status does not say the kill switch is on"
  else
    e2e_client_status | grep -q '^kill switch off' || e2e_fail "the status does not say the kill switch is off"
  fi
}

stop() {
  e2e_client_stop_checked
  e2e_gateway_stop_checked
}

# An IPv4-only full tunnel beside an IPv6 default route: IPv6 to a global address is refused.
case_other_family() {
  start no
  leak_reset
  expect_refused "IPv6 to $FAR6" udp_send "$FAR6" 9
  expect_refused "TCP over IPv6 to $FAR6" tcp_connect "$FAR6" 80
  expect_leaked "other-family" 0
  stop
}

# More specific routes by the uplink, as DHCP's classless routes or an RA would add them.
case_injected_routes() {
  start yes
  e2e_c ip route add 203.0.113.0/24 via "$E2E_GW4"
  e2e_c ip -6 route add 2001:db8:ff::/48 via "$E2E_GW6"
  local dev
  dev=$(e2e_tun_device)
  for destination in "$FAR4" "$FAR6"; do
    e2e_c ip route get "$destination" | grep -q "dev $dev" || e2e_fail "$destination does not go into the tunnel"
  done
  leak_reset
  udp_send "$FAR4" 9 || e2e_fail "could not send to $FAR4 in the tunnel: $(cat "$E2E_DIR/send.err")"
  udp_send "$FAR6" 9 || e2e_fail "could not send to $FAR6 in the tunnel: $(cat "$E2E_DIR/send.err")"
  expect_leaked "injected-routes" 0
  e2e_c ip route del 203.0.113.0/24
  e2e_c ip -6 route del 2001:db8:ff::/48
  stop
}

# A query to the uplink's resolver (on the local subnet, which stays outside the tunnel).
case_dns() {
  start no
  leak_reset
  if [ "$KILL_SWITCH" = on ]; then
    e2e_client_status | grep -q '^DNS outside the tunnel: dropped' || e2e_fail "the status does not say DNS is dropped"
    expect_refused "DNS over UDP to $E2E_GW4" udp_send "$E2E_GW4" 53
    expect_refused "DNS over TCP to $E2E_GW4" tcp_connect "$E2E_GW4" 53
    expect_leaked "dns" 0
  else
    udp_send "$E2E_GW4" 53 || e2e_fail "the query was not sent: $(cat "$E2E_DIR/send.err")"
    expect_leaked "dns" some
  fi
  stop
}

# The gateway gone and the host in backoff: the device and routes stay, the kill switch too.
case_backoff() {
  start yes
  e2e_gateway_kill KILL
  e2e_wait "orvvpn to see the tunnel fail" grep -q 'orvvpn: the tunnel failed' "$E2E_DIR/orvvpn.out"
  if [ "$KILL_SWITCH" = on ]; then
    e2e_c nft list tables | grep -qx 'table inet orvvpn_0' || e2e_fail "the kill switch went with the tunnel"
  fi
  leak_reset
  # Into the held device (IPv4) or refused (IPv6): either way not by the uplink.
  udp_send "$FAR4" 9 || true
  udp_send "$FAR6" 9 || true
  if [ "$KILL_SWITCH" = on ]; then
    expect_refused "DNS to the uplink's resolver in backoff" udp_send "$E2E_GW4" 53
    expect_leaked "backoff" 0
  else
    udp_send "$E2E_GW4" 53 || true
    expect_leaked "backoff" any
  fi
  e2e_client_stop_checked
}

# SIGKILL leaves the table; the next start removes it (this one without the kill switch).
case_sigkill() {
  start yes
  kill -KILL "$E2E_CLIENT_PID"
  e2e_reap "$E2E_CLIENT_PID" || true
  E2E_CLIENT_PID=""
  # The device went with the process: only the kill switch keeps traffic in now.
  leak_reset
  udp_send "$FAR4" 9 || true
  udp_send "$FAR6" 9 || true
  if [ "$KILL_SWITCH" = on ]; then
    e2e_c nft list tables | grep -qx 'table inet orvvpn_0' || e2e_fail "the killed run's table is not there"
    expect_refused "a query while the killed run's table stands" udp_send "$E2E_GW4" 53
    expect_leaked "sigkill" 0
  else
    udp_send "$E2E_GW4" 53 || true
    expect_leaked "sigkill" any
  fi
  mv "$E2E_DIR/orvvpn.out" "$E2E_DIR/orvvpn-killed.out"
  e2e_client_start
  ! e2e_c nft list tables | grep -q 'orvvpn_' || e2e_fail "the killed run's table is still there: $(e2e_c nft list tables)"
  if [ "$KILL_SWITCH" = on ]; then
    grep -q 'removed the kill switch (nftables table inet orvvpn_0) an earlier run left behind' "$E2E_DIR/orvvpn-full.log" ||
      e2e_fail "the new run did not say it removed the table"
  fi
  udp_send "$E2E_GW4" 53 || e2e_fail "a query to the LAN's resolver is still refused"
  stop
}

route_present() {
  # shellcheck disable=SC2086 # the route's own words
  [ -n "$(e2e_c ip -4 route show $1)" ]
}

# The gateway's EnforceStoneWall turns the kill switch on without --kill-switch; its
# EnforceRouteTable has a route of ours that someone deletes put back.
case_gateway_enforced() {
  e2e_gateway_config framing=fast ipv6=no split=no exclude="" stonewall=yes routetable=yes
  e2e_gateway_start
  leak_counter_setup
  e2e_client_start
  e2e_c nft list tables | grep -qx 'table inet orvvpn_0' || e2e_fail "no kill switch table"
  grep -q 'kill switch on (the gateway enforces it)' "$E2E_DIR/orvvpn-full.log" || e2e_fail "the log does not say why"
  leak_reset
  expect_refused "DNS to the uplink's resolver" udp_send "$E2E_GW4" 53
  expect_leaked "gateway-enforced" 0

  local route
  local ours
  ours=$(e2e_c ip -4 route show table all proto 173)
  route=$(grep -v '^throw ' <<<"$ours" | head -n 1)
  [ -n "$route" ] || e2e_fail "no route of ours in the full tunnel: $ours"
  # shellcheck disable=SC2086 # the route's own words
  e2e_c ip -4 route del $route
  e2e_wait "the deleted route put back" route_present "$route"
  e2e_wait "the log saying so" grep -q 'which was deleted by someone else' "$E2E_DIR/orvvpn-full.log"
  stop
}

# A run that gave up root (CAP_NET_ADMIN alone, as the service runs) still puts the kill switch
# up and takes it away.
case_unprivileged() {
  e2e_gateway_config framing=fast ipv6=no split=no exclude=""
  e2e_gateway_start
  leak_counter_setup
  chmod o+x "$E2E_DIR"
  chmod o+r "$E2E_DIR/ca.pem"
  install -d -m 0700 -o 65534 -g 65534 "$E2E_DIR/state"
  export ORVVPN_SETTINGS="$E2E_DIR/state/settings.db"
  e2e_client_start --kill-switch --run-as nobody
  e2e_c nft list tables | grep -qx 'table inet orvvpn_0' || e2e_fail "no kill switch table"
  leak_reset
  expect_refused "DNS to the uplink's resolver" udp_send "$E2E_GW4" 53
  expect_leaked "unprivileged" 0
  stop
}

run_case() {
  local name=$1 modes=(off on)
  # The kill switch is what these two are about.
  case $name in
    backoff | sigkill) [ "${LEAKS_ALL_MODES:-0}" = 1 ] || modes=(on) ;;
    gateway-enforced | unprivileged) modes=(on) ;;
  esac
  for KILL_SWITCH in "${modes[@]}"; do
    (
      echo "== $name, kill switch $KILL_SWITCH"
      e2e_setup "leaks-$name"
      "case_${name//-/_}"
    )
  done
}

e2e_require_root
e2e_require_tools nft
e2e_run_cases run_case "${cases[@]}" -- "$@"
