#!/usr/bin/env bash
# Soak run of the whole online stack (not part of CI). Builds the game, the account service and
# the soak players (in Release, or with AddressSanitizer and UndefinedBehaviorSanitizer given
# --asan), then starts:
# - keldrift-accounts on a SQLite file with access tokens of ACCESS seconds (30 by default), so
#   that every session renews its tokens many times over;
# - two headless match servers with three computer players each and a short round time limit,
#   each with a key of its own, registered with the service as servers 1 and 2;
# - PLAYERS soak players that log in, list, accept, join, play and leave in waves through the
#   service, with an observer that samples the server list every 5 s (bench/soak_online_clients);
# - a flood of 64 clients sending failed logins from 127.0.0.2 (scripts/soak_login_flood.py).
# Every 10 s it samples the resident memory of the service and of both servers and the rows of
# the token table. Fails when a sample of the list missed a server, when a game's results were
# not posted to the service or not sent to the players, when memory keeps growing after the
# warm-up (median of the last third of the samples more than 20 % above the median of the
# first third, the first fifth left out), when the token table grows past its bound, on a sanitizer
# report, or when a process died or did not stop in order.
#
# The logs of the last run are left in build/soak-online-<mode>/run/.
#
# Usage: scripts/soak-online.sh [--asan] [SECONDS=1800] [PLAYERS=12] [ACCESS=30]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
mode=release
if [ "${1:-}" = "--asan" ]; then
  mode=asan
  shift
fi
seconds=${1:-1800}
players=${2:-12}
access=${3:-30}
interval=10
round_limit=60
build=build/soak-online-$mode

soak_build "$mode" "$build" keldrift keldrift-accounts soak_online_clients
accounts="$build/tools/accounts/keldrift-accounts"

# Absolute: the game takes XDG_DATA_HOME only as an absolute path, as the XDG rules say.
work=$PWD/$build/run
rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

db=$work/accounts.db
"$accounts" --db "$db" --listen http://127.0.0.1:0 --access-token-seconds "$access" >"$work/accounts.log" 2>&1 &
accounts_pid=$!
pids+=("$accounts_pid")
service_url=$(wait_for_line "$work/accounts.log" 'http://127\.0\.0\.1:[0-9]*' "$accounts_pid" 60)
[ -n "$service_url" ] || { cat "$work/accounts.log"; echo "soak: the account service did not start"; exit 1; }

server_pids=()
for id in 1 2; do
  home=$work/server$id
  mkdir -p "$home/KavelGame"
  key=$(KELDRIFT_KEY_DIR="$home/KavelGame/.server_rsa" python3 server_keytest.py --public-key)
  "$accounts" --db "$db" register-server --id "$id" --name "Soak server $id" --host 127.0.0.1 \
    --public-key "$key" >/dev/null
  cat >"$home/launch.xcf" <<LAUNCH
{"serverInfo": {"server_id": $id},
 "hostSettings": {"port": 0, "accountServiceUrl": "$service_url"},
 "gameSettings": {"map_VFS": "m_unnamed04", "gmode_VFS": "kd_arena", "computerPlayers": 3,
                  "roundTimeLimit": $round_limit}}
LAUNCH
  XDG_DATA_HOME="$home" "$build/keldrift" --server --headless --launch-config "$home/launch.xcf" \
    >"$work/server$id.log" 2>&1 &
  server_pids+=($!)
  pids+=($!)
  port=$(wait_for_line "$work/server$id.log" 'match server ready: .*UDP port [0-9]*' "$!" 60 | grep -o '[0-9]*$' || true)
  [ -n "$port" ] || { cat "$work/server$id.log"; echo "soak: match server $id did not start"; exit 1; }
done
echo "soak: $mode stack: service $service_url (access tokens ${access} s), servers ${server_pids[*]}," \
  "$players players and a login flood for $seconds s"

"$build/bench/soak_online_clients" "$service_url" 2 "$players" "$seconds" >"$work/players.log" 2>&1 &
players_pid=$!
pids+=("$players_pid")
python3 scripts/soak_login_flood.py "$service_url" "$seconds" 64 127.0.0.2 >"$work/flood.log" 2>&1 &
flood_pid=$!
pids+=("$flood_pid")

rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || true; }
token_rows() {
  python3 -c 'import sqlite3, sys
c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
print(c.execute("SELECT COUNT(*) FROM tokens").fetchone()[0])' "$db" 2>/dev/null || echo 0
}
declare -A samples
most_tokens=0
start=$(date +%s)
while kill -0 "$players_pid" 2>/dev/null; do
  line="t=$(($(date +%s) - start))s"
  for name in accounts server1 server2; do
    case $name in
      accounts) pid=$accounts_pid ;;
      server1) pid=${server_pids[0]} ;;
      server2) pid=${server_pids[1]} ;;
    esac
    rss=$(rss_of "$pid")
    [ -n "$rss" ] || { echo "soak: $name (pid $pid) died"; break 2; }
    samples[$name]+="$rss "
    line+=" $name=${rss}kB"
  done
  tokens=$(token_rows)
  [ "$tokens" -gt "$most_tokens" ] && most_tokens=$tokens
  echo "$line tokens=$tokens $(grep -a '^\[soak\] t=' "$work/players.log" | tail -n 1 | cut -d' ' -f3-)"
  sleep "$interval"
done

failed=0
players_status=0
wait "$players_pid" || players_status=$?
wait "$flood_pid" || true
cat "$work/players.log" | grep -av '^\[soak\] t=' || true
grep -a '^\[soak\] t=' "$work/players.log" | tail -n 1
cat "$work/flood.log"
[ "$players_status" -eq 0 ] || { echo "soak: the players failed (status $players_status)"; failed=1; }

stop_in_order server1 "${server_pids[0]}" || failed=1
stop_in_order server2 "${server_pids[1]}" || failed=1
stop_in_order accounts "$accounts_pid" || failed=1
pids=()

sanitizer_reports "$work/accounts.log" "$work/server1.log" "$work/server2.log" "$work/players.log" && failed=1

# Every game a server ended must have been posted and answered, and its results sent to the
# players; the game that was ending when the servers stopped may still be on its way.
posted=$(grep -ac 'POST /server-game-user-results 200' "$work/accounts.log" || true)
ended=0
shown=0
for id in 1 2; do
  e=$(grep -ac '_decide_game_winner()' "$work/server$id.log" || true)
  s=$(grep -ac '"tot_win_count"' "$work/server$id.log" || true)
  echo "soak: server $id ended $e games and sent the results of $s"
  ended=$((ended + e))
  shown=$((shown + s))
  [ "$s" -ge $((e - 1)) ] || { echo "soak: server $id did not send the results of every game"; failed=1; }
done
echo "soak: $ended games ended, $posted results posts answered 200"
[ "$posted" -ge $((ended - 2)) ] || { echo "soak: results posts were lost"; failed=1; }
[ "$ended" -gt 0 ] || { echo "soak: no game ended"; failed=1; }

# The token table holds a few live tokens per account and server; expired rows are purged.
bound=$(((players + 1) * 16 + 2 * 16))
echo "soak: the token table held at most $most_tokens rows (bound $bound)"
[ "$most_tokens" -le "$bound" ] || { echo "soak: the token table is not bounded"; failed=1; }

for name in accounts server1 server2; do
  read -r -a values <<<"${samples[$name]}"
  memory_flat "$name" "${values[@]}" || failed=1
done

if [ "$failed" -ne 0 ]; then
  echo "soak: FAILED (logs in $work)"
  exit 1
fi
echo "soak: passed"
