// One client frame through the real GL driver at 1280 x 720: the shipped map "m_unnamed04" with
// 25 characters holding rifles and 100 bullets (a new snapshot, the renderer's frame update, the
// tree's frame update and drawing), beside the same frame with the map alone. Needs an X display
// (run under xvfb-run); glFinish ends each frame so that the rasteriser's work is counted.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include "bench/render_scene.h"
#include "kavel/kgl/kgl_video_gl.h"
#include "kavel/kv_display_glfw.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi_linux.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map.h"

namespace {

// Window, driver, tree, map and renderer for one benchmark run.
struct ClientScene {
    kgl_VideoDriver_OpenGL* driver = nullptr;
    KelNet_ClientClock clock;
    Sim_WorldRenderer* renderer = nullptr;
    bool ok = false;

    ClientScene() {
        static kv_OSI_Linux osi;  // lists the configuration folder
        kv_OSI::set_instance(&osi);
        driver = new kgl_VideoDriver_OpenGL();
        kv_wmgr_set_video_driver(driver);
        kv_wmgr_instantiate_display(new kv_Display_GLFW());
        kv_wmgr_open_window();
        ok = kgl_context_alive();
        if (!ok) return;
        kv_wmgr_get_display()->set_window_size(1280, 720);
        kv_wmgr_set_vsync(false);
        kv_set_frame_delta(FIXED_STEP);
        wtree_init();
        pkt_registry_init();
        kv_vfs_build_cfg_assets("cfg");
        KD_Map* map = KD_Map::create_map();
        map->set_config(KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset("m_unnamed04")));
        map->generate_server_map(true);
        renderer = new Sim_WorldRenderer({50, false});
    }
    ~ClientScene() {
        delete renderer;
        if (wtree_get_root()) wtree_teardown();
        kv_vfs_clear_cfg_assets();
        pkt_registry_shutdown();
        kgl_clear_texture_cache();
        kv_wmgr_close_window();
        delete driver;
        kv_wmgr_set_video_driver(nullptr);
    }

    // Everyone holds a rifle, as in a match (ids that are not drawn are reported once).
    void arm(int characters) {
        renderer->decode_weapon_asset_map({{1}, {"w_rifle"}});
        SubSerialStateRecord sub;
        for (int i = 0; i < characters; ++i) {
            sub.character_ids.push_back(static_cast<int16_t>(i + 1));
            sub.held_weapons.push_back({1});
        }
        renderer->decode_sub_serial_state(sub);
    }
};

// Without characters, the view character stays hidden at the origin, so that the camera looks
// at the same place in both runs.
WorldStateRecord frame_state(int64_t tick, bool with_characters) {
    WorldStateRecord s = kd_bench_world_state(tick, KD_BENCH_CHARACTERS, with_characters ? KD_BENCH_BULLETS : 0);
    if (with_characters) return s;
    CharacterRecord view = s.characters[KD_BENCH_VIEW_ID - 1];
    view.hidden = true;
    s.characters = {view};
    return s;
}

void client_frames(benchmark::State& state, bool with_characters) {
    ClientScene scene;
    if (!scene.ok) {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    int64_t tick = 0;
    scene.renderer->decode_world_state(frame_state(tick, with_characters));
    scene.arm(KD_BENCH_CHARACTERS);
    for (auto _ : state) {
        ++tick;
        scene.renderer->decode_world_state(frame_state(tick, with_characters));
        scene.clock.server_clock_estimate = kd_bench_server_time(tick) + 50 - 8;
        wtree_fixed_step(FIXED_STEP);
        scene.renderer->frame_update(FIXED_STEP, scene.clock);
        wtree_frame_update();
        glFinish();
    }
    state.counters["characters"] = static_cast<double>(scene.renderer->get_characters().size());
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ClientFrame_25Characters100Bullets(benchmark::State& state) {
    client_frames(state, true);
}
BENCHMARK(BM_ClientFrame_25Characters100Bullets)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the map alone.
void BM_ClientFrame_MapOnly(benchmark::State& state) { client_frames(state, false); }
BENCHMARK(BM_ClientFrame_MapOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
