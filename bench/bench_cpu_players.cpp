// Computer players on the shipped maps. The table of benchmarks is one server tick (the world's
// pre-tick, the tree's fixed step with physics, the post-tick) with 24 computer players on
// m_unnamed04: level 3 fighting, beside level 0 standing (the goal is at most 1.5 ms a tick for
// level 3). "Match" runs the arena, where the dead wait for the next round; "Brawl" has no game
// mode, so nobody dies and all 24 keep looking, walking and firing (the worst case). After it, a table of 100 seeded first rounds of four computer
// players (level 2, the default) on each shipped map: rounds a minute, kills per weapon and
// the mean time to the first kill. Runs from the repository root.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

#include "kavel/kv_msg.h"
#include "kavel/kv_osi_linux.h"
#include "kavel/kv_xcfg.h"
#include "libgame/sim2/gmode/gamemode_arena.h"
#include "tests/support/sim_harness.h"

namespace {

void quiet(const kv_str&, uint64_t) {}

constexpr int TICKS_PER_SECOND = 60;
constexpr int TICK_BOTS = 24;
constexpr int TABLE_ROUNDS = 100;
constexpr int TABLE_BOTS = 4;
constexpr int TABLE_LEVEL = 2;

GameMode_Arena* arena() { return dynamic_cast<GameMode_Arena*>(Sim_WorldSpace::get_game_mode()); }

void bm_tick(benchmark::State& state) {
    const auto level = static_cast<int32_t>(state.range(0));
    kd_ShippedMap world("m_unnamed04", 5, true);
    for (int i = 1; i <= TICK_BOTS; ++i) world.add_bot(static_cast<uint16_t>(i), {0, 0}, level);
    // Past the start delay and into the first round's fighting.
    world.sim().run(8 * TICKS_PER_SECOND);
    for (auto _ : state) world.sim().tick();
    state.counters["rounds"] = arena()->get_rounds();
}

void bm_brawl(benchmark::State& state) {
    const auto level = static_cast<int32_t>(state.range(0));
    kd_ShippedMap world("m_unnamed04", 5);
    const kv_PolyData& spawns = world.setup().player_spawns;
    for (int i = 1; i <= TICK_BOTS; ++i)
        world.add_bot(static_cast<uint16_t>(i), spawns[static_cast<size_t>(i) % spawns.size()] + kv_vec2{0, 80.0f * (i / 16)},
                      level);
    const std::vector<Sim_WeaponConfig> weapons = sim_read_weapon_cfg_list();
    for (int i = 0; i < TICK_BOTS; ++i) {
        const Sim_WeaponConfig& weapon = weapons[static_cast<size_t>(i) % weapons.size()];
        world.sim().character(static_cast<uint16_t>(i + 1))->_sim_weapon_collect(world.sim().add_weapon(weapon, {0, 0}));
    }
    world.sim().run(2 * TICKS_PER_SECOND);
    for (auto _ : state) world.sim().tick();
    state.counters["bullets"] = static_cast<double>(Sim_WorldSpace::get_wbullet_table().size());
}

struct RoundStats {
    int rounds = 0;
    int drawn = 0;  // ran out of time
    double fight_seconds = 0.0;
    double first_kill_seconds = 0.0;
    int first_kills = 0;
    std::map<kv_str, int> kills_by_weapon;
};

// The first round of one seeded game, from its start to the last death (or its time limit).
void play_first_round(const kv_str& map_id, uint64_t seed, RoundStats& stats) {
    kd_ShippedMap world(map_id, seed, true);
    std::vector<Sim_DuvedCharacter*> bots;
    for (int i = 1; i <= TABLE_BOTS; ++i) bots.push_back(world.add_bot(static_cast<uint16_t>(i), {0, 0}, TABLE_LEVEL));
    kd_SimHarness& sim = world.sim();
    const int start_limit = 10 * TICKS_PER_SECOND;
    while (!arena()->is_in_progress() && sim.tick_count() < start_limit) sim.tick();
    if (!arena()->is_in_progress()) return;

    const int64_t start = sim.tick_count();
    const auto limit = static_cast<int64_t>(arena()->get_round_time_limit() * TICKS_PER_SECOND);
    std::vector<bool> alive(bots.size(), true);
    bool first_kill_seen = false;
    int living = TABLE_BOTS;
    while (living > 1 && sim.tick_count() - start < limit) {
        sim.tick();
        living = 0;
        for (size_t i = 0; i < bots.size(); ++i) {
            if (alive[i] && bots[i]->dead) {
                alive[i] = false;
                Sim_DuvedCharacter* killer = sim.character(bots[i]->killer);
                if (killer) stats.kills_by_weapon[killer->get_selected_weapon()->configuration.asset_id] += 1;
                if (!first_kill_seen) {
                    first_kill_seen = true;
                    stats.first_kill_seconds += static_cast<double>(sim.tick_count() - start) / TICKS_PER_SECOND;
                    stats.first_kills += 1;
                }
            }
            living += alive[i] ? 1 : 0;
        }
    }
    stats.rounds += 1;
    stats.drawn += living > 1 ? 1 : 0;
    stats.fight_seconds += static_cast<double>(sim.tick_count() - start) / TICKS_PER_SECOND;
}

void print_round_table() {
    std::printf("\n%d seeded first rounds of %d computer players (level %d) per map\n", TABLE_ROUNDS, TABLE_BOTS,
                TABLE_LEVEL);
    std::printf("%-12s %7s %6s %14s %16s %16s  %s\n", "map", "rounds", "drawn", "mean round s", "rounds/min",
                "first kill s", "kills per weapon");
    for (const char* map_id : {"m_unnamed04", "m_duel01"}) {
        RoundStats stats;
        for (int seed = 1; seed <= TABLE_ROUNDS; ++seed) play_first_round(map_id, static_cast<uint64_t>(seed), stats);
        const double mean_round = stats.rounds ? stats.fight_seconds / stats.rounds : 0.0;
        // The arena pauses 4 s between rounds.
        const double per_minute = mean_round > 0.0 ? 60.0 / (mean_round + GameMode_Arena::ROUND_DELAY) : 0.0;
        const double first_kill = stats.first_kills ? stats.first_kill_seconds / stats.first_kills : 0.0;
        kv_str weapons;
        for (const auto& [asset_id, kills] : stats.kills_by_weapon)
            weapons += asset_id + " " + std::to_string(kills) + "  ";
        std::printf("%-12s %7d %6d %14.1f %16.2f %16.1f  %s\n", map_id, stats.rounds, stats.drawn, mean_round,
                    per_minute, first_kill, weapons.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    kv_OSI_Linux osi;
    kv_OSI::set_instance(&osi);
    kv_set_print_hook(quiet);  // map generation and the game mode narrate every step
    benchmark::RegisterBenchmark("Brawl/24ComputerPlayers/level", bm_brawl)
        ->Arg(0)
        ->Arg(3)
        ->Iterations(3000)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Match/24ComputerPlayers/level", bm_tick)
        ->Arg(0)
        ->Arg(3)
        ->Iterations(3000)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_round_table();
    kv_set_print_hook(nullptr);
    kv_OSI::set_instance(nullptr);
    return 0;
}
