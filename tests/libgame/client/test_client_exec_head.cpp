// The client execution head built whole without a window: the object tree with a recording video
// driver, a scripted display whose cursor and keys the test sets, the script runtime, the loopback
// audio device and the real network client. Frames and ticks are run by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "kavel/gm_camera.h"
#include "kavel/gm_timer.h"
#include "kavel/gm_ui.h"
#include "kavel/kv_aux.h"
#include "kavel/kv_imgui.h"
#include "kavel/kv_input.h"
#include "kavel/kv_lua.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "kavel/kv_random.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/client_config.h"
#include "libgame/client/client_exec_head.h"
#include "libgame/client/client_session.h"
#include "libgame/client/ui/game_result_subwin.h"
#include "libgame/client/ui/gameplay_hud.h"
#include "libgame/client/ui/menu_dock_subwin.h"
#include "libgame/client/ui/server_disconnect_subwin.h"
#include "libgame/client/ui/server_list_subwin.h"
#include "libgame/client/ui/user_login_subwin.h"
#include "libgame/client/ui/welcome_dock_subwin.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/kd_map/tools/kdmpt.h"
#include "libgame/kd_map/tools/kdmpt_editor.h"
#include "libgame/net/client/kelnet_client.h"
#include "libgame/net/kelnet_enet.h"
#include "libgame/net/kelnet_records.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/net_clients.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_display.h"
#include "tests/support/test_env.h"

namespace {

constexpr kv_vec2 WINDOW{1920, 1080};

class PointerDisplay : public kd_ScriptedDisplay {
public:
    kv_vec2 cursor{WINDOW.x / 2, WINDOW.y / 2};
    kv_vec2 get_cursor_pos_pixels() override { return cursor; }
    kv_vec2 get_cursor_view_pos_pixels() override { return cursor; }
};

class ClientHead : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration is read once per process: every test writes the same document.
        kd_capture([] { kv_OSI::get_instance()->create_user_data_dir(); });
        std::ofstream(kv_OSI::get_instance()->get_user_data_dir() + "/cgame.xcf")
            << R"({"videoSettings": {"initFullscreen": false},
                  "inputSettings": {"leanVerticalFlipEnabled": true},
                  "experiments": {"mapEditorEnabled": true}})";
        ASSERT_TRUE(kelnet_enet_initialize());
        display = new PointerDisplay();
        kv_wmgr_instantiate_display(display);
        kv_wmgr_set_video_driver(&driver);
        kv_input_init();
        wtree_init();
        pkt_registry_init();
        kd_capture([] {
            kv_vfs_build_cfg_assets("cfg");
            kv_aux_init(kv_AuxOutput::LOOPBACK);
            kv_lua_init();
        });
        kv_random_seed(7);
        kv_set_frame_delta(FIXED_STEP);
        head = std::make_unique<Client_ExecutionHead>();
        init_output = kd_capture([this] { head->game_init(); });
        input = &head->get_client()->get_input();
    }
    void TearDown() override {
        kd_capture([this] {
            wtree_teardown();
            head->game_shutdown();
            head.reset();
            kv_lua_shutdown();
            kv_aux_shutdown();
        });
        kv_vfs_clear_cfg_assets();
        pkt_registry_shutdown();
        kgl_clear_texture_cache();
        kv_wmgr_close_window();
        kv_wmgr_set_video_driver(nullptr);
        kelnet_enet_deinitialize();
    }

    // One engine frame without its fixed steps: the head's frame start (the controls read) and
    // frame, the tree's frame pass, the end of the input frame.
    std::string frame() {
        return kd_capture([this] {
            head->game_frame_begin();
            head->game_frame();
            wtree_frame_update();
            kv_input_end_frame();
        });
    }
    // One fixed step as the engine runs it.
    std::string tick() {
        return kd_capture([this] {
            head->game_tick();
            wtree_fixed_step(FIXED_STEP);
        });
    }
    // Frames and ticks for `seconds` of game time.
    std::string run_for(float seconds) {
        std::string out;
        for (float t = 0; t < seconds; t += FIXED_STEP) out += tick() + frame();
        return out;
    }
    static void press(const char* key) { kv_input_on_key_press(kv_input_key_code(key)); }
    // The release takes an input frame of its own: a key changes at most once a frame, so a
    // press of the same key right after is the next frame's, as it would be in the game.
    static void release(const char* key) {
        kv_input_on_key_release(kv_input_key_code(key));
        kv_input_end_frame();
    }

    kd_TempUserData user_data;
    kd_RecordingDriver driver;
    PointerDisplay* display = nullptr;
    std::unique_ptr<Client_ExecutionHead> head;
    InputRecord* input = nullptr;
    std::string init_output;
};

