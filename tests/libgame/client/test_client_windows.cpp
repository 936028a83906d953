// The client's windows and HUD run in real UI frames without back-ends: the context and fonts
// are real, the display size, mouse and keys are set by hand, and the video driver records.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kavel/gm_timer.h"
#include "kavel/kv_imgui.h"
#include "kavel/kv_input.h"
#include "kavel/kv_main.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/client_actions.h"
#include "libgame/client/client_session.h"
#include "libgame/client/ui/client_windows.h"
#include "libgame/client/ui/game_result_subwin.h"
#include "libgame/client/ui/gameplay_hud.h"
#include "libgame/client/ui/menu_dock_subwin.h"
#include "libgame/client/ui/server_disconnect_subwin.h"
#include "libgame/client/ui/server_list_subwin.h"
#include "libgame/client/ui/user_info_subwin.h"
#include "libgame/client/ui/user_login_subwin.h"
#include "libgame/client/ui/welcome_dock_subwin.h"
#include "tests/support/headless_ui.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_display.h"
#include "tests/support/test_env.h"

namespace {

// Every request of the windows, in order.
struct RecordingSession : Client_OfflineSession {
    // Shared with RecordingActions through its pointer, so the session's calls and the actions'
    // calls land in one list in the order they happened.
    std::vector<std::string> calls;
    // The call is recorded and then passed on to the offline session, so its own handling still
    // runs; the Enter test relies on that for the UNREACHABLE status.
    void login(const kv_str& u, const kv_str& p) override {
        calls.push_back("login(" + u + "," + p + ")");
        Client_OfflineSession::login(u, p);
    }
    // Only recorded: unlike login, it is not passed on to the offline session.
    void register_account(const kv_str& u, const kv_str& p) override {
        calls.push_back("register(" + u + "," + p + ")");
    }
    void server_list() override { calls.push_back("server_list"); }
    void set_server_accept(int32_t id) override { calls.push_back("set_server_accept(" + std::to_string(id) + ")"); }
};

// Writes into the session's call list rather than a list of its own, so tests can check the order
// across both.
struct RecordingActions : Client_Actions {
    // SetUp points this at session.calls before the windows are created, so every action the
    // windows take can be recorded.
    std::vector<std::string>* calls = nullptr;
    void request_connection(const kv_str& host, int32_t port) override {
        calls->push_back("request_connection(" + host + "," + std::to_string(port) + ")");
    }
    void disconnect_from_match() override { calls->push_back("disconnect_from_match"); }
};

// Gives the welcome picture its real size, wider than the dock at three quarters.
struct PictureSizeDriver : kd_RecordingDriver {
    // Records the texture as the base driver does, but gives the welcome picture a 512x256 size so
    // the layout code has a real size to fit.
    kgl_Texture kgl_create_texture(const kv_str& path, int32_t wrap_mode) override {
        kgl_Texture t = kd_RecordingDriver::kgl_create_texture(path, wrap_mode);
        if (path == Welcome_Dock_SubWindow::PICTURE_PATH) t.width = 512, t.height = 256;
        return t;
    }
};

// EXPECT rather than ASSERT keeps the test running; on a parse failure the document is still
// returned.
kv_JsonDocument parse(const char* json) {
    kv_JsonDocument d;
    EXPECT_TRUE(kv_json_parse(json, std::strlen(json), d)) << json;
    return d;
}

class ClientWindowsTest : public ::testing::Test {
protected:
    // The windows are created under the tree's root, so wtree_init comes first. The 1920x1080
    // display size is where the (960, 540) centres below come from. A delta of 1/60 s makes 60
    // frames one second for the cooldown and watching tests.
    void SetUp() override {
        kv_wmgr_instantiate_display(new kd_ScriptedDisplay());
        kv_wmgr_set_video_driver(&driver);
        kv_input_init();
        kd_headless_ui_setup({1920, 1080});
        kv_set_frame_delta(1.0f / 60.0f);
        wtree_init();
        // This must be set before create_windows, since the windows are given these actions then.
        actions.calls = &session.calls;
        windows = create_windows(wtree_get_root(), session, actions);
        // Any calls made while the windows were being built are dropped, so each test sees only
        // its own.
        session.calls.clear();
    }
    // The teardown's printing is captured and thrown away, keeping it out of the test output. The
    // video driver is cleared last because it is a member that dies with the fixture.
    void TearDown() override {
        kd_StdoutCapture cap;
        cap.start();
        wtree_teardown();
        cap.stop();
        kv_imgui_shutdown();
        kv_wmgr_close_window();
        kv_wmgr_set_video_driver(nullptr);
    }
    // Each call is one UI frame and advances the timers by the frame delta set in SetUp.
    void frame() {
        wtree_frame_update();
        kv_input_end_frame();
    }
    // A press and a release of the left button at (x, y), one frame each.
    void click(float x, float y) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        // ImGui buttons fire on the release over them, so the press and the release each need a
        // frame of their own.
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
    }
    // Clicks down (or up) a window's column at x, below its title bar (two clicks there would
    // collapse it), until `done` holds; false when it never did.
    bool click_until(const char* window_name, float x_in_window, bool upwards, const std::function<bool()>& done) {
        // This is null until the window has been drawn, so a caller must run at least one frame
        // first.
        ImGuiWindow* w = ImGui::FindWindowByName(window_name);
        if (!w) return false;
        // The search starts below the title bar, because clicks there could collapse the window.
        const float top = w->Pos.y + w->TitleBarHeight(), bottom = w->Pos.y + w->Size.y;
        // The search starts 2 px inside the edge and steps by 3 px. With a top of 100 and a bottom
        // of 130, a downward search clicks at 102, 105, …, 129, which is ten clicks.
        for (float y = upwards ? bottom - 2.0f : top + 2.0f; y > top && y < bottom; y += upwards ? -3.0f : 3.0f) {
            click(w->Pos.x + x_in_window, y);
            // Checking after each click stops the search at the first click that had an effect,
            // before another click could undo it.
            if (done()) return true;
        }
        return false;
    }

