#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs each hook example the way its caller does (the arguments and variables
# NetworkManager, networkd-dispatcher, dhcpcd and ifupdown pass), with a
# stand-in ifddns and logger on PATH that record what they were given. Inside
# a private mount namespace, /etc/ifddns is an empty directory of the test's
# own, so the machine's configuration is neither read nor changed.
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

cat >"$t/conf/hook0.conf" <<'CONF'
# comment
IFDDNS_NAME=host.example.org
IFDDNS_ARGS="--tsig-algorithm=hmac-sha256 --server=192.0.2.53"
TSIG_SECRET=c2VjcmV0IGtleQ==
CONF
chmod 600 "$t/conf/hook0.conf"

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

fail=0
failed() {
  echo "$name: $*" >&2
  fail=1
}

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
  "dhcpcd-bound|dhcpcd|source|interface=hook0 reason=BOUND|hook0"
  "dhcpcd-renew|dhcpcd|source|interface=hook0 reason=RENEW|hook0"
  "dhcpcd-rebind|dhcpcd|source|interface=hook0 reason=REBIND|hook0"
  "dhcpcd-bound6|dhcpcd|source|interface=hook0 reason=BOUND6|hook0"
  "dhcpcd-ra|dhcpcd|source|interface=hook0 reason=ROUTERADVERT|hook0"
  "dhcpcd-expire|dhcpcd|source|interface=hook0 reason=EXPIRE|"
  "dhcpcd-preinit|dhcpcd|source|interface=hook0 reason=PREINIT|"
  "dhcpcd-no-conf|dhcpcd|source|interface=other0 reason=BOUND|"
  "ifupdown-start|ifupdown|exec|IFACE=hook0 LOGICAL=hook0 ADDRFAM=inet METHOD=static MODE=start PHASE=post-up|hook0"
  "ifupdown-inet6|ifupdown|exec|IFACE=hook0 LOGICAL=hook0 ADDRFAM=inet6 METHOD=auto MODE=start PHASE=post-up|hook0"
  "ifupdown-stop|ifupdown|exec|IFACE=hook0 LOGICAL=hook0 ADDRFAM=inet METHOD=static MODE=stop PHASE=post-down|"
  "ifupdown-all|ifupdown|exec|IFACE=--all LOGICAL=--all ADDRFAM=meta METHOD=none MODE=start PHASE=post-up|"
  "ifupdown-no-conf|ifupdown|exec|IFACE=other0 LOGICAL=other0 ADDRFAM=inet METHOD=dhcp MODE=start PHASE=post-up|"
)

for row in "${cases[@]}"; do
  IFS='|' read -r name hook how words want <<<"$row"
  rm -rf "$rec" "$t/release" "$t/alive"
  mkdir "$rec"
  read -ra words <<<"$words"
  # Every process the hook starts inherits descriptor 9, the write end of
  # this fifo, so the reader sees its end only once all of them are gone.
  mkfifo "$t/alive"
  cat "$t/alive" >/dev/null &
  reader=$!
  status=0
  if [[ $how == exec ]]; then
    vars=() args=()
    for w in "${words[@]}"; do
      if [[ $w == *=* ]]; then vars+=("$w"); else args+=("$w"); fi
    done
    out=$(env -i PATH="$PATH" "${vars[@]}" timeout 10 "$hooks/$hook" "${args[@]}" 9>"$t/alive" 2>&1) || status=$?
  else
    # dhcpcd-run-hooks sources its hooks; the shell must carry on after it.
    # shellcheck disable=SC2016 # $1 is expanded by the inner shell
    out=$(env -i PATH="$PATH" "${words[@]}" timeout 10 sh -c '. "$1"; echo sourced' sh "$hooks/$hook" 9>"$t/alive" 2>&1) || status=$?
    [[ $out == sourced ]] && out=""
  fi
  touch "$t/release"
  wait "$reader"

  [[ $status == 0 ]] || failed "hook exited with status $status (124: it waited for ifddns)"
  [[ -z $out ]] || failed "hook printed: $out"
  runs=$(find "$rec" -name 'args.*' | wc -l)
  if [[ -z $want ]]; then
    ((runs == 0)) || failed "ifddns ran, but should not have"
    continue
  fi
  if ((runs != 1)); then
    failed "ifddns ran $runs times, want once"
    continue
  fi
  got=$(cat "$rec"/args.*)
  expected=$(printf '%s\n' -i "$want" --tsig-algorithm=hmac-sha256 --server=192.0.2.53 host.example.org)
  [[ $got == "$expected" ]] || failed "ifddns arguments: $(tr "\n" " " <<<"$got")"
  grep -qx 'TSIG_SECRET=c2VjcmV0IGtleQ==' "$rec"/env.* || failed "TSIG_SECRET not passed on"
  ! grep -q '^IFDDNS_' "$rec"/env.* || failed "configuration variables exported: $(grep '^IFDDNS_' "$rec"/env.*)"
  [[ $(cat "$rec"/stdin.*) == /dev/null ]] || failed "ifddns stdin is $(cat "$rec"/stdin.*)"
  [[ $(cat "$rec"/logger-args.*) == "-t ifddns@$want" ]] || failed "logger called as: $(cat "$rec"/logger-args.*)"
  [[ $(cat "$rec"/logger-input.*) == "stand-in ran" ]] || failed "log got: $(cat "$rec"/logger-input.*)"
done
exit "$fail"
