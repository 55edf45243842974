#!/usr/bin/env bash
# The NetworkManager service against the real NetworkManager: NetworkManager, its own system bus
# (dbus-daemon with a configuration written here) and nmcli run in the client's network namespace
# and in a private mount namespace, with this build installed into a temporary prefix whose VPN
# folder is bound over NetworkManager's; orvgw runs in the gateway's namespace. Nothing reaches
# the machine's own NetworkManager, bus or network.
#
# Usage: nm_test.sh [CASE...]   (no case: all of them). Exits 77 when it cannot run here.
# Needs ORV_BUILD_DIR (a build with the nm targets and everything `cmake --install` installs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../scripts/lib/e2e.sh
source "$here/../../scripts/lib/e2e.sh"

# name            framing split
cases=(
  "hdlc-split     hdlc    yes"
  "fast-full      fast    no"
  "fast-full-killswitch fast no"
  "wrong-password hdlc    yes"
  "gateway-killed fast    yes"
)

NM_HOLDER=""

# CMD in the namespaces NetworkManager runs in, on its bus.
nm_in() {
  nsenter -t "$NM_HOLDER" -m -n env "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$E2E_DIR/system_bus_socket" "$@"
}

nmc() {
  nm_in nmcli "$@"
}

nm_install() {
  local prefix="$E2E_DIR/prefix"
  cmake --install "$ORV_BUILD_DIR" --prefix "$prefix" >"$E2E_DIR/install.txt" 2>&1 ||
    e2e_fail "cmake --install into $prefix failed: $(tail -3 "$E2E_DIR/install.txt")"
  for f in libexec/orvvpn-nm-service libexec/orvvpn-nm-auth-dialog lib/NetworkManager/VPN/nm-orvvpn-service.name \
           share/dbus-1/system.d/nm-orvvpn-service.conf; do
    [ -e "$prefix/$f" ] || e2e_fail "the install has no $f"
  done
  [ -n "$(find "$prefix" -name libnm-vpn-plugin-orvvpn.so)" ] || e2e_fail "the install has no editor plug-in"
}

nm_start() {
  local prefix="$E2E_DIR/prefix"
  mkdir -p "$E2E_DIR/connections" "$E2E_DIR/conf.d"
  cat >"$E2E_DIR/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$E2E_DIR/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
  <includedir>$prefix/share/dbus-1/system.d</includedir>
</busconfig>
XML
  cat >"$E2E_DIR/NetworkManager.conf" <<CONF
[main]
plugins=keyfile
auth-polkit=false
dns=none
rc-manager=unmanaged
no-auto-default=*
[keyfile]
path=$E2E_DIR/connections
unmanaged-devices=interface-name:lan0;interface-name:lan0-peer;interface-name:lo
[logging]
level=INFO
domains=DEFAULT,VPN:DEBUG,VPN_PLUGIN:DEBUG
[connectivity]
enabled=false
CONF
  # A private mount namespace inside the client's network namespace: NetworkManager's run, state
  # and configuration folders are empty tmpfs, its VPN folder is the install's, and /sys is
  # read-only, so it works without udev as in a container. The holder keeps the namespace.
  ip netns exec "$E2E_NS_CLIENT" unshare -m --propagation private sh -e -c "
    mount -t tmpfs tmpfs /run
    mkdir -p /run/NetworkManager
    mount -t tmpfs tmpfs /var/lib/NetworkManager
    mount -t tmpfs tmpfs /etc/NetworkManager
    mount --bind '$prefix/lib/NetworkManager/VPN' /usr/lib/NetworkManager/VPN
    mount -o remount,bind,ro /sys
    touch '$E2E_DIR/mounted'
    exec sleep 100000" >"$E2E_DIR/holder.log" 2>&1 &
  NM_HOLDER=$!
  E2E_SPAWNED+=("$NM_HOLDER")
  e2e_wait "the private mount namespace" test -e "$E2E_DIR/mounted"

  nm_in dbus-daemon --config-file="$E2E_DIR/bus.conf" --nofork --nopidfile >"$E2E_DIR/dbus.log" 2>&1 &
  E2E_SPAWNED+=("$!")
  e2e_wait "the private system bus" test -S "$E2E_DIR/system_bus_socket"
  nm_in NetworkManager --debug --config="$E2E_DIR/NetworkManager.conf" --config-dir="$E2E_DIR/conf.d" \
    --state-file="$E2E_DIR/nm.state" --intern-config="$E2E_DIR/nm-intern.conf" \
    --pid-file="$E2E_DIR/nm.pid" >"$E2E_DIR/nm.log" 2>&1 &
  E2E_SPAWNED+=("$!")
  e2e_wait "NetworkManager on the private bus" nmc -t general status

  # The uplink: the veth end, as NetworkManager's own connection (a VPN needs a base connection).
  nmc device set "$E2E_CLIENT_IF" managed yes
  e2e_wait "NetworkManager to manage $E2E_CLIENT_IF" nm_device_managed "$E2E_CLIENT_IF"
  nmc connection add type ethernet ifname "$E2E_CLIENT_IF" con-name uplink \
    ipv4.method manual ipv4.addresses "$E2E_CL4/24" ipv4.gateway "$E2E_GW4" \
    ipv6.method manual ipv6.addresses "$E2E_CL6/64" ipv6.gateway "$E2E_GW6" >/dev/null
  nmc --wait 30 connection up uplink >"$E2E_DIR/uplink.out" 2>&1 || e2e_fail "the uplink did not come up"
}