    // A member, so it is registered as the video driver in SetUp and unregistered in TearDown
    // before it is destroyed.
    PictureSizeDriver driver;
    RecordingSession session;
    RecordingActions actions;
    Client_Windows windows;
};

}  // namespace

TEST_F(ClientWindowsTest, WindowsAreCreatedUnderTheRootWithTheirStartVisibility) {
    // The children are expected in the order create_windows adds them.
    const std::vector<gm_Object*> expected = {windows.login,        windows.user_info,    windows.server_list,
                                              windows.menu_dock,    windows.welcome_dock, windows.disconnect,
                                              windows.status_label, windows.game_result,  windows.hud};
    EXPECT_EQ(wtree_get_root()->children, expected);
    EXPECT_FALSE(windows.login->open);
    EXPECT_FALSE(windows.user_info->open);
    EXPECT_FALSE(windows.server_list->open);
    EXPECT_TRUE(windows.menu_dock->open);
    EXPECT_TRUE(windows.welcome_dock->open);
    EXPECT_FALSE(windows.disconnect->open);
    EXPECT_FALSE(windows.game_result->open);
    EXPECT_FALSE(windows.status_label->visible);
    EXPECT_FALSE(windows.hud->visible);
    EXPECT_EQ(windows.status_label->position, (kv_vec2{0.5f, 0.3f}));
    // The label uses the font the imgui layer has loaded for that name and size; the next check
    // shows the lookup found a font.
    EXPECT_EQ(windows.status_label->font, kv_imgui_get_font("uni_sans_heavy", 12));
    EXPECT_NE(windows.status_label->font, nullptr);
}

