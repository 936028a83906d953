// Page entry: the browser build of the client. The user data folder lives in the browser's
// IndexedDB; it is read back before the engine starts and written out every few seconds and
// when the page goes away. The page passes the command line (index.html builds it from its
// address) and the browser runs the frames.
#include <emscripten/emscripten.h>

#include "kavel/kgl/kgl_video_gles.h"
#include "kavel/kv_display_glfw.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi_linux.h"
#include "libgame/game_main.h"

namespace {

kv_OSI_Linux g_osi;

kv_Display* create_display() { return new kv_Display_GLFW(); }
kgl_VideoDriver* create_video_driver() { return new kgl_VideoDriver_GLES(); }

}  // namespace

// Called by the page once the stored user data is back in place.
extern "C" EMSCRIPTEN_KEEPALIVE void kd_web_start() { g_osi.execute(kv_run); }

int main(int argc, char** argv) {
    kv_set_command_line(argc, argv);
    kv_print("\n%s (Keldrift, browser)\n\n", KV_VERSION_TEXT);

    kv_RunConfig config;
    config.create_display = create_display;
    config.create_video_driver = create_video_driver;
    config.game_init = _kv_game_init;
    config.game_shutdown = _kv_game_shutdown;
    kv_set_run_config(config);
    kv_OSI::set_instance(&g_osi);

    const kv_str data_dir = g_osi.get_app_data_dir();
    EM_ASM({
        const dir = UTF8ToString($0);
        FS.mkdirTree(dir);
        FS.mount(IDBFS, {}, dir);
        let syncing = false;
        const store = function() {
            if (syncing) return;
            syncing = true;
            FS.syncfs(false, function(error) {
                syncing = false;
                if (error) console.warn("keldrift: the user data could not be stored: " + error);
            });
        };
        FS.syncfs(true, function(error) {
            if (error) console.warn("keldrift: no stored user data: " + error);
            setInterval(store, 3000);
            addEventListener("pagehide", store);
            Module._kd_web_start();
        });
    }, data_dir.c_str());
    return 0;
}
