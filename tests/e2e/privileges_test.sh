#!/usr/bin/env bash
# orvvpn started as root keeps only CAP_NET_ADMIN once it is set up, as root or as the user it is
# asked to run as: the kernel's account of the process says so, the tunnel comes up, `orvvpn
# status` still reaches it, a gateway restart is survived (the reconnect makes no new device and
# reuses the session saved in a file the user owns), and the stop takes the device and routes away.
#
# The refusals: a user who cannot read the CA file, an unknown user.
#
# Usage: privileges_test.sh [CASE...]   (no case: all of them). Exits 77 when it cannot run here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../scripts/lib/e2e.sh
source "$here/../../scripts/lib/e2e.sh"

# name          started as              uid    gid
#   root: by root, as a user would start it by hand
#   run-as: by root with --run-as nobody
#   service: as the unit starts it, nobody with CAP_NET_ADMIN as an ambient capability (setpriv),
#            its run directory, settings folder and log file made for it beforehand
cases=(
  "root-drops   root      0      0"
  "run-as-user  run-as    65534  65534"
  "service      service   65534  65534"
)

# A run that could not read its CA file once it is another user would fail at every reconnect:
# it is refused right after the switch, before anything goes to the network, and leaves nothing.
# An unknown user is refused before anything is set up.
refusal_cases=(
  "ca-unreadable  nobody                the CA file .* cannot be read once privileges are dropped"
  "unknown-user   orv-no-such-user      no user orv-no-such-user"
)

net_admin=0000000000001000

field() { awk -v f="$1:" '$1 == f {$1 = ""; sub(/^ +/, ""); gsub(/\t/, " "); print}' "/proc/$E2E_CLIENT_PID/status"; }

run_case() {
  local name=$1 mode=$2 uid=$3 gid=$4
  echo "== $name"
  e2e_setup "privileges-$name"
  e2e_gateway_config sessions=yes
  e2e_gateway_start
  local args=() program=$ORVVPN
  if [ "$mode" != root ]; then
    # What every connect reads again must be readable by the user: the CA file (the folder is
    # passed through, not listed), and the saved session in a folder of the user's own.
    chmod o+x "$E2E_DIR"
    chmod o+r "$E2E_DIR/ca.pem"
    install -d -m 0700 -o "$uid" -g "$gid" "$E2E_DIR/state"
    export ORVVPN_SETTINGS="$E2E_DIR/state/settings.db"
  fi
  if [ "$mode" = run-as ]; then
    args=(--run-as nobody)
  elif [ "$mode" = service ]; then
    install -d -m 0700 -o "$uid" -g "$gid" "$ORVVPN_RUN_DIR"
    install -m 0600 -o "$uid" -g "$gid" /dev/null "$E2E_DIR/orvvpn-full.log"
    cat >"$E2E_DIR/orvvpn-service" <<EOS
#!/bin/sh
exec setpriv --reuid=$uid --regid=$gid --clear-groups --inh-caps=-all,+net_admin --ambient-caps=-all,+net_admin \\
  --bounding-set=-all,+net_admin -- "$ORVVPN" "\$@"
EOS
    chmod 0755 "$E2E_DIR/orvvpn-service"
    program="$E2E_DIR/orvvpn-service"
  fi
  ORVVPN=$program e2e_client_start "${args[@]}"

  local want_ids="$uid $uid $uid $uid" want_gids="$gid $gid $gid $gid" f
  [ "$(field Uid)" = "$want_ids" ] || e2e_fail "Uid: $(field Uid), expected $want_ids"
  [ "$(field Gid)" = "$want_gids" ] || e2e_fail "Gid: $(field Gid), expected $want_gids"
  for f in CapEff CapPrm CapBnd; do
    [ "$(field $f)" = "$net_admin" ] || e2e_fail "$f: $(field $f), expected CAP_NET_ADMIN only ($net_admin)"
  done
  for f in CapInh CapAmb; do
    [ "$(field $f)" = 0000000000000000 ] || e2e_fail "$f: $(field $f), expected none"
  done
  [ "$(field NoNewPrivs)" = 1 ] || e2e_fail "NoNewPrivs: $(field NoNewPrivs)"
  if [ "$mode" != root ]; then
    [ -z "$(field Groups)" ] || e2e_fail "supplementary groups left: $(field Groups)"
  fi

  ip netns exec "$E2E_NS_CLIENT" ping -n -q -c 2 -i 0.2 -w "${E2E_TIMEOUT:-30}" "$E2E_TUNNEL_GW4" >/dev/null ||
    e2e_fail "no ping through the tunnel"
  "$ORVVPN" status e2e >"$E2E_DIR/status.out" 2>&1 || e2e_fail "orvvpn status: $(cat "$E2E_DIR/status.out")"
  head -1 "$E2E_DIR/status.out" | grep -q '): up' ||
    e2e_fail "orvvpn status does not say up: $(cat "$E2E_DIR/status.out")"

  local dev
  dev=$(e2e_tun_device)
  e2e_step "orvgw killed and started again"
  e2e_gateway_kill KILL
  e2e_wait "orvvpn to see the tunnel fail" grep -q 'orvvpn: the tunnel failed' "$E2E_DIR/orvvpn.out"
  e2e_gateway_start
  e2e_client_wait_up 2
  [ "$(e2e_tun_device)" = "$dev" ] || e2e_fail "the reconnect made a new device"
  local logons
  logons=$(grep -c 'logged on' "$E2E_DIR/orvgw.log" || true)
  [ "$logons" = 1 ] || e2e_fail "$logons logons: the saved session was not reused"
  ip netns exec "$E2E_NS_CLIENT" ping -n -q -c 2 -i 0.2 -w "${E2E_TIMEOUT:-30}" "$E2E_TUNNEL_GW4" >/dev/null ||
    e2e_fail "no ping through the tunnel after the reconnect"

  e2e_client_stop_checked
  e2e_gateway_stop_checked
  e2e_teardown
  echo "== $name: passed"
}

