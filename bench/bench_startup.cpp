// Start-up to the first frame of a headless dedicated server: kv_run with the game's real
// entry functions and the headless display, stopped at the end of the first frame.
// Compared with nothing but itself; the goal is under 50 ms. Process creation and dynamic
// loading are not included.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "kavel/kgl/kgl_video_null.h"
#include "kavel/kv_display_headless.h"
#include "kavel/kv_main.h"
#include "kavel/kv_osi_linux.h"
#include "libgame/game_main.h"

namespace {

std::chrono::steady_clock::time_point g_first_frame;
bool g_first_seen = false;

class FirstFrameDisplay : public kv_Display_Headless {
public:
    void present() override {
        g_first_seen = true;
        g_first_frame = std::chrono::steady_clock::now();
    }
    bool should_close() override { return g_first_seen; }
};

kv_Display* make_display() { return new FirstFrameDisplay(); }
kgl_VideoDriver* make_driver() { return new kgl_VideoDriver_Null(); }

void BM_StartupToFirstFrame(benchmark::State& state) {
    static kv_OSI_Linux osi;
    kv_OSI::set_instance(&osi);
    char tmpl[] = "/tmp/kdbench_XXXXXX";
    setenv("XDG_DATA_HOME", mkdtemp(tmpl), 1);
    const char* args[] = {"keldrift", "--server", "--headless"};
    kv_set_command_line(3, args);
    kv_RunConfig config;
    config.headless = true;
    config.create_display = make_display;
    config.create_video_driver = make_driver;
    config.game_init = _kv_game_init;
    config.game_shutdown = _kv_game_shutdown;
    kv_set_run_config(config);

    // kv_run prints; its lines go to /dev/null so that the table stays readable.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int devnull = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        g_first_seen = false;
        dup2(devnull, STDOUT_FILENO);
        const auto start = std::chrono::steady_clock::now();
        kv_run();
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        state.SetIterationTime(std::chrono::duration<double>(g_first_frame - start).count());
    }
    close(devnull);
    close(saved);
}

}  // namespace

BENCHMARK(BM_StartupToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
