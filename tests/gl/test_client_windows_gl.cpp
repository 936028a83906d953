// The client's windows and HUD drawn by the real UI back-ends into a 1280x720 window under Xvfb:
// each scene is saved as a PNG in the build folder to be looked at, and a few pixels are checked.
#include <epoxy/gl.h>
#include <rapidjson/document.h>
#include <stb/stb_image_write.h>

#include <gtest/gtest.h>

#include "kavel/kv_imgui.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "libgame/client/client_actions.h"
#include "libgame/client/client_session.h"
#include "libgame/client/ui/client_windows.h"
#include "libgame/client/ui/game_result_subwin.h"
#include "libgame/client/ui/gameplay_hud.h"
#include "libgame/client/ui/menu_dock_subwin.h"
#include "libgame/client/ui/server_list_subwin.h"
#include "libgame/client/ui/user_info_subwin.h"
#include "libgame/client/ui/user_login_subwin.h"
#include "libgame/client/ui/welcome_dock_subwin.h"
#include "tests/support/gl_window.h"

namespace {

struct NoActions : Client_Actions {
    void request_connection(const kv_str&, int32_t) override {}
    void disconnect_from_match() override {}
};

const kd_Rgb BACKGROUND{40, 60, 80};

class ClientWindowsGl : public kd_GLWindowTest {
protected:
    void SetUp() override {
        kd_GLWindowTest::SetUp();
        if (HasFatalFailure()) return;
        driver->set_clear_color({BACKGROUND.r / 255.0f, BACKGROUND.g / 255.0f, BACKGROUND.b / 255.0f, 1});
        display->set_window_size(1280, 720);
        // The resize reaches the driver and the tree with the next event poll.
        for (int i = 0; i < 10 && kv_wmgr_get_window_size() != kv_vec2{1280, 720}; ++i) frame();
        windows = create_windows(wtree_get_root(), session, actions);
    }

    // Begins, updates and draws one frame; the UI is rendered but not yet presented, so that
    // the back buffer can be read.
    void frame() {
        display->present();
        display->begin_frame();
        wtree_frame_update();
        kv_imgui_render_draw_data();
    }
    // A few frames let the library size and place its windows, then the picture is saved.
    void settle_and_save(const std::string& name) {
        for (int i = 0; i < 4; ++i) frame();
        const kv_vec2 size = driver->get_viewport_size();
        const int w = static_cast<int>(size.x), h = static_cast<int>(size.y);
        std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        stbi_flip_vertically_on_write(1);
        const std::string path = std::string(KD_BINARY_DIR) + "/client_windows_" + name + ".png";
        EXPECT_TRUE(stbi_write_png(path.c_str(), w, h, 4, rgba.data(), w * 4)) << path;
        screenshot = path;
    }
    // Pixels of the rectangle that are nearly white (text).
    int bright_pixels(int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; y += 2)
            for (int x = x0; x < x1; x += 2) {
                const kd_Rgb c = pixel(x, y);
                n += c.r > 200 && c.g > 200 && c.b > 200;
            }
        return n;
    }
    bool is_background(int x, int y) const { return kd_near(pixel(x, y), BACKGROUND); }

    Client_OfflineSession session;
    NoActions actions;
    Client_Windows windows;
    std::string screenshot;
};

rapidjson::Document parse(const char* json) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseIterativeFlag>(json);
    return d;
}

}  // namespace

TEST_F(ClientWindowsGl, WindowIs1280By720) { EXPECT_EQ(kv_wmgr_get_window_size(), (kv_vec2{1280, 720})); }

TEST_F(ClientWindowsGl, MenuDocks) {
    settle_and_save("menu_docks");
    // "KELDRIFT" in white at the top of the menu dock (48, 180), on the plain background.
    EXPECT_GT(bright_pixels(48, 180, 448, 260), 100) << "see " << screenshot;
    EXPECT_TRUE(is_background(600, 400)) << "see " << screenshot;
    // The welcome dock fills the right edge from top to bottom with its window background.
    EXPECT_FALSE(is_background(1275, 5)) << "see " << screenshot;
    EXPECT_FALSE(is_background(1275, 715)) << "see " << screenshot;
    EXPECT_TRUE(is_background(1280 - 256 - 4, 360)) << "see " << screenshot;
}

