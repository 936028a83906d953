// The shipped map generated with graphics and drawn once through the real GL driver under an
// X server: surfaces, the ground and a building land where the map document puts them.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <vector>

#include "kavel/gm_camera.h"
#include "kavel/kgl/kgl_video_gl.h"
#include "kavel/kv_display_glfw.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map.h"
#include "tests/support/gl_window.h"
#include "tests/support/test_env.h"

namespace {

// The document's colours and the ground picture's palette (tools/gen_content.py).
const kd_Rgb YARD{0x6B, 0x5B, 0x45}, ROAD{0x3A, 0x3A, 0x3C}, BASE{0x1E, 0x21, 0x26};
const std::vector<kd_Rgb> GRASS = {{70, 86, 56}, {76, 92, 60}, {66, 80, 52}, {82, 96, 62}, {58, 70, 48}};

class GlMapTest : public kd_GLWindowTest {
protected:
    void SetUp() override {
        kd_GLWindowTest::SetUp();
        if (HasFatalFailure()) return;
        kd_capture([] { kv_vfs_build_cfg_assets("cfg"); });
        camera = new gm_Camera();
        camera->fit_window = false;  // one world unit per pixel
        wtree_get_root()->add_child(camera);
        gm_Camera::set_current(camera, true);
    }
    void TearDown() override {
        kd_GLWindowTest::TearDown();
        kv_vfs_clear_cfg_assets();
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
    kd_Rgb at(kv_vec2 p) {
        const kv_vec2 window = p - camera->position + kv_vec2{320, 240};
        return pixel(static_cast<int>(window.x), static_cast<int>(window.y));
    }
    bool is_grass(kd_Rgb c) {
        for (const kd_Rgb& g : GRASS)
            if (kd_near(c, g)) return true;
        return false;
    }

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
    EXPECT_PRED2(kd_near, at(yard), YARD) << "yard beside the house";
    EXPECT_TRUE(is_grass(at(grass))) << at(grass) << " below the yard";
    const kd_Rgb house_center = at(center + kv_vec2{10, 10});
    EXPECT_FALSE(kd_near(house_center, YARD)) << "the house covers its yard";

    // Without the house the yard shows through where it stood.
    house->visible = false;
    draw_at(view);
    EXPECT_PRED2(kd_near, at(center + kv_vec2{10, 10}), YARD);
    house->visible = true;

    // The east-west road beside the warehouse, and the base colour beyond the map's east edge.
    draw_at({700, 0});
    EXPECT_PRED2(kd_near, at({700, 10}), ROAD);
    EXPECT_TRUE(is_grass(at({700, 100}))) << at({700, 100});
    draw_at({2300, 10});
    EXPECT_PRED2(kd_near, at({2300, 10}), BASE);
    display->present();
}
