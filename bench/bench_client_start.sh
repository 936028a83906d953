#!/usr/bin/env bash
# Client start-up: from the client head's creation to its first drawn menu frame, and from
# --connect to the first drawn frame of the match (also from the moment the connection attempt
# starts, which a join from the command line does at the first tick), against
# a local headless match server. Compared with the goal of one second for each. Needs an X
# display (xvfb-run -a scripts/bench.sh on a machine without one).
# Usage: bench/bench_client_start.sh KELDRIFT_BINARY [RUNS]
set -euo pipefail
bin=$(realpath "$1")
runs=${2:-3}
if [ -z "${DISPLAY:-}" ]; then
  echo "bench_client_start: no X display, skipped"
  exit 0
fi
work=$(mktemp -d)
server_pid=""
client_pid=""
cleanup() {
  for pid in $client_pid $server_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data/KavelGame"
echo '{"videoSettings": {"initFullscreen": false}}' >"$work/data/KavelGame/cgame.xcf"
echo '{"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_duel01", "computerPlayers": 1}}' >"$work/launch.xcf"
export XDG_DATA_HOME="$work/data"

XDG_DATA_HOME="$work/data" "$bin" --server --headless --launch-config "$work/launch.xcf" >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 300); do
  port=$(grep -ao 'match server ready: .*UDP port [0-9]*' "$work/server.log" | grep -o '[0-9]*$' || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "bench_client_start: the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

printf '%-5s %28s %32s %30s\n' run "start-up -> first menu frame" "--connect -> first match frame" "connecting -> first match frame"
for run in $(seq 1 "$runs"); do
  "$bin" --connect "127.0.0.1:$port" >"$work/client.log" 2>&1 &
  client_pid=$!
  for _ in $(seq 1 600); do
    grep -aq 'first match frame drawn' "$work/client.log" && break
    sleep 0.05
  done
  kill -TERM "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  client_pid=""
  menu=$(grep -ao 'first menu frame drawn [0-9]* ms' "$work/client.log" | grep -o '[0-9]* ms' || echo "-")
  match=$(grep -ao 'first match frame drawn [0-9]* ms after the connection request, [0-9]* ms' "$work/client.log" || true)
  request=$(echo "$match" | grep -o 'drawn [0-9]* ms' | grep -o '[0-9]* ms' || echo "-")
  connecting=$(echo "$match" | grep -o ', [0-9]* ms' | grep -o '[0-9]* ms' || echo "-")
  printf '%-5s %28s %32s %30s\n' "$run" "$menu" "${request:--}" "${connecting:--}"
done
echo "(goal: under 1000 ms each)"
