# shellcheck shell=bash
# End-to-end runs: a client and a gateway network namespace joined by a veth pair, orvgw with its
# TUN IP side in the one, `orvvpn connect` in the other. Source this file from bash; it is safe
# under `set -euo pipefail`. Nothing touches the machine's own network: every address below lives
# only inside the run's namespaces, and every wait polls a condition against a deadline.
#
# Inputs (environment; read when the functions run):
#   ORVGW, ORVVPN    the programs (default: the release build of this tree)
#   ORV_PLUGIN       the plug-in library handed to orvvpn (default: orvvpn's own search)
#   E2E_TIMEOUT      seconds one wait lasts before the run fails (default 30)
#   E2E_KEEP         1: keep the run's folder (configurations and logs) after the run
#   E2E_QUIET        1: no progress lines from e2e_step
#   E2E_POLL         seconds between two looks of a wait (default 0.02)
#   E2E_SYSTEM_BUS   1: let orvvpn reach the machine's system bus (its systemd-resolved). Off by
#                    default: resolved serves the links of its own namespace, so orvvpn leaves it
#                    alone from the client's namespace and says so.
#
# Set by e2e_setup:
#   E2E_ID                          the run's unique suffix
#   E2E_DIR                         the run's folder (certificates, configurations, logs)
#   E2E_NS_CLIENT, E2E_NS_GATEWAY   the namespaces ("client-<id>", "gateway-<id>")
#   E2E_CLIENT_IF, E2E_GATEWAY_IF   the veth ends in them
#   E2E_PASSWORD                    a random password for E2E_USER, also in $E2E_DIR/password
#
# The network (fixed; the namespaces keep runs apart; the variables name the addresses:
# E2E_CL4/6, E2E_GW4/6 on the veth pair, E2E_CORP4/6 behind orvgw, E2E_TUNNEL_GW4/6 orvgw's
# tunnel end, E2E_LAN4 the client's LAN, E2E_PORT orvgw's port):
#   veth pair      client 192.0.2.10/24, 2001:db8:1::10/64; gateway 192.0.2.1/24, 2001:db8:1::1/64;
#                  the client's default routes go to the gateway (its "uplink")
#   behind orvgw   corp0 (a veth whose peer stays beside it) in the gateway namespace: 10.20.0.1/24, fd00:20::1/64
#   client LAN     lan0 (likewise) in the client namespace: 198.51.100.1/24
#   tunnels        pool 10.10.0.2-254, the gateway's end 10.10.0.1; IPv6 prefix fd00:10::/64
#
# Functions:
#   e2e_require_root                exits 77 with the reason when this machine cannot make the run
#   e2e_require_tools CMD...        exits 77 naming the first CMD that is not installed
#   e2e_run_cases FN CASE... -- [NAME...]
#                                   FN with the words of each CASE (its first word is its name) in
#                                   a subshell of its own, whose trap tears its namespaces down;
#                                   only the NAMEs given, if any
#   e2e_setup [NAME]                the folder, namespaces, veth pair, addresses; a trap tears down
#   e2e_teardown                    ends every process of the run, deletes the namespaces
#   e2e_c CMD... / e2e_g CMD...     CMD in the client / gateway namespace
#   e2e_wait WHAT CMD...            polls CMD until it succeeds; fails the run after E2E_TIMEOUT,
#                                   or at once when CMD set E2E_WAIT_ABORT to a reason
#   e2e_fail MESSAGE                prints MESSAGE and the tails of the logs, exits 1
#   e2e_step TEXT                   a progress line
#   e2e_ms                          the clock in milliseconds, for timings
#   e2e_identity                    the gateway's CA and server certificate (made once a run)
#   e2e_gateway_config KEY=VALUE... writes the gateway's configuration (keys below)
#   e2e_gateway_start [ARGS...]     starts orvgw in the gateway namespace, waits until it listens
#   e2e_gateway_kill [SIGNAL]       signals orvgw (TERM by default), waits until it is gone; its exit
#                                   status in E2E_GATEWAY_STATUS
#   e2e_client_start [ARGS...]      writes the profile, starts orvvpn, waits for "connected"
#   e2e_client_wait_up N            waits until orvvpn said "connected" or "connected again" N times
#   e2e_client_stop                 SIGTERM to orvvpn, waits; its exit status in E2E_CLIENT_STATUS
#   e2e_client_stop_checked         the same, and fails unless orvvpn exited 0 and left neither its
#                                   TUN device, a route of protocol 173, a rule to our tables nor
#                                   a kill switch table behind
#   e2e_gateway_stop_checked        SIGTERM to orvgw; fails unless it exited 0
#   e2e_client_status               SIGUSR1 to orvvpn; prints the status block it wrote
#   e2e_tun_device                  the client's TUN device
#   e2e_client_address4/6           the client's tunnel addresses (IPv4, global IPv6)
#   e2e_spawn NAME NS CMD...        CMD in the background in namespace NS, output in NAME.log;
#                                   its pid in E2E_SPAWNED (ended by e2e_teardown)
#   e2e_exited PID                  whether the process PID has ended
#   e2e_reap PID                    waits for PID to end (deadline) and returns its exit status
#   e2e_snapshot NS                 addresses, links and routes of NS, to compare before and after
#
# e2e_gateway_config keys (default in brackets):
#   framing=hdlc|fast [hdlc]        ipv6=yes|no [yes]          split=yes|no [yes]
#   routes=LIST [10.10.0.0/255.255.255.0 10.20.0.0/255.255.0.0]  exclude=LIST [10.20.9.0/255.255.255.0]
#   routes6=LIST [fd00:10::/64 fd00:20::/64]     dns=ADDR [10.10.0.53]   suffix=DOMAIN [corp.example]
#   sessions=yes|no [yes]: sessions kept in a file, so they outlive a gateway restart
#   keepalive=SECONDS [0]           mru=BYTES [1500]
#   stonewall=yes|no [no]: the gateway enforces the client's kill switch (EnforceStoneWall)
#   routetable=yes|no [no]: the gateway enforces the client's routes (EnforceRouteTable)

