// The shipped map generated with graphics and drawn once through the real GL driver under an
// X server: surfaces, the ground and a building land where the map document puts them.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "kavel/gm_camera.h"
#include "kavel/kgl/kgl_video_gl.h"
#include "kavel/kv_display_glfw.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map.h"
#include "tests/support/test_env.h"

namespace {

// Mesa's software driver stays mapped and runs on the calling thread, for LeakSanitizer's
// check at exit (see the display test).
[[maybe_unused]] const bool g_mesa_prepared = [] {
    setenv("LP_NUM_THREADS", "0", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    return true;
}();

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

bool near(Rgb a, Rgb b) {
    constexpr int tolerance = 3;
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// The document's colours and the ground picture's palette (tools/gen_content.py).
const Rgb YARD{0x6B, 0x5B, 0x45}, ROAD{0x3A, 0x3A, 0x3C}, BASE{0x1E, 0x21, 0x26};
const std::vector<Rgb> GRASS = {{70, 86, 56}, {76, 92, 60}, {66, 80, 52}, {82, 96, 62}, {58, 70, 48}};

class GlMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver = new kgl_VideoDriver_OpenGL();
        display = new kv_Display_GLFW();
        kv_wmgr_set_video_driver(driver);
        kv_wmgr_instantiate_display(display);
        kv_wmgr_open_window();
        ASSERT_FALSE(kv_stall_requested()) << kv_stall_message();
        wtree_init();
        kd_StdoutCapture cap;
        cap.start();
        kv_vfs_build_cfg_assets("cfg");
        cap.stop();
        camera = new gm_Camera();
        camera->fit_window = false;  // one world unit per pixel
        wtree_get_root()->add_child(camera);
        gm_Camera::set_current(camera, true);
    }
    void TearDown() override {
        kd_StdoutCapture cap;
        cap.start();
        wtree_teardown();
        cap.stop();
        kv_vfs_clear_cfg_assets();
        kv_wmgr_close_window();
        delete driver;
        kv_wmgr_set_video_driver(nullptr);
    }
    // Draws with the camera on `center` (window pixel (320, 240)); the frame is left unpresented
    // so that it can be read back.
    void draw_at(kv_vec2 center) {
        camera->position = center;
        for (int i = 0; i < 2; ++i) {  // the camera places the view from its last transform
            if (i) display->present();
            display->begin_frame();
            wtree_frame_update();
        }
    }
    // The colour at world point `p` of the frame just drawn.
    Rgb at(kv_vec2 p) {
        const kv_vec2 pixel = p - camera->position + kv_vec2{320, 240};
        unsigned char c[4] = {};
        const int height = static_cast<int>(driver->get_viewport_size().y);
        glReadPixels(static_cast<int>(pixel.x), height - 1 - static_cast<int>(pixel.y), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, c);
        return {c[0], c[1], c[2]};
    }
    bool is_grass(Rgb c) {
        for (const Rgb& g : GRASS)
            if (near(c, g)) return true;
        return false;
    }

    kgl_VideoDriver_OpenGL* driver = nullptr;
    kv_Display_GLFW* display = nullptr;
    gm_Camera* camera = nullptr;
    kd_TempUserData user_data;
};

}  // namespace

TEST_F(GlMapTest, ShippedMapSurfacesGroundAndBuildingLandWhereTheDocumentPutsThem) {
    KD_Map* map = KD_Map::create_map();
    KD_MapConfig config;
    kd_StdoutCapture cap;
    cap.start();
    config = KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset("m_unnamed04"));
    map->set_config(config);
    map->generate_server_map(true);
    const std::string out = cap.stop();
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("Function failed"), std::string::npos) << out;
    ASSERT_EQ(KD_Map::get_prefab_table().size(), config.prefabs.size());
    EXPECT_NE(map->ground_sprite->texture.id, 0u);

    // The west house (entry 15) at (-1320, -820) in its yard (640 x 520 around the same point);
    // the house's pictures are 480 x 360 and its shadow reaches 100 further west.
    KD_MapPrefab* house = KD_Map::get_prefab(15);
    ASSERT_NE(house, nullptr);
    EXPECT_NE(house->roof_sprite->texture.id, 0u);
    const kv_vec2 center{-1320, -820};
    // Points chosen off the grid's lines (every 128 units from the map's corner).
    const kv_vec2 yard = center + kv_vec2{290, 10};
    const kv_vec2 grass = center + kv_vec2{10, 300};
    const kv_vec2 view = center + kv_vec2{0, 100};  // the window is 640 x 480
    draw_at(view);
    EXPECT_PRED2(near, at(yard), YARD) << "yard beside the house";
    EXPECT_TRUE(is_grass(at(grass))) << at(grass) << " below the yard";
    const Rgb house_center = at(center + kv_vec2{10, 10});
    EXPECT_FALSE(near(house_center, YARD)) << "the house covers its yard";

    // Without the house the yard shows through where it stood.
    house->visible = false;
    draw_at(view);
    EXPECT_PRED2(near, at(center + kv_vec2{10, 10}), YARD);
    house->visible = true;

    // The east-west road beside the warehouse, and the base colour beyond the map's east edge.
    draw_at({700, 0});
    EXPECT_PRED2(near, at({700, 10}), ROAD);
    EXPECT_TRUE(is_grass(at({700, 100}))) << at({700, 100});
    draw_at({2300, 10});
    EXPECT_PRED2(near, at({2300, 10}), BASE);
    display->present();
}