TEST_F(ClientHead, StartsInMenuModeWithTheMenuMapAndWindows) {
    EXPECT_TRUE(head->is_menu_mode());
    EXPECT_FALSE(head->is_connected());
    EXPECT_EQ(head->get_map()->get_asset_id(), "m_unnamed04");
    const Client_Windows& w = head->get_windows();
    EXPECT_TRUE(w.menu_dock->open && w.welcome_dock->open);
    EXPECT_FALSE(w.hud->visible);
    EXPECT_FALSE(w.status_label->visible);
    // No account service and no cached token: the login window asks.
    EXPECT_TRUE(w.login->open);
    EXPECT_NE(init_output.find("[CONSOLE]:Loading AUX assets...\n"), std::string::npos) << init_output;
    EXPECT_NE(init_output.find("\nYour public rand block:\n\n  "), std::string::npos) << init_output;
    // The map is drawn beneath the renderer's world: it comes first among the root's children.
    const auto& children = wtree_get_root()->children;
    const auto map_at = std::find(children.begin(), children.end(), head->get_map());
    const auto world_at = std::find(children.begin(), children.end(), head->get_renderer()->get_world_container());
    EXPECT_LT(map_at - children.begin(), world_at - children.begin());
}

TEST_F(ClientHead, WheelPicksTheSlotWithWrapAround) {
    struct Case {
        const char* slot_key;
        int32_t wheel;  // -1 none
        int8_t expected;
    };
    const Case cases[] = {
        {"KEY_1", MOUSE_WHEEL_UP, 4},   {"KEY_5", MOUSE_WHEEL_DOWN, 0}, {"KEY_3", MOUSE_WHEEL_UP, 1},
        {"KEY_3", MOUSE_WHEEL_DOWN, 3}, {"KEY_2", -1, 1},
    };
    for (const Case& c : cases) {
        press(c.slot_key);
        if (c.wheel >= 0) _msig_input_set_mouse_press(c.wheel, true);
        frame();
        release(c.slot_key);
        EXPECT_EQ(input->weapon_slot, c.expected) << c.slot_key << " wheel " << c.wheel;
    }
}

TEST_F(ClientHead, LeanFlipsWithTheCursorAndBothKeysReset) {
    // t = 0.15 * H/2 = 81 pixels around the centre line.
    struct Case {
        const char* keys[2];
        float cursor_y;
        uint8_t lean;
        int8_t flip_after;
    };
    const Case cases[] = {
        {{"KEY_E", nullptr}, 540, 1, 1},        // within the band: the flip stays
        {{"KEY_E", nullptr}, 540 + 82, 255, -1},  // below the band: flipped
        {{"KEY_Q", nullptr}, 540 + 50, 1, -1},  // back within the band: still flipped
        {{"KEY_Q", "KEY_E"}, 540 + 200, 0, 1},  // both keys: no lean, the flip resets
        {{"KEY_Q", nullptr}, 540 - 82, 255, 1}, // above the band
        {{"KEY_E", nullptr}, 540 + 81, 1, 1},   // exactly on the threshold: unchanged
    };
    for (const Case& c : cases) {
        display->cursor.y = c.cursor_y;
        for (const char* key : c.keys)
            if (key) press(key);
        frame();
        for (const char* key : c.keys)
            if (key) release(key);
        EXPECT_EQ(input->lean, c.lean) << c.keys[0] << " at y " << c.cursor_y;
        EXPECT_EQ(head->get_lean_flip(), c.flip_after) << c.keys[0] << " at y " << c.cursor_y;
    }
}