TEST_F(ClientWindowsTest, WindowSettingsAtConstruction) {
    const kd_WindowSettings rows[] = {
        {windows.menu_dock, "Menu_Dock_SubWindow", {250, 0}, {0, 0}, false, 1, 1, 411, {0, 0}},
        {windows.welcome_dock, "Welcome_Dock_SubWindow", {270, 0}, {1, 0}, false, 1, 1, 267, {0, 0}},
        {windows.server_list, "Online Servers", {600, 400}, {0.5f, 0.5f}, true, 4, 4, 256, {0, 0}},
        {windows.login, "User Login", {250, 200}, {0.5f, 0.5f}, true, 4, 4, 256, {960, 540}},
        {windows.disconnect, "Server Disconnect", {200, 100}, {0.5f, 0.5f}, true, 1, 1, 256, {0, 0}},
        {windows.game_result, "Game Results", {640, 480}, {0.5f, 0.5f}, false, 1, 4, 258, {960, 540}},
        {windows.user_info, "User Info", {180, 105}, {0.5f, 0.5f}, true, 1, 4, 258, {960, 540}},
    };
    for (const kd_WindowSettings& r : rows) kd_expect_window_settings(r);
}

TEST_F(ClientWindowsTest, ResizeHookLaysTheWindowsOutForTheWindowSize) {
    // Both are opened so the frame draws them and ImGui creates the windows found below.
    windows.server_list->open = true;
    windows.disconnect->open = true;
    // Only the resize event moves the windows, so the layout is checked after raising it and
    // running a frame.
    wtree_raise_window_resized();
    frame();
    EXPECT_EQ(windows.menu_dock->position, (kv_vec2{48, 270}));
    EXPECT_FLOAT_EQ(windows.menu_dock->size.x, 400.0f);
    EXPECT_FLOAT_EQ(windows.menu_dock->size.y, 691.2f);
    // The stored position is the dock's top-right corner: ImGui puts its left edge at 1920 - 256 =
    // 1664, as checked below.
    EXPECT_EQ(windows.welcome_dock->position, (kv_vec2{1920, 0}));
    EXPECT_EQ(windows.welcome_dock->size, (kv_vec2{256, 1080}));
    for (UI_SubWindow* w : std::initializer_list<UI_SubWindow*>{windows.server_list, windows.disconnect,
                                                                windows.game_result, windows.user_info})
        EXPECT_EQ(w->position, (kv_vec2{960, 540})) << w->title;

    // The library placed them there: the docks at the edges, the others centred.
    ImGuiWindow* menu = ImGui::FindWindowByName("Menu_Dock_SubWindow");
    ImGuiWindow* welcome = ImGui::FindWindowByName("Welcome_Dock_SubWindow");
    ImGuiWindow* list = ImGui::FindWindowByName("Online Servers");
    ASSERT_TRUE(menu && welcome && list);
    EXPECT_FLOAT_EQ(menu->Pos.x, 48.0f);
    EXPECT_FLOAT_EQ(menu->Pos.y, 270.0f);
    EXPECT_FLOAT_EQ(menu->Size.x, 400.0f);
    EXPECT_FLOAT_EQ(welcome->Pos.x, 1920.0f - 256.0f);
    EXPECT_FLOAT_EQ(welcome->Pos.y, 0.0f);
    EXPECT_FLOAT_EQ(welcome->Size.y, 1080.0f);
    // The 600x400 list centred on (960, 540) has its corner at (660, 340).
    EXPECT_FLOAT_EQ(list->Pos.x, 960.0f - 300.0f);
    EXPECT_FLOAT_EQ(list->Pos.y, 540.0f - 200.0f);
}

TEST_F(ClientWindowsTest, WelcomePictureFitsItsDock) {
    wtree_raise_window_resized();
    frame();
    ImGuiWindow* dock = ImGui::FindWindowByName("Welcome_Dock_SubWindow");
    ASSERT_NE(dock, nullptr);
    // The cache gives the picture's id, and the load is handed back at once; only the id is kept,
    // to match draw commands.
    const auto picture =
        reinterpret_cast<ImTextureID>(uintptr_t{kgl_load_texture_cached(Welcome_Dock_SubWindow::PICTURE_PATH, 0).id});
    kgl_unload_texture_cached(reinterpret_cast<uintptr_t>(picture));
    // The rectangle starts inverted so the first Add sets both corners; if nothing is added, Min
    // stays above Max and the next check fails.
    ImRect drawn(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    const ImDrawList* list = dock->DrawList;
    // Every vertex that a command drawing the picture indexes is added, giving the picture's drawn
    // bounds.
    for (const ImDrawCmd& cmd : list->CmdBuffer)
        if (cmd.TextureId == picture)
            for (unsigned i = 0; i < cmd.ElemCount; ++i)
                drawn.Add(list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i]].pos);
    ASSERT_LT(drawn.Min.x, drawn.Max.x) << "the picture was not drawn";
    // 512x256 at three quarters is 384 wide, more than the 256-pixel dock: it is made smaller,
    // keeping its shape, to the width left inside the dock's padding.
    const float room = 256.0f - 2.0f * ImGui::GetStyle().WindowPadding.x;
    EXPECT_FLOAT_EQ(drawn.Min.x, 1920.0f - 256.0f + ImGui::GetStyle().WindowPadding.x);
    EXPECT_FLOAT_EQ(drawn.GetWidth(), room);
    EXPECT_FLOAT_EQ(drawn.GetHeight(), room * 0.5f);
}

