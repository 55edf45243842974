#!/usr/bin/env bash
# Many tunnels through orvgw, by hand (not in CI): starts a release orvgw on loopback with an
# address pool for the clients, runs orvload against it and prints orvload's report with the
# gateway's resident memory before the run and at its peak, and the difference per tunnel, then
# what it still holds after the run.
#
#   bench/gateway/load.sh [clients] [pings per tunnel] [build directory]
#   (more orvload options in ORVLOAD_ARGS, e.g. ORVLOAD_ARGS="--connect-threads 1")
#
# Build first: cmake --preset release && cmake --build build/release --target orvgw orvload
set -euo pipefail

clients=${1:-500}
pings=${2:-10}
build=${3:-build/release}
gw="$build/gateway/orvgw"
load="$build/gateway/orvload"
for program in "$gw" "$load"; do
    [[ -x $program ]] || { echo "missing $program: build the release preset first" >&2; exit 1; }
done

work=$(mktemp -d)
gateway_pid=
cleanup() {
    [[ -n $gateway_pid ]] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/orvgw.xml" <<XML
<orvgw>
  <listen address="127.0.0.1" port="0"/>
  <tls names="127.0.0.1" ca-out="$work/ca.pem"/>
  <logon session-lifetime="3600"/>
  <user name="load" password="load-pw"/>
  <resource name="/Common/na_load" caption="Load">
    <pool first="10.64.0.2" last="10.64.255.254" gateway="10.64.0.1"/>
    <framing>hdlc</framing>
  </resource>
</orvgw>
XML

"$gw" -c "$work/orvgw.xml" 2>"$work/orvgw.log" &
gateway_pid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/orvgw.log")
    [[ -n $port ]] && break
    kill -0 "$gateway_pid" 2>/dev/null || { cat "$work/orvgw.log" >&2; exit 1; }
    sleep 0.1
done
[[ -n $port ]] || { echo "orvgw did not start" >&2; exit 1; }

kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$gateway_pid/status"; }
idle=$(kib VmRSS)

status=0
"$load" --port "$port" --ca "$work/ca.pem" --user load --password load-pw --clients "$clients" \
    --pings "$pings" --interval 1000 --target 10.64.0.1 ${ORVLOAD_ARGS:-} 2>"$work/orvload.log" || status=$?

peak=$(kib VmHWM)
echo "gateway RSS: idle ${idle} KiB, peak ${peak} KiB, $(( (peak - idle) / (clients > 0 ? clients : 1) )) KiB per tunnel"
# After the run (and a download, with ORVLOAD_ARGS="--tcp-download 3000"): what the gateway still
# holds, from its own status line, and its resident memory.
kill -USR1 "$gateway_pid"
for _ in $(seq 50); do
    grep -q 'status: ' "$work/orvgw.log" && break
    sleep 0.1
done
echo "gateway after the run: RSS $(kib VmRSS) KiB, $(sed -n 's/.*status: //p' "$work/orvgw.log" | tail -1)"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
exit $status