TEST_F(ClientHead, AimAngleFollowsTheCursorAroundTheCentre) {
    struct Case {
        kv_vec2 cursor;
        float degrees;
    };
    // Straight right of the centre reads 360, not 0: the angle runs from just above 0 to 360.
    const Case cases[] = {{{1920, 540}, 360.0f}, {{960, 1080}, 90.0f}, {{0, 540}, 180.0f}, {{960, 0}, 270.0f}};
    for (const Case& c : cases) {
        display->cursor = c.cursor;
        frame();
        EXPECT_NEAR(head->get_aim_angle(), c.degrees, 1e-3) << c.cursor.x << "," << c.cursor.y;
        EXPECT_NEAR(input->aim_angle, c.degrees, 1e-3);
    }
}

TEST_F(ClientHead, FireLatchSetsFirePressedOncePerClick) {
    _msig_input_set_mouse_press(MOUSE_BUTTON_LEFT, true);
    frame();
    EXPECT_TRUE(input->fire);
    EXPECT_TRUE(input->fire_pressed);
    input->fire_pressed = false;  // as the transport does after a send
    _msig_input_set_mouse_press(MOUSE_BUTTON_LEFT, true);
    frame();
    EXPECT_TRUE(input->fire);
    EXPECT_FALSE(input->fire_pressed) << "held, not pressed again";
    frame();  // released
    EXPECT_FALSE(input->fire);
    _msig_input_set_mouse_press(MOUSE_BUTTON_LEFT, true);
    frame();
    EXPECT_TRUE(input->fire_pressed);
}

TEST_F(ClientHead, NoFiringWhileAModalWindowIsOpen) {
    press("KEY_F12");
    frame();
    release("KEY_F12");
    ASSERT_TRUE(head->get_windows().server_list->open);
    _msig_input_set_mouse_press(MOUSE_BUTTON_LEFT, true);
    frame();
    EXPECT_TRUE(head->has_ui_focus());
    EXPECT_FALSE(input->fire);
    EXPECT_FALSE(input->fire_pressed);
}

TEST_F(ClientHead, EscapeInPlayModeShowsAndHidesTheDisconnectWindow) {
    kd_capture([this] { head->load_map("m_duel01"); });
    ASSERT_FALSE(head->is_menu_mode());
    EXPECT_TRUE(head->get_windows().hud->visible);
    for (const bool expected : {true, false}) {
        press("KEY_ESCAPE");
        frame();
        release("KEY_ESCAPE");
        EXPECT_EQ(head->get_windows().disconnect->open, expected);
    }
}

TEST_F(ClientHead, MissingServerMapKeepsTheMenu) {
    const std::string out = kd_capture([this] { head->load_map("m_no_such_map"); });
    EXPECT_NE(out.find("!kv_vfs_has_cfg_asset"), std::string::npos) << out;
    EXPECT_TRUE(head->is_menu_mode());
    EXPECT_EQ(head->get_map()->get_asset_id(), "m_unnamed04");
}

