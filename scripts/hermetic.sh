#!/usr/bin/env bash
# Runs a test command where nothing outside this machine can be reached, and
# fails when it tried: the command gets a network of its own that has only the
# loopback interface (the tests' peers on 127.0.0.1 work as usual), and a
# resolver on 127.0.0.1 that answers every name "no such name" and writes it
# down. A test that looks up an outside name (a stage on a public host, a
# service it was not pointed at) fails here on every machine, instead of
# depending on the network of the one that runs it.
#
#   bash scripts/hermetic.sh COMMAND [ARGS...]
#
# Exit status: the command's own; 3 when it looked up a name outside this
# machine (each name is printed with its count, even when the command
# passed). Where the sandbox cannot be made (no network namespace for this
# user, no `ip` or python3), one line says so and the command runs on the
# machine's network, as it would without this script.
set -uo pipefail
[[ $# -gt 0 ]] || { echo "usage: hermetic.sh COMMAND [ARGS...]" >&2; exit 2; }

# unsandboxed WHY COMMAND...: says in one line why there is no sandbox, then
# runs the command as it is.
unsandboxed() {
  echo "hermetic: $1, so the tests run with this machine's network and outside names are not checked" >&2
  shift
  exec "$@"
}

python=$(command -p -v python3 || true)
[[ -n $python ]] || unsandboxed "no python3 for the resolver" "$@"
command -v ip >/dev/null || unsandboxed "no ip command (iproute2) to bring up the loopback interface" "$@"
if [[ $(id -u) -eq 0 ]]; then sandbox=(unshare --mount --net); else sandbox=(unshare --map-root-user --mount --net); fi
"${sandbox[@]}" true 2>/dev/null || unsandboxed "this user cannot make a network namespace here" "$@"

work=$(mktemp -d -t orrery-hermetic.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
: >"$work/names"
# Answers each question with its own id and question, flagged as an answer
# "no such name" (NXDOMAIN), so a lookup fails at once instead of timing out.
cat >"$work/resolver.py" <<'PY'
import socket, struct, sys
names = open(sys.argv[1], "a", buffering=1)
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
print("listening", flush=True)
while True:
    query, peer = server.recvfrom(4096)
    if len(query) < 17:
        continue
    ident, flags = struct.unpack(">HH", query[:4])
    labels, at = [], 12
    while at < len(query) and query[at] != 0:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    names.write(".".join(labels) + "\n")
    header = struct.pack(">HHHHHH", ident, 0x8183 | (flags & 0x0100), 1, 0, 0, 0)
    server.sendto(header + query[12:at + 5], peer)
PY

# Inside the namespaces; the file "started" tells that the sandbox was set up
# and the command ran.
inside='
  ip link set lo up || exit 125
  mount --bind "$HERMETIC_WORK/resolv.conf" /etc/resolv.conf || exit 125
  "$HERMETIC_PYTHON" "$HERMETIC_WORK/resolver.py" "$HERMETIC_WORK/names" >"$HERMETIC_WORK/resolver.log" 2>&1 &
  resolver=$!
  for _ in $(seq 100); do
    grep -q listening "$HERMETIC_WORK/resolver.log" && break
    kill -0 $resolver 2>/dev/null || break
    sleep 0.05
  done
  grep -q listening "$HERMETIC_WORK/resolver.log" || { cat "$HERMETIC_WORK/resolver.log" >&2; exit 125; }
  : >"$HERMETIC_WORK/started"
  "$@"
  status=$?
  kill $resolver
  exit $status'
HERMETIC_WORK=$work HERMETIC_PYTHON=$python "${sandbox[@]}" bash -c "$inside" hermetic "$@"
status=$?
[[ -f "$work/started" ]] ||
  unsandboxed "the sandbox's loopback interface or resolver could not be set up" "$@"

# The machine's own name (also with its domain) and localhost are not
# outside names.
own=$(hostname 2>/dev/null | sed 's/[.]/\\./g')
outside=$(grep -v -x -i -E "localhost${own:+|$own|$own\\..*}" "$work/names" | sort | uniq -c | sort -rn)
if [[ -n $outside ]]; then
  {
    echo "hermetic: the tests looked up names outside this machine (a test reaches nothing"
    echo "hermetic: outside it: route a stage through the local service); names and lookups:"
    echo "$outside"
    echo "hermetic: the command itself ended with status $status"
  } >&2
  exit 3
fi
exit "$status"
