// World states for the renderer benchmarks: 25 characters on a 5 x 5 grid around the origin
// and 100 bullets flying across the screen, moving a little with every tick.
#pragma once

#include <cmath>

#include "libgame/client/s2_render.h"
#include "libgame/net/kelnet_msg.h"

inline constexpr int KD_BENCH_CHARACTERS = 25;
inline constexpr int KD_BENCH_BULLETS = 100;
inline constexpr int16_t KD_BENCH_VIEW_ID = 13;  // the middle of the grid, near the origin

inline int64_t kd_bench_server_time(int64_t tick) { return 1000000 + tick * 16; }

inline WorldStateRecord kd_bench_world_state(int64_t tick, int characters = KD_BENCH_CHARACTERS,
                                             int bullets = KD_BENCH_BULLETS) {
    WorldStateRecord s;
    s.server_time = kd_bench_server_time(tick);
    s.view_id = KD_BENCH_VIEW_ID;
    const float t = static_cast<float>(tick);
    for (int i = 0; i < characters; ++i) {
        CharacterRecord c;
        c.sim_id = static_cast<int16_t>(i + 1);
        c.pose = {static_cast<float>(i % 5) * 120.0f - 240.0f + std::sin(t * 0.05f + i) * 20.0f,
                  static_cast<float>(i / 5) * 120.0f - 240.0f, std::fmod(t * 3.0f + i * 15.0f, 360.0f)};
        c.aim_point = {50, 50};
        c.running = true;
        s.characters.push_back(c);
    }
    for (int i = 0; i < bullets; ++i) {
        BulletRecord b;
        b.bullet_id = i + 1;
        b.type = static_cast<int8_t>(i % 3);
        b.pose = {std::fmod(static_cast<float>(i * 37) + t * 40.0f, 1800.0f) - 900.0f,
                  static_cast<float>(i * 53 % 1000) - 500.0f, static_cast<float>(i * 7 % 360)};
        s.bullets.push_back(b);
    }
    return s;
}

// The MSG_WORLD_STATE envelope of that state (the registry must be up).
inline PKTByteVector kd_bench_world_state_bytes(int64_t tick) { return pkt_encode_record(kd_bench_world_state(tick)); }
