// A client in this process (network client, world renderer and camera in a real window under
// Xvfb, the audio loopback device) joins `keldrift --server --headless` on the duel yard with one
// computer player, over UDP and over WebSocket. What it draws is read back from the window: the
// map, the player's own character at the screen's centre and the other character where its
// snapshot puts it (the snapshots came as differences); its first shot plays the weapon's sound. A screenshot of the joined client is
// kept in the build folder.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <signal.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "kavel/gm_camera.h"
#include "kavel/gmps/physim_chipmunk.h"
#include "kavel/kv_aux.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/client_net_dispatch.h"
#include "libgame/client/s2_render.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/net/client/kelnet_client.h"
#include "libgame/net/kelnet_enet.h"
#include "libgame/net/kelnet_msg.h"
#include "tests/support/gl_window.h"
#include "tests/support/test_env.h"

namespace {

// The status texts the server sent, as the HUD would show them.
class RecordingHud : public Sim_WorldRendererHud {
public:
    void show_results(const kv_JsonValue&) override {}
    void hide_results() override {}
    void show_status_text(const kv_str& text) override { status.push_back(text); }
    void hide_status_text() override {}
    void start_progress(float) override {}
    void show_health(float) override {}
    void show_held_weapon(const kv_str& title, int32_t, int32_t) override { held_weapon = title; }
    void show_watching(const kv_str&, float, bool) override {}
    void hide_watching() override {}

    std::vector<kv_str> status;
    kv_str held_weapon;
};

// Where the latest snapshot puts a character, unless it is hidden or absent.
std::optional<kv_vec2> seen_at(const WorldStateRecord& state, int16_t sim_id) {
    for (const CharacterRecord& c : state.characters)
        if (c.sim_id == sim_id && !c.hidden) return kv_vec2{c.pose.x, c.pose.y};
    return std::nullopt;
}

// Any voice of a shot clip playing: every clip of the stream folder but the footsteps.
int shot_voices_in_use() {
    int voices = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KV_AUX_STREAM_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("walk_")) continue;
        voices += kv_aux_count_voices_in_use(kv_str(KV_AUX_STREAM_DIR) + "/" + name);
    }
    return voices;
}

// The loudest sample of the next tenth of a second of the loopback mix.
float loudest_sample() {
    std::vector<float> frames(KV_AUX_LOOPBACK_RATE / 10 * 2);
    if (!kv_aux_render(frames.data(), static_cast<int>(frames.size() / 2))) return 0.0f;
    float loudest = 0.0f;
    for (const float f : frames) loudest = std::max(loudest, std::fabs(f));
    return loudest;
}

// The duel yard's surfaces (cfg/m_duel01.xcf).
const kd_Rgb LANE{0x6B, 0x5B, 0x45}, GROUND{0x55, 0x60, 0x3F};

// The cap of the character art: strongly orange, unlike the yard's browns and greens.
bool is_cap(kd_Rgb c) { return c.r - c.g > 45 && c.g - c.b > 35; }

class ClientJoin : public kd_GLWindowTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        kd_GLWindowTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(kelnet_enet_initialize());
        pkt_registry_init();
        gmps_set_physim_api(&physics);
        physics.space_create();
        kd_capture([] {
            kv_vfs_build_cfg_assets("cfg");
            kv_aux_init(kv_AuxOutput::LOOPBACK);
            kv_aux_load_stream_folder();
        });
    }
    void TearDown() override {
        kd_GLWindowTest::TearDown();
        kd_capture([this] {
            kv_aux_shutdown();
            physics.space_destroy();
        });
        gmps_set_physim_api(nullptr);
        kv_vfs_clear_cfg_assets();
        pkt_registry_shutdown();
        kelnet_enet_deinitialize();
    }

    // Is there a cap pixel within `radius` of window point `p`?
    bool cap_near(kv_vec2 p, int radius) const {
        for (int y = -radius; y <= radius; ++y)
            for (int x = -radius; x <= radius; ++x)
                if (is_cap(pixel(static_cast<int>(p.x) + x, static_cast<int>(p.y) + y))) return true;
        return false;
    }

    void save_screenshot(const std::string& path) const {
        const kv_vec2 size = driver->get_viewport_size();
        const int w = static_cast<int>(size.x), h = static_cast<int>(size.y);
        std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        stbi_flip_vertically_on_write(1);
        EXPECT_TRUE(stbi_write_png(path.c_str(), w, h, 4, rgba.data(), w * 4)) << path;
    }

    GMPS_Physim_Chipmunk physics;
    kd_TempUserData user_data;
};

}  // namespace

