# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# A private network namespace with a veth pair and a throwaway BIND on its
# loopback, for the scripts that show or measure ifddns against a real server.
# Sourced from the top of the tree, after `set -euo pipefail`:
#
#   netns_require_root           exits unless run as root
#   netns_start NAME             namespace ifddns-NAME-PID with lo up, no DAD,
#                                a resolv.conf naming 127.0.0.1, veth NAME0 and
#                                NAME1 up; a temporary directory $netns_dir;
#                                everything removed again on exit
#   netns_bind_start [ALG:KEY:SECRET...]
#                                BIND for zone.example. on 127.0.0.1, with no
#                                recursion and no notify; each key may update
#                                host.zone.example., and with no key 127.0.0.1
#                                may; waits until it answers
#   in_ns CMD...                 runs CMD in the namespace
#   netns_bg CMD...              starts CMD in the namespace in the background,
#                                $! its own PID, stopped on exit
#   netns_stop PID               ends a process started here, if it still runs
#
# netns_pin (say `taskset -c 12-14`) prefixes every command run in the
# namespace, BIND included. Other background processes join netns_pids to be
# stopped on exit.

netns_prog=${0##*/}
netns_name=""
netns_dir=""
netns_pin=()
netns_pids=()

netns_require_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "$netns_prog: needs root (it creates a network namespace)" >&2
    exit 1
  fi
}

in_ns() { ip netns exec "$netns_name" "${netns_pin[@]}" "$@"; }

# Through ip netns exec itself, which execs the command, so that $! is the
# command's own PID and not that of a subshell.
netns_bg() {
  ip netns exec "$netns_name" "${netns_pin[@]}" "$@" &
  netns_pids+=($!)
}

# Only a child of this shell is ended: a PID already reaped may have been
# given to a process of someone else.
netns_stop() {
  local stat ppid
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -r _ ppid _ <<<"${stat##*) }"
  [[ $ppid == "$$" ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

netns_cleanup() {
  set +e
  local i
  for ((i = ${#netns_pids[@]} - 1; i >= 0; i--)); do
    netns_stop "${netns_pids[i]}"
  done
  if [[ -n $netns_name ]]; then
    ip netns del "$netns_name" 2>/dev/null
    rm -rf "/etc/netns/$netns_name"
  fi
  [[ -n $netns_dir ]] && rm -rf "$netns_dir"
}

netns_start() {
  local dev=$1
  netns_dir=$(mktemp -d "/tmp/ifddns-$dev.XXXXXX")
  trap netns_cleanup EXIT
  trap 'exit 130' INT TERM
  netns_name=ifddns-$dev-$$
  ip netns add "$netns_name"
  in_ns ip link set lo up
  # Addresses are usable at once, and no late notification follows.
  in_ns sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  in_ns ip link add "${dev}0" type veth peer name "${dev}1"
  in_ns ip link set "${dev}0" up
  in_ns ip link set "${dev}1" up
  # For ip netns exec, which mounts it over /etc/resolv.conf.
  mkdir -p "/etc/netns/$netns_name"
  echo "nameserver 127.0.0.1" >"/etc/netns/$netns_name/resolv.conf"
}

netns_bind_start() {
  local dir=$netns_dir key alg name secret
  cat >"$dir/zone.example.db" <<ZONE
\$TTL 300
@    IN SOA ns1.zone.example. hostmaster.zone.example. 1 3600 600 86400 60
     IN NS  ns1.zone.example.
ns1  IN A   127.0.0.1
ZONE
  {
    cat <<CONF
options {
  directory "$dir";
  pid-file "$dir/named.pid";
  listen-on port 53 { 127.0.0.1; };
  listen-on-v6 { none; };
  recursion no;
  notify no;
  dnssec-validation no;
  allow-transfer { 127.0.0.1; };
};
CONF
    for key in "$@"; do
      IFS=: read -r alg name secret <<<"$key"
      echo "key \"$name\" { algorithm $alg; secret \"$secret\"; };"
    done
    echo 'zone "zone.example." {'
    echo '  type primary;'
    echo "  file \"$dir/zone.example.db\";"
    if (($# == 0)); then
      echo '  allow-update { 127.0.0.1; };'
    else
      echo '  update-policy {'
      for key in "$@"; do
        IFS=: read -r _ name _ <<<"$key"
        echo "    grant $name name host.zone.example. ANY;"
      done
      echo '  };'
    fi
    echo '};'
  } >"$dir/named.conf"
  netns_bg named -g -c "$dir/named.conf" >"$dir/named.log" 2>&1
  local pid=$! _
  for _ in $(seq 100); do
    if in_ns dig +short +time=1 +tries=1 @127.0.0.1 zone.example. SOA 2>/dev/null | grep -q .; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$netns_prog: BIND does not answer on 127.0.0.1 in the namespace; its log:" >&2
  cat "$dir/named.log" >&2
  exit 1
}
