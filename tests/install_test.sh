#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# "cmake --install" lays out exactly the listed files, with their modes.
# Usage: install_test.sh BUILD_DIR FILE_LIST
set -euo pipefail
build=$1
list=$2
prefix=/opt/ifddns

t=$(mktemp -d /tmp/ifddns-install.XXXXXX)
trap 'rm -rf "$t"' EXIT
# DESTDIR as well as the prefix: a unit directory configured as an absolute
# path lands inside the temporary directory too.
DESTDIR=$t cmake --install "$build" --prefix "$prefix" >/dev/null

unitdir=$(sed -n 's/^IFDDNS_SYSTEMD_UNIT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ $unitdir == /* ]] || unitdir=$prefix/$unitdir
want=$(grep -v '^#' "$list" | sed "s|PREFIX|$prefix|; s|UNITDIR|$unitdir|" | sort -k2)
got=$(cd "$t" && find . -type f -o -type l | sed 's|^\.||' | while read -r f; do
  printf '%04o %s\n' "0$(stat -c %a "$t$f")" "$f"
done | sort -k2)
if [[ $want != "$got" ]]; then
  echo "installed files differ from $list (- wanted, + installed):" >&2
  diff <(echo "$want") <(echo "$got") >&2 || true
  exit 1
fi

# The unit runs the binary where this build installs it.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
if ! grep -qx "ExecStart=$configured/sbin/ifddns --watch .*" "$t$unitdir/ifddns@.service"; then
  echo "the unit does not run $configured/sbin/ifddns:" >&2
  grep '^ExecStart' "$t$unitdir/ifddns@.service" >&2
  exit 1
fi