TEST_P(ClientJoin, JoinsDrawsBothCharactersAndHearsItsShot) {
    const bool websocket = std::string(GetParam()) == "websocket";
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"hostSettings": {"port": 0},
                                 "gameSettings": {"map_VFS": "m_duel01", "computerPlayers": 1, "computerPlayerLevel": 0}})";

    RecordingHud hud;
    Sim_WorldRenderer renderer(Sim_WorldRendererSettings{});
    renderer.set_hud(&hud);
    KD_Map* map = nullptr;
    Client_NetDispatch dispatch(renderer, [&](const kv_str& id) {
        const kv_XCFG_Ref document = kv_vfs_get_cfg_asset(id);
        ASSERT_NE(document, nullptr) << id;
        map = KD_Map::create_map();
        map->set_config(KD_MapConfig::from_xcfg(*document));
        map->generate_server_map(true);
    });
    KelNet_ClientSettings net_settings;
    net_settings.useTCPSockets = websocket;
    auto* client = new KelNet_Client(dispatch, net_settings);
    wtree_get_root()->add_child(client);
    renderer.set_input_record(&client->get_input());
    // The newest snapshot the renderer holds (empty before the first).
    auto last_state = [&renderer]() -> const WorldStateRecord& {
        static const WorldStateRecord none;
        return renderer.get_snapshots().empty() ? none : renderer.get_snapshots().back();
    };

    enum class Phase { wait_for_server, play, look, shoot, done } phase = Phase::wait_for_server;
    const std::regex ready("match server ready: map m_duel01, UDP port ([0-9]+), WebSocket port ([0-9]+)");
    auto last_frame = std::chrono::steady_clock::now();
    float fixed_time = 0.0f;
    int ticks_in_game = 0;
    std::optional<kv_vec2> drawn_self, drawn_other, expected_other;
    kd_Rgb lane{};
    int ground_hits = 0;
    int16_t self = 0, other = 0;
    float loudness = 0.0f;
    const std::string screenshot = std::string(KD_BINARY_DIR) + "/client_join_" + GetParam() + ".png";

    // One client frame: fixed ticks for the time that passed, then the renderer and the tree draw.
    // The frame is left unpresented until the next one, so that it can be read back.
    auto frame = [&] {
        const auto now = std::chrono::steady_clock::now();
        const float dt = std::min(0.25f, std::chrono::duration<float>(now - last_frame).count());
        last_frame = now;
        display->present();
        for (fixed_time += dt; fixed_time >= FIXED_STEP; fixed_time -= FIXED_STEP) {
            client->send_input();
            client->update();
            wtree_fixed_step(FIXED_STEP);
            if (phase >= Phase::look) ++ticks_in_game;
        }
        renderer.frame_update(dt, client->get_clock());
        display->begin_frame();
        wtree_frame_update();
        kv_aux_poll();
    };

    bool saw_deltas = false;
    auto step = [&](const std::string& output) {
        if (phase == Phase::wait_for_server) {
            std::smatch m;
            if (!std::regex_search(output, m, ready)) return false;
            client->connect_to_host("127.0.0.1", static_cast<uint16_t>(std::stoi(m[websocket ? 2 : 1])));
            phase = Phase::play;
        }
        frame();
        saw_deltas = saw_deltas || client->receives_world_deltas();
        self = client->get_own_peer_id();
        for (const CharacterRecord& c : last_state().characters)
            if (c.sim_id != self) other = c.sim_id;
        const bool in_game = std::find(hud.status.begin(), hud.status.end(), "GAME IN PROGRESS...") != hud.status.end();
        if (phase == Phase::play && in_game && renderer.get_view_target() && other != 0) phase = Phase::look;
        if (phase == Phase::look && ticks_in_game > 30) {
            // Both characters stand still at their spawns now: what the snapshot says is drawn.
            gm_Camera* camera = renderer.get_camera();
            const kv_vec2 zoom = camera->get_applied_zoom();
            const kv_vec2 centre = kv_wmgr_get_window_size() * 0.5f;
            const std::optional<kv_vec2> self_at = seen_at(last_state(), self);
            const std::optional<kv_vec2> other_at = seen_at(last_state(), other);
            if (self_at && other_at) {
                expected_other = centre + kv_vec2{(other_at->x - self_at->x) * zoom.x, (other_at->y - self_at->y) * zoom.y};
                if (cap_near(centre, 6)) drawn_self = centre;
                if (cap_near(*expected_other, 6)) drawn_other = expected_other;
                // The lane the two spawns stand on, between them, and the yard's ground off it.
                lane = pixel(static_cast<int>(centre.x + (expected_other->x - centre.x) * 0.5f), static_cast<int>(centre.y));
                // Grid lines cross the ground, so most of a short row is ground, not all of it.
                for (int k = -4; k <= 4; ++k)
                    ground_hits += kd_near(pixel(static_cast<int>(centre.x) + 7 * k, static_cast<int>(centre.y + 150.0f * zoom.y)), GROUND);
            }
            save_screenshot(screenshot);
            phase = Phase::shoot;
        }
        if (phase == Phase::shoot) {
            // Take up the weapon at the spawn, then fire at the other character.
            InputRecord& input = client->get_input();
            input.interact = ticks_in_game < 120;
            const std::optional<kv_vec2> from = seen_at(last_state(), self), to = seen_at(last_state(), other);
            if (!input.interact && from && to) {
                input.aim_angle = std::atan2(to->y - from->y, to->x - from->x) * 180.0f / KV_PI;
                input.fire = input.fire_pressed = (ticks_in_game / 10) % 2 == 0;
            }
            if (dispatch.get_shots_received() > 0 && dispatch.get_last_shooter() == self && shot_voices_in_use() > 0) {
                loudness = loudest_sample();
                phase = Phase::done;
            }
        }
        return phase == Phase::done || ticks_in_game > 60 * 20;
    };
    const kd_ProcessResult r = kd_run_process_driven(
        {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config}, {"XDG_DATA_HOME=" + dir.path()}, step,
        SIGTERM, 90000);

    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_TRUE(client->is_connected() || phase == Phase::done);
    ASSERT_NE(map, nullptr) << "the server's map was never loaded";
    EXPECT_EQ(map->get_asset_id(), "m_duel01");
    EXPECT_NE(self, 0);
    EXPECT_NE(other, 0);
    ASSERT_TRUE(expected_other.has_value()) << "never saw both characters in a snapshot";
    EXPECT_TRUE(kd_near(lane, LANE)) << lane << "; see " << screenshot;
    EXPECT_GE(ground_hits, 6) << "see " << screenshot;
    EXPECT_TRUE(drawn_self.has_value()) << "own character not drawn at the centre; see " << screenshot;
    EXPECT_TRUE(drawn_other.has_value()) << "other character not drawn at " << expected_other->x << ","
                                         << expected_other->y << "; see " << screenshot;
    EXPECT_TRUE(dispatch.get_shots_received() > 0 && dispatch.get_last_shooter() == self) << "no shot of ours came back";
    EXPECT_GT(loudness, 0.01f) << "the shot was not heard";
    EXPECT_EQ(client->get_dropped_count(MSG_WORLD_STATE), 0u);
    // The game's client asks for world states as differences, and this server agreed: what was
    // drawn came through them.
    EXPECT_TRUE(saw_deltas);
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientJoin, ::testing::Values("udp", "websocket"));
