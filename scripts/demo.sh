#!/usr/bin/env bash
# Kalvesta at work on this one machine: a stand-in central server and three
# nodes A, B and C, each a network namespace with a mount namespace of its
# own, on one bridge with no route off the machine. Every node's agent logs
# in, the nodes mesh, and the script shows what a user of node A or B sees.
#
#   scripts/demo.sh          show the mesh, then remove every trace of it
#   scripts/demo.sh --keep   leave the mesh running and say how to enter it
#   scripts/demo.sh --stop   remove a mesh left running
#
# BUILD_DIR names the build (default ./build); KALVESTA_DEMO_NAME (default
# kvdemo) names the namespaces and the work folder, so a second demo can run
# beside a kept one.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath -m "${BUILD_DIR:-build}")
agent=$build/cmd/kalvesta/kalvesta
central_program=$build/tests/fakes/central/fake_central
name=${KALVESTA_DEMO_NAME:-kvdemo}
# Under the build, not /tmp: every node covers /tmp with a tmpfs of its own.
work=$build/$name
central_ns=$name-central
nodes=(a b c)
lan=10.99.0
central_ip=$lan.254
user=demo@acme.test
password=demo-password
# The mount namespace of every node covers these fixed paths of the agent.
node_dirs=(/tmp /run/kalvesta /var/run/wireguard /etc/kalvesta /var/log/kalvesta /etc/systemd/system)
keep=no

