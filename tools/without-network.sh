#!/usr/bin/env bash
# Runs a command so that nothing it sends can leave this computer, and fails when it tried.
#
# As root on Linux the command runs in network and mount namespaces of its own: loopback, and one
# link (a veth pair) that holds the default route and leads nowhere, with the name server moved
# behind that link. A broadcast, a connection to another host or a look-up of any name but
# localhost then crosses the link; its packets are counted and none goes further. Where no
# namespace can be made (not root, no unshare), the command runs unguarded and a line says so.
#
#   tools/without-network.sh ctest --preset asan
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
    shift
    ip link set lo up
    link=""
    if ip link add hw-out type veth peer name hw-end 2>/dev/null; then
        link=hw-out
        # No IPv6 on the link: its router solicitations and listener reports would be counted
        # although no test sent them. IPv6 beyond loopback has no route at all.
        sysctl -qw net.ipv6.conf.hw-out.disable_ipv6=1 net.ipv6.conf.hw-end.disable_ipv6=1
        ip addr add 192.0.2.1/24 dev hw-out
        ip link set hw-out up
        ip link set hw-end up
        ip route add default via 192.0.2.254 dev hw-out
        resolv=$(mktemp)
        echo "nameserver 192.0.2.53" >"$resolv"
        mount --bind "$resolv" /etc/resolv.conf
    else
        echo "without-network: no veth here; the namespace has loopback only, attempts are not counted" >&2
    fi
    packets_out() { [ -z "$link" ] && echo 0 || awk -v name="$link:" '$1 == name { print $11 }' /proc/net/dev; }
    before=$(packets_out)
    status=0
    "$@" || status=$?
    sent=$(($(packets_out) - before))
    if [ "$sent" -ne 0 ]; then
        echo "without-network: the command sent $sent packets to addresses outside 127.0.0.0/8" >&2
        [ "$status" -eq 0 ] && status=3
    fi
    exit "$status"
fi

if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare -n -m true 2>/dev/null; then
    exec unshare -n -m "$0" --inside "$@"
fi
echo "without-network: cannot make a network namespace here (needs root and unshare); running unguarded" >&2
exec "$@"