TEST_F(ClientWindowsGl, ServerListWithTwoRows) {
    windows.server_list->data_popup(parse(R"([{"id": 1, "name": "Keldrift EU #1", "hostname": "eu1.example.org",
                                                "port": 8000, "player_count": 3, "player_max": 16, "tcp_enabled": 1},
                                               {"id": 2, "name": "Local test", "hostname": "127.0.0.1",
                                                "port": 8001, "player_count": 0, "player_max": 8, "tcp_enabled": 0}])"),
                                    true);
    settle_and_save("server_list");
    // The window is centred: its title bar crosses the middle column 200 px above the centre.
    EXPECT_FALSE(is_background(640, 360 - 200 + 8)) << "see " << screenshot;
    EXPECT_TRUE(is_background(640, 360 - 200 - 4)) << "see " << screenshot;
    EXPECT_GT(bright_pixels(340, 200, 940, 300), 50) << "see " << screenshot;
}

TEST_F(ClientWindowsGl, ResultsWithTwoPlayers) {
    windows.menu_dock->open = false;
    windows.welcome_dock->open = false;
    windows.game_result->data_popup(parse(R"([{"user_id": 7, "username": "bob", "level_stat": 3, "xp_stat": 250,
                                                "kill_count": 4, "death_count": 2, "win_count": 1},
                                               {"user_id": 8, "username": "ann", "level_stat": 12, "xp_stat": 4100,
                                                "kill_count": 9, "death_count": 5, "win_count": 2}])"));
    settle_and_save("results");
    EXPECT_FALSE(is_background(640, 360 - 240 + 8)) << "see " << screenshot;
    EXPECT_TRUE(is_background(640 - 320 - 4, 360)) << "see " << screenshot;
    EXPECT_GT(bright_pixels(320, 120, 960, 200), 50) << "see " << screenshot;
}

TEST_F(ClientWindowsGl, UserInfo) {
    windows.menu_dock->open = false;
    windows.welcome_dock->open = false;
    windows.user_info->show_user_info("bob", 7, 3, 250);
    settle_and_save("user_info");
    EXPECT_FALSE(is_background(640, 360)) << "see " << screenshot;
    EXPECT_GT(bright_pixels(550, 310, 730, 410), 30) << "see " << screenshot;
}

TEST_F(ClientWindowsGl, LoginWithTheSessionStatus) {
    windows.menu_dock->open = false;
    windows.welcome_dock->open = false;
    windows.login->open = true;
    settle_and_save("login");
    EXPECT_FALSE(is_background(640, 360)) << "see " << screenshot;
    EXPECT_GT(bright_pixels(515, 290, 765, 430), 50) << "see " << screenshot;
}

TEST_F(ClientWindowsGl, Hud) {
    windows.menu_dock->open = false;
    windows.welcome_dock->open = false;
    windows.hud->visible = true;
    windows.hud->set_health(100.0f);
    windows.hud->set_weapon_info("Rifle", 12, 30);
    windows.hud->set_cooldown(2.0f);
    settle_and_save("hud");
    const int hud_y = static_cast<int>(0.945f * 720);
    EXPECT_FALSE(is_background(static_cast<int>(0.98f * 1280), hud_y)) << "heart; see " << screenshot;
    EXPECT_GT(bright_pixels(1100, hud_y - 15, 1240, hud_y + 15), 20) << "health; see " << screenshot;
    EXPECT_GT(bright_pixels(0, hud_y - 30, 120, hud_y + 30), 20) << "ammunition; see " << screenshot;
    // On this small window the labels move just enough to stay whole: nothing touches the left
    // edge, and the ammunition ends above the engine's version text.
    EXPECT_EQ(bright_pixels(0, 600, 4, 720), 0) << "see " << screenshot;
    EXPECT_EQ(bright_pixels(0, 686, 120, 690), 0) << "see " << screenshot;
    EXPECT_GT(bright_pixels(600, static_cast<int>(0.64f * 720) - 6, 680, static_cast<int>(0.64f * 720) + 6), 5)
        << "cool-down bar; see " << screenshot;
}
