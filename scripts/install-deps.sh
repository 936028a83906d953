#!/usr/bin/env bash
# Installs every Debian 12 package the build, the game and the tests need; with --web, also
# what the browser client's build and its test need (scripts/build-web.sh, headless Chromium).
# Does nothing when all of them are present; uses apt-get only.
set -euo pipefail

packages=(
  libglfw3-dev libepoxy-dev libgl1-mesa-dev libgl1-mesa-dri
  libimgui-dev libstb-dev
  libchipmunk-dev
  liblua5.4-dev
  libopenal-dev libsndfile1-dev
  libenet-dev
  libboost1.81-dev libssl-dev openssl
  rapidjson-dev
  libsqlite3-dev libsodium-dev libpq-dev postgresql postgresql-common
  fonts-liberation2 fonts-dejavu-core
  cmake ninja-build g++ pkg-config
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth xdotool
  python3 python3-enet python3-websockets python3-yaml
)
if [ "${1:-}" = "--web" ]; then
  packages+=(emscripten dpkg-dev chromium)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