run_refusal() {
  local name=$1 user=$2 expected=${*:3} status=0
  echo "== $name"
  e2e_setup "privileges-$name"
  e2e_identity
  printf 'server = %s\nca-file = ca.pem\nconfiguration = <orv-vpn-conf><port>%s</port></orv-vpn-conf>\n' \
    "$E2E_GW4" "$E2E_PORT" >"$E2E_DIR/e2e.profile"
  local plugin=()
  [ -n "${ORV_PLUGIN:-}" ] && plugin=(--plugin "$ORV_PLUGIN")
  e2e_c timeout "${E2E_TIMEOUT:-30}" "$ORVVPN" connect --profile "$E2E_DIR/e2e.profile" --password-stdin \
    --run-as "$user" "${plugin[@]}" <"$E2E_DIR/password" >"$E2E_DIR/orvvpn.out" 2>&1 || status=$?
  [ "$status" = 2 ] || e2e_fail "exit status $status, expected 2"
  grep -q "orvvpn: $expected" "$E2E_DIR/orvvpn.out" || e2e_fail "no refusal saying '$expected'"
  [ -z "$(e2e_tun_device)" ] || e2e_fail "a TUN device was left"
  [ -z "$(e2e_c ip route show proto 173 table all)" ] || e2e_fail "routes were left"
  e2e_teardown
  echo "== $name: passed"
}

e2e_require_root
e2e_require_tools ping setpriv
id nobody >/dev/null 2>&1 || { echo "SKIP: no user nobody" >&2; exit 77; }
run_any() {
  case $1 in
    ca-unreadable | unknown-user) run_refusal "$@" ;;
    *) run_case "$@" ;;
  esac
}
e2e_run_cases run_any "${cases[@]}" "${refusal_cases[@]}" -- "$@"