TEST_F(ClientWindowsTest, ResultLabelAndAClickOnItsRowShowTheUserInfo) {
    const auto results = parse(R"([{"user_id": 7, "username": "bob", "level_stat": 3, "xp_stat": 250,
                                     "kill_count": 4, "death_count": 2, "win_count": 1},
                                    {"user_id": 8, "username": "ann", "level_stat": -2, "xp_stat": 0}])");
    // Filling the results also opens the window.
    windows.game_result->data_popup(results);
    EXPECT_TRUE(windows.game_result->open);
    ASSERT_EQ(windows.game_result->get_results().size(), 2u);
    // The label is built as "[lvl<level>] <name> (<xp>xp)", and a negative level is printed as it
    // stands.
    EXPECT_EQ(Game_Result_SubWindow::entry_label(windows.game_result->get_results()[0]), "[lvl3] bob (250xp)");
    EXPECT_EQ(Game_Result_SubWindow::entry_label(windows.game_result->get_results()[1]), "[lvl-2] ann (0xp)");
    EXPECT_EQ(windows.game_result->get_results()[1].kill_count, 0);  // missing numbers read as 0

    // The window must have been drawn once before click_until can find it.
    frame();
    // Clicking down the window's left side, the first row that answers is bob's, and clicking it
    // opens his info.
    ASSERT_TRUE(click_until("Game Results", 40.0f, false, [&] { return windows.user_info->open; }));
    const User_Info_Player& shown = windows.user_info->get_player();
    EXPECT_EQ(shown.name, "bob");
    EXPECT_EQ(shown.user_id, 7u);
    EXPECT_EQ(shown.level, 3);
    EXPECT_EQ(shown.xp, 250);
    // A further frame draws the info window that the click opened.
    frame();
    EXPECT_NE(ImGui::FindWindowByName("User Info"), nullptr);
    EXPECT_TRUE(ImGui::FindWindowByName("User Info")->Active);
}

TEST_F(ClientWindowsTest, ResultsDataPopupEdgeCases) {
    // An empty array opens the window with the header row only.
    windows.game_result->data_popup(parse("[]"));
    EXPECT_TRUE(windows.game_result->open);
    EXPECT_TRUE(windows.game_result->get_results().empty());
    frame();
    ImGuiWindow* w = ImGui::FindWindowByName("Game Results");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->Active);

    // Elements that are no object or lack their name string are skipped.
    windows.game_result->data_popup(parse(R"([1, {"user_id": 3}, {"username": 5}, {"username": "kim"}])"));
    ASSERT_EQ(windows.game_result->get_results().size(), 1u);
    EXPECT_EQ(windows.game_result->get_results()[0].username, "kim");

    // Anything else is reported and changes neither the list nor the window.
    windows.game_result->open = false;
    // The report goes to stdout and names the source file and the failed condition, which are
    // checked below.
    kd_StdoutCapture cap;
    cap.start();
    windows.game_result->data_popup(parse(R"({"username": "x"})"));
    const std::string out = cap.stop();
    EXPECT_NE(out.find("libgame/client/ui/game_result_subwin"), std::string::npos) << out;
    EXPECT_NE(out.find("data_popup(): Function failed! [COND_TRUE: !p_results.IsArray()]"), std::string::npos) << out;
    EXPECT_FALSE(windows.game_result->open);
    EXPECT_EQ(windows.game_result->get_results().size(), 1u);
}

