#!/usr/bin/env bash
# offline.sh COMMAND...: runs COMMAND as on a machine whose resolver never answers: in network,
# mount and host-name namespaces of its own, with only the loopback up and a resolver setting
# that names a loopback address where a sink takes every query and answers none. A test that
# asks the machine's DNS waits there until it fails. OFFLINE_HOSTNAME=NAME also names the host
# so that no hosts file knows it (then every look-up of the host's own name waits too, as
# libldap's and Dovecot's do at start-up). Needs root (unshare).
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --net --uts "$0" --inside "$@"
fi
shift
ip link set lo up
if [ -n "${OFFLINE_HOSTNAME:-}" ]; then hostname "$OFFLINE_HOSTNAME"; fi
sink=127.0.0.53
python3 - "$sink" <<'PY' &
import socket, sys, threading
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((sys.argv[1], 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((sys.argv[1], 53))
tcp.listen(64)
held = []
def hold():
    while True:
        held.append(tcp.accept()[0])
threading.Thread(target=hold, daemon=True).start()
while True:
    udp.recvfrom(65536)
PY
sinkpid=$!
trap 'kill $sinkpid 2>/dev/null || true' EXIT
conf=$(mktemp)
echo "nameserver $sink" >"$conf"
mount --bind "$conf" /etc/resolv.conf
"$@"