nm_device_managed() {
  nmc -g GENERAL.STATE device show "$1" | grep -qv unmanaged
}

# Imports the profile as the connection "office" and checks what NetworkManager holds.
# KILL_SWITCH=yes: the profile asks for the kill switch.
nm_import() {
  cat >"$E2E_DIR/office.profile" <<PROFILE
server = $E2E_GW4
ca-file = ca.pem
user = $E2E_USER
kill-switch = ${KILL_SWITCH:-no}
configuration <<END
<orv-vpn-conf><port>$E2E_PORT</port></orv-vpn-conf>
END
PROFILE
  nmc connection import type orvvpn file "$E2E_DIR/office.profile" >"$E2E_DIR/import.out" 2>&1 ||
    e2e_fail "nmcli connection import failed: $(cat "$E2E_DIR/import.out")"
  local data
  data=$(nmc -g vpn.data connection show office)
  for want in "gateways = $E2E_GW4" "ca-file = $E2E_DIR/ca.pem" "user = $E2E_USER" "<port>$E2E_PORT</port>"; do
    [[ $data == *"$want"* ]] || e2e_fail "the imported vpn.data lacks '$want': $data"
  done
  if [ "${KILL_SWITCH:-no}" = yes ]; then
    [[ $data == *"kill-switch = yes"* ]] || e2e_fail "the imported vpn.data lacks 'kill-switch = yes': $data"
  else
    [[ $data != *"kill-switch"* ]] || e2e_fail "the imported vpn.data has a kill switch nobody asked for: $data"
  fi
  [ "$(nmc -g vpn.service-type connection show office)" = org.freedesktop.NetworkManager.orvvpn ] ||
    e2e_fail "the imported connection is not an orvvpn one"
}

nm_up() {
  local password=$1
  printf 'vpn.secrets.password:%s\n' "$password" >"$E2E_DIR/passwd-file"
  nmc --wait 90 connection up office passwd-file "$E2E_DIR/passwd-file" >"$E2E_DIR/up.out" 2>&1
}

nm_active() {
  nmc -g GENERAL.STATE connection show office 2>/dev/null | grep -q activated
}

nm_inactive() {
  ! nmc -g GENERAL.STATE connection show office 2>/dev/null | grep -q .
}

route_dev() {
  e2e_c ip "$@" | awk '{for (i = 1; i < NF; ++i) if ($i == "dev") {print $(i + 1); exit}}'
}

expect_route() {
  local family=$1 destination=$2 want=$3 got
  got=$(route_dev "$family" route get "$destination")
  [ "$got" = "$want" ] || e2e_fail "route to $destination goes to '$got', expected '$want'"
}

ping_ok() {
  e2e_c ping -n -q -c 3 -i 0.2 -w "${E2E_TIMEOUT:-30}" "$1" >"$E2E_DIR/ping.out" 2>&1 ||
    e2e_fail "no answer from $1: $(cat "$E2E_DIR/ping.out")"
}

# A file of random bytes from the client to ADDRESS through the tunnel; the copy must be the same.
transfer_up() {
  local address=$1 port=$2 sent="$E2E_DIR/sent" received="$E2E_DIR/received" server
  head -c 1048576 /dev/urandom >"$sent"
  e2e_spawn "server-$port" "$E2E_NS_GATEWAY" socat -u "TCP-LISTEN:$port,bind=$address,reuseaddr" \
    "OPEN:$received,creat,trunc"
  server=${E2E_SPAWNED[-1]}
  e2e_wait "a listener on port $port" sh -c "ip netns exec $E2E_NS_GATEWAY ss -Htln 'sport = :$port' | grep -q ."
  e2e_c timeout "${E2E_TIMEOUT:-30}" socat -u "OPEN:$sent" "TCP:$address:$port" ||
    e2e_fail "the upload to $address:$port failed"
  e2e_reap "$server" || e2e_fail "the server on port $port failed"
  cmp -s "$sent" "$received" || e2e_fail "the bytes received through the tunnel differ from those sent"
}

