#include "kavel/kv_main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "kavel/kv_aux.h"
#include "kavel/kv_lua.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#endif

namespace {

kv_RunConfig g_config;
std::vector<kv_str> g_command_line;
GameAPI* g_game_api = nullptr;
volatile std::sig_atomic_t g_stop_requested = 0;

struct LoopState {
    double last_clock = 0.0;
    double frame_delta = 0.0;
    double accumulator = 0.0;
    int32_t fps_frame_count = 0;
    double fps_sample_time = 0.0;
    int32_t fps = 0;
    uint64_t frame = 1;
};
LoopState g_loop;

constexpr double FRAME_DELTA_CLAMP = 0.25;
constexpr double FPS_WINDOW = 1.0;

kgl_VideoDriver* g_video_driver = nullptr;

void set_game_api(GameAPI* api) { g_game_api = api; }

// The quit test and the fixed steps of one frame. Returns false when the loop must stop.
bool run_fixed_steps(kv_Display* display) {
    if (display->should_close() || g_stop_requested) return false;
    display->begin_frame();
    if (g_game_api) g_game_api->game_frame_begin();

    const double now = display->get_time();
    double delta = now - g_loop.last_clock;
    if (delta > FRAME_DELTA_CLAMP) delta = FRAME_DELTA_CLAMP;
    g_loop.last_clock = now;
    g_loop.frame_delta = delta;
    g_loop.accumulator += delta;

    const double step = static_cast<double>(FIXED_STEP);
    while (g_loop.accumulator >= step) {
        if (g_game_api) g_game_api->game_tick();
        wtree_fixed_step(FIXED_STEP);
        if (g_game_api) g_game_api->game_post_tick();
        g_loop.accumulator -= step;
    }

    ++g_loop.fps_frame_count;
    if (now - g_loop.fps_sample_time >= FPS_WINDOW) {
        g_loop.fps_sample_time = now;
        g_loop.fps = g_loop.fps_frame_count;
        g_loop.fps_frame_count = 0;
    }
    return true;
}

// Ends the process with the stall's code when one was requested; otherwise returns.
void stall_check(uint64_t frame) {
    if (!kv_stall_requested()) return;
    const int code = kv_stall_code();
    const kv_str message = kv_stall_message();
    kv_print("Kavel stall info (frame %llu):\n\t%s\n", static_cast<unsigned long long>(frame), message.c_str());
    kv_print("Exiting with code: %d\n", code);

    wtree_teardown();
    if (g_game_api) g_game_api->game_shutdown();
    if (g_config.game_shutdown) g_config.game_shutdown(set_game_api);
    delete g_video_driver;
    g_video_driver = nullptr;
    kv_wmgr_set_video_driver(nullptr);
    std::fflush(stdout);
    std::exit(code);
}

// One frame after start-up; false once the loop must stop.
bool run_frame() {
    kv_Display* display = kv_wmgr_get_display();
    if (!display || !run_fixed_steps(display)) return false;
    if (kv_stall_requested()) {
        std::fputs("KAVEL PROCESS CRASH REPORT INCOMING!!!\n", stdout);
        return false;
    }
    if (g_game_api) g_game_api->game_frame();
    wtree_frame_update();
    if (g_game_api) g_game_api->game_frame_end();
    display->present();
    kv_aux_poll();
    ++g_loop.frame;
    return true;
}

int finish_run() {
    stall_check(g_loop.frame);
    wtree_teardown();
    if (g_game_api) g_game_api->game_shutdown();
    kv_wmgr_close_window();
    if (g_config.game_shutdown) g_config.game_shutdown(set_game_api);
    kv_lua_shutdown();
    kv_aux_shutdown();
    delete g_video_driver;
    g_video_driver = nullptr;
    kv_wmgr_set_video_driver(nullptr);

    std::fputs("(exit code 0)\n", stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

void kv_set_run_config(const kv_RunConfig& config) { g_config = config; }

void kv_set_command_line(int argc, const char* const* argv) {
    g_command_line.assign(argv, argv + argc);
}

int kv_get_argc() { return static_cast<int>(g_command_line.size()); }

kv_str kv_get_argv(int index) {
    if (index < 0 || index >= kv_get_argc()) return kv_str();
    return g_command_line[static_cast<size_t>(index)];
}

bool kv_has_argument(const kv_str& argument) {
    for (const kv_str& arg : g_command_line)
        if (arg == argument) return true;
    return false;
}

std::optional<kv_str> kv_get_argument_value(const kv_str& option) {
    for (size_t i = 0; i + 1 < g_command_line.size(); ++i)
        if (g_command_line[i] == option) return g_command_line[i + 1];
    return std::nullopt;
}

float kv_get_frame_delta() { return static_cast<float>(g_loop.frame_delta); }
void kv_set_frame_delta(float delta) { g_loop.frame_delta = delta; }
float kv_get_fixed_step() { return FIXED_STEP; }
int32_t kv_get_fps() { return g_loop.fps; }

GameAPI* kv_get_game_api() { return g_game_api; }

GameAPI::~GameAPI() {
    if (g_game_api == this) g_game_api = nullptr;
}

void kv_request_stop() { g_stop_requested = 1; }

int kv_run() {
    g_loop = LoopState();

    // 1. Display and video driver objects; nothing is opened yet.
    kv_Display* display = g_config.create_display ? g_config.create_display() : nullptr;
    g_video_driver = g_config.create_video_driver ? g_config.create_video_driver() : nullptr;

    // 2. The game's services and its execution head.
    if (g_config.game_init) g_config.game_init(set_game_api);

    // 3. Audio. A headless run (dedicated server, CI, benchmarks) has nobody listening and
    // often no sound hardware, so it opens no device; the service then stays silent.
    if (!g_config.headless) kv_aux_init();

    // 4-6. Register the display and driver, open the window, start the frame clock.
    kv_wmgr_instantiate_display(display);
    kv_wmgr_set_video_driver(g_video_driver);
    kv_wmgr_open_window();
    if (kv_Display* d = kv_wmgr_get_display()) g_loop.last_clock = d->get_time();

    // 7. The object tree.
    wtree_init();

    // 8. The script runtime.
    kv_lua_init();

    // 9. A stall during start-up ends the process before the game starts.
    stall_check(0);

    // 10-11.
    kv_OSI::get_instance()->create_user_data_dir();
    if (g_game_api) g_game_api->game_init();

#ifdef __EMSCRIPTEN__
    // The browser owns the loop: a frame per animation frame, run after kv_run has returned.
    emscripten_set_main_loop(
        [] {
            if (run_frame()) return;
            emscripten_cancel_main_loop();
            finish_run();
        },
        0, 0);
    return 0;
#else
    while (run_frame()) {
    }
    return finish_run();
#endif
}
