# The browser client, configured with emscripten's CMake wrapper by scripts/build-web.sh. The
# engine and the game are built from the same sources as the native client. Of the files that
# speak to the platform, the window, the UI back-end and the audio service are compiled with
# their browser branches, the video driver is the shader one, the networking adapter has a
# browser twin (kv_netio_web.cpp) and ENet stays out. Libraries built from Debian's source
# packages and the header-only ones are found under KD_WEB_DEPS.
set(KD_WEB_DEPS "${CMAKE_BINARY_DIR}/../deps" CACHE PATH "what scripts/build-web.sh built and copied")
if(NOT EXISTS "${KD_WEB_DEPS}/lib/liblua5.4.a")
  message(FATAL_ERROR "No web dependencies in ${KD_WEB_DEPS}: run scripts/build-web.sh")
endif()

# The UI's fonts, which the data package carries, come from Debian's font packages as natively.
include(${CMAKE_SOURCE_DIR}/cmake/fonts.cmake)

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
  ${CMAKE_SOURCE_DIR}/kavel/kgl/kgl_draw_queue.cpp
  ${CMAKE_SOURCE_DIR}/kavel/kgl/kgl_matrix_stack.cpp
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

# The browser's twins of the platform files.
add_library(keldrift_web_platform STATIC
  ${CMAKE_SOURCE_DIR}/kavel/kgl/kgl_video_gles.cpp
  ${CMAKE_SOURCE_DIR}/kavel/kgl/kgl_offscreen_target.cpp
  ${CMAKE_SOURCE_DIR}/kavel/kv_aux.cpp
  ${CMAKE_SOURCE_DIR}/kavel/kv_display_glfw.cpp
  ${CMAKE_SOURCE_DIR}/kavel/kv_imgui.cpp
  ${CMAKE_SOURCE_DIR}/kavel/netio/kv_net_text.cpp
  ${CMAKE_SOURCE_DIR}/kavel/netio/kv_netio_web.cpp
  ${CMAKE_SOURCE_DIR}/libgame/game_main.cpp
)

# The page's script and WebAssembly; the page itself (web/index.html) and the data package go
# beside them. Assets, configuration documents and scripts are preloaded from the package into
# the in-memory file system at the paths the native client reads them from.
add_executable(keldrift ${CMAKE_SOURCE_DIR}/app/main_web.cpp)
set_target_properties(keldrift PROPERTIES SUFFIX ".js")
target_link_libraries(keldrift PRIVATE
  keldrift_web_platform keldrift_web_portable
  ${KD_WEB_DEPS}/lib/libimgui.a ${KD_WEB_DEPS}/lib/liblua5.4.a ${KD_WEB_DEPS}/lib/libchipmunk.a ${KD_WEB_DEPS}/lib/libstb.a)
set(KD_WEB_PRELOAD
  "SHELL:--preload-file ${CMAKE_SOURCE_DIR}/assets@/assets"
  "SHELL:--preload-file ${CMAKE_SOURCE_DIR}/cfg@/cfg"
  "SHELL:--preload-file ${CMAKE_SOURCE_DIR}/xb_src@/xb_src"
  "SHELL:--preload-file ${CMAKE_SOURCE_DIR}/kluacrt.ldl@/kluacrt.ldl")
target_link_options(keldrift PRIVATE
  -sUSE_GLFW=3 -sMIN_WEBGL_VERSION=2 -sMAX_WEBGL_VERSION=2
  -sFETCH=1 -lwebsocket.js -lidbfs.js -lopenal
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=67108864
  -sENVIRONMENT=web -sEXIT_RUNTIME=0
  ${KD_WEB_PRELOAD})
# The package is made at link time: a changed asset links again.
file(GLOB_RECURSE KD_WEB_DATA_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/assets/* ${CMAKE_SOURCE_DIR}/cfg/* ${CMAKE_SOURCE_DIR}/xb_src/*)
set_property(TARGET keldrift APPEND PROPERTY LINK_DEPENDS ${KD_WEB_DATA_FILES} ${CMAKE_SOURCE_DIR}/kluacrt.ldl)