TEST_F(ClientHead, F5OpensTheMapEditorOnlyInTheMenuOnlyOnceAndItStepsAsideForAMatch) {
    const auto f5 = [this] {
        press("KEY_F5");
        std::string out = frame();
        release("KEY_F5");
        return out + frame();
    };
    // Not while a match is played.
    head->load_map("m_duel01");
    f5();
    EXPECT_EQ(get_editor(), nullptr);
    head->disconnect_from_match();

    const Client_Windows& w = head->get_windows();
    w.server_list->open = true;
    f5();
    KDMPT_Editor* editor = get_editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->get_current_map(), "m_unnamed04");
    EXPECT_EQ(gm_Camera::get_current(), editor->get_camera());
    EXPECT_FALSE(w.menu_dock->open || w.welcome_dock->open || w.login->open || w.server_list->open);
    // The camera flies by the movement keys of the client's input record.
    press("KEY_W");
    for (int i = 0; i < 30; ++i) frame();
    release("KEY_W");
    EXPECT_LT(editor->get_camera()->position.y, -100.0f);
    press("KEY_F9");
    EXPECT_NE(frame().find("; editor: map m_unnamed04, prefabs 41, selected none,"), std::string::npos);
    release("KEY_F9");

    const std::string again = f5();
    EXPECT_EQ(get_editor(), editor);
    EXPECT_EQ(kd_count_of(again, "[COND_TRUE: _editor]"), 1u) << again;
    EXPECT_EQ(kd_count_of(again, "[COND_TRUE: !_currentMap.empty()]"), 1u) << again;

    // A match hides it; back in the menu it shows again on the menu map, built anew.
    head->load_map("m_duel01");
    EXPECT_FALSE(editor->visible);
    head->disconnect_from_match();
    EXPECT_TRUE(editor->visible);
    EXPECT_FALSE(w.menu_dock->open);
    EXPECT_NE(frame().find("map editor: the map was built anew"), std::string::npos);
    EXPECT_EQ(gm_Camera::get_current(), editor->get_camera());
    EXPECT_EQ(editor->get_prefab_table().size(), 41u);
}

TEST_F(ClientHead, MovementDropReloadAndDebugReload) {
    for (const char* key : {"KEY_W", "KEY_LEFT", "KEY_X", "KEY_LEFT_CONTROL", "KEY_LEFT_SHIFT", "KEY_R"}) press(key);
    frame();
    EXPECT_TRUE(input->move_up);
    EXPECT_TRUE(input->move_left);
    EXPECT_FALSE(input->move_down || input->move_right);
    EXPECT_TRUE(input->drop);
    EXPECT_TRUE(input->reload);
    EXPECT_TRUE(input->sneak);
    EXPECT_TRUE(head->is_debug_reload_requested());
    frame();  // still held: drop and reload stay set until a send clears them
    EXPECT_TRUE(input->drop);
}

TEST_F(ClientHead, ConsoleRoutesScriptsLocalLinesAndConnectedLines) {
    std::string out = kd_capture([this] { head->console_submit("  $KV.log(\"from the console\")\n"); });
    EXPECT_NE(out.find("> $KV.log(\"from the console\")\n"), std::string::npos) << out;
    EXPECT_NE(out.find("from the console"), out.rfind("from the console")) << "the statement did not run: " << out;

    out = kd_capture([this] { head->console_submit("hello"); });
    EXPECT_EQ(out, "[CONSOLE]:[LOCAL]:hello");
    ASSERT_FALSE(kv_imgui_console_lines().empty());
    EXPECT_NE(kv_imgui_console_lines().back().find("[LOCAL]:hello"), std::string::npos);

    // Connected: the line goes to the network client, which refuses it until its side is up.
    kd_capture([this] { head->request_connection("127.0.0.1", 9); });
    run_for(Client_ExecutionHead::CONNECT_DELAY + 0.1f);
    ASSERT_TRUE(head->is_connected());
    out = kd_capture([this] { head->console_submit("hello"); });
    EXPECT_EQ(out.find("[LOCAL]"), std::string::npos) << out;
    EXPECT_NE(out.find("!_client_connected"), std::string::npos) << out;
}

