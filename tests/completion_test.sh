#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion offers exactly the long options of the program's help
# text, and the fixed values of the options that have them.
# Usage: completion_test.sh IFDDNS_BINARY COMPLETION_FILE
set -euo pipefail
bin=$1
completion=$2

# complete WORD... prints the candidates for the last word, one a line.
complete_words() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    # As readline splits it: "=" is a word of its own, written without spaces.
    COMP_LINE=$1
    for ((i = 1; i < $#; i++)); do
      [[ ${COMP_WORDS[i]} == = || ${COMP_WORDS[i - 1]} == = ]] || COMP_LINE+=" "
      COMP_LINE+=${COMP_WORDS[i]}
    done
    COMP_POINT=${#COMP_LINE}
    _ifddns
    printf "%s\n" "${COMPREPLY[@]}" | sort' sh "$completion" "$@"
}

fail=0
check() {  # check NAME WANT GOT
  if [[ $2 != "$3" ]]; then
    printf '%s: want\n%s\ngot\n%s\n' "$1" "$2" "$3" >&2
    fail=1
  fi
}

want=$("$bin" --help 2>/dev/null | grep -o -- '--[a-z-]*=\?' | sort -u || true)
check "long options" "$want" "$(complete_words ifddns --)"
check "family" "$(printf '%s\n' all ipv4 ipv6)" "$(complete_words ifddns --interface-family '')"
check "family after =" "$(printf "%s\n" ipv4 ipv6)" "$(complete_words ifddns --interface-family = ipv)"
check "algorithm" "$(printf '%s\n' hmac-sha1 hmac-sha256 hmac-sha512)" \
  "$(complete_words ifddns --tsig-algorithm = hmac-sha)"
check "interface" "lo" "$(complete_words ifddns -i l | grep -x lo)"
check "free value" "" "$(complete_words ifddns --zone '')"
exit "$fail"
