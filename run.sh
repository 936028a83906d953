#!/usr/bin/env bash
# Installs what is missing, builds the game in Release and runs it from the repository root.
# With an X display it starts the account service and a local headless match server with three
# computer players, registered with the service, in the background, then the client, in which
# the player registers or logs in, finds the local server in the list and joins it; both
# background processes stop when the client ends. Without a display it runs a headless
# dedicated server in the foreground.
# KELDRIFT_BUILD_DIR names another configured build folder to use instead of build/release.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/lib.sh
./scripts/install-deps.sh
./scripts/build-release.sh keldrift keldrift-accounts
build=${KELDRIFT_BUILD_DIR:-build/release}
keldrift="$build/keldrift"
accounts="$build/tools/accounts/keldrift-accounts"
if [ -z "${DISPLAY:-}" ]; then
  echo "No display found: starting a headless dedicated server (Ctrl-C stops it)."
  exec "$keldrift" --server --headless "$@"
fi

work=$(mktemp -d)
server_pid=""
accounts_pid=""
stop_child() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
stop_all() {
  stop_child "$server_pid"
  stop_child "$accounts_pid"
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The account service keeps its database in the user data folder, beside the game's own files.
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/KavelGame"
mkdir -p "$data_dir"
chmod 700 "$data_dir"
"$accounts" --db "$data_dir/accounts.db" --listen http://127.0.0.1:0 >"$work/accounts.log" 2>&1 &
accounts_pid=$!
service_url=$(wait_for_line "$work/accounts.log" 'http://127\.0\.0\.1:[0-9]*' "$accounts_pid")
if [ -z "$service_url" ]; then
  echo "The account service did not start:" >&2
  cat "$work/accounts.log" >&2
  exit 1
fi

# The local server proves who it is with its own key, which the service knows as server 1's.
key=$(KELDRIFT_KEY_DIR="$data_dir/.server_rsa" python3 server_keytest.py --public-key)
"$accounts" --db "$data_dir/accounts.db" register-server --id 1 --name "Local server" --host 127.0.0.1 \
  --public-key "$key" >/dev/null

# Port 0: the system picks a free one, which the server names in its ready line.
cat >"$work/launch.xcf" <<LAUNCH
{"serverInfo": {"server_id": 1},
 "hostSettings": {"port": 0, "accountServiceUrl": "$service_url"},
 "gameSettings": {"map_VFS": "m_unnamed04", "gmode_VFS": "kd_arena", "computerPlayers": 3}}
LAUNCH
"$keldrift" --server --headless --launch-config "$work/launch.xcf" >"$work/server.log" 2>&1 &
server_pid=$!
port=$(wait_for_line "$work/server.log" 'match server ready: .*UDP port [0-9]*' "$server_pid" | grep -o '[0-9]*$' || true)
if [ -z "$port" ]; then
  echo "The local match server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "Local match server with three computer players on port $port, listed by the account service at $service_url."
echo "Register or log in, then choose \"Browse Servers\" and the local server to join it."
status=0
"$keldrift" --account-service "$service_url" "$@" || status=$?
exit "$status"