TEST_F(ClientHead, TwoRequestsWithinTheDelayConnectOnce) {
    kd_capture([this] { head->request_connection("127.0.0.1", 1001); });
    EXPECT_TRUE(head->get_windows().status_label->visible);
    EXPECT_EQ(head->get_windows().status_label->text, "Connecting to host...");
    run_for(1.0f);
    kd_capture([this] { head->request_connection("127.0.0.1", 1002); });
    EXPECT_EQ(head->get_pending_port(), 1001);
    EXPECT_FALSE(head->is_connected());
    run_for(0.6f);
    EXPECT_TRUE(head->is_connected());
    EXPECT_EQ(head->get_client()->get_host_text(), "127.0.0.1:1001");
    EXPECT_EQ(head->get_pending_port(), 0);
    run_for(1.0f);
    EXPECT_EQ(head->get_client()->get_host_text(), "127.0.0.1:1001") << "connected a second time";
}

TEST_F(ClientHead, FailedConnectionReturnsToTheMenuWithAStatus) {
    // Nobody answers on this port: the network client gives up after its own time-out.
    kd_capture([this] { head->request_connection("127.0.0.1", 9); });
    const std::string out =
        run_for(Client_ExecutionHead::CONNECT_DELAY + KelNet_Client::CONNECTION_TIMEOUT + 0.5f);
    EXPECT_NE(out.find("client: connection failed"), std::string::npos) << out;
    EXPECT_FALSE(head->is_connected());
    EXPECT_TRUE(head->is_menu_mode());
    EXPECT_TRUE(head->get_windows().status_label->visible);
    EXPECT_EQ(head->get_windows().status_label->text, "Connection failed.");
}

TEST_F(ClientHead, ParsesHostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int32_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:8000", true, "127.0.0.1", 8000}, {"example.org:1", true, "example.org", 1},
        {"host:65535", true, "host", 65535},         {"host", false, "", 0},
        {":8000", false, "", 0},                     {"host:0", false, "", 0},
        {"host:65536", false, "", 0},                {"host:", false, "", 0},
        {"host:80x", false, "", 0},                  {"host:-1", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        const std::optional<Client_HostPort> parsed = client_parse_host_port(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!parsed || !c.ok) continue;
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
}

TEST(ClientHeadShutdown, PrintsExactlyItsLine) {
    Client_ExecutionHead head;
    EXPECT_EQ(kd_capture([&] { head.game_shutdown(); }), "game_shutdown()\n");
}

// Started with a cached login that the account service refuses (expired, or a new service).
class ClientHeadRefusedLogin : public ClientHead {
protected:
    void SetUp() override {
        kd_capture([] {
            kv_OSI::get_instance()->create_user_data_dir();
            store_user_token(std::string(KD_USER_TOKEN_LENGTH, 'R'));
        });
        forget_user_token();
        const std::string url = service.base_url();
        const char* argv[] = {"keldrift", "--account-service", url.c_str()};
        kv_set_command_line(3, argv);
        ClientHead::SetUp();
    }
    void TearDown() override {
        ClientHead::TearDown();
        const char* argv[] = {"keldrift"};
        kv_set_command_line(1, argv);
        forget_user_token();
    }

    kd_FakeAccountService service{[](const kd_AccountRequest&) -> std::pair<int, std::string> {
        return {401, "{\"fail\":\"bad token\"}"};
    }};
};

TEST_F(ClientHeadRefusedLogin, TheCachedLoginIsRemovedAndTheLoginWindowSaysItExpired) {
    const Client_Windows& w = head->get_windows();
    // The cached login is tried first.
    EXPECT_FALSE(w.login->open);
    ASSERT_TRUE(kd_pump_until([&] { return w.login->open; }, [&] {
        service.poll();
        frame();
    }));
    EXPECT_EQ(service.targets(), std::vector<std::string>{"/user-authenticate"});
    EXPECT_EQ(w.login->status_line(), Client_AccountSession::LOGIN_EXPIRED);
    EXPECT_FALSE(has_user_token_file());
}

}  // namespace
