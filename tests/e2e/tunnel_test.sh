#!/usr/bin/env bash
# orvvpn connected to orvgw across a veth pair, each in a network namespace of its own: pings both
# ways, TCP transfers with their bytes checked, the routes of a split or a full tunnel, the DNS
# plan, and SIGTERM putting the client's namespace back as it was.
#
# Usage: tunnel_test.sh [CASE...]   (no case: all of them). Exits 77 when it cannot run here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../scripts/lib/e2e.sh
source "$here/../../scripts/lib/e2e.sh"

# name          framing ipv6 split offloads (of the client's TUN device)
cases=(
  "hdlc-split   hdlc    yes  yes   on"
  "fast-full    fast    yes  no    on"
  "fast-ipv4    fast    no   yes   on"
  "fast-plain   fast    yes  yes   off"
)

: "${E2E_TRANSFER_BYTES:=1048576}"

# The device a route lookup in the client's namespace chooses.
route_dev() {
  e2e_c ip "$@" | awk '{for (i = 1; i < NF; ++i) if ($i == "dev") {print $(i + 1); exit}}'
}

expect_route() {
  local family=$1 destination=$2 want=$3 got
  got=$(route_dev "$family" route get "$destination")
  [ "$got" = "$want" ] || e2e_fail "route to $destination goes to '$got', expected '$want'"
}

