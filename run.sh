#!/usr/bin/env bash
# Installs what is missing, builds the game in Release and runs it from the repository root.
# With an X display it starts a local headless match server with three computer players in the
# background, joins it with the client and stops the server when the client ends. Without a
# display it runs a headless dedicated server in the foreground.
# KELDRIFT_BUILD_DIR names another configured build folder to use instead of build/release.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
build=${KELDRIFT_BUILD_DIR:-build/release}
if [ -z "${KELDRIFT_BUILD_DIR:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRIFT_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target keldrift
keldrift="$build/keldrift"
if [ -z "${DISPLAY:-}" ]; then
  echo "No display found: starting a headless dedicated server (Ctrl-C stops it)."
  exec "$keldrift" --server --headless "$@"
fi

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# Port 0: the system picks a free one, which the server names in its ready line.
cat >"$work/launch.xcf" <<'EOF'
{"hostSettings": {"port": 0},
 "gameSettings": {"map_VFS": "m_unnamed04", "gmode_VFS": "kd_arena", "computerPlayers": 3}}
EOF
"$keldrift" --server --headless --launch-config "$work/launch.xcf" >"$work/server.log" 2>&1 &
server_pid=$!

port=""
for _ in $(seq 1 300); do
  port=$(grep -ao 'match server ready: .*UDP port [0-9]*' "$work/server.log" | grep -o '[0-9]*$' || true)
  [ -n "$port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "The local match server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "Local match server with three computer players on port $port."
status=0
"$keldrift" --connect "127.0.0.1:$port" "$@" || status=$?
exit "$status"
