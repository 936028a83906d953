# The browser client, configured with emscripten's CMake wrapper by scripts/build-web.sh. The
# engine and the game are built from the same sources as the native client; the files that
# speak to the platform (window, GL, UI back-end, audio, networking adapter, ENet) are left out
# here and get web twins of their own. Libraries built from Debian's source packages and the
# header-only ones are found under KD_WEB_DEPS.
set(KD_WEB_DEPS "${CMAKE_BINARY_DIR}/../deps" CACHE PATH "what scripts/build-web.sh built and copied")
if(NOT EXISTS "${KD_WEB_DEPS}/lib/liblua5.4.a")
  message(FATAL_ERROR "No web dependencies in ${KD_WEB_DEPS}: run scripts/build-web.sh")
endif()

# RapidJSON's member iterators compare with an operator that C++20's reversed candidates make
# ambiguous in clang's eyes, wherever a loop walks an object's members.
add_compile_options(-Wall -Wextra -Wno-ambiguous-reversed-operator -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
include_directories(${CMAKE_SOURCE_DIR})
# Third-party headers, as system ones: their warnings are not ours to mend.
include_directories(SYSTEM ${KD_WEB_DEPS}/include ${KD_WEB_DEPS}/include/imgui ${KD_WEB_DEPS}/include/lua5.4)

# Everything the client links, as the native folders hold it, but for the platform files.
file(GLOB KD_WEB_PORTABLE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/kavel/*.cpp
  ${CMAKE_SOURCE_DIR}/kavel/gmps/*.cpp
  ${CMAKE_SOURCE_DIR}/kavel/kgl/kgl_video.cpp
  ${CMAKE_SOURCE_DIR}/kavel/kgl/kgl_video_null.cpp
  ${CMAKE_SOURCE_DIR}/libgame/net/*.cpp
  ${CMAKE_SOURCE_DIR}/libgame/net/client/*.cpp
  ${CMAKE_SOURCE_DIR}/libgame/sim2/*.cpp
  ${CMAKE_SOURCE_DIR}/libgame/sim2/*/*.cpp
  ${CMAKE_SOURCE_DIR}/libgame/kd_map/*.cpp
  ${CMAKE_SOURCE_DIR}/libgame/kd_map/tools/*.cpp
  ${CMAKE_SOURCE_DIR}/libgame/client/*.cpp
  ${CMAKE_SOURCE_DIR}/libgame/client/*/*.cpp
)
list(FILTER KD_WEB_PORTABLE_SOURCES EXCLUDE REGEX
     "/(kv_aux|kv_display_glfw|kv_imgui|kelnet_enet|kelnet_peer_udp)\\.cpp$")

add_library(keldrift_web_portable STATIC ${KD_WEB_PORTABLE_SOURCES})