node_ns() { echo "$name-$1"; }
node_guid() { echo "00000000-0000-4000-8000-00000000000$1"; }
upper() { tr '[:lower:]' '[:upper:]' <<<"$1"; }
heading() { printf '\n== %s ==\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}

# The settings every agent and command of the demo runs with: the central
# server, its certificate authority and the internet test all point at the
# stand-in server, never outside.
agent_env() {
  echo env -u INVOCATION_ID -u MODE "KALVESTA_CONFIG_SERVER=https://$central_ip" \
    "KALVESTA_CA_FILE=$work/ca/ca.pem" "KALVESTA_INTERNET_PROBES=http://$central_ip/"
}

# Runs a command in node $1's network and mount namespaces.
in_node() {
  local node=$1
  shift
  # shellcheck disable=SC2046 # agent_env's words never hold blanks
  nsenter -t "$(cat "$work/$node.holder.pid")" -m -n -u -- $(agent_env) "$@"
}

kalvesta() {
  local node=$1
  shift
  in_node "$node" "$agent" "$@"
}

# Polls a command (its arguments) every half second until it succeeds or
# $1 seconds have passed.
wait_for() {
  local limit=$1 deadline
  shift
  deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# ---------------------------------------------------------------- teardown

# Sends signal $2 to every process in namespace $1.
signal_namespace() {
  local pids
  pids=$(ip netns pids "$1")
  # shellcheck disable=SC2086 # one word per process
  [ -z "$pids" ] || kill "-$2" $pids 2>/dev/null || true
}

namespace_empty() { [ -z "$(ip netns pids "$1")" ]; }

stop_namespace() {
  local ns=$1
  [ -e "/run/netns/$ns" ] || return 0
  signal_namespace "$ns" TERM
  # Agents take their tunnel down on SIGTERM; what outlives that is killed.
  if ! wait_for 5 namespace_empty "$ns"; then
    signal_namespace "$ns" KILL
    wait_for 2 namespace_empty "$ns" || true
  fi
  ip netns del "$ns"
}

# Removes the demo's namespaces (their links and processes go with them),
# the mount points it had to make on this machine, and its work folder.
teardown() {
  local ns dir
  for ns in "$(node_ns a)" "$(node_ns b)" "$(node_ns c)" "$central_ns"; do stop_namespace "$ns"; done
  wait 2>/dev/null || true
  if [ -f "$work/made-netns-mount" ] && [ -z "$(ip netns list)" ]; then
    if umount /run/netns 2>/dev/null; then rmdir /run/netns 2>/dev/null || true; fi
  fi
  if [ -f "$work/made-dirs" ]; then
    while read -r dir; do rmdir "$dir" 2>/dev/null || true; done < <(sort -r "$work/made-dirs")
  fi
  rm -rf "$work"
}

on_exit() {
  local status=$?
  # A second Ctrl-C must not cut the clean-up short.
  trap '' INT TERM
  if [ "$keep" = yes ] && [ "$status" -eq 0 ]; then return; fi
  case $status in
    0) ;;
    130 | 143) echo "demo: interrupted; removing the demo mesh" >&2 ;;
    *)
      echo "demo: failed; the last lines of the logs:" >&2
      tail -n 15 "$work"/*.log >&2 2>/dev/null || true
      ;;
  esac
  teardown
  exit "$status"
}

# ---------------------------------------------------------------- set-up

make_ca() {
  mkdir -p "$work/ca"
  cat >"$work/ca/openssl.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = IP:$central_ip
EOF
  (
    cd "$work/ca"
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
    openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=Kalvesta demo CA" \
      -config openssl.cnf -extensions ca_ext
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key
    openssl req -new -key server.key -out server.csr -subj "/CN=$central_ip" -config openssl.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
      -days 2 -out server.pem -extfile openssl.cnf -extensions server_ext
  ) >"$work/ca.log" 2>&1
}

# One account with one user; fixed mesh addresses make the story easy to follow.
write_script() {
  cat >"$work/central-script.json" <<EOF
{"mesh": {"network": "100.127.0.0/16", "domain": "kv"},
 "accounts": [{"id": "acct-demo", "plan": "Business", "dns_label": "acme",
               "users": [{"username": "$user", "password": "$password", "token": "tok-demo"}]}],
 "nodes": {"node-a": {"SecureIP": "100.127.0.1"}, "node-b": {"SecureIP": "100.127.0.2"},
           "node-c": {"SecureIP": "100.127.0.3"}}}
EOF
}

start_central() {
  ip netns add "$central_ns"
  ip -n "$central_ns" link set lo up
  ip -n "$central_ns" link add br0 type bridge
  ip -n "$central_ns" addr add "$central_ip/24" dev br0
  ip -n "$central_ns" link set br0 up
  ip netns exec "$central_ns" "$central_program" --cert "$work/ca/server.pem" --key "$work/ca/server.key" \
    --listen "$central_ip" --port 443 --http-port 80 --script "$work/central-script.json" \
    </dev/null >"$work/central.out" 2>"$work/central.log" &
  wait_for 10 grep -q '^https=' "$work/central.out" || fail "the stand-in central server did not start"
}

# A missing mount point is made on this machine for the demo's life only.
make_mount_points() {
  local dir
  # The mount command makes its own folder when there is none.
  [ -e /run/mount ] || echo /run/mount >>"$work/made-dirs"
  for dir in "${node_dirs[@]}"; do
    while [ ! -e "$dir" ]; do
      local missing=$dir
      while [ ! -e "$(dirname "$missing")" ]; do missing=$(dirname "$missing"); done
      mkdir "$missing"
      echo "$missing" >>"$work/made-dirs"
    done
  done
}

# Node $1: its namespace on the bridge at $lan.$2, and a holder process that
# keeps its mount namespace (tmpfs over the agent's fixed paths) alive.
start_node() {
  local node=$1 host=$2 ns
  ns=$(node_ns "$node")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add eth0 netns "$ns" type veth peer name "port-$node" netns "$central_ns"
  ip -n "$central_ns" link set "port-$node" master br0 up
  ip -n "$ns" addr add "$lan.$host/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$central_ip"
  # The agent takes the machine identity from the root file system's UUID in
  # /etc/fstab: a file of the node's own there gives each node its own.
  echo "UUID=$(node_guid "$node") / ext4 defaults 0 1" >"$work/$node.fstab"
  local mounts="set -e; for d in ${node_dirs[*]}; do mount -t tmpfs -o mode=0755 tmpfs \$d; done
    chmod 1777 /tmp; [ ! -e /etc/fstab ] || mount --bind '$work/$node.fstab' /etc/fstab; hostname node-$node; echo ready
    exec sleep infinity"
  ip netns exec "$ns" unshare -m -u --propagation private sh -c "$mounts" </dev/null >"$work/$node.holder" 2>&1 &
  echo $! >"$work/$node.holder.pid"
  wait_for 10 grep -q ready "$work/$node.holder" || fail "node $(upper "$node") did not start: $(cat "$work/$node.holder")"
}

# The node's configuration: its name, the stand-in server and a short sync
# interval so the nodes mesh within seconds.
write_config() {
  local node=$1 keys
  keys=$(wg genkey)
  in_node "$node" sh -c 'umask 077; cat >/etc/kalvesta/config.json' <<EOF
{
  "GUID": "$(node_guid "$node")",
  "NodeName": "node-$node",
  "ConfigServer": "https://$central_ip",
  "AutoStart": true,
  "SyncInterval": 2,
  "LogLevel": "info",
  "Wireguard": {"PrivateKey": "$keys", "PublicKey": "$(wg pubkey <<<"$keys")", "ListenPort": "51820"}
}
EOF
}

agent_answers() { kalvesta "$1" loglevel 2>/dev/null | grep -q '^Log level is'; }

start_agent() {
  local node=$1
  write_config "$node"
  kalvesta "$node" run </dev/null >"$work/$node.log" 2>&1 &
}

# True when node $1's status lists the mesh addresses of all other nodes,
# each with a handshake.
meshed() {
  local json peer
  json=$(kalvesta "$1" status --json 2>/dev/null) || return 1
  for peer in "${@:2}"; do
    grep -A6 "\"address\": \"$peer\"" <<<"$json" | grep -q '"last_handshake": "' || return 1
  done
}

# Some traffic to each peer, so their WireGuard handshakes happen at once.
nudge() {
  local node=$1 peer
  for peer in "${@:2}"; do in_node "$node" ping -c 1 -W 1 "$peer" >/dev/null 2>&1 || true; done
  meshed "$@"
}

# ---------------------------------------------------------------- the demo

show() {
  heading "Kalvesta demo: three nodes, one private mesh, all on this machine"
  echo "A stand-in central server (https://$central_ip) and nodes A, B and C, each a network namespace"
  echo "on one bridge ($lan.0/24) with no route off this machine. Account: $user."

  heading "1. Each node's agent starts (kalvesta run) and logs in (kalvesta login)"
  for node in "${nodes[@]}"; do
    printf 'node %s: ' "$(upper "$node")"
    kalvesta "$node" login "$user" "$password"
  done

  # Each node syncs every two seconds; a few syncs and probes make the mesh.
  wait_for 40 nudge a 100.127.0.2 100.127.0.3 || fail "node A never meshed with B and C"
  wait_for 20 meshed b 100.127.0.1 100.127.0.3 || fail "node B never meshed with A and C"

  heading "2. Node A's status (kalvesta status): its peers B and C"
  kalvesta a status
  echo "(The warning is expected: here each agent runs in the foreground, not as an installed service.)"

  heading "3. Node A pings node C at its mesh address 100.127.0.3, through the tunnel kwg0"
  in_node a ip route get 100.127.0.3
  in_node a ping -c 3 -i 0.2 -W 2 100.127.0.3

  heading "4. Node A's WireGuard interface (kalvesta wg): live handshakes with B and C"
  kalvesta a wg

  heading "5. Node B's status as JSON (kalvesta status --json)"
  kalvesta b status --json
}

print_keep_help() {
  heading "The mesh keeps running"
  local pid_a pid_b pid_c
  pid_a=$(cat "$work/a.holder.pid")
  pid_b=$(cat "$work/b.holder.pid")
  pid_c=$(cat "$work/c.holder.pid")
  echo "Enter node A (then try: kalvesta status, kalvesta wg, ping 100.127.0.3, exit):"
  echo "  sudo nsenter -t $pid_a -m -n -u -- env KALVESTA_INTERNET_PROBES=http://$central_ip/ PATH=$(dirname "$agent"):\$PATH bash"
  echo "Node B and node C: the same with -t $pid_b and -t $pid_c."
  echo "Agent logs: $work/{a,b,c}.log"
  echo "Stop it:    sudo ./run.sh --stop"
}

main() {
  case "${1:-}" in
    "") ;;
    --keep) keep=yes ;;
    --stop)
      [ "$(id -u)" -eq 0 ] || fail "run as root (sudo)"
      teardown
      echo "The demo mesh '$name' is stopped."
      return
      ;;
    *) fail "usage: $0 [--keep | --stop]" ;;
  esac
  [ "$(id -u)" -eq 0 ] || fail "run as root (sudo)"
  if [ ! -x "$agent" ] || [ ! -x "$central_program" ]; then fail "build first: scripts/build.sh"; fi

  # A mesh left running by --keep goes first.
  if [ -e "/run/netns/$central_ns" ]; then echo "Removing the demo mesh left running first."; fi
  teardown
  trap on_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mkdir -p "$work"
  if ! mountpoint -q /run/netns 2>/dev/null; then touch "$work/made-netns-mount"; fi
  make_mount_points
  make_ca
  write_script
  start_central
  local host=1 node
  for node in "${nodes[@]}"; do
    start_node "$node" "$host"
    host=$((host + 1))
  done
  for node in "${nodes[@]}"; do start_agent "$node"; done
  for node in "${nodes[@]}"; do
    wait_for 20 agent_answers "$node" || fail "the agent of node $(upper "$node") does not answer"
  done

  show
  if [ "$keep" = yes ]; then
    print_keep_help
  else
    heading "Done"
    echo "Removing the demo mesh: namespaces, processes and files go; this machine is as before."
  fi
}

main "$@"
