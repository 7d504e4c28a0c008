#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs each hook example the way its caller does (the arguments and variables
# NetworkManager, networkd-dispatcher, dhcpcd, dhclient and ifupdown pass),
# with a stand-in ifddns and logger on PATH that record what they were given.
# Inside a private mount namespace, /etc/ifddns is an empty directory of the
# test's own, and /run/lock and /dev tmpfs ones, so the machine's own
# configuration, locks and syslog socket are neither read nor changed.
# Usage: hooks_test.sh HOOK_DIR
set -euo pipefail

if [[ ${2-} != --in-namespace ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    if [[ ${CI-} == true ]]; then
      echo "needs root (mount namespace)" >&2
      exit 1
    fi
    echo "skipped: needs root (mount namespace)"
    exit 77
  fi
  exec unshare --mount --propagation private "$0" "$(realpath "$1")" --in-namespace
fi
hooks=$1

t=$(mktemp -d /tmp/ifddns-hooks.XXXXXX)
trap 'umount -l "$t"; rmdir "$t"' EXIT
# A tmpfs of the namespace's own holds everything, the overlay's upper layer
# too, which cannot lie on an overlay itself (as /tmp may in a container).
mount -t tmpfs tmpfs "$t"
mkdir -p "$t/bin" "$t/conf" "$t/upper" "$t/work"
# An overlay keeps /etc as it is outside while a directory for the
# configuration appears inside.
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$t/upper,workdir=$t/work" /etc
mkdir -p /etc/ifddns
mount --bind "$t/conf" /etc/ifddns
mount -t tmpfs tmpfs /run/lock
# A /dev with a syslog socket that the test can take away again.
mount -t tmpfs -o mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3
python3 -c 'import socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).bind("/dev/log")'

fail=0
failed() {
  echo "$name: $*" >&2
  fail=1
}

# Every hook holds the shared block exactly as it stands on its own.
block() { sed -n '/^# >>> ifddns-hook.sh/,/^# <<< ifddns-hook.sh/p' "$1"; }
for hook in networkmanager networkd-dispatcher dhcpcd dhclient ifupdown; do
  name=$hook
  [[ $(block "$hooks/$hook") == "$(block "$hooks/ifddns-hook.sh")" && -n $(block "$hooks/$hook") ]] ||
    failed "its block differs from ifddns-hook.sh"
done

good_conf='# comment\nIFDDNS_NAME=host.example.org\nIFDDNS_ARGS="--tsig-algorithm=hmac-sha256 --server=192.0.2.53"\nTSIG_SECRET=c2VjcmV0IGtleQ==\n'
# write_conf NAME TEXT [MODE [OWNER]]: TEXT as printf %b takes it.
write_conf() {
  printf '%b' "$2" >"$t/conf/$1"
  chmod "${3-600}" "$t/conf/$1"
  chown "${4-0}" "$t/conf/$1"
}

# The stand-in ifddns records its arguments, environment and standard input,
# writes a line to standard error for the log, and then waits until the test
# releases it: a hook that waited for it would hit the test's time limit.
rec=$t/rec
cat >"$t/bin/ifddns" <<STANDIN
#!/bin/sh
printf '%s\n' "\$@" >"$rec/args.\$\$"
env >"$rec/env.\$\$"
readlink /proc/self/fd/0 >"$rec/stdin.\$\$"
echo "stand-in ran" >&2
i=0
while [ ! -e "$t/release" ] && [ \$i -lt 200 ]; do sleep 0.1; i=\$((i + 1)); done
STANDIN
cat >"$t/bin/logger" <<STANDIN
#!/bin/sh
printf '%s\n' "\$*" >"$rec/logger-args.\$\$"
cat >"$rec/logger-input.\$\$"
STANDIN
chmod +x "$t/bin/ifddns" "$t/bin/logger"
export PATH=$t/bin:$PATH

# hook_run HOW HOOK WORDS...: runs the hook as its caller does (exec or
# source), with variables and arguments from WORDS, and the caller's
# NOTIFY_SOCKET; sets status and out (its standard output and error).
hook_run() {
  local how=$1 hook=$2 w
  shift 2
  local vars=(NOTIFY_SOCKET=/run/systemd/notify) args=()
  for w; do
    if [[ $w == *=* ]]; then vars+=("$w"); else args+=("$w"); fi
  done
  status=0
  if [[ $how == exec ]]; then
    out=$(env -i PATH="$PATH" "${vars[@]}" timeout 10 "$hooks/$hook" "${args[@]}" 9>"$t/alive" 2>&1) || status=$?
  else
    # dhcpcd-run-hooks and dhclient-script source their hooks; the shell must
    # carry on after it, without the hook's variables and functions.
    # shellcheck disable=SC2016 # $1 is expanded by the inner shell
    out=$(env -i PATH="$PATH" "${vars[@]}" timeout 10 sh -c '. "$1"; echo "sourced $ifddns_if $(command -v ifddns_publish)"' sh "$hooks/$hook" 9>"$t/alive" 2>&1) || status=$?
    if [[ $out == "sourced  " ]]; then out=""; fi
  fi
}

# Every process the hook starts inherits descriptor 9, the write end of a
# fifo, so the reader sees its end only once all of them are gone.
begin() {
  rm -rf "$rec" "$t/release" "$t/alive"
  mkdir "$rec"
  mkfifo "$t/alive"
  cat "$t/alive" >/dev/null &
  reader=$!
}
finish() {
  touch "$t/release"
  wait "$reader"
}
runs() { find "$rec" -name 'args.*' | wc -l; }

# One row per situation: name, hook, how it is called (exec or source),
# variables and arguments, and the interface ifddns should be run for (empty
# when it must not run).
cases=(
  "nm-up|networkmanager|exec|hook0 up|hook0"
  "nm-dhcp4|networkmanager|exec|hook0 dhcp4-change|hook0"
  "nm-dhcp6|networkmanager|exec|hook0 dhcp6-change|hook0"
  "nm-down|networkmanager|exec|hook0 down|"
  "nm-pre-up|networkmanager|exec|hook0 pre-up|"
  "nm-no-conf|networkmanager|exec|other0 up|"
  "networkd-routable|networkd-dispatcher|exec|IFACE=hook0 STATE=routable AdministrativeState=configured OperationalState=routable|hook0"
  "networkd-no-conf|networkd-dispatcher|exec|IFACE=other0 STATE=routable|"
  "networkd-slash|networkd-dispatcher|exec|IFACE=../ifddns/hook0 STATE=routable|"
  "dhcpcd-preinit|dhcpcd|source|interface=hook0 reason=PREINIT|"
  "dhcpcd-carrier|dhcpcd|source|interface=hook0 reason=CARRIER|"
  "dhcpcd-test|dhcpcd|source|interface=hook0 reason=TEST|"
  "dhcpcd-no-conf|dhcpcd|source|interface=other0 reason=BOUND|"
  "dhclient-preinit|dhclient|source|interface=hook0 reason=PREINIT|"
  "dhclient-arpcheck|dhclient|source|interface=hook0 reason=ARPCHECK|"
  "dhclient-preinit6|dhclient|source|interface=hook0 reason=PREINIT6|"
  "dhclient-no-conf|dhclient|source|interface=other0 reason=BOUND|"
  "ifupdown-start|ifupdown|exec|IFACE=hook0 LOGICAL=hook0 ADDRFAM=inet METHOD=static MODE=start PHASE=post-up|hook0"
  "ifupdown-inet6|ifupdown|exec|IFACE=hook0 LOGICAL=hook0 ADDRFAM=inet6 METHOD=auto MODE=start PHASE=post-up|hook0"
  "ifupdown-stop|ifupdown|exec|IFACE=hook0 LOGICAL=hook0 ADDRFAM=inet METHOD=static MODE=stop PHASE=post-down|"
  "ifupdown-all|ifupdown|exec|IFACE=--all LOGICAL=--all ADDRFAM=meta METHOD=none MODE=start PHASE=post-up|"
  "ifupdown-no-conf|ifupdown|exec|IFACE=other0 LOGICAL=other0 ADDRFAM=inet METHOD=dhcp MODE=start PHASE=post-up|"
  # NetworkManager's 01-ifupdown runs if-up.d as well; its hook publishes.
  "ifupdown-from-nm|ifupdown|exec|IFACE=hook0 LOGICAL=hook0 ADDRFAM=NetworkManager METHOD=NetworkManager MODE=start PHASE=post-up VERBOSITY=0|"
)
# Every reason that may leave the interface with other addresses.
for reason in BOUND RENEW REBIND REBOOT INFORM STATIC TIMEOUT IPV4LL EXPIRE RELEASE NAK STOP NOCARRIER \
  BOUND6 RENEW6 REBIND6 REBOOT6 INFORM6 ROUTERADVERT EXPIRE6 RELEASE6 STOP6; do
  cases+=("dhcpcd-$reason|dhcpcd|source|interface=hook0 reason=$reason|hook0")
done
for reason in BOUND RENEW REBIND REBOOT TIMEOUT EXPIRE FAIL RELEASE STOP \
  BOUND6 RENEW6 REBIND6 DEPREF6 EXPIRE6 RELEASE6 STOP6; do
  cases+=("dhclient-$reason|dhclient|source|interface=hook0 reason=$reason|hook0")
done

write_conf hook0.conf "$good_conf"
for row in "${cases[@]}"; do
  IFS='|' read -r name hook how words want <<<"$row"
  read -ra words <<<"$words"
  begin
  hook_run "$how" "$hook" "${words[@]}"
  finish

  [[ $status == 0 ]] || failed "hook exited with status $status (124: it waited for ifddns)"
  [[ -z $out ]] || failed "hook printed: $out"
  if [[ -z $want ]]; then
    (($(runs) == 0)) || failed "ifddns ran, but should not have"
    continue
  fi
  if (($(runs) != 1)); then
    failed "ifddns ran $(runs) times, want once"
    continue
  fi
  got=$(cat "$rec"/args.*)
  expected=$(printf '%s\n' -i "$want" --tsig-algorithm=hmac-sha256 --server=192.0.2.53 host.example.org)
  [[ $got == "$expected" ]] || failed "ifddns arguments: $(tr "\n" " " <<<"$got")"
  grep -qx 'TSIG_SECRET=c2VjcmV0IGtleQ==' "$rec"/env.* || failed "TSIG_SECRET not passed on"
  ! grep -q -e '^IFDDNS_' -e '^ifddns_' "$rec"/env.* || failed "configuration variables exported: $(grep -e '^IFDDNS_' -e '^ifddns_' "$rec"/env.*)"
  ! grep -q '^NOTIFY_SOCKET=' "$rec"/env.* || failed "NOTIFY_SOCKET passed on to a one-shot run"
  [[ $(cat "$rec"/stdin.*) == /dev/null ]] || failed "ifddns stdin is $(cat "$rec"/stdin.*)"
  [[ $(cat "$rec"/logger-args.*) == "-t ifddns@$want" ]] || failed "logger called as: $(cat "$rec"/logger-args.*)"
  [[ $(cat "$rec"/logger-input.*) == "stand-in ran" ]] || failed "log got: $(cat "$rec"/logger-input.*)"
done

# The configuration as the hooks take or refuse it: name, the file's text
# (printf %b), its mode and owner, the secret file's text, mode and owner
# (no text: no such file), and what must come of it: "run SECRET NAME ARGS..."
# or "refuse" and words of the message, which names file and line.
# Each row runs through an executed and a sourced hook, which share the
# reading.
x=hook0.conf
conf_cases=(
  "plain|$good_conf|600|0||||run c2VjcmV0IGtleQ== host.example.org --tsig-algorithm=hmac-sha256 --server=192.0.2.53"
  "single-quoted|IFDDNS_NAME='host.example.org'\nIFDDNS_ARGS='--server=192.0.2.53  --ttl=60'\n\n  \t\n|644|0||||run - host.example.org --server=192.0.2.53 --ttl=60"
  # Split into words, but not expanded as file names.
  "glob|IFDDNS_NAME=host.example.org\nIFDDNS_ARGS=\"--ttl=60 /*\"\n|644|0||||run - host.example.org --ttl=60 /*"
  "no-final-newline|IFDDNS_NAME=host.example.org|644|0||||run - host.example.org"
  "secret-file|IFDDNS_NAME=host.example.org\nIFDDNS_ARGS=\"--tsig-name=k.\"\n|644|0|c2VjcmV0IGtleQ==\n|600|0|run c2VjcmV0IGtleQ== host.example.org --tsig-name=k."
  # Shell code runs nowhere: the stand-in would find the marker.
  "command-substitution|IFDDNS_NAME=host.example.org\nIFDDNS_ARGS=\"--server=192.0.2.53 \$(touch $t/marker)\"\n|600|0||||refuse $x:2: double quotes"
  "backquotes|IFDDNS_NAME=\`touch $t/marker\`\n|600|0||||refuse $x:1: blank or a character"
  "unquoted-words|IFDDNS_NAME=host.example.org\nIFDDNS_ARGS=--ttl=60 touch $t/marker\n|600|0||||refuse $x:2: blank"
  "export|export IFDDNS_NAME=host.example.org\n|600|0||||refuse $x:1: not a comment"
  "semicolon-comment|; comment\nIFDDNS_NAME=host.example.org\n|600|0||||refuse $x:1: not a comment"
  "other-key|IFDDNS_NAME=host.example.org\nPATH=$t\n|600|0||||refuse $x:2: not a comment"
  "comment-continued|# a comment \\\\\nIFDDNS_NAME=host.example.org\n|600|0||||refuse $x:1: backslash"
  "crlf|IFDDNS_NAME=host.example.org\r\n|600|0||||refuse $x:1: CRLF"
  "variable|IFDDNS_NAME=\${HOSTNAME}.example.org\n|600|0||||refuse $x:1: blank or a character"
  "name-two-words|IFDDNS_NAME=\"a.example.org b.example.org\"\n|600|0||||refuse $x: one DNS name"
  "no-name|IFDDNS_ARGS=--ttl=60\n|600|0||||refuse $x: IFDDNS_NAME is not set"
  "secret-in-args|IFDDNS_NAME=host.example.org\nIFDDNS_ARGS=\"--server=192.0.2.53 --tsig-secret=c2VjcmV0IGtleQ==\"\n|600|0||||refuse --tsig-secret TSIG_SECRET"
  "secret-in-args-apart|IFDDNS_NAME=host.example.org\nIFDDNS_ARGS=\"--tsig-secret c2VjcmV0IGtleQ==\"\n|600|0||||refuse --tsig-secret"
  "secret-readable|$good_conf|644|0||||refuse $x: readable by group or others; chmod 600"
  "secret-group-readable|$good_conf|640|0||||refuse chmod 600"
  "group-writable|IFDDNS_NAME=host.example.org\n|664|0||||refuse $x: writable by group or others"
  "other-writable|IFDDNS_NAME=host.example.org\n|602|0||||refuse $x: writable"
  "not-root|$good_conf|600|1000||||refuse $x: not owned by root"
  "secret-file-readable|IFDDNS_NAME=host.example.org\n|644|0|c2VjcmV0IGtleQ==\n|644|0|refuse hook0.secret: readable by group or others; chmod 600"
  "secret-file-not-root|IFDDNS_NAME=host.example.org\n|644|0|c2VjcmV0IGtleQ==\n|600|1000|refuse hook0.secret: not owned by root"
  "secret-twice|$good_conf|600|0|c2VjcmV0IGtleQ==\n|600|0|refuse keep it in one"
)
for row in "${conf_cases[@]}"; do
  IFS='|' read -r case text mode owner secret smode sowner want <<<"$row"
  for h in "networkd-dispatcher|exec|IFACE=hook0" "dhcpcd|source|interface=hook0 reason=BOUND"; do
    IFS='|' read -r hook how words <<<"$h"
    read -ra words <<<"$words"
    name="$case ($hook)"
    rm -f "$t/conf"/* "$t/marker"
    write_conf hook0.conf "$text" "$mode" "$owner"
    if [[ -n $secret ]]; then write_conf hook0.secret "$secret" "$smode" "$sowner"; fi
    begin
    hook_run "$how" "$hook" "${words[@]}"
    finish
    [[ ! -e $t/marker ]] || failed "the configuration ran as shell code"
    [[ -z $out ]] || failed "hook printed: $out"
    read -ra w <<<"$want"
    if [[ ${w[0]} == run ]]; then
      if (($(runs) != 1)); then
        failed "ifddns ran $(runs) times, want once; log: $(cat "$rec"/logger-* 2>/dev/null)"
        continue
      fi
      got=$(cat "$rec"/args.*)
      expected=$(printf '%s\n' -i hook0 "${w[@]:3}" "${w[2]}")
      [[ $got == "$expected" ]] || failed "ifddns arguments: $(tr "\n" " " <<<"$got")"
      secret_got=$(sed -n 's/^TSIG_SECRET=//p' "$rec"/env.*)
      [[ ${w[1]} != - || -z $secret_got ]] || failed "TSIG_SECRET=$secret_got passed on"
      [[ ${w[1]} == - || $secret_got == "${w[1]}" ]] || failed "TSIG_SECRET=$secret_got, want ${w[1]}"
      continue
    fi
    (($(runs) == 0)) || failed "ifddns ran, but should have been refused"
    log=$(cat "$rec"/logger-args.* 2>/dev/null)
    for word in "${w[@]:1}"; do
      [[ $log == *"$word"* ]] || failed "the refusal does not say \"$word\": $log"
    done
  done
done

# Without /dev/log, logger would drop the lines: they go to the hook's
# standard error, which its caller logs. (A file here, since the background
# run keeps it open.)
name=no-syslog
rm -f "$t/conf"/*
write_conf hook0.conf 'IFDDNS_NAME=host.example.org\nIFDDNS_ARGS=--bad\tx\n'
rm /dev/log
begin
env -i PATH="$PATH" IFACE=hook0 timeout 10 "$hooks/networkd-dispatcher" 9>"$t/alive" 2>"$t/stderr" || failed "status $?"
finish
[[ $(cat "$t/stderr") == "ifddns@hook0: /etc/ifddns/hook0.conf:2: "*"blank"* ]] || failed "refusal on stderr: $(cat "$t/stderr")"
write_conf hook0.conf "$good_conf"
begin
env -i PATH="$PATH" IFACE=hook0 timeout 10 "$hooks/networkd-dispatcher" 9>"$t/alive" 2>"$t/stderr" || failed "status $?"
finish
[[ $(cat "$t/stderr") == "stand-in ran" ]] || failed "log on stderr: $(cat "$t/stderr")"
(($(find "$rec" -name 'logger-*' | wc -l) == 0)) || failed "logger ran"
python3 -c 'import socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).bind("/dev/log")'

# Twenty events while a run is still retrying: one run waits, the others
# leave it to that one, which reads the configuration and the addresses
# only once the first has ended, so it sees the file as an editor left it
# meanwhile (written anew and renamed over the old one).
name=lock
write_conf hook0.conf "$good_conf"
begin
# Held by the test too, so that no hook blocks opening it once the others
# have closed it.
exec 5>"$t/alive"
for i in $(seq 20); do
  env -i PATH="$PATH" IFACE=hook0 timeout 10 "$hooks/networkd-dispatcher" 9>"$t/alive" || failed "status $?"
  if ((i == 1)); then
    for _ in $(seq 50); do (($(runs) == 0)) || break; sleep 0.1; done
  fi
done
sleep 0.5
(($(runs) == 1)) || failed "$(runs) runs at once"
waiting=$(pgrep -c -f "$t/bin/logger -t ifddns@hook0" || :)
((waiting <= 2)) || failed "$waiting loggers, want one for the run and one for the waiting one"
printf '%b' "${good_conf/host.example.org/new.example.org}" >"$t/conf/new"
chmod 600 "$t/conf/new"
mv "$t/conf/new" "$t/conf/hook0.conf"
touch "$t/release"
for _ in $(seq 50); do (($(runs) < 2)) || break; sleep 0.1; done
exec 5>&-
finish
(($(runs) == 2)) || failed "ran $(runs) times, want twice"
names=$(tail -q -n 1 "$rec"/args.* | sort | tr '\n' ' ')
[[ $names == "host.example.org new.example.org " ]] || failed "published $names, want the old name, then the new one"
[[ -f /run/lock/ifddns/hook0.lock && $(stat -c %a /run/lock/ifddns) == 700 ]] || failed "no lock in /run/lock/ifddns"
exit "$fail"
