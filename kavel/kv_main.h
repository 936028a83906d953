// Process start-up, the main loop with its fixed steps, and shutdown (kv_run).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kavel/kv_gameapi.h"
#include "kavel/kv_types.h"

class kv_Display;
class kgl_VideoDriver;

// What kv_run builds on: how to make the display and the video driver, and the game's
// two entry functions. The entry point fills it before handing control to kv_run.
struct kv_RunConfig {
    kv_Display* (*create_display)() = nullptr;
    kgl_VideoDriver* (*create_video_driver)() = nullptr;
    kv_game_entry_fn game_init = nullptr;
    kv_game_entry_fn game_shutdown = nullptr;
    // Opens no audio device: a headless run (dedicated server, CI, benchmarks) has nobody listening.
    bool headless = false;
};

void kv_set_run_config(const kv_RunConfig& config);

// Records the process arguments, the program path first.
void kv_set_command_line(int argc, const char* const* argv);
int kv_get_argc();
kv_str kv_get_argv(int index);  // empty when out of range
bool kv_has_argument(const kv_str& argument);
// The argument after the first `option` ("--connect HOST:PORT"); none when the option is absent
// or has nothing after it.
std::optional<kv_str> kv_get_argument_value(const kv_str& option);

// Runs start-up, the loop and shutdown; returns 0. A stall ends the process with its code.
int kv_run();

// Clock and rates for other modules.
float kv_get_frame_delta();
// Headless drivers that run one frame per fixed step, outside kv_run, set the frame delta themselves.
void kv_set_frame_delta(float delta);
float kv_get_fixed_step();
int32_t kv_get_fps();

#define KV_VERSION_NUMBER "2026.0.6a.128.dev"
inline constexpr const char* KV_VERSION_STRING = KV_VERSION_NUMBER;
inline constexpr const char* KV_VERSION_TEXT = "KavelGame version " KV_VERSION_NUMBER;
inline constexpr uint64_t KV_VERSION_HASH = 0x202606a12801ull;

// Asks the loop to stop as a window close does (used by SIGINT/SIGTERM; async-signal-safe).
void kv_request_stop();
