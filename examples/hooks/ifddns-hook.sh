# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# >>> ifddns-hook.sh: every hook holds this block as it stands here, so that
# each hook is one file to copy; tests/hooks_test.sh checks that they agree.
#
# ifddns_publish IFACE reads /etc/ifddns/IFACE.conf (and IFACE.secret) as
# data, never as shell code, accepting only what the shell and systemd's
# EnvironmentFile= read alike: blank lines, lines starting with #, and
# IFDDNS_NAME, IFDDNS_ARGS or TSIG_SECRET assigned a plain word, a "double
# quoted" or a 'single quoted' value without anything either would expand.
# It refuses files that others than root could change, a secret that others
# could read, and a secret in IFDDNS_ARGS, where every local user could read
# it from the command lines of timeout(1) and ifddns; each refusal names the
# file and line. Then it runs a one-shot ifddns in the background, bounded by
# timeout(1), its log sent to syslog (to the hook's standard error where
# there is no /dev/log): the caller is never held up. Runs for one interface
# take turns on a lock in /run/lock/ifddns, and at most one waits: an event
# that finds one waiting leaves it to that run, which reads the configuration
# and the addresses only once its turn has come, so it sees what the newer
# event saw, and an older set never overwrites a newer one.
ifddns_tab=$(printf '\t')
ifddns_cr=$(printf '\r')
LC_ALL=C

ifddns_log() {
  if [ -S /dev/log ] && logger -t "ifddns@$ifddns_if" -- "$1" 2>/dev/null; then
    return 0
  fi
  printf 'ifddns@%s: %s\n' "$ifddns_if" "$1" >&2
}

ifddns_refuse() {
  ifddns_log "$1"
  return 1
}

# Refuses a file that others than root own or can write; ifddns_mode is then
# its mode, as at least four octal digits.
ifddns_check() {
  if ! ifddns_st=$(stat -L -c '%u %a' -- "$1" 2>/dev/null); then
    ifddns_refuse "$1: cannot read its owner and mode"
    return 1
  fi
  ifddns_mode=000${ifddns_st#* }
  case ${ifddns_st%% *} in
  0) ;;
  *)
    ifddns_refuse "$1: not owned by root; chown root:root $1 && chmod 600 $1"
    return 1
    ;;
  esac
  case $ifddns_mode in
  *[2367]? | *[2367])
    ifddns_refuse "$1: writable by group or others; chmod 600 $1"
    return 1
    ;;
  esac
}

# Refuses a file holding the secret that group or others can read.
ifddns_private() {
  case $ifddns_mode in
  *[4567]? | *[4567])
    ifddns_refuse "$1: holds the TSIG secret but is readable by group or others; chmod 600 $1"
    return 1
    ;;
  esac
}

# Reads FILE into ifddns_name, ifddns_args and ifddns_secret (ifddns_has_secret
# set when the file assigns TSIG_SECRET).
ifddns_read() {
  ifddns_name='' ifddns_args='' ifddns_secret='' ifddns_has_secret=''
  if [ "$(tr -d '\000' <"$1" | wc -c)" != "$(wc -c <"$1")" ]; then
    ifddns_refuse "$1: holds a NUL byte"
    return 1
  fi
  ifddns_n=0
  while IFS= read -r ifddns_line || [ -n "$ifddns_line" ]; do
    ifddns_n=$((ifddns_n + 1))
    ifddns_at=$1:$ifddns_n
    # [![:print:]...] is a bracket expression holding a class, as meant.
    # shellcheck disable=SC2101
    case $ifddns_line in
    *"$ifddns_cr")
      ifddns_refuse "$ifddns_at: the line ends in a carriage return (CRLF line ends); save the file with LF line ends"
      return 1
      ;;
    *[![:print:]"$ifddns_tab"]*)
      ifddns_refuse "$ifddns_at: holds a control character or a byte outside ASCII"
      return 1
      ;;
    '#'*\\)
      ifddns_refuse "$ifddns_at: the comment ends in a backslash, which makes systemd take the next line as part of it"
      return 1
      ;;
    '#'*) continue ;;
    *[!" $ifddns_tab"]*) ;;
    *) continue ;;
    esac
    ifddns_value=${ifddns_line#*=}
    case $ifddns_line in
    IFDDNS_NAME=* | IFDDNS_ARGS=* | TSIG_SECRET=*) ;;
    *)
      ifddns_refuse "$ifddns_at: not a comment, nor KEY=value with KEY one of IFDDNS_NAME, IFDDNS_ARGS and TSIG_SECRET"
      return 1
      ;;
    esac
    case $ifddns_value in
    \"*\")
      ifddns_value=${ifddns_value#\"}
      ifddns_value=${ifddns_value%\"}
      case $ifddns_value in
      *[\"\\\$\`]*)
        ifddns_refuse "$ifddns_at: a \", \\, \$ or \` inside double quotes, or text after the closing quote"
        return 1
        ;;
      esac
      ;;
    \'*\')
      ifddns_value=${ifddns_value#\'}
      ifddns_value=${ifddns_value%\'}
      case $ifddns_value in
      *\'*)
        ifddns_refuse "$ifddns_at: a ' inside single quotes, or text after the closing quote"
        return 1
        ;;
      esac
      ;;
    *[!A-Za-z0-9_.,:/@%+=-]*)
      ifddns_refuse "$ifddns_at: the value holds a blank or a character that the shell or systemd treat specially; put it in double quotes"
      return 1
      ;;
    esac
    case $ifddns_line in
    IFDDNS_NAME=*) ifddns_name=$ifddns_value ;;
    IFDDNS_ARGS=*) ifddns_args=$ifddns_value ;;
    *) ifddns_secret=$ifddns_value ifddns_has_secret=1 ;;
    esac
  done <"$1"
}

