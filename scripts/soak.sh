#!/usr/bin/env bash
# Soak run of the match server (not part of CI). Builds the server and the soak clients (in
# Release, or with AddressSanitizer and UndefinedBehaviorSanitizer given --asan), starts
# `keldrift --server --headless` with four computer players and a short round time limit, and
# lets CLIENTS clients join, play random input and leave or vanish in waves for a set time,
# beside SLOW clients that stay and acknowledge late, while the server's resident memory and the
# games it ends are sampled every few seconds. Fails when the memory keeps growing (median of
# the last third of the samples more than 20 % above that of the first third, after a warm-up),
# when no game ends for longer than a game can last, when the server's or the clients' output
# holds a sanitizer report, or when the server died or did not stop in order.
#
# The server's and the clients' logs of the last run are left in build/soak-<mode>/run/.
#
# Usage: scripts/soak.sh [--asan] [SECONDS=600] [CLIENTS=32] [SLOW=2]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
mode=release
if [ "${1:-}" = "--asan" ]; then
  mode=asan
  shift
fi
seconds=${1:-600}
clients=${2:-32}
slow=${3:-2}
interval=5
# Rounds end by time at the latest; a game is three rounds and perhaps a sudden-death round, with
# a few seconds between them.
round_limit=60
longest_game=$((5 * (round_limit + 5) + 10))
build=build/soak-$mode

soak_build "$mode" "$build" keldrift soak_clients

# The logs of the last run stay in the build folder for a look afterwards.
work=$build/run
rm -rf "$work"
mkdir -p "$work"
server=""
clients_pid=""
cleanup() {
  [ -n "$clients_pid" ] && kill "$clients_pid" 2>/dev/null || true
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null || true
}
trap cleanup EXIT

printf '{"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_unnamed04", "computerPlayers": 4, "roundTimeLimit": %d}}\n' \
  "$round_limit" >"$work/launch.xcf"
XDG_DATA_HOME="$work" "$build/keldrift" --server --headless --launch-config "$work/launch.xcf" >"$work/server.log" 2>&1 &
server=$!

port=$(wait_for_line "$work/server.log" 'UDP port [0-9]*' "$server" 120 | grep -o '[0-9]*$' || true)
if [ -z "$port" ]; then
  cat "$work/server.log"
  echo "soak: the server did not become ready"
  exit 1
fi
echo "soak: $mode server pid $server on UDP port $port; $clients clients and $slow slow ones for $seconds s"

"$build/bench/soak_clients" "$port" "$clients" "$seconds" 15 1 "$slow" >"$work/clients.log" 2>&1 &
clients_pid=$!

# A game's results are printed on one line when it ends.
games_ended() { grep -ac '"tot_win_count"' "$work/server.log" || true; }
samples=()
start=$(date +%s)
games=0
last_game_end=$start
longest_without_end=0
while kill -0 "$clients_pid" 2>/dev/null; do
  if ! rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server/status" 2>/dev/null) || [ -z "$rss" ]; then
    break
  fi
  samples+=("$rss")
  now=$(date +%s)
  ended=$(games_ended)
  [ "$ended" -gt "$games" ] && last_game_end=$now
  games=$ended
  without_end=$((now - last_game_end))
  [ "$without_end" -gt "$longest_without_end" ] && longest_without_end=$without_end
  echo "t=$((now - start))s rss=${rss} kB games ended=${games}"
  sleep "$interval"
done

failed=0
clients_status=0
wait "$clients_pid" || clients_status=$?
clients_pid=""
cat "$work/clients.log"
[ "$clients_status" -eq 0 ] || { echo "soak: the clients failed (status $clients_status)"; failed=1; }

stop_in_order server "$server" || failed=1
server=""

sanitizer_reports "$work/server.log" "$work/clients.log" && failed=1

echo "soak: $games games ended; the longest stretch without one was ${longest_without_end} s (a game lasts at most ${longest_game} s)"
if [ "$longest_without_end" -gt "$longest_game" ]; then
  echo "soak: a game did not end"
  failed=1
fi
grep -ah 'largest per-client send queue' "$work/server.log" || echo "soak: the server did not report its largest send queue"

memory_flat server "${samples[@]}" || failed=1

if [ "$failed" -ne 0 ]; then
  echo "soak: FAILED (server log: last lines below)"
  tail -n 40 "$work/server.log"
  exit 1
fi
echo "soak: passed"
