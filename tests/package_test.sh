#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package holds the files "cmake --install" lays out, plus its
# copyright, changelog and lintian overrides; dpkg installs it, the program
# runs, the unit stays disabled, and a purge leaves no file behind.
# Installs into this system: run as root, on a machine without ifddns.
# Usage: package_test.sh DEB FILE_LIST
set -euo pipefail
deb=$(realpath "$1")
list=$2

if [[ $(id -u) -ne 0 ]]; then
  echo "package_test: needs root (it installs the package)" >&2
  exit 1
fi
if dpkg-query -W -f='${Status}' ifddns 2>/dev/null | grep -q 'installed' || [[ -e /usr/sbin/ifddns ]]; then
  echo "package_test: ifddns is already installed here; not touching it" >&2
  exit 1
fi
fail=0
failed() {
  echo "package_test: $*" >&2
  fail=1
}

# mode path of every file in the package, as in the list.
want=$({
  grep -v '^#' "$list" | sed 's|PREFIX|/usr|; s|UNITDIR|/lib/systemd/system|'
  printf '%s\n' "0644 /usr/share/doc/ifddns/changelog.gz" "0644 /usr/share/doc/ifddns/copyright" \
    "0644 /usr/share/lintian/overrides/ifddns"
} | sort -k2)
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {
  m = 0
  for (i = 2; i <= 10; i++) m = m * 2 + (substr($1, i, 1) != "-")
  sub(/^\./, "", $6)
  printf "%04o %s\n", m, $6
}' | sort -k2)
if [[ $want != "$got" ]]; then
  failed "package files differ from $list (- wanted, + in the package):"
  diff <(echo "$want") <(echo "$got") >&2 || true
fi

# What exists of the package's paths before it comes, and of the places
# where its maintainer scripts could leave state.
paths=$(dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); sub(/\/$/, "", $6); if ($6 != "") print $6 }')
state() {
  while read -r p; do
    if [[ -e $p || -L $p ]]; then echo "present $p"; else echo "absent $p"; fi
  done <<<"$paths"
  find /etc/systemd /var/lib/systemd -name '*ifddns*' 2>/dev/null | sed 's/^/present /' || true
}
before=$(state)

installed=""
# shellcheck disable=SC2317 # run by the trap
purge() { if [[ -n $installed ]]; then dpkg --purge ifddns >/dev/null; fi; }
trap purge EXIT
dpkg -i "$deb" >/dev/null
installed=yes

status=0
help=$(/usr/sbin/ifddns --help 2>/dev/null) || status=$?
((status == 1)) || failed "/usr/sbin/ifddns --help exited with status $status, want 1"
[[ $(head -n 1 <<<"$help") == Usage: ]] || failed "/usr/sbin/ifddns --help printed: $help"
enabled=$(find /etc/systemd/system -name 'ifddns*' 2>/dev/null || true)
[[ -z $enabled ]] || failed "installing enabled the unit: $enabled"

dpkg --purge ifddns >/dev/null
installed=""
if dpkg-query -W -f='${Status}' ifddns 2>/dev/null | grep -qv '^unknown ok not-installed$'; then
  failed "dpkg still knows ifddns after the purge: $(dpkg-query -W -f='${Status}' ifddns)"
fi
after=$(state)
if [[ $before != "$after" ]]; then
  failed "the purge left the system changed (- before, + after):"
  diff <(echo "$before") <(echo "$after") >&2 || true
fi
exit "$fail"