# The names of our nftables tables in the client's namespace ("orvvpn_0"), one a line.
kill_switch_tables() {
  e2e_c nft list tables | awk '$2 == "inet" && $3 ~ /^orvvpn_[0-9]+$/ {print $3}'
}

# A DNS query over UDP to ADDRESS must fail at once with a refusal, not leave and time out.
dns_refused() {
  if e2e_c timeout 5 bash -c "printf x >/dev/udp/$1/53" 2>"$E2E_DIR/send.err"; then
    e2e_fail "a DNS query to $1 was sent"
  fi
  grep -qiE 'not permitted|prohibited|refused|unreachable' "$E2E_DIR/send.err" ||
    e2e_fail "the DNS query to $1 failed, but not with a refusal: $(cat "$E2E_DIR/send.err")"
}

service_said() {
  grep -q "orvvpn-nm-service: $1" "$E2E_DIR/nm.log"
}

gateway_said() {
  grep -q "orvgw: $1" "$E2E_DIR/orvgw.log"
}

run_case() {
  local name=$1 framing=$2 split=$3
  echo "== $name: $framing framing, split tunnel $split"
  e2e_setup "nm-$name"
  e2e_gateway_config framing="$framing" split="$split"
  e2e_gateway_start
  nm_install
  nm_start
  e2e_step "import"
  local kill_switch=no
  [ "$name" = fast-full-killswitch ] && kill_switch=yes
  KILL_SWITCH=$kill_switch nm_import

  if [ "$name" = wrong-password ]; then
    e2e_step "a wrong password"
    ! nm_up "not-$E2E_PASSWORD" || e2e_fail "the connection came up with a wrong password"
    # NetworkManager's words for a login failure the service reported.
    grep -q "Invalid secrets" "$E2E_DIR/up.out" || e2e_fail "nmcli does not say the login failed: $(cat "$E2E_DIR/up.out")"
    e2e_wait "the service's user message" service_said "connect failed: Invalid credentials"
    gateway_said 'logon refused for user "alice"' || e2e_fail "the gateway did not refuse the logon"
    [ -z "$(e2e_tun_device)" ] || e2e_fail "a tunnel device is left after the failed connect"
    return 0
  fi

  e2e_step "up with the password from a file"
  nm_up "$E2E_PASSWORD" || e2e_fail "nmcli connection up failed: $(cat "$E2E_DIR/up.out")"
  local dev
  dev=$(e2e_tun_device)
  [ -n "$dev" ] || e2e_fail "no tunnel device"
  ping_ok "$E2E_CORP4"
  ping_ok "$E2E_CORP6"
  transfer_up "$E2E_CORP4" 5201

  e2e_step "the IP configuration NetworkManager reports"
  local ip4 ip6
  # (the plain form: -g would escape every colon of an IPv6 address)
  ip4=$(nmc -f IP4 connection show office)
  ip6=$(nmc -f IP6 connection show office)
  [[ $ip4 == *10.10.0.*/32* ]] || e2e_fail "IP4.ADDRESS is not from the pool: $ip4"
  [[ $ip4 == *10.10.0.53* ]] || e2e_fail "IP4.DNS lacks 10.10.0.53: $ip4"
  [[ $ip4 == *corp.example* ]] || e2e_fail "IP4.DOMAIN lacks corp.example: $ip4"
  [[ $ip6 == *fd00:10::* ]] || e2e_fail "IP6.ADDRESS is not in fd00:10::/64: $ip6"
  expect_route -4 "$E2E_CORP4" "$dev"
  expect_route -4 "$E2E_GW4" "$E2E_CLIENT_IF"
  if [ "$split" = yes ]; then
    # The exclusion inside 10.20.0.0/16 is cut out of the routes NetworkManager was given.
    [[ $ip4 == *"10.20.8.0/24"* && $ip4 != *"10.20.9.0/24"* ]] || e2e_fail "IP4.ROUTE does not leave 10.20.9.0/24 out: $ip4"
    expect_route -4 10.20.9.1 "$E2E_CLIENT_IF"
    expect_route -4 10.99.0.1 "$E2E_CLIENT_IF"
    [[ $ip6 == *"fd00:20::/64"* ]] || e2e_fail "IP6.ROUTE lacks fd00:20::/64: $ip6"
    expect_route -6 fd00:99::1 "$E2E_CLIENT_IF"
  else
    # NetworkManager's default routes, with the gateway kept on the uplink.
    expect_route -4 10.99.0.1 "$dev"
    expect_route -6 fd00:99::1 "$dev"
  fi

  local tables
  tables=$(kill_switch_tables)
  if [ "$kill_switch" = yes ]; then
    e2e_step "the kill switch"
    [ "$(printf '%s\n' "$tables" | grep -c .)" = 1 ] || e2e_fail "not one kill switch table but: '$tables'"
    e2e_c nft list table inet "$tables" >"$E2E_DIR/killswitch.nft" ||
      e2e_fail "nft list table inet $tables failed"
    grep -q "oifname \"$dev\" accept" "$E2E_DIR/killswitch.nft" ||
      e2e_fail "the kill switch does not let $dev through: $(cat "$E2E_DIR/killswitch.nft")"
    # The uplink's resolver (the gateway's outer address, routed by the uplink) is refused,
    # while the tunnel's own connection to that same address, marked, carries on.
    dns_refused "$E2E_GW4"
    ping_ok "$E2E_CORP4"
    transfer_up "$E2E_CORP4" 5202
  else
    [ -z "$tables" ] || e2e_fail "a kill switch nobody asked for: $tables"
  fi

  if [ "$name" = gateway-killed ]; then
    e2e_step "the gateway killed"
    e2e_gateway_kill KILL
    # The service tries again (backoff 1, 2, 4 ... s), then tells NetworkManager the tunnel is gone.
    E2E_TIMEOUT=180 e2e_wait "NetworkManager to see the VPN gone" nm_inactive
    e2e_wait "the service's account of the loss" service_said "the tunnel was lost"
    e2e_wait "the tunnel device to go" test -z "$(e2e_tun_device)"
    return 0
  fi

  e2e_step "orvvpn connect of the same profile is refused meanwhile"
  local second=0
  nm_in "$ORVVPN" connect --profile "$E2E_DIR/office.profile" --password-stdin <"$E2E_DIR/password" \
    >"$E2E_DIR/second.txt" 2>&1 || second=$?
  [ "$second" = 2 ] && grep -q "pid" "$E2E_DIR/second.txt" ||
    e2e_fail "a second run of the profile was not refused (exit $second): $(cat "$E2E_DIR/second.txt")"

  e2e_step "export"
  nmc connection export office "$E2E_DIR/exported.profile" >/dev/null
  grep -qx "server = $E2E_GW4" "$E2E_DIR/exported.profile" || e2e_fail "the export lacks the server"

  e2e_step "down"
  nmc connection down office >"$E2E_DIR/down.out" 2>&1 || e2e_fail "nmcli connection down failed"
  e2e_wait "the gateway to see the Terminate" gateway_said "LCP: the client ends the link"
  e2e_wait "the gateway to see the logout" gateway_said "session ended by logout"
  e2e_wait "the tunnel device to go" test -z "$(e2e_tun_device)"
  expect_route -4 "$E2E_CORP4" "$E2E_CLIENT_IF"
  [ -z "$(kill_switch_tables)" ] || e2e_fail "the kill switch stays after the disconnect: $(kill_switch_tables)"

  e2e_step "up again, nmcli --ask taking the password through the auth dialog"
  printf '%s\n' "$E2E_PASSWORD" | nmc --ask --wait 90 connection up office >"$E2E_DIR/ask.out" 2>&1 ||
    e2e_fail "nmcli --ask connection up failed: $(cat "$E2E_DIR/ask.out")"
  ping_ok "$E2E_CORP4"
  nmc connection down office >/dev/null 2>&1 || e2e_fail "the second nmcli connection down failed"
}

e2e_require_root
e2e_require_tools NetworkManager nmcli dbus-daemon unshare nsenter socat cmake
[ -n "${ORV_BUILD_DIR:-}" ] || { echo "SKIP: ORV_BUILD_DIR names no build"; exit 77; }
[ -x "$ORV_BUILD_DIR/nm/orvvpn-nm-service" ] || { echo "SKIP: this build has no NetworkManager service (libnm-dev)"; exit 77; }
if ldd "$ORV_BUILD_DIR/nm/orvvpn-nm-service" 2>/dev/null | grep 'libtsan\.so' >/dev/null; then
  # GLib's own allocator and D-Bus thread are not built with the thread sanitizer, which then
  # reports races inside them; the service's code is covered by the other builds here.
  echo "SKIP: the thread sanitizer reports races inside GLib (not built with it) in the service"
  exit 77
fi
e2e_run_cases run_case "${cases[@]}" -- "$@"
echo "PASS"