TEST_F(ClientWindowsTest, ServerListDataPopup) {
    // The home layout fills the list without opening it.
    windows.server_list->data_popup(parse(R"([{"id": 2, "name": "two", "hostname": "h2", "port": 8002,
                                               "player_count": 1, "player_max": 8, "tcp_enabled": 1},
                                              {"id": 1, "name": "one", "hostname": "h1", "port": 8001,
                                               "tcp_enabled": 0},
                                              {"id": 2, "name": "two again", "hostname": "h2b", "port": 9002},
                                              {"name": "no id"}, {"id": 5}, "x"])"),
                                    false);
    EXPECT_FALSE(windows.server_list->open);
    const auto& servers = windows.server_list->get_servers();
    ASSERT_EQ(servers.size(), 2u);
    const Server_List_Entry& two = servers.at(2);
    EXPECT_EQ(two.name, "two again");
    EXPECT_EQ(two.host_name, "h2b");
    EXPECT_EQ(two.port, 9002);
    // The later entry names no tcp_enabled, yet the server still reads as supporting TCP.
    EXPECT_TRUE(two.tcp_supported);
    EXPECT_FALSE(servers.at(1).tcp_supported);
    // A missing player_max reads as 0.
    EXPECT_EQ(servers.at(1).player_max, 0);

    // An open full list replaces the held servers rather than merging into them, so the empty
    // array empties the list.
    windows.server_list->data_popup(parse("[]"), true);
    EXPECT_TRUE(windows.server_list->open);
    EXPECT_TRUE(windows.server_list->get_servers().empty());
    frame();

    // One server is held and the window is closed, so the failed call below can be shown to change
    // neither.
    windows.server_list->data_popup(parse(R"([{"id": 4, "name": "four", "tcp_enabled": 1}])"), false);
    windows.server_list->open = false;
    kd_StdoutCapture cap;
    cap.start();
    windows.server_list->data_popup(parse(R"({"servers": []})"), true);
    const std::string out = cap.stop();
    EXPECT_NE(out.find("libgame/client/ui/server_list_subwin"), std::string::npos) << out;
    EXPECT_NE(out.find("data_popup(): Function failed! [COND_TRUE: !p_servers.IsArray()]"), std::string::npos) << out;
    EXPECT_FALSE(windows.server_list->open);
    EXPECT_EQ(windows.server_list->get_servers().size(), 1u);
}

TEST_F(ClientWindowsTest, TcpColumnShowsYesOrNo) {
    // Any non-zero value reads as Yes, not just 1.
    const std::pair<const char*, const char*> cases[] = {{"1", "Yes"}, {"0", "No"}, {"7", "Yes"}};
    for (const auto& [value, shown] : cases) {
        const std::string json = std::string(R"([{"id": 1, "name": "s", "tcp_enabled": )") + value + "}]";
        windows.server_list->data_popup(parse(json.c_str()), true);
        EXPECT_EQ(windows.server_list->get_servers().at(1).tcp_supported ? "Yes" : "No", std::string(shown)) << value;
    }
}

TEST_F(ClientWindowsTest, BrowseServersThenPickingARowAcceptsJoinsAndCloses) {
    // The list is filled but not opened; opening it is left to the menu dock's button.
    windows.server_list->data_popup(parse(R"([{"id": 9, "name": "arena", "hostname": "127.0.0.1", "port": 8000}])"),
                                    false);
    wtree_raise_window_resized();
    frame();
    // Clicking down the menu dock at x = 60 finds the button that asks the session for the list
    // and opens the window.
    ASSERT_TRUE(click_until("Menu_Dock_SubWindow", 60.0f, false, [&] { return windows.server_list->open; }));
    EXPECT_EQ(session.calls, (std::vector<std::string>{"server_list"}));
    EXPECT_EQ(windows.server_list->position, (kv_vec2{960, 540}));
    frame();

    // Below the "Refresh list" button and the header: the first row that answers is the server.
    session.calls.clear();
    ImGuiWindow* list = ImGui::FindWindowByName("Online Servers");
    ASSERT_NE(list, nullptr);
    // Starting 60 px below the top skips the title, the "Refresh list" button and the header. A
    // click on Refresh would add a server_list call and fail the check below.
    const float first_row_search_start = list->Pos.y + 60.0f;
    bool picked = false;
    for (float y = first_row_search_start; y < list->Pos.y + list->Size.y && !picked; y += 3.0f) {
        click(list->Pos.x + 300.0f, y);
        // Picking a row closes the window, which ends the search.
        picked = !windows.server_list->open;
    }
    ASSERT_TRUE(picked);
    // The accept goes to the session before the connection is asked for, with the row's host and
    // port.
    EXPECT_EQ(session.calls, (std::vector<std::string>{"set_server_accept(9)", "request_connection(127.0.0.1,8000)"}));
}

