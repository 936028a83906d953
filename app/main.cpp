// Process entry: records the command line, prints the banner, installs the Linux OS
// interface and runs the engine with the game's entry functions.
#include "kavel/kgl/kgl_video_gl.h"
#include "kavel/kgl/kgl_video_null.h"
#include "kavel/kv_display_glfw.h"
#include "kavel/kv_display_headless.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi_linux.h"
#include "libgame/game_main.h"

namespace {

kv_Display* create_headless_display() { return new kv_Display_Headless(); }
kgl_VideoDriver* create_null_video_driver() { return new kgl_VideoDriver_Null(); }
kv_Display* create_glfw_display() { return new kv_Display_GLFW(); }
kgl_VideoDriver* create_gl_video_driver() { return new kgl_VideoDriver_OpenGL(); }

}  // namespace

int main(int argc, char** argv) {
    kv_set_command_line(argc, argv);
    kv_print("\n%s (Keldrift, Linux)\n\n", KV_VERSION_TEXT);

    kv_RunConfig config;
    config.headless = kv_has_argument("--headless");
    // Headless runs touch no window, GL or UI at all.
    config.create_display = config.headless ? create_headless_display : create_glfw_display;
    config.create_video_driver = config.headless ? create_null_video_driver : create_gl_video_driver;
    config.game_init = _kv_game_init;
    config.game_shutdown = _kv_game_shutdown;
    kv_set_run_config(config);

    static kv_OSI_Linux osi;
    kv_OSI::set_instance(&osi);
    return osi.execute(kv_run);
}
