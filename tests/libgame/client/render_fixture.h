// A client scene without a window: the object tree with a recording video driver, a scripted
// display whose cursor the test moves, the configuration assets, the records registry and the
// loopback audio device with the shipped sound tables. Helpers build the server's messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kavel/gm_timer.h"
#include "kavel/kv_aux.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_random.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/s2_render.h"
#include "libgame/net/kelnet_effects.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_display.h"
#include "tests/support/test_env.h"

// The recording driver that also keeps the scale of every textured draw.
class kd_ScaleRecordingDriver : public kd_RecordingDriver {
public:
    // One textured draw as the driver saw it: the texture's id, the scale read from the modelview
    // matrix at that moment, and the translation of that matrix.
    struct Draw {
        uint32_t texture_id;
        float scale;
        kv_vec2 position;
    };
    // Draws in the order they were made; this class only appends to it, so a test sees every
    // textured draw since the driver was built unless the test clears it.
    std::vector<Draw> textured;

    void draw_texture(const kgl_Texture& texture, kgl_Color tint) override {
        // The base call runs first, so everything kd_RecordingDriver records for a draw is kept as
        // well.
        kd_RecordingDriver::draw_texture(texture, tint);
        // Column-major layout puts the first column in m[0..3] and the translation in m[12],
        // m[13].
        const kv_mat4 m = get_modelview_matrix();  // column-major
        // The scale is the length of the matrix's first column, so rotation does not change it: a
        // 90 degree turn at scale 2 gives m[0]=0 and m[1]=2, so hypot gives 2.
        textured.push_back({texture.id, std::hypot(m[0], m[1]), {m[12], m[13]}});
    }
    // The id the texture cache gave the path (0 when it was never loaded).
    uint32_t id_of(const std::string& path) const {
        // std::find returns the first match, so a path created twice yields the id of its first
        // creation.
        const auto it = std::find(created_paths.begin(), created_paths.end(), path);
        // The id is the 1-based position in created_paths: the third path created gives 3. Zero is
        // left for a path that is not in the list.
        return it == created_paths.end() ? 0 : static_cast<uint32_t>(it - created_paths.begin() + 1);
    }
};

// get_cursor_pos returns whatever the test has put in cursor, so the pointer moves without any
// input events.
class kd_CursorDisplay : public kd_ScriptedDisplay {
public:
    kv_vec2 cursor{960, 540};
    kv_vec2 get_cursor_pos() override { return cursor; }
};

// A HUD that records each call by name in calls, in call order. start_progress and show_health
// both write last_value, so it holds whichever of the two ran last.
class kd_RecordingHud : public Sim_WorldRendererHud {
public:
    std::vector<std::string> calls;
    std::string last_text;
    std::string results_json_first_string;
    float last_value = 0.0f;

    void show_results(const kv_JsonValue& results) override {
        calls.push_back("show_results");
        // results_json_first_string changes only for a non-empty array whose first element is an
        // object with a string "name". Any other shape leaves the earlier value in place.
        if (results.IsArray() && !results.Empty() && results[0].IsObject() && results[0].HasMember("name") &&
            results[0]["name"].IsString())
            results_json_first_string = results[0]["name"].GetString();
    }
    void hide_results() override { calls.push_back("hide_results"); }
    void show_status_text(const kv_str& text) override {
        calls.push_back("show_status_text");
        last_text = text;
    }
    void hide_status_text() override { calls.push_back("hide_status_text"); }
    void start_progress(float seconds) override {
        calls.push_back("start_progress");
        last_value = seconds;
    }
    void show_health(float health) override {
        calls.push_back("show_health");
        last_value = health;
    }
    void show_held_weapon(const kv_str& title, int32_t rounds, int32_t magazine_size) override {
        // The arguments are folded into the call name, so one string compares them all, e.g.
        // "show_held_weapon:Rifle:12/30".
        calls.push_back("show_held_weapon:" + title + ":" + std::to_string(rounds) + "/" + std::to_string(magazine_size));
    }
    void show_watching(const kv_str& name, float next_round_seconds, bool exact) override {
        // The seconds are cut toward zero by the cast, so 4.9 shows as "4". The flag chooses the
        // ":exact" or ":at the latest" suffix.
        calls.push_back("show_watching:" + name + ":" + std::to_string(static_cast<int>(next_round_seconds)) +
                        (exact ? ":exact" : ":at the latest"));
    }
    void hide_watching() override { calls.push_back("hide_watching"); }
};

class ClientSceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The display and the video driver are handed to the window manager before wtree_init, so
        // the tree starts on them.
        display = new kd_CursorDisplay();
        kv_wmgr_instantiate_display(display);
        kv_wmgr_set_video_driver(&driver);
        wtree_init();
        pkt_registry_init();
        kd_capture([] { kv_vfs_build_cfg_assets("cfg"); });
        kv_aux_init(kv_AuxOutput::LOOPBACK);
        kd_capture(kv_aux_load_stream_folder);
        // A fixed seed and a fixed frame delta make the random choices and the timing repeat from
        // run to run.
        kv_random_seed(7);
        kv_set_frame_delta(FIXED_STEP);
    }
    void TearDown() override {
        kd_capture([this] {
            // The renderer is destroyed while the object tree still exists, and before
            // wtree_teardown; any output of either step is captured rather than printed.
            renderer.reset();
            wtree_teardown();
        });
        kv_aux_shutdown();
        kv_vfs_clear_cfg_assets();
        pkt_registry_shutdown();
        kgl_clear_texture_cache();
        kv_wmgr_close_window();
        kv_wmgr_set_video_driver(nullptr);
    }

    Sim_WorldRenderer& make_renderer(uint32_t latency = 0, bool past2future = true) {
        // A second call replaces the earlier renderer. latency and past2future go straight into
        // the renderer's settings.
        kd_capture([&] { renderer = std::make_unique<Sim_WorldRenderer>(Sim_WorldRendererSettings{latency, past2future}); });
        return *renderer;
    }

    static CharacterRecord character(int16_t sim_id, float x, float y = 0.0f, float angle = 0.0f, bool hidden = false,
                                     bool running = false) {
        CharacterRecord c;
        c.sim_id = sim_id;
        c.hidden = hidden;
        c.pose = {x, y, angle};
        c.running = running;
        return c;
    }
    static WorldStateRecord snapshot(int64_t time, std::vector<CharacterRecord> characters,
                                     std::vector<BulletRecord> bullets = {}, int16_t view_id = 0) {
        WorldStateRecord s;
        s.server_time = time;
        s.view_id = view_id;
        s.characters = std::move(characters);
        s.bullets = std::move(bullets);
        return s;
    }
    static EffectRecord effect(int16_t kind, int16_t subject, PKTPayload payload) {
        EffectRecord e;
        // The cast to uint16_t wraps a negative kind, so -1 becomes 65535.
        e.kind = static_cast<uint16_t>(kind);
        e.subject = subject;
        e.payload = std::move(payload);
        return e;
    }
    // Weapon world id 5 is a rifle; character `sim_id` holds it.
    void give_rifle(int16_t sim_id) {
        // First the asset map ties weapon id 5 to "w_rifle", then the sub-serial state gives that
        // id to sim_id.
        renderer->decode_weapon_asset_map({{5}, {"w_rifle"}});
        SubSerialStateRecord sub;
        sub.character_ids = {sim_id};
        sub.held_weapons = {{5}};
        renderer->decode_sub_serial_state(sub);
    }
    static int voices(const std::string& file) { return kv_aux_count_voices_in_use(file); }
    static int footstep_voices() {
        int total = 0;
        // The footstep sounds are the seven files walk_0.wav to walk_6.wav; the count adds the
        // voices in use across all of them.
        for (int i = 0; i < 7; ++i) total += voices("assets/audio_stream/walk_" + std::to_string(i) + ".wav");
        return total;
    }

    kd_TempUserData user_data;  // also the OS interface that lists the sound folder
    kd_ScaleRecordingDriver driver;
    kd_CursorDisplay* display = nullptr;
    KelNet_ClientClock clock;
    std::unique_ptr<Sim_WorldRenderer> renderer;
};
