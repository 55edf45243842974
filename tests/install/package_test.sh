#!/usr/bin/env bash
# The Debian package of a build, unpacked into a throw-away root: its name, version and
# dependencies, every file where it belongs, the unit naming the installed program, the programs
# running from there with the plug-in found by their own location (no --plugin, no
# LD_LIBRARY_PATH); as root also a connect of the installed orvvpn to the installed orvgw across
# two network namespaces. Exits 77 after the unprivileged part when not root.
#
# Usage: package_test.sh   with ORV_BUILD_DIR (a built tree) and ORV_VERSION in the environment.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ORV_BUILD_DIR:?}" "${ORV_VERSION:?}"
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/bootstrap installs it)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$ORV_BUILD_DIR/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(tail -20 "$work/cpack.log")"
debs=("$work/package"/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: $(ls "$work/package")"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = orvvpn ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$ORV_VERSION" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
# Libraries the programs and the plug-in link, so dpkg-shlibdeps must have named their packages.
for package in libc6 libstdc++6 libssl3 libcurl4 libsqlite3-0 libpugixml1v5 libnl-route-3-200 libsystemd0 libp11-3; do
  [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
    fail "Depends lacks $package: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"

# path | test flag
files=(
  "usr/bin/orvvpn|-x"
  "usr/bin/orvgw|-x"
  "usr/lib/orvvpn/libOrvVpnPluginAppBg.so|-f"
  "usr/lib/systemd/system/orvvpn@.service|-f"
  "usr/lib/systemd/system/orvgw.service|-f"
  "usr/lib/sysusers.d/orvvpn.conf|-f"
  "usr/share/man/man8/orvvpn.8|-f"
  "usr/share/man/man8/orvgw.8|-f"
  "usr/share/man/man5/orvvpn-profile.5|-f"
  "usr/share/bash-completion/completions/orvvpn|-f"
  "usr/share/doc/orvvpn/examples/office.profile|-f"
  "usr/share/doc/orvvpn/examples/orvgw.example.xml|-f"
)
for entry in "${files[@]}"; do
  IFS='|' read -r path flag <<<"$entry"
  test "$flag" "$root/$path" || fail "the package lacks /$path (test $flag)"
done
# Nothing of the build's own: no static libraries, test programs or headers.
unexpected=$(cd "$root" && find . -name '*.a' -o -name '*.h' -o -name 'test_*' -o -name orvman)
[ -z "$unexpected" ] || fail "the package holds build files: $unexpected"

unit="$root/usr/lib/systemd/system/orvvpn@.service"
grep -qx 'ExecStart=/usr/bin/orvvpn connect --profile /etc/orvvpn/%i.profile --password-stdin' "$unit" ||
  fail "the unit does not start the installed program: $(grep ExecStart "$unit")"
! grep -qE '@[A-Z_]+@' "$unit" || fail "the unit keeps a placeholder: $(grep -E '@[A-Z_]+@' "$unit")"
gwunit="$root/usr/lib/systemd/system/orvgw.service"
grep -qx 'ExecStart=/usr/bin/orvgw --config /etc/orvgw/orvgw.xml' "$gwunit" ||
  fail "the gateway's unit does not start the installed program: $(grep ExecStart "$gwunit")"
grep -qx 'Type=notify' "$gwunit" || fail "the gateway's unit is not Type=notify"
! grep -qE '@[A-Z_]+@' "$gwunit" || fail "the gateway's unit keeps a placeholder: $(grep -E '@[A-Z_]+@' "$gwunit")"
bash -n "$root/usr/share/bash-completion/completions/orvvpn" || fail "the completion is not valid bash"
# The unit runs as a user of its own, which the package makes.
grep -qx 'User=orvvpn' "$unit" || fail "the unit does not run as the user orvvpn"
grep -qE '^u orvvpn ' "$root/usr/lib/sysusers.d/orvvpn.conf" || fail "sysusers.d does not declare the user orvvpn"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] || fail "the package has no postinst to make the user"
sh -n "$work/control/postinst" || fail "the postinst is not valid sh"
grep -q 'orvvpn' "$work/control/postinst" || fail "the postinst does not make the user orvvpn"

orvvpn="$root/usr/bin/orvvpn"
orvgw="$root/usr/bin/orvgw"
[ "$(env -u LD_LIBRARY_PATH "$orvvpn" --version)" = "orvvpn $ORV_VERSION" ] || fail "installed orvvpn --version"
[ "$(env -u LD_LIBRARY_PATH "$orvgw" --version)" = "orvgw $ORV_VERSION" ] || fail "installed orvgw --version"
env -u LD_LIBRARY_PATH "$orvvpn" connect --help | grep -q -- '--profile' || fail "installed orvvpn connect --help"

# The installed program loads the installed plug-in: the run then stops at a control socket that
# cannot be made (a folder stands in its place), before anything goes to the network.
mkdir -p "$work/run/probe.sock"
chmod 0700 "$work/run"
printf 'server = 192.0.2.1\n' >"$work/probe.profile"
status=0
env -u LD_LIBRARY_PATH ORVVPN_RUN_DIR="$work/run" "$orvvpn" connect --profile "$work/probe.profile" \
  --log-file "$work/probe.log" </dev/null >"$work/probe.out" 2>&1 || status=$?
[ "$status" = 2 ] || fail "the probe run did not stop at its control socket (status $status): $(cat "$work/probe.out")"
grep -qxF "the plug-in is $root/usr/lib/orvvpn/libOrvVpnPluginAppBg.so" <(cut -d' ' -f3- "$work/probe.log") ||
  fail "the installed orvvpn did not load the installed plug-in (status $status): $(cat "$work/probe.out" "$work/probe.log")"
echo "package $(basename "$deb"): fields, files, unit and programs as expected"

# As root: the installed programs connect across two network namespaces.
export ORVVPN=$orvvpn ORVGW=$orvgw
unset ORV_PLUGIN
# shellcheck source=../../scripts/lib/e2e.sh
source "$here/../../scripts/lib/e2e.sh"
# In a subshell: its trap tears the namespaces down, the outer one removes the package.
connect_installed() {
  e2e_setup installed
  e2e_gateway_config
  e2e_gateway_start
  e2e_client_start
  grep -qF "the plug-in is $root/usr/lib/orvvpn/libOrvVpnPluginAppBg.so" "$E2E_DIR/orvvpn-full.log" ||
    e2e_fail "the installed orvvpn did not load the installed plug-in"
  e2e_c ping -n -q -c 3 -i 0.2 -w "${E2E_TIMEOUT:-30}" "$E2E_CORP4" >"$E2E_DIR/ping.out" 2>&1 ||
    e2e_fail "no answer from $E2E_CORP4 through the tunnel: $(cat "$E2E_DIR/ping.out")"
  e2e_client_stop_checked
  e2e_gateway_stop_checked
  e2e_teardown
}
e2e_require_root
e2e_require_tools ping
(connect_installed)
echo "the installed orvvpn connected to the installed orvgw"