E2E_GW4=192.0.2.1
E2E_CL4=192.0.2.10
E2E_GW6=2001:db8:1::1
E2E_CL6=2001:db8:1::10
E2E_CORP4=10.20.0.1
E2E_CORP6=fd00:20::1
E2E_TUNNEL_GW4=10.10.0.1
E2E_TUNNEL_GW6=fd00:10::200:ff:fe0a:1
E2E_LAN4=198.51.100.1
E2E_PORT=8443
E2E_USER=alice

E2E_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_SPAWNED=()
E2E_GATEWAY_PID=""
E2E_CLIENT_PID=""
E2E_CLIENT_STATUS=""
E2E_GATEWAY_STATUS=""
E2E_NS_CLIENT=""
E2E_NS_GATEWAY=""
E2E_DIR=""

e2e_step() {
  [ "${E2E_QUIET:-0}" = 1 ] || printf '%s\n' "-- $*"
}

e2e_ms() {
  printf '%s\n' "$(($(date +%s%N) / 1000000))"
}

e2e_require_root() {
  local why=""
  if [ "$(id -u)" -ne 0 ]; then
    why="needs root (CAP_NET_ADMIN) to make network namespaces and TUN devices"
  elif ! command -v ip >/dev/null || ! ip netns list >/dev/null 2>&1; then
    why="no 'ip netns' on this machine (iproute2)"
  elif [ ! -c /dev/net/tun ]; then
    why="no /dev/net/tun on this machine"
  fi
  if [ -n "$why" ]; then
    echo "SKIP: $why"
    exit 77
  fi
}

e2e_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/bootstrap installs it)"; exit 77; }
  done
}

