// Lag compensation, measured in the simulation with the server's own code: a shooter holding the
// shipped rifle fires at a target 500 units away that strafes across the line of fire (legs of
// 0.4 to 1 s, drawn with the trial's seed), at 0 and 100 ms of round trip, with the compensation
// off (lagCompensationMs 0) and on (200, the default).
//
// The shooter plays as the game's predicting client does, with a player's aim. It draws the
// world the render delay (50 ms) behind the server, or as late as the snapshots arrive when half
// the round trip is longer; it leads the target where it draws it by the drawn velocity over the
// bullet's flight, and says which server time it was drawing; its
// input reaches the server half a round trip later, where the bullet is judged against the target
// as the shooter saw it (compensation on) or as it stands (off). The target's health is restored
// every tick, so that it never dies.
//
// hit_rate: projectiles that touched the target over projectiles fired. After the table, the
// difference at 100 ms with compensation on from the rate at 0 ms (goal: within 5 points).
// Runs from the repository root (cfg/ is read there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "bench/bench_content.h"
#include "kavel/kv_mathfunc.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_lag_history.h"
#include "tests/support/sim_harness.h"

namespace {

constexpr int TRIALS = 48;
constexpr int FIRING_TICKS = 600;  // 10 s
constexpr int SETTLE_TICKS = 120;
constexpr float RANGE = 500.0f;
constexpr float STRAFE_LIMIT = 220.0f;  // the target turns back beyond this distance from the line
constexpr int64_t RENDER_DELAY_MS = 50;
constexpr int64_t LEAD_SAMPLE_MS = 50;  // the drawn velocity is taken over this much drawn time
constexpr int32_t COMPENSATION_ON_MS = 200;
constexpr uint16_t SHOOTER = 1;
constexpr uint16_t TARGET = 2;
constexpr int64_t START_MS = 1'000'000;

int64_t g_clock_ms = START_MS;
int64_t scripted_clock() { return g_clock_ms; }

int64_t tick_ms(int tick) { return START_MS + tick * 1000 / 60; }

struct Outcome {
    int fired = 0;
    int hits = 0;
};

// One trial: ticks of the server, each with the inputs that arrive in it.
Outcome duel(const Sim_WeaponConfig& rifle, int64_t rtt_ms, int32_t compensation_ms, uint32_t seed) {
    kd_SimHarness sim(seed);
    Sim_WorldSpace::set_lag_history_clock(scripted_clock);
    Sim_WorldSpace::set_lag_compensation_ms(compensation_ms);
    Sim_DuvedCharacter* shooter = sim.add_peer(SHOOTER, {0, 0});
    Sim_DuvedCharacter* target = sim.add_peer(TARGET, {RANGE, 0});
    Sim_Weapon* weapon = sim.add_weapon(rifle, {0, 0});
    shooter->_sim_weapon_collect(weapon);
    KelPeer* peer = get_peer(SHOOTER);
    peer->predicting = true;

    const int64_t seen_delay_ms = std::max(RENDER_DELAY_MS, rtt_ms / 2);
    struct InFlight {
        int64_t arrives_ms;
        int64_t drawn_ms;
        InputRecord input;
    };
    std::deque<InFlight> inputs;
    std::map<int64_t, kv_vec2> target_path;  // server time -> where the target was after that tick
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> leg_ticks(24, 60);
    bool down = true;
    int leg_left = leg_ticks(rng);
    uint64_t newest_bullet = 0;
    Outcome outcome;

    for (int t = 0; t < FIRING_TICKS + SETTLE_TICKS; ++t) {
        g_clock_ms = tick_ms(t);
        // The shooter's client, this tick: leads the target from where it draws it, by the
        // target's drawn velocity over the bullet's flight.
        if (t < FIRING_TICKS) {
            const int64_t drawn_ms = g_clock_ms - seen_delay_ms;
            const auto seen_at = [&](int64_t time) {
                const auto seen = target_path.upper_bound(time);
                return seen == target_path.begin() ? kv_vec2{RANGE, 0} : std::prev(seen)->second;
            };
            const kv_vec2 seen = seen_at(drawn_ms);
            const kv_vec2 velocity = (seen - seen_at(drawn_ms - LEAD_SAMPLE_MS)) * (1000.0f / LEAD_SAMPLE_MS);
            const kv_vec2 from = shooter->get_position();
            const float flight_s = kv_length(seen - from) / rifle.bullet_properties.travel_speed;
            const kv_vec2 at = seen + velocity * flight_s - from;
            InputRecord input;
            input.aim_angle = std::atan2(at.y, at.x) * (180.0f / KV_PI);
            input.aim_point_x = from.x + at.x;
            input.aim_point_y = from.y + at.y;
            input.fire = true;
            inputs.push_back({g_clock_ms + rtt_ms / 2, drawn_ms, input});
        }
        while (!inputs.empty() && inputs.front().arrives_ms <= g_clock_ms) {
            sim.send_input(SHOOTER, inputs.front().input);
            peer->drawn_server_time = inputs.front().drawn_ms;
            inputs.pop_front();
        }
        if (t >= FIRING_TICKS) sim.send_input(SHOOTER, InputRecord{});

        InputRecord strafe;
        if (--leg_left <= 0 || std::abs(target->get_position().y) > STRAFE_LIMIT) {
            down = target->get_position().y > STRAFE_LIMIT ? false : (target->get_position().y < -STRAFE_LIMIT ? true : !down);
            leg_left = leg_ticks(rng);
        }
        strafe.move_down = down;
        strafe.move_up = !down;
        sim.send_input(TARGET, strafe);

        sim.tick();
        target->health = target->max_health;
        target_path[g_clock_ms] = target->get_position();
        for (const auto& [id, bullet] : Sim_WorldSpace::get_wbullet_table())
            if (id > newest_bullet) {
                ++outcome.fired;
                newest_bullet = id;
            }
        for (const EffectRecord& e : take_broadcast_effects()) {
            PKTEffectPositionFlag touch;
            if (pkt_effect_kind(e) == EFFECT_TOUCH && pkt_read_effect(e.payload, touch) && touch.flag) ++outcome.hits;
        }
        take_targeted_effects();
    }
    Sim_WorldSpace::set_lag_history_clock(nullptr);
    return outcome;
}

std::map<std::pair<int64_t, int32_t>, double>& rates() {
    static std::map<std::pair<int64_t, int32_t>, double> r;
    return r;
}

void bm_duel(benchmark::State& state, const Sim_WeaponConfig& rifle, int64_t rtt_ms, int32_t compensation_ms) {
    int fired = 0, hits = 0;
    uint32_t seed = 1;
    for (auto _ : state) {
        const Outcome o = duel(rifle, rtt_ms, compensation_ms, seed++);
        fired += o.fired;
        hits += o.hits;
    }
    const double rate = fired > 0 ? static_cast<double>(hits) / fired : 0.0;
    rates()[{rtt_ms, compensation_ms}] = rate;
    state.counters["hit_rate"] = rate;
    state.counters["fired"] = fired;
}

}  // namespace

int main(int argc, char** argv) {
    const kd_BenchContent content;
    const Sim_WeaponConfig rifle = kd_shipped_weapon("w_rifle");
    if (rifle.asset_id.empty()) {
        std::fprintf(stderr, "no w_rifle document in cfg/ (run from the repository root)\n");
        return 1;
    }
    for (const int64_t rtt : {0, 100})
        for (const int32_t compensation : {0, COMPENSATION_ON_MS})
            benchmark::RegisterBenchmark(("StrafingTarget/rtt_ms:" + std::to_string(rtt) +
                                          "/compensation_ms:" + std::to_string(compensation))
                                             .c_str(),
                                         bm_duel, rifle, rtt, compensation)
                ->Iterations(TRIALS)
                ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& r = rates();
    if (r.size() == 4) {
        const double at_zero = r.at({0, COMPENSATION_ON_MS});
        std::printf("\nhit rate at 100 ms minus at 0 ms: %+.1f points with the compensation, %+.1f without\n",
                    100.0 * (r.at({100, COMPENSATION_ON_MS}) - at_zero), 100.0 * (r.at({100, 0}) - r.at({0, 0})));
    }
    return 0;
}
