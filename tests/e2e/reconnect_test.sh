#!/usr/bin/env bash
# The gateway killed (SIGKILL) in the middle of a TCP transfer and started again: orvvpn keeps its
# device and routes, reconnects, and the same TCP connection carries the rest of the bytes. Once
# with the gateway's sessions kept in a file (the saved session is reused, no second logon) and
# once with them lost (a new logon with the password read from standard input at the start).
#
# Usage: reconnect_test.sh [CASE...]   (no case: all of them). Exits 77 when it cannot run here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../scripts/lib/e2e.sh
source "$here/../../scripts/lib/e2e.sh"

# name            framing sessions kept  logons expected
cases=(
  "session-kept   hdlc    yes            1"
  "session-lost   fast    no             2"
)

: "${E2E_TRANSFER_BYTES:=524288}"

logons() { grep -c 'logged on' "$E2E_DIR/orvgw.log" || true; }

file_size_at_least() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; }

run_case() {
  local name=$1 framing=$2 sessions=$3 expected_logons=$4 port=5010
  echo "== $name: $framing framing, gateway sessions kept: $sessions"
  e2e_setup "reconnect-$name"
  e2e_gateway_config framing="$framing" sessions="$sessions"
  e2e_gateway_start
  e2e_client_start
  local dev routes
  dev=$(e2e_tun_device)
  routes=$(e2e_c ip route show proto 173 table all)

  # The sender writes the first half, waits for the go file, then writes the second half.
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

  e2e_step "orvgw killed"
  e2e_gateway_kill KILL
  e2e_wait "orvvpn to see the tunnel fail" grep -q 'orvvpn: the tunnel failed' "$E2E_DIR/orvvpn.out"
  [ "$(e2e_tun_device)" = "$dev" ] || e2e_fail "the tunnel device went away during the outage"
  [ "$(e2e_c ip route show proto 173 table all)" = "$routes" ] || e2e_fail "the routes changed during the outage"

  e2e_step "orvgw started again"
  e2e_gateway_start
  e2e_client_wait_up 2
  [ "$(e2e_tun_device)" = "$dev" ] || e2e_fail "the reconnect made a new device"
  [ "$(logons)" = "$expected_logons" ] || e2e_fail "$(logons) logons, expected $expected_logons"

  e2e_step "the transfer resumes"
  touch "$go"
  e2e_reap "$sender" || e2e_fail "the sender failed"
  e2e_reap "$receiver" || e2e_fail "the receiver failed"
  [ "$(cat "$first" "$second" | sha256sum)" = "$(sha256sum <"$received")" ] ||
    e2e_fail "the bytes received ($(stat -c %s "$received")) differ from those sent"
  ip netns exec "$E2E_NS_CLIENT" ping -n -q -c 2 -i 0.2 -w "${E2E_TIMEOUT:-30}" "$E2E_TUNNEL_GW4" >/dev/null ||
    e2e_fail "no ping through the tunnel after the reconnect"

  e2e_client_stop_checked
  e2e_gateway_stop_checked
  e2e_teardown
  echo "== $name: passed"
}

e2e_require_root
e2e_require_tools socat ping
e2e_run_cases run_case "${cases[@]}" -- "$@"