e2e_run_cases() {
  local fn=$1 entry ran=0
  shift
  local cases=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    cases+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  local fields
  for entry in "${cases[@]}"; do
    read -r -a fields <<<"$entry"
    if [ $# -gt 0 ] && [[ ! " $* " == *" ${fields[0]} "* ]]; then
      continue
    fi
    ("$fn" "${fields[@]}")
    ran=$((ran + 1))
  done
  [ "$ran" -gt 0 ] || { echo "no case named: $*" >&2; exit 2; }
}

e2e_fail() {
  echo "FAIL: $*" >&2
  if [ -n "$E2E_DIR" ] && [ -d "$E2E_DIR" ]; then
    local f
    for f in "$E2E_DIR"/*.log "$E2E_DIR"/*.out; do
      [ -s "$f" ] || continue
      echo "---- ${f##*/} (last lines)" >&2
      tail -n 40 "$f" >&2
    done
  fi
  exit 1
}

e2e_c() { ip netns exec "$E2E_NS_CLIENT" "$@"; }
e2e_g() { ip netns exec "$E2E_NS_GATEWAY" "$@"; }

e2e_wait() {
  local what=$1
  shift
  local end=$(($(date +%s%N) + ${E2E_TIMEOUT:-30} * 1000000000))
  E2E_WAIT_ABORT=""
  until "$@" >/dev/null 2>&1; do
    # A condition that can no longer come true says why here.
    [ -z "$E2E_WAIT_ABORT" ] || e2e_fail "$E2E_WAIT_ABORT (waiting for: $what)"
    if [ "$(date +%s%N)" -ge "$end" ]; then
      e2e_fail "timed out after ${E2E_TIMEOUT:-30} s waiting for: $what"
    fi
    sleep "${E2E_POLL:-0.02}"
  done
}

e2e_exited() {
  local state
  [ -e "/proc/$1" ] || return 0
  state=$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null || true)
  [ -z "$state" ] || [ "$state" = Z ]
}

e2e_reap() {
  local pid=$1 status=0
  e2e_wait "process $pid to end" e2e_exited "$pid"
  # (quietly: a killed job is no news here)
  { wait "$pid"; } 2>/dev/null || status=$?
  return "$status"
}

e2e_setup() {
  local name=${1:-e2e}
  E2E_ID="$(printf '%s-%x' "$$" "$(($(date +%s%N) % 1000000007))")"
  E2E_DIR="$(mktemp -d "${TMPDIR:-/tmp}/orv-$name-XXXXXX")"
  E2E_NS_CLIENT="client-$E2E_ID"
  E2E_NS_GATEWAY="gateway-$E2E_ID"
  E2E_CLIENT_IF=veth-c
  E2E_GATEWAY_IF=veth-g
  : "${ORVGW:=$E2E_ROOT/build/release/gateway/orvgw}"
  : "${ORVVPN:=$E2E_ROOT/build/release/host/orvvpn}"
  [ -x "$ORVGW" ] || e2e_fail "no orvgw program at $ORVGW"
  [ -x "$ORVVPN" ] || e2e_fail "no orvvpn program at $ORVVPN"
  trap 'e2e_on_exit' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  ip netns add "$E2E_NS_CLIENT"
  ip netns add "$E2E_NS_GATEWAY"
  local ns
  for ns in "$E2E_NS_CLIENT" "$E2E_NS_GATEWAY"; do
    # No duplicate address detection: addresses are usable at once, the tables settle at once.
    ip netns exec "$ns" sh -c 'sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 &&
                                ip link set lo up'
  done
  ip -n "$E2E_NS_CLIENT" link add "$E2E_CLIENT_IF" type veth peer name "$E2E_GATEWAY_IF" netns "$E2E_NS_GATEWAY"
  e2e_c sh -e -c "
    ip link set $E2E_CLIENT_IF up
    ip addr add $E2E_CL4/24 dev $E2E_CLIENT_IF
    ip -6 addr add $E2E_CL6/64 dev $E2E_CLIENT_IF nodad
    ip route add default via $E2E_GW4
    ip -6 route add default via $E2E_GW6
    ip link add lan0 type veth peer name lan0-peer
    ip link set lan0-peer up
    ip link set lan0 up
    ip addr add $E2E_LAN4/24 dev lan0"
  e2e_g sh -e -c "
    ip link set $E2E_GATEWAY_IF up
    ip addr add $E2E_GW4/24 dev $E2E_GATEWAY_IF
    ip -6 addr add $E2E_GW6/64 dev $E2E_GATEWAY_IF nodad
    ip link add corp0 type veth peer name corp0-peer
    ip link set corp0-peer up
    ip link set corp0 up
    ip addr add $E2E_CORP4/24 dev corp0
    ip -6 addr add $E2E_CORP6/64 dev corp0 nodad"
  # The run's own settings and certificates: never the user's saved sessions.
  export ORVVPN_SETTINGS="$E2E_DIR/settings.db"
  export ORVVPN_RUN_DIR="$E2E_DIR/run"
  export ORVVPN_CERT_DIR="$E2E_DIR/certificates"
  E2E_PASSWORD="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  (umask 077 && printf '%s\n' "$E2E_PASSWORD" >"$E2E_DIR/password")
}