TEST_F(ClientWindowsTest, DisconnectYesLeavesTheMatchAndNoOnlyCloses) {
    windows.disconnect->open = true;
    wtree_raise_window_resized();
    frame();
    // "No" stands below "Yes": searching upwards from the bottom finds it first.
    ASSERT_TRUE(click_until("Server Disconnect", 20.0f, true, [&] { return !windows.disconnect->open; }));
    // "No" closes the window without any call.
    EXPECT_TRUE(session.calls.empty());

    windows.disconnect->open = true;
    frame();
    // A downward search reaches "Yes" first.
    ASSERT_TRUE(click_until("Server Disconnect", 20.0f, false, [&] { return !windows.disconnect->open; }));
    EXPECT_EQ(session.calls, (std::vector<std::string>{"disconnect_from_match"}));
}

TEST_F(ClientWindowsTest, EnterLogsInEvenWithEmptyFieldsAndTheStatusStays) {
    windows.login->open = true;
    frame();
    // Enter is held for one frame and released in the next.
    ImGui::GetIO().KeysDown[ImGuiKey_Enter] = true;
    frame();
    ImGui::GetIO().KeysDown[ImGuiKey_Enter] = false;
    frame();
    ASSERT_FALSE(session.calls.empty());
    // The empty fields are passed on as empty strings, not skipped.
    EXPECT_EQ(session.calls[0], "login(,)");
    EXPECT_TRUE(windows.login->open);
    // The offline session sets UNREACHABLE, and the login window stays open.
    EXPECT_EQ(session.status_text(), Client_OfflineSession::UNREACHABLE);
}

TEST_F(ClientWindowsTest, HeartPictureAndHealthText) {
    Gameplay_HUD* hud = windows.hud;
    // The welcome picture, then the seven hearts in their order.
    ASSERT_EQ(driver.created_paths.size(), 8u);
    EXPECT_EQ(driver.created_paths[0], Welcome_Dock_SubWindow::PICTURE_PATH);
    for (size_t i = 0; i < Gameplay_HUD::HEART_PATHS.size(); ++i)
        EXPECT_EQ(driver.created_paths[i + 1], Gameplay_HUD::HEART_PATHS[i]);
    // Before any set_health the label shows full health and the first heart.
    EXPECT_EQ(hud->get_health_label()->text, "100.0 HP");
    EXPECT_EQ(hud->get_heart_icon()->texture.id, hud->get_heart_textures()[0].id);

    // Each band is closed at its bottom: 72.0 still shows heart_1 while 71.9 shows heart_2. At
    // 10.0 and below the heart is empty, and a negative health is shown as 0.0.
    const std::tuple<float, const char*, const char*> cases[] = {
        {100.0f, "100.0 HP", "assets/hud/heart_full.png"}, {99.9f, "99.9 HP", "assets/hud/heart_1.png"},
        {72.0f, "72.0 HP", "assets/hud/heart_1.png"},      {71.9f, "71.9 HP", "assets/hud/heart_2.png"},
        {54.0f, "54.0 HP", "assets/hud/heart_2.png"},      {53.9f, "53.9 HP", "assets/hud/heart_3.png"},
        {35.9f, "35.9 HP", "assets/hud/heart_4.png"},      {17.9f, "17.9 HP", "assets/hud/heart_5.png"},
        {10.1f, "10.1 HP", "assets/hud/heart_5.png"},      {10.0f, "10.0 HP", "assets/hud/heart_empty.png"},
        {-5.0f, "0.0 HP", "assets/hud/heart_empty.png"},
    };
    for (const auto& [health, text, picture] : cases) {
        hud->set_health(health);
        EXPECT_EQ(hud->get_health_label()->text, text) << health;
        // The same index chooses both the path and the texture handed to the icon, so the two stay
        // in step.
        EXPECT_EQ(Gameplay_HUD::HEART_PATHS[Gameplay_HUD::heart_index(health)], std::string(picture)) << health;
        EXPECT_EQ(hud->get_heart_icon()->texture.id, hud->get_heart_textures()[Gameplay_HUD::heart_index(health)].id);
    }
}

