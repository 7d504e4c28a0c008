#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a DHCP client as it runs on a machine with the ifddns hooks
# installed, but inside namespaces of its own: started as the first process
# of a PID, mount and UTS namespace (unshare --pid --fork --mount --uts), it
# lays an overlay over /etc with /etc/ifddns from DIR/conf, the dhcpcd exit
# hook and the dhclient exit hook in place, fresh tmpfs over /run and the
# clients' lease directories, and ifddns in /usr/sbin; then it writes
# DIR/ready and sleeps. The test starts the clients inside with nsenter.
# Whatever they and their hooks start ends with this process, and nothing of
# the machine's own is read or changed.
# Usage: dhcp_client_ns.sh DIR HOOK_DIR IFDDNS_BINARY
set -eu
d=$1 hooks=$2 bin=$3
mount --make-rprivate /
t=$d/ns
mkdir -p "$t"
# The overlay's upper layer cannot lie on an overlay (as /tmp may).
mount -t tmpfs tmpfs "$t"
mkdir "$t/upper" "$t/work" "$t/sbin"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$t/upper,workdir=$t/work" /etc
mkdir -p /etc/ifddns /etc/dhcp/dhclient-exit-hooks.d
mount --bind "$d/conf" /etc/ifddns
cp "$hooks/dhcpcd" /etc/dhcpcd.exit-hook
cp "$hooks/dhclient" /etc/dhcp/dhclient-exit-hooks.d/ifddns
mount -t tmpfs tmpfs /run
mkdir -m 1777 /run/lock
for dir in /var/lib/dhcpcd /var/lib/dhcp; do
  if [ -d "$dir" ]; then mount -t tmpfs tmpfs "$dir"; fi
done
cp "$bin" "$t/sbin/ifddns"
mount -t overlay overlay -o "lowerdir=$t/sbin:/usr/sbin" /usr/sbin
: >"$d/ready"
exec sleep infinity