# Ends one process of the run: SIGTERM, then SIGKILL when it outlives a short deadline.
e2e_end_process() {
  local pid=$1 end
  e2e_exited "$pid" && { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  end=$(($(date +%s%N) + 5000000000))
  while ! e2e_exited "$pid" && [ "$(date +%s%N)" -lt "$end" ]; do sleep 0.02; done
  e2e_exited "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

e2e_teardown() {
  local pid ns
  for pid in "${E2E_SPAWNED[@]}" $E2E_CLIENT_PID $E2E_GATEWAY_PID; do
    [ -n "$pid" ] && e2e_end_process "$pid"
  done
  E2E_SPAWNED=()
  E2E_CLIENT_PID=""
  E2E_GATEWAY_PID=""
  for ns in "$E2E_NS_CLIENT" "$E2E_NS_GATEWAY"; do
    [ -n "$ns" ] || continue
    # Anything still inside is this run's.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  E2E_NS_CLIENT=""
  E2E_NS_GATEWAY=""
  if [ -n "$E2E_DIR" ] && [ "${E2E_KEEP:-0}" != 1 ]; then
    rm -rf "$E2E_DIR"
  elif [ -n "$E2E_DIR" ]; then
    echo "run folder kept: $E2E_DIR"
  fi
  E2E_DIR=""
}

e2e_on_exit() {
  local status=$?
  trap - EXIT
  e2e_teardown
  exit "$status"
}

e2e_spawn() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"$E2E_DIR/$name.log" 2>&1 &
  E2E_SPAWNED+=("$!")
}

e2e_identity() {
  [ -s "$E2E_DIR/server.pem" ] && return 0
  (
    cd "$E2E_DIR"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj /CN=orv-e2e-ca -keyout ca.key -out ca.pem \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=$E2E_GW4" -keyout server.key -out server.csr
    printf '%s\n' "subjectAltName=IP:$E2E_GW4,IP:$E2E_GW6" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem
  ) >"$E2E_DIR/openssl.out" 2>&1 || e2e_fail "could not make the gateway's certificate"
}

e2e_gateway_config() {
  local framing=hdlc ipv6=yes split=yes sessions=yes keepalive=0 mru=1500 stonewall=no routetable=no
  local routes="10.10.0.0/255.255.255.0 10.20.0.0/255.255.0.0" exclude="10.20.9.0/255.255.255.0"
  local routes6="fd00:10::/64 fd00:20::/64" dns=10.10.0.53 suffix=corp.example
  local pair
  for pair in "$@"; do
    case $pair in
      framing=*) framing=${pair#*=} ;;
      ipv6=*) ipv6=${pair#*=} ;;
      split=*) split=${pair#*=} ;;
      routes=*) routes=${pair#*=} ;;
      exclude=*) exclude=${pair#*=} ;;
      routes6=*) routes6=${pair#*=} ;;
      dns=*) dns=${pair#*=} ;;
      suffix=*) suffix=${pair#*=} ;;
      sessions=*) sessions=${pair#*=} ;;
      keepalive=*) keepalive=${pair#*=} ;;
      mru=*) mru=${pair#*=} ;;
      stonewall=*) stonewall=${pair#*=} ;;
      routetable=*) routetable=${pair#*=} ;;
      *) e2e_fail "e2e_gateway_config: unknown setting $pair" ;;
    esac
  done
  local sessions_attr=""
  [ "$sessions" = yes ] && sessions_attr=" sessions-file=\"$E2E_DIR/gateway-sessions\""
  cat >"$E2E_DIR/orvgw.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<orvgw>
  <listen address="$E2E_GW4" port="$E2E_PORT"/>
  <logon prelogon="no" session-lifetime="3600"$sessions_attr/>
  <user name="$E2E_USER" password="$E2E_PASSWORD"/>
  <ip-side mode="tun" device="orvgw%d" forwarding="yes"/>
  <resource name="/Common/na_e2e" caption="End-to-end network">
    <pool first="10.10.0.2" last="10.10.0.254" gateway="$E2E_TUNNEL_GW4"/>
    <ipv6 enabled="$ipv6" prefix="fd00:10::"/>
    <routes split="$split">$routes</routes>
    <exclude-routes>$exclude</exclude-routes>
    <routes6>$routes6</routes6>
    <dns>$dns</dns>
    <dns-suffix>$suffix</dns-suffix>
    <framing>$framing</framing>
    <ppp keepalive="$keepalive" mru="$mru"/>
    <enforce stone-wall="$stonewall" route-table="$routetable"/>
  </resource>
</orvgw>
EOF
}

