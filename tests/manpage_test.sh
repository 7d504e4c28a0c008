#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man page must document every option the program's help text shows, with
# the same value name and default, and must lint clean.
# Usage: manpage_test.sh IFDDNS_BINARY PAGE (the rendered roff, uncompressed)
set -euo pipefail
bin=$1
page=$2
fail=0

lint=$(mandoc -Tlint -W warning "$page" 2>&1 || true)
if [[ -n $lint ]]; then
  echo "mandoc -Tlint -W warning reports:" >&2
  echo "$lint" >&2
  fail=1
fi

# The help text, one option per line: its display form, a tab, and its
# description with the wrapped lines joined.
help=$("$bin" --help 2>/dev/null || true)
entries=$(awk '
  function flush() { if (option != "") print option "\t" desc; option = ""; desc = "" }
  /^  (-[a-z], |    )--[a-z]/ {
    flush()
    line = substr($0, 3)
    option = line; sub(/^ +/, "", option); sub(/  +.*$/, "", option)
    desc = (length($0) > 56) ? substr($0, 57) : ""
    next
  }
  substr($0, 1, 56) ~ /^ +$/ && substr($0, 57, 1) != " " && option != "" { desc = desc " " substr($0, 57); next }
  { flush() }
  END { flush() }' <<<"$help")
if [[ $(wc -l <<<"$entries") -lt 13 ]]; then
  echo "could not read the options from $bin --help:" >&2
  echo "$help" >&2
  exit 1
fi

# The page as a reader sees it, each option's paragraph on one line after it.
text=$(mandoc -Tascii "$page" | col -b)
while IFS=$'\t' read -r option desc; do
  paragraph=$(awk -v option="$option" '
    { sub(/^ +/, "") }
    found && $0 == "" { exit }
    found { printf "%s ", $0 }
    $0 == option { found = 1; printf "\n" }' <<<"$text")
  if [[ -z $paragraph ]]; then
    echo "option missing from the page: $option" >&2
    fail=1
    continue
  fi
  default=$(grep -o '(default: [^)]*)' <<<"$desc" || true)
  if [[ -n $default ]] && ! tr -s ' \n' ' ' <<<"$paragraph" | grep -qF -- "$default"; then
    echo "the page does not give $option its default $default" >&2
    fail=1
  fi
  if [[ $desc == *'[$'*']'* ]]; then
    var=${desc##*'[$'}
    var=${var%%]*}
    if ! grep -qF -- "$var" <<<"$paragraph"; then
      echo "the page does not name $var for $option" >&2
      fail=1
    fi
  fi
done <<<"$entries"

arg=$(awk '/^Arguments:/ { getline; sub(/^ +/, ""); sub(/:.*/, ""); print }' <<<"$help")
if ! grep -qx " *$arg" <<<"$text"; then
  echo "argument missing from the page: $arg" >&2
  fail=1
fi
exit "$fail"
