#!/usr/bin/env bash
# The man pages against the programs: every option each command's --help lists is on the page, in
# that command's section; every profile key orvvpn knows is on the profile page; groff reads the
# pages without a warning; --version prints the project's version.
#
# Usage: man_test.sh   with ORVVPN, ORVGW (the programs), ORV_MAN_DIR (the made pages) and
# ORV_VERSION in the environment.
set -euo pipefail
: "${ORVVPN:?}" "${ORVGW:?}" "${ORV_MAN_DIR:?}" "${ORV_VERSION:?}"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The option names a --help lists ("-p,--profile TEXT ..." -> -p --profile), and its positionals.
help_options() {
  "$@" --help | awk '
    /^Positionals:/ {section = "p"; next}
    /^Options:/ {section = "o"; next}
    /^[^ ]/ {section = ""}
    section == "o" && $1 ~ /^-/ {n = split($1, names, ","); for (i = 1; i <= n; ++i) print names[i]}
    section == "p" && NF > 0 {print $1}'
}

# The roff of one section of a page: from ".SS TITLE" to the next .SS or .SH; the whole page when
# TITLE is empty.
page_section() {
  local page=$1 title=$2
  if [ -z "$title" ]; then
    cat "$page"
  else
    # roff writes a hyphen as \-
    awk -v title=".SS ${title//-/\\\\-}" '$0 == title {on = 1; next} on && /^\.S[SH] / {exit} on' "$page"
  fi
}

# How an option is written on the page: "--log-level" as \fB\-\-log\-level\fR, "NAME" as \fINAME\fR.
roff_option() {
  case $1 in
    -*) printf '\\fB%s\\fR' "$(printf '%s' "$1" | sed 's/-/\\-/g')" ;;
    *) printf '\\fI%s\\fR' "$1" ;;
  esac
}

# page | program words... | section title on the page
checks=(
  "orvvpn.8|$ORVVPN|"
  "orvvpn.8|$ORVVPN connect|orvvpn connect"
  "orvvpn.8|$ORVVPN certificates|orvvpn certificates"
  "orvvpn.8|$ORVVPN status|orvvpn status"
  "orvvpn.8|$ORVVPN disconnect|orvvpn disconnect"
  "orvvpn.8|$ORVVPN list|orvvpn list"
  "orvgw.8|$ORVGW|"
  "orvgw.8|$ORVGW hash-password|orvgw hash-password"
)
for check in "${checks[@]}"; do
  IFS='|' read -r page command title <<<"$check"
  read -ra words <<<"$command"
  section=$(page_section "$ORV_MAN_DIR/$page" "$title")
  [ -n "$section" ] || fail "$page has no section '$title'"
  options=$(help_options "${words[@]}")
  [ -n "$options" ] || fail "no options read from '${words[*]##*/} --help'"
  for option in $options; do
    grep -qF -- "$(roff_option "$option")" <<<"$section" ||
      fail "$page, section '${title:-whole page}': $option of '${words[*]##*/} --help' is missing"
  done
done

# The profile keys, as orvvpn itself names them when it meets an unknown one.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'server = vpn.example.com\nno-such-key = 1\n' >"$work/probe.profile"
status=0
"$ORVVPN" connect --profile "$work/probe.profile" >"$work/probe.out" 2>&1 </dev/null || status=$?
[ "$status" = 2 ] || fail "an unknown profile key ended with status $status, not 2: $(cat "$work/probe.out")"
keys=$(sed -n 's/.*(known: \(.*\))$/\1/p' "$work/probe.out" | tr -d ',')
[ -n "$keys" ] || fail "orvvpn named no known keys: $(cat "$work/probe.out")"
for key in $keys; do
  grep -qxF ".B $(printf '%s' "$key" | sed 's/-/\\-/g')" <(page_section "$ORV_MAN_DIR/orvvpn-profile.5" "") ||
    fail "orvvpn-profile.5 does not describe the key $key"
done

for page in orvvpn.8 orvgw.8 orvvpn-profile.5; do
  warnings=$(groff -man -ww -z "$ORV_MAN_DIR/$page" 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
  grep -qF "\"orvvpn $ORV_VERSION\"" "$ORV_MAN_DIR/$page" || fail "$page does not carry version $ORV_VERSION"
done

for program in "$ORVVPN" "$ORVGW"; do
  name=${program##*/}
  got=$("$program" --version) || fail "$name --version failed"
  [ "$got" = "$name $ORV_VERSION" ] || fail "$name --version printed '$got', expected '$name $ORV_VERSION'"
done

[ "$failures" = 0 ] || exit 1
echo "man pages match the programs' help"
