#!/usr/bin/env bash
# Redis, three quintorb_qm and HAProxy in front of them, all on loopback, for
# trying the cluster by hand. Prints the address to give clients; Ctrl-C (or
# the end of this script in any way) stops everything it started.
#
#   examples/cluster/run.sh [--build DIR] [--store DIR] [--accounts FILE]
#                           [--port N] [--redis-port N]
#
#   --build       the build directory with quintorb_qm and quintorb_import (build)
#   --store       the store to serve; without it the bundled LIGGGHTS run is
#                 imported into a temporary store
#   --accounts    the logins (examples/demo_accounts.txt)
#   --port        the port clients call, HAProxy's (9090)
#   --redis-port  Redis's port (a free one)
#
# Logs go to a temporary directory, named at the start. Then, for example:
#   TCLLIBPATH=build tclsh → hox_quintorb UserLogin 127.0.0.1 9090 demo demo-password
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$source_dir/build
store=
accounts=$source_dir/examples/demo_accounts.txt
port=9090
redis_port=

usage() { sed -n '2,15s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --store) store=$2; shift 2 ;;
    --accounts) accounts=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --redis-port) redis_port=$2; shift 2 ;;
    *) usage ;;
  esac
done
for program in redis-server haproxy "$build/quintorb_qm"; do
  command -v "$program" >/dev/null || { echo "run.sh: $program not found (scripts/setup.sh, make)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quintorb-cluster.XXXXXX)
pids=()
stop() {
  # Newest first: the balancer, the servers, then Redis.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "run.sh: stopped; logs in $work"
}
trap stop EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits at most 30 s for the first line a program writes to a file.
first_line() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ -s "$1" ] && { head -n 1 "$1"; return; }
    sleep 0.1
  done
  echo "run.sh: nothing from $1 in 30 s" >&2
  exit 1
}

if [ -z "$store" ]; then
  store=$work/store
  echo "run.sh: importing the bundled LIGGGHTS run into $store"
  "$build/quintorb_import" --store "$store" --name settling --analysis DEM \
    "$source_dir"/tests/fixtures/liggghts/settle_*.dump >/dev/null
fi

# Sessions only, so nothing is saved: a Redis restart logs every client out.
redis_port=${redis_port:-$(free_port)}
redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 300; i++)); do
  [ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" = PONG ] && break
  sleep 0.1
done

qm_ports=()
for n in 1 2 3; do
  "$build/quintorb_qm" --store "$store" --accounts "$accounts" --host 127.0.0.1 --port 0 \
    --sessions "redis://127.0.0.1:$redis_port" >"$work/qm$n.out" 2>"$work/qm$n.log" &
  pids+=($!)
  line=$(first_line "$work/qm$n.out")
  qm_ports+=("${line##* port }")
done

QUINTORB_LISTEN=127.0.0.1:$port QUINTORB_QM1=127.0.0.1:${qm_ports[0]} \
QUINTORB_QM2=127.0.0.1:${qm_ports[1]} QUINTORB_QM3=127.0.0.1:${qm_ports[2]} \
  haproxy -db -f "$here/haproxy.cfg" 2>"$work/haproxy.log" &
pids+=($!)
for ((i = 0; i < 300; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

echo "run.sh: Redis on 127.0.0.1:$redis_port, quintorb_qm on ports ${qm_ports[*]}, logs in $work"
echo "run.sh: clients call 127.0.0.1:$port (Ctrl-C stops everything)"
# Until Ctrl-C, or until one of them ends.
wait -n