e2e_gateway_start() {
  e2e_identity
  [ -s "$E2E_DIR/orvgw.xml" ] || e2e_gateway_config
  local log="$E2E_DIR/orvgw.log"
  local before=0
  [ -f "$log" ] && before=$(grep -c 'orvgw: listening on' "$log" || true)
  ip netns exec "$E2E_NS_GATEWAY" "$ORVGW" -c "$E2E_DIR/orvgw.xml" --cert "$E2E_DIR/server.pem" \
    --key "$E2E_DIR/server.key" "$@" >>"$log" 2>&1 &
  E2E_GATEWAY_PID=$!
  e2e_wait "orvgw to listen" e2e_gateway_listening "$before"
}

e2e_gateway_listening() {
  if e2e_exited "$E2E_GATEWAY_PID"; then
    E2E_WAIT_ABORT="orvgw ended at its start"
    return 1
  fi
  [ "$(grep -c 'orvgw: listening on' "$E2E_DIR/orvgw.log" || true)" -gt "$1" ]
}

e2e_gateway_kill() {
  local signal=${1:-TERM}
  [ -n "$E2E_GATEWAY_PID" ] || return 0
  E2E_GATEWAY_STATUS=0
  kill "-$signal" "$E2E_GATEWAY_PID"
  e2e_reap "$E2E_GATEWAY_PID" || E2E_GATEWAY_STATUS=$?
  E2E_GATEWAY_PID=""
}

e2e_client_start() {
  cat >"$E2E_DIR/e2e.profile" <<EOF
# written by the end-to-end run
server = $E2E_GW4
ca-file = ca.pem
user = $E2E_USER
configuration <<END
<orv-vpn-conf><port>$E2E_PORT</port></orv-vpn-conf>
END
EOF
  local plugin=() bus=()
  [ -n "${ORV_PLUGIN:-}" ] && plugin=(--plugin "$ORV_PLUGIN")
  [ "${E2E_SYSTEM_BUS:-0}" = 1 ] || bus=(env "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$E2E_DIR/no-system-bus")
  ip netns exec "$E2E_NS_CLIENT" "${bus[@]}" "$ORVVPN" connect --profile "$E2E_DIR/e2e.profile" --password-stdin \
    --log-file "$E2E_DIR/orvvpn-full.log" "${plugin[@]}" "$@" \
    <"$E2E_DIR/password" >"$E2E_DIR/orvvpn.out" 2>&1 &
  E2E_CLIENT_PID=$!
  e2e_client_wait_up 1
}

