#!/usr/bin/env bash
# Builds what the browser client needs with Debian's emscripten, offline but for Debian's own
# source packages: Lua, Dear ImGui (with its GLFW and OpenGL 3 back-ends, which speak WebGL 2)
# and Chipmunk are compiled from the source packages of the very versions the native build
# links, fetched with `apt-get source` through a private apt state in the build folder. Nothing
# is committed and the system's apt configuration is left as it is.
#
#   scripts/build-web.sh [BUILD_DIR]      (default build/web)
#
# Leaves static libraries and headers (with the header-only RapidJSON and stb_image) under
# BUILD_DIR/deps/{lib,include}, then builds the browser client with the CMake configuration of
# cmake/web.cmake in BUILD_DIR/cmake, and puts what a match server hands to browsers (the page,
# the script, the WebAssembly and the data package, each with a gzip copy) in BUILD_DIR/site:
# the folder that "webClientFolder" names.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --web

build=$(realpath -m "${1:-build/web}")
apt_dir="$build/apt"
src_dir="$build/src"
deps="$build/deps"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_dir" "$deps/lib" "$deps/include"

# Emscripten's tools run on node and find their modules through NODE_PATH when the machine's
# node is not Debian's.
export NODE_PATH=/usr/share/nodejs
jobs=$(nproc)

# The source package and version behind each library the native build links.
libraries=(liblua5.4-dev libimgui-dev libchipmunk-dev)
sources=()
for library in "${libraries[@]}"; do
  sources+=("$(dpkg-query -W -f='${source:Package}=${source:Version}' "$library")")
done

apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
)
stamp="$src_dir/.fetched"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${sources[*]}" ]; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  cat > "$apt_dir/sources.list" <<EOF
deb-src http://deb.debian.org/debian $codename main
deb-src http://deb.debian.org/debian $codename-updates main
deb-src http://deb.debian.org/debian-security $codename-security main
EOF
  echo "Fetching the source packages: ${sources[*]}"
  apt-get "${apt_options[@]}" update >/dev/null
  rm -rf "${src_dir:?}"/*
  (cd "$src_dir" && apt-get "${apt_options[@]}" source --download-only "${sources[@]}" >/dev/null 2>&1 &&
     for dsc in *.dsc; do dpkg-source --no-check -x "$dsc" >/dev/null; done)
  echo "${sources[*]}" > "$stamp"
fi

# Compiles the sources given after "--" into one static library, in parallel.
compile_library() {
  local name=$1 flags=$2
  shift 3
  local objects="$build/obj/$name"
  mkdir -p "$objects"
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} sh -c \
    'f="{}"; o="'"$objects"'/$(basename "${f%.*}").o"; [ "$o" -nt "$f" ] || emcc '"$flags"' -c "$f" -o "$o"'
  rm -f "$deps/lib/lib$name.a"
  emar rcs "$deps/lib/lib$name.a" "$objects"/*.o
}

lua=$(ls -d "$src_dir"/lua5.4-*/)
# Debian's luaconf.h names the machine's multiarch folder in its module paths; the browser has none.
echo '#define DEB_HOST_MULTIARCH "wasm32-emscripten"' > "$lua"src/lua5.4-deb-multiarch.h
lua_sources=()
for f in "$lua"src/*.c; do
  case "$(basename "$f")" in lua.c|luac.c) ;; *) lua_sources+=("$f") ;; esac
done
compile_library lua5.4 "-O2 -DLUA_COMPAT_5_3" -- "${lua_sources[@]}"
mkdir -p "$deps/include/lua5.4"
cp "$lua"src/{lua.h,luaconf.h,lualib.h,lauxlib.h,lua.hpp,lua5.4-deb-multiarch.h} "$deps/include/lua5.4/"

chipmunk=$(ls -d "$src_dir"/chipmunk-*/)
# Without the library's debug checks: the physics service guards every call, and an abort would
# end the page instead of a process. Double precision, as Debian builds it.
compile_library chipmunk "-O2 -DNDEBUG -I${chipmunk}include" -- "$chipmunk"src/*.c
rm -rf "$deps/include/chipmunk" && cp -r "${chipmunk}include/chipmunk" "$deps/include/"

imgui=$(ls -d "$src_dir"/imgui-*/)
compile_library imgui "-O2 -I$imgui -DIMGUI_IMPL_OPENGL_ES3" -- \
  "$imgui"{imgui,imgui_draw,imgui_tables,imgui_widgets}.cpp \
  "$imgui"backends/imgui_impl_glfw.cpp "$imgui"backends/imgui_impl_opengl3.cpp
mkdir -p "$deps/include/imgui/backends"
cp "$imgui"{imgui.h,imconfig.h,imgui_internal.h,imstb_rectpack.h,imstb_textedit.h,imstb_truetype.h} "$deps/include/imgui/"
cp "$imgui"backends/imgui_impl_{glfw,opengl3}.h "$imgui"backends/imgui_impl_opengl3_loader.h "$deps/include/imgui/backends/" 2>/dev/null ||
  cp "$imgui"backends/imgui_impl_{glfw,opengl3}.h "$deps/include/imgui/backends/"

# Header-only libraries come from their Debian packages, beside the compiled ones; stb_image's
# implementation is compiled once, as Debian's libstb holds it for the native build.
rm -rf "$deps/include/rapidjson" "$deps/include/stb" && mkdir -p "$deps/include/stb"
cp -r /usr/include/rapidjson "$deps/include/"
cp /usr/include/stb/stb_image.h "$deps/include/stb/"
printf '#define STB_IMAGE_IMPLEMENTATION\n#include <stb/stb_image.h>\n' > "$src_dir/stb_image.c"
compile_library stb "-O2 -I$deps/include" -- "$src_dir/stb_image.c"

echo "web dependencies: $(cd "$deps/lib" && ls | tr '\n' ' ')in $deps"

# The engine and the game.
emcmake cmake -S . -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_WEB_DEPS="$deps" >/dev/null
cmake --build "$build/cmake" -j "$jobs"

site="$build/site"
mkdir -p "$site"
cp web/index.html "$build"/cmake/keldrift.{js,wasm,data} "$site/"
for f in index.html keldrift.js keldrift.wasm keldrift.data; do
  [ "$site/$f.gz" -nt "$site/$f" ] || gzip -9 -n -k -f "$site/$f"
done
echo "web client: $site ($(du -cb "$site"/*.gz | tail -1 | cut -f1) bytes compressed)"