# A file of random bytes across the tunnel with socat; the receiver's copy must be the same.
#   transfer up|down ADDRESS PORT   (an IPv6 address in brackets)
transfer() {
  local direction=$1 address=$2 port=$3 tcp=TCP
  [[ $address == \[* ]] && tcp=TCP6
  local sent="$E2E_DIR/sent-$port" received="$E2E_DIR/received-$port" server
  head -c "$E2E_TRANSFER_BYTES" /dev/urandom >"$sent"
  if [ "$direction" = up ]; then
    e2e_spawn "server-$port" "$E2E_NS_GATEWAY" socat -u "$tcp-LISTEN:$port,bind=$address,reuseaddr" \
      "OPEN:$received,creat,trunc"
  else
    e2e_spawn "server-$port" "$E2E_NS_GATEWAY" socat -u "OPEN:$sent" "$tcp-LISTEN:$port,bind=$address,reuseaddr"
  fi
  server=${E2E_SPAWNED[-1]}
  e2e_wait "a listener on port $port" sh -c "ip netns exec $E2E_NS_GATEWAY ss -Htln 'sport = :$port' | grep -q ."
  if [ "$direction" = up ]; then
    e2e_c timeout "${E2E_TIMEOUT:-30}" socat -u "OPEN:$sent" "$tcp:$address:$port" ||
      e2e_fail "the upload to $address:$port failed"
  else
    e2e_c timeout "${E2E_TIMEOUT:-30}" socat -u "$tcp:$address:$port" "CREATE:$received" ||
      e2e_fail "the download from $address:$port failed"
  fi
  e2e_reap "$server" || e2e_fail "the server on port $port failed"
  [ "$(sha256sum <"$sent")" = "$(sha256sum <"$received")" ] ||
    e2e_fail "$direction via $address:$port: the bytes received ($(stat -c %s "$received")) differ from those sent"
}

ping_ok() {
  local ns=$1 target=$2
  ip netns exec "$ns" ping -n -q -c 3 -i 0.2 -w "${E2E_TIMEOUT:-30}" "$target" >"$E2E_DIR/ping.out" 2>&1 ||
    e2e_fail "no answer from $target: $(cat "$E2E_DIR/ping.out")"
}

run_case() {
  local name=$1 framing=$2 ipv6=$3 split=$4 offloads=$5
  echo "== $name: $framing framing, IPv6 $ipv6, split tunnel $split, offloads $offloads"
  # The switch that forces plain packets; unset, the device takes offloads where the kernel does.
  if [ "$offloads" = off ]; then export ORVVPN_TUN_OFFLOAD=off; else unset ORVVPN_TUN_OFFLOAD; fi
  e2e_setup "tunnel-$name"
  local before
  before=$(e2e_snapshot "$E2E_NS_CLIENT")
  e2e_gateway_config framing="$framing" ipv6="$ipv6" split="$split" \
    routes="10.10.0.0/255.255.255.0 10.20.0.0/255.255.0.0 198.51.100.128/255.255.255.128"
  e2e_gateway_start
  e2e_client_start

  local dev address4 address6=""
  dev=$(e2e_tun_device)
  [ -n "$dev" ] || e2e_fail "no tunnel device in the client's namespace"
  address4=$(e2e_client_address4)
  case $address4 in 10.10.0.*) ;; *) e2e_fail "the tunnel's IPv4 address '$address4' is not from the pool" ;; esac
  if [ "$ipv6" = yes ]; then
    address6=$(e2e_client_address6)
    case $address6 in fd00:10::*) ;; *) e2e_fail "the tunnel's IPv6 address '$address6' is not from the prefix" ;; esac
  else
    [ -z "$(e2e_client_address6)" ] || e2e_fail "a global IPv6 address on $dev although IPv6 is off"
  fi
  e2e_step "up on $dev: $address4 ${address6:-(no IPv6)}"

  e2e_step "ping both ways"
  ping_ok "$E2E_NS_CLIENT" "$E2E_TUNNEL_GW4"
  ping_ok "$E2E_NS_CLIENT" "$E2E_CORP4"
  ping_ok "$E2E_NS_GATEWAY" "$address4"
  if [ "$ipv6" = yes ]; then
    ping_ok "$E2E_NS_CLIENT" "$E2E_TUNNEL_GW6"
    ping_ok "$E2E_NS_CLIENT" "$E2E_CORP6"
    ping_ok "$E2E_NS_GATEWAY" "$address6"
  fi

  e2e_step "TCP transfers of $E2E_TRANSFER_BYTES bytes"
  transfer up "$E2E_CORP4" 5001
  transfer down "$E2E_CORP4" 5002
  if [ "$ipv6" = yes ]; then
    transfer up "[$E2E_CORP6]" 5003
    transfer down "[$E2E_CORP6]" 5004
  fi
  grep -q "^orvvpn: tunnel device offloads $offloads," "$E2E_DIR/orvvpn.out" ||
    e2e_fail "orvvpn did not say its device's offloads are $offloads: $(grep offloads "$E2E_DIR/orvvpn.out")"
  local counts
  counts=$(e2e_client_status | grep '^TUN offloads')
  if [ "$offloads" = on ]; then
    # Bulk TCP both ways: the kernel hands out large reads and takes merged segments.
    [[ $counts =~ ^TUN\ offloads\ on:\ ([0-9]+)\ reads\ cut,\ ([0-9]+)\ merged ]] &&
      [ "${BASH_REMATCH[1]}" -gt 0 ] && [ "${BASH_REMATCH[2]}" -gt 0 ] ||
      e2e_fail "the transfers went without cut reads or merged writes: $counts"
  else
    [[ $counts == "TUN offloads off"* ]] || e2e_fail "the status does not say offloads are off: $counts"
  fi

  e2e_step "routes"
  [ -n "$(e2e_c ip route show proto 173 table 17300)" ] || e2e_fail "no IPv4 route with protocol 173 in table 17300"
  for family in -4 -6; do
    e2e_c ip "$family" rule show priority 5730 | grep -q "not from all fwmark 0x4f520000/0xffff0000 lookup 17300" ||
      e2e_fail "no $family rule to table 17300: $(e2e_c ip "$family" rule show)"
  done
  # The outer connection carries the mark and follows the main table.
  [ "$(route_dev -4 route get "$E2E_GW4" mark 0x4f520000)" = "$E2E_CLIENT_IF" ] ||
    e2e_fail "the marked outer connection does not leave by $E2E_CLIENT_IF"
  expect_route -4 "$E2E_CORP4" "$dev"
  expect_route -4 "$E2E_GW4" "$E2E_CLIENT_IF"           # the gateway stays on the uplink
  expect_route -4 192.0.2.77 "$E2E_CLIENT_IF"           # the uplink's own subnet stays local
  expect_route -4 198.51.100.200 lan0                   # so does the LAN's, even where included
  expect_route -4 10.20.9.7 "$E2E_CLIENT_IF"            # excluded, also from a full tunnel
  if [ "$split" = yes ]; then
    expect_route -4 203.0.113.9 "$E2E_CLIENT_IF"        # not included
    [ "$ipv6" = no ] || expect_route -6 2001:db8:99::1 "$E2E_CLIENT_IF"
  else
    expect_route -4 203.0.113.9 "$dev"
    if [ "$ipv6" = no ]; then
      # A full tunnel without IPv6 blocks it at once rather than let it out by the uplink.
      ! e2e_c ip -6 route get 2001:db8:99::1 >/dev/null 2>&1 || e2e_fail "IPv6 leaves beside an IPv4-only full tunnel"
      grep -q "IPv6 blocked" <<<"$(e2e_client_status)" || e2e_fail "the status does not say IPv6 is blocked"
    fi
  fi
  if [ "$ipv6" = yes ]; then
    expect_route -6 "$E2E_CORP6" "$dev"
    expect_route -6 "$E2E_GW6" "$E2E_CLIENT_IF"
    [ "$split" = yes ] || expect_route -6 2001:db8:99::1 "$dev"
  fi

  e2e_step "DNS"
  local status
  status=$(e2e_client_status)
  grep -q "name space .*dns 10.10.0.53" <<<"$status" || e2e_fail "no DNS server in the status: $status"
  grep -q "corp.example" <<<"$status" || e2e_fail "no DNS suffix in the status: $status"
  grep -q "^device $dev" <<<"$status" || e2e_fail "the status does not name $dev: $status"
  # A full tunnel with DNS servers makes the link resolved's default route ("~.").
  local default=no
  [ "$split" = yes ] || default=yes
  if grep -q "DNS not applied to $dev" "$E2E_DIR/orvvpn.out"; then
    local note
    note=$(grep -m1 "DNS not applied to $dev" "$E2E_DIR/orvvpn.out")
    grep -q "servers 10.10.0.53; routing domains ~corp.example.*default route $default)" <<<"$note" ||
      e2e_fail "the DNS plan is not the tunnel's: $note"
    echo "SKIP (part): resolution through systemd-resolved: none serves this namespace" \
      "(E2E_SYSTEM_BUS=1 lets orvvpn use the machine's); orvvpn said: $note"
  else
    e2e_c resolvectl dns "$dev" | grep -q 10.10.0.53 || e2e_fail "resolved has not the tunnel's DNS server"
    e2e_c resolvectl domain "$dev" | grep -q "~corp.example" || e2e_fail "resolved has not the tunnel's domain"
  fi

  e2e_step "SIGTERM"
  e2e_client_stop_checked
  grep -q '^orvvpn: disconnected$' "$E2E_DIR/orvvpn.out" || e2e_fail "orvvpn did not say disconnected"
  [ -z "$(ip netns pids "$E2E_NS_CLIENT")" ] || e2e_fail "processes are left in the client's namespace"
  local after
  after=$(e2e_snapshot "$E2E_NS_CLIENT")
  [ "$before" = "$after" ] || e2e_fail "the client's namespace changed: $(diff <(echo "$before") <(echo "$after") || true)"
  if grep -qF "$E2E_PASSWORD" "$E2E_DIR/orvvpn.out" "$E2E_DIR/orvvpn-full.log"; then
    e2e_fail "the password reached orvvpn's output"
  fi
  e2e_gateway_stop_checked
  e2e_teardown
  echo "== $name: passed"
}

e2e_require_root
e2e_require_tools socat ping
e2e_run_cases run_case "${cases[@]}" -- "$@"
