# SPDX-License-Identifier: MIT
# bash completion for ifddns(8)

_ifddns() {
  # shellcheck disable=SC2034 # _init_completion sets them all
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    -i | --interface)
      _available_interfaces
      return
      ;;
    --interface-family)
      mapfile -t COMPREPLY < <(compgen -W 'ipv4 ipv6 all' -- "$cur")
      return
      ;;
    --tsig-algorithm)
      mapfile -t COMPREPLY < <(compgen -W 'hmac-md5 hmac-sha1 hmac-sha256 hmac-sha512' -- "$cur")
      return
      ;;
    --server | --timeout | --retry | --tsig-name | --tsig-secret | --zone | --ttl)
      # Free-form values: offering file names here would only mislead.
      return
      ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '--verbose --watch --interface= --interface-family=
      --server= --timeout= --retry= --tsig-name= --tsig-secret= --tsig-algorithm= --zone=
      --ttl= --help' -- "$cur")
    [[ ${COMPREPLY[0]-} == *= ]] && compopt -o nospace
  fi
} &&
  complete -F _ifddns ifddns