TEST_F(ClientWindowsTest, CooldownBarRunsDownAndHides) {
    Gameplay_HUD* hud = windows.hud;
    hud->visible = true;
    gm_iProgress* bar = hud->get_cooldown_bar();
    EXPECT_FALSE(bar->visible);

    // Two seconds is 120 frames at 1/60 s each. After 60 frames half is left, so the value is near
    // 0.5.
    hud->set_cooldown(2.0f);
    EXPECT_TRUE(bar->visible);
    for (int i = 0; i < 60; ++i) frame();
    EXPECT_TRUE(bar->visible);
    EXPECT_NEAR(bar->value, 0.5f, 0.02f);
    // 61 more frames make 121 in all, one past the 120, which leaves room for float rounding
    // before the bar hides.
    for (int i = 0; i < 61; ++i) frame();
    EXPECT_FALSE(bar->visible);

    // Zero during a count-down hides the bar at once; so does a negative value.
    for (float stop : {0.0f, -1.0f}) {
        hud->set_cooldown(2.0f);
        frame();
        EXPECT_TRUE(bar->visible);
        hud->set_cooldown(stop);
        EXPECT_FALSE(bar->visible);
        frame();
        EXPECT_FALSE(bar->visible);
        // The timer is stopped as well, so a later frame cannot show the bar again.
        EXPECT_FALSE(hud->get_cooldown_timer()->is_running());
    }
}

TEST_F(ClientWindowsTest, TheWatchingLineNamesThePlayerAndCountsDownToTheNextRound) {
    const struct {
        float seconds;
        bool exact;
        const char* text;
    } lines[] = {
        {0.0f, false, "Watching Ana"},
        {3.2f, true, "Watching Ana - next round in 4 s"},
        {0.4f, true, "Watching Ana - next round in 1 s"},
        {95.0f, false, "Watching Ana - next round within 1:35"},
    };
    for (const auto& line : lines)
        EXPECT_EQ(Gameplay_HUD::watching_text("Ana", line.seconds, line.exact), line.text) << line.seconds;

    Gameplay_HUD* hud = windows.hud;
    gm_iLabel* label = hud->get_watching_label();
    EXPECT_FALSE(label->visible);
    // Starting at 2 s, just over one second of frames (61) shows 1 s; after 122 frames the count
    // is gone.
    hud->set_watching("Ana", 2.0f, true);
    EXPECT_TRUE(label->visible);
    EXPECT_EQ(label->text, "Watching Ana - next round in 2 s");
    for (int i = 0; i < 61; ++i) frame();
    EXPECT_EQ(label->text, "Watching Ana - next round in 1 s");
    for (int i = 0; i < 61; ++i) frame();
    EXPECT_EQ(label->text, "Watching Ana") << "the count stops at the round's start";
    // An empty name hides the line.
    hud->set_watching("", 0.0f, false);
    EXPECT_FALSE(label->visible);
}

TEST_F(ClientWindowsTest, WeaponInfoShowsNameThenRounds) {
    // Before any weapon is set, the name line is empty and the rounds read 0 / 0.
    EXPECT_EQ(windows.hud->get_ammo_label()->text, "\n0 / 0");
    windows.hud->set_weapon_info("Rifle", 12, 30);
    EXPECT_EQ(windows.hud->get_ammo_label()->text, "Rifle\n12 / 30");
}