# Reads and checks the configuration of interface ifddns_if.
ifddns_load() {
  ifddns_conf=/etc/ifddns/$ifddns_if.conf
  ifddns_secret_file=/etc/ifddns/$ifddns_if.secret
  ifddns_check "$ifddns_conf" || return 1
  ifddns_read "$ifddns_conf" || return 1
  if [ -n "$ifddns_has_secret" ]; then
    ifddns_private "$ifddns_conf" || return 1
  fi
  if [ -e "$ifddns_secret_file" ]; then
    if [ -n "$ifddns_has_secret" ]; then
      ifddns_refuse "$ifddns_conf: TSIG_SECRET is set here and in $ifddns_secret_file; keep it in one of them"
      return 1
    fi
    ifddns_check "$ifddns_secret_file" || return 1
    ifddns_private "$ifddns_secret_file" || return 1
    IFS= read -r ifddns_secret <"$ifddns_secret_file" || [ -n "$ifddns_secret" ]
    if [ -z "$ifddns_secret" ]; then
      ifddns_refuse "$ifddns_secret_file: the first line, the secret, is empty"
      return 1
    fi
    ifddns_has_secret=1
  fi
  case $ifddns_name in
  '')
    ifddns_refuse "$ifddns_conf: IFDDNS_NAME is not set"
    return 1
    ;;
  -* | *[" $ifddns_tab"]*)
    ifddns_refuse "$ifddns_conf: IFDDNS_NAME is not one DNS name"
    return 1
    ;;
  esac
  set -f
  # IFDDNS_ARGS holds several words: it is split on purpose, as systemd does.
  # shellcheck disable=SC2086
  set -- $ifddns_args
  set +f
  for ifddns_word; do
    case $ifddns_word in
    --tsig-secret | --tsig-secret=*)
      ifddns_refuse "$ifddns_conf: IFDDNS_ARGS holds --tsig-secret, which every local user could read from the command line; set TSIG_SECRET or write the secret to $ifddns_secret_file instead"
      return 1
      ;;
    esac
  done
}

# The run itself, once its turn has come: descriptor 7 is the place of the
# one waiting run, 8 the turn, held until ifddns ends.
ifddns_run() {
  (
    flock -n 7 || exit 0
    if ! flock -w 330 8; then
      ifddns_log "$ifddns_lock.lock: still taken after 330 s; not published"
      exit 1
    fi
    exec 7>&-
    ifddns_load || exit 1
    unset NOTIFY_SOCKET TSIG_SECRET
    if [ -n "$ifddns_has_secret" ]; then
      TSIG_SECRET=$ifddns_secret
      export TSIG_SECRET
    fi
    set -f
    # shellcheck disable=SC2086
    exec timeout -k 10s 5m ifddns -i "$ifddns_if" $ifddns_args "$ifddns_name"
  ) 7>>"$ifddns_lock.wait" 8>>"$ifddns_lock.lock"
}

ifddns_publish() {
  ifddns_if=$1
  # Checked here too, so that a refusal shows while the caller still runs.
  ifddns_load || return 1
  ifddns_dir=/run/lock/ifddns
  [ -d /run/lock ] || ifddns_dir=/run/ifddns
  mkdir -m 700 "$ifddns_dir" 2>/dev/null
  if [ -L "$ifddns_dir" ] || [ ! -d "$ifddns_dir" ]; then
    ifddns_refuse "$ifddns_dir: not a directory; not published"
    return 1
  fi
  ifddns_check "$ifddns_dir" || return 1
  ifddns_lock=$ifddns_dir/$ifddns_if
  # exec, since redirections of a function call or a group would leave the
  # shell copies of the caller's descriptors for as long as the run takes.
  if [ -S /dev/log ]; then
    (
      exec </dev/null 2>&1
      ifddns_run
    ) | logger -t "ifddns@$ifddns_if" >/dev/null 2>&1 &
  else
    (
      exec </dev/null >&2
      ifddns_run
    ) &
  fi
}
# <<< ifddns-hook.sh
