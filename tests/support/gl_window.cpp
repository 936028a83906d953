#include "tests/support/gl_window.h"

#include <dlfcn.h>
#include <epoxy/gl.h>

#include <cstdlib>

#include "kavel/kv_msg.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "tests/support/test_env.h"

namespace {

// Two settings for LeakSanitizer's check at exit, made before GL starts. Mesa unloads its
// software driver when the display connection closes, and the blocks its globals still point
// to would then look leaked: keeping the driver mapped keeps them reachable (a missing driver
// file changes nothing). And Mesa's helper threads (llvmpipe's rasteriser workers, the shader
// cache writer), still winding down at exit, can crash the sanitizer's thread suspension: with
// no workers and no disk cache everything runs on the calling thread.
void prepare_mesa_for_leak_check() {
    setenv("LP_NUM_THREADS", "0", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const kd_Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

bool kd_near(kd_Rgb a, kd_Rgb b) {
    constexpr int tolerance = 3;
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

void kd_GLWindowTest::SetUp() {
    prepare_mesa_for_leak_check();
    video = create_driver();
    driver = dynamic_cast<kgl_VideoDriver_OpenGL*>(video);
    display = new kv_Display_GLFW();
    kv_wmgr_set_video_driver(video);
    kv_wmgr_instantiate_display(display);
    kv_wmgr_open_window();
    ASSERT_FALSE(kv_stall_requested()) << kv_stall_message();
    wtree_init();
}

void kd_GLWindowTest::TearDown() {
    kd_capture(wtree_teardown);
    // Cached textures belong to this window's context; the next test opens another.
    kgl_clear_texture_cache();
    kv_wmgr_close_window();
    delete video;  // after the window: the driver must not touch GL any more
    kv_wmgr_set_video_driver(nullptr);
}

kd_Rgb kd_GLWindowTest::pixel(int x, int y) const {
    unsigned char p[4] = {};
    const int height = static_cast<int>(video->get_viewport_size().y);
    glReadPixels(x, height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2]};
}