e2e_client_ups() {
  grep -cE '^orvvpn: connected( again)?$' "$E2E_DIR/orvvpn.out" 2>/dev/null || true
}

e2e_client_up_count_reached() {
  if e2e_exited "$E2E_CLIENT_PID"; then
    E2E_WAIT_ABORT="orvvpn ended before the tunnel was up"
    return 1
  fi
  [ "$(e2e_client_ups)" -ge "$1" ]
}

e2e_client_wait_up() {
  e2e_wait "orvvpn to say connected ($1)" e2e_client_up_count_reached "$1"
}

e2e_client_stop() {
  E2E_CLIENT_STATUS=0
  kill -TERM "$E2E_CLIENT_PID"
  e2e_reap "$E2E_CLIENT_PID" || E2E_CLIENT_STATUS=$?
  E2E_CLIENT_PID=""
}

e2e_client_stop_checked() {
  e2e_client_stop
  [ "$E2E_CLIENT_STATUS" = 0 ] || e2e_fail "orvvpn exited with $E2E_CLIENT_STATUS after SIGTERM"
  [ -z "$(e2e_tun_device)" ] || e2e_fail "the tunnel device is still there"
  [ -z "$(e2e_c ip route show proto 173 table all)$(e2e_c ip -6 route show proto 173 table all)" ] ||
    e2e_fail "routes with protocol 173 are left"
  [ -z "$(e2e_c ip rule show | grep 'lookup 173')$(e2e_c ip -6 rule show | grep 'lookup 173')" ] ||
    e2e_fail "rules to our tables are left"
  if command -v nft >/dev/null; then
    ! e2e_c nft list tables | grep -q 'orvvpn_' || e2e_fail "the kill switch's nftables table is left"
  fi
}

e2e_gateway_stop_checked() {
  e2e_gateway_kill TERM
  [ "$E2E_GATEWAY_STATUS" = 0 ] || e2e_fail "orvgw exited with $E2E_GATEWAY_STATUS after SIGTERM"
}

e2e_client_status() {
  local out="$E2E_DIR/orvvpn.out" before
  before=$(grep -cE '^(up for|tunnel down)' "$out" || true)
  kill -USR1 "$E2E_CLIENT_PID"
  e2e_wait "orvvpn's status" e2e_status_count_above "$before"
  # The block of the last status: from its device line to its "up for" / "tunnel down" line.
  awk '/^(device |not connected)/ {block=""} {block = block $0 "\n"} /^(up for|tunnel down)/ {last=block} END {printf "%s", last}' "$out"
}

e2e_status_count_above() {
  [ "$(grep -cE '^(up for|tunnel down)' "$E2E_DIR/orvvpn.out" || true)" -gt "$1" ]
}

e2e_tun_device() {
  e2e_c ip -o link show | awk -F': ' '$2 ~ /^orv[0-9]+/ {sub(/@.*/, "", $2); print $2; exit}'
}

e2e_client_address4() {
  e2e_c ip -o -4 addr show dev "$(e2e_tun_device)" | awk '{sub(/\/.*/, "", $4); print $4; exit}'
}

e2e_client_address6() {
  e2e_c ip -o -6 addr show dev "$(e2e_tun_device)" scope global | awk '{sub(/\/.*/, "", $4); print $4; exit}'
}

e2e_snapshot() {
  ip netns exec "$1" sh -c 'ip -o link show | sed "s/ qlen.*//; s/state [A-Z]*//"; ip -o addr show;
                            ip route show table all; ip -6 route show table all' | sort
}
