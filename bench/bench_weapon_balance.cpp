// Weapon balance, measured in the simulation. Every shipped weapon document (the server's own list
// of cfg/w_* documents) is handed to one character who fights a second character of full health on
// open ground in the simulation harness, so the figures hold everything the game does: fire-rate
// timers counted in ticks, spread, pellets, recoil on the shooter, knockback on the target, bullet
// flight and reloads.
//
// - TimeToKill/<weapon>/<range>: the target stands 150, 500 or 1200 units away; the shooter aims at
//   its centre every tick and works the trigger in the weapon's discipline: an automatic is held, a
//   semi-automatic is pressed on the first tick the weapon takes the shot (and released in between),
//   and an empty magazine is reloaded by pulling the trigger. ttk_s runs from the tick the first
//   projectile leaves to the tick the target's health reaches 0, reloads and flight included (mean
//   over the trials that killed); kills is the share of trials that killed within 10 s of firing;
//   hit_rate is projectiles that hit over projectiles fired, each pellet counting one, with the
//   bullets still in flight at the kill followed to their end.
// - Strafing/<weapon>/<range>: the same while the shooter runs across the line of fire at full
//   speed, turning every 0.75 s. Its hit rate at 500 units is the weapon's forgiveness.
// - Mobility/<weapon>: speed, the mean speed (units/s) of a character running forward for 10 s
//   while firing that way (no document carries a move speed: every carrier runs at the same
//   base speed, and recoil, knockback and reloads slow it); speed_ratio, that distance over the
//   distance of the same run without firing; draw_s, the time from selecting the weapon to its
//   first projectile.
//
// Compared with: paper_ttk_s, the time to kill the document promises when every projectile hits at
// point blank, so that each measured time reads as a ratio to it. After the tables a summary gives
// each weapon's figure on every axis and marks the best one with '*'. Runs from the repository
// root (cfg/ is read there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_content.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_peer_db.h"
#include "tests/support/sim_harness.h"

namespace {

constexpr int TRIALS = 24;
constexpr int FIRING_TICKS = 600;      // 10 s
constexpr int SETTLE_TICKS = 180;      // bullets in flight when the firing stops still land
constexpr int STRAFE_LEG_TICKS = 45;   // 0.75 s each way
constexpr float RANGES[] = {150.0f, 500.0f, 1200.0f};
constexpr float FORGIVENESS_RANGE = 500.0f;
constexpr uint16_t SHOOTER = 1;
constexpr uint16_t TARGET = 2;

double seconds(double ticks) { return ticks * static_cast<double>(FIXED_STEP); }

// The shooter's trigger finger for one weapon.
class Trigger {
public:
    void work(InputRecord& input, const Sim_Weapon& weapon) {
        bool down = true;
        if (weapon.configuration.stats.semi_automatic) {
            const bool takes_it = weapon.rounds > 0 ? weapon.ready && !weapon.switching && weapon.burst_remaining == 0
                                                    : !weapon.reloading;
            down = takes_it && !_down;
        }
        input.fire = down;
        input.fire_pressed = down && !_down;
        _down = down;
    }

private:
    bool _down = false;
};

// A shooter at the origin holding the weapon in slot 0; counts the projectiles that leave and the
// touches on characters (the shooter's own bullets never touch the shooter).
class Range {
public:
    Range(const Sim_WeaponConfig& config, uint64_t seed) : sim(seed) {
        shooter = sim.add_peer(SHOOTER, {0, 0});
        weapon = sim.add_weapon(config, {0, 0});
        shooter->_sim_weapon_collect(weapon);
    }

    void tick(const InputRecord& input) {
        sim.send_input(SHOOTER, input);
        sim.tick();
        uint64_t newest = _newest_bullet;
        for (const auto& [id, bullet] : Sim_WorldSpace::get_wbullet_table()) {
            if (id <= _newest_bullet) continue;
            ++fired;
            newest = std::max(newest, id);
        }
        _newest_bullet = newest;
        for (const EffectRecord& e : take_broadcast_effects()) {
            PKTEffectPositionFlag touch;
            if (pkt_effect_kind(e) == EFFECT_TOUCH && pkt_read_effect(e.payload, touch) && touch.flag) ++hits;
        }
        take_targeted_effects();
    }

    kd_SimHarness sim;
    Sim_DuvedCharacter* shooter = nullptr;
    Sim_Weapon* weapon = nullptr;
    int fired = 0;
    int hits = 0;

private:
    uint64_t _newest_bullet = 0;
};

enum class Footwork { stand, strafe };

struct Engagement {
    bool killed = false;
    int ticks_to_kill = 0;
    int fired = 0;
    int hits = 0;
    float target_health = 0.0f;
};

Engagement engage(const Sim_WeaponConfig& config, float range, Footwork footwork, uint64_t seed) {
    Range r(config, seed);
    Sim_DuvedCharacter* target = r.sim.add_peer(TARGET, {range, 0});
    Trigger trigger;
    Engagement e;
    e.target_health = target->health;
    int first_shot = -1;
    for (int t = 0; t < FIRING_TICKS + SETTLE_TICKS; ++t) {
        const bool firing = !e.killed && t < FIRING_TICKS;
        if (!firing && Sim_WorldSpace::get_wbullet_table().empty()) break;
        InputRecord input;
        const kv_vec2 at = target->get_position();
        const kv_vec2 to = at - r.shooter->get_position();
        input.aim_angle = std::atan2(to.y, to.x) * (180.0f / KV_PI);
        input.aim_point_x = at.x;
        input.aim_point_y = at.y;
        if (footwork == Footwork::strafe) {
            const bool down = (t / STRAFE_LEG_TICKS) % 2 == 0;
            input.move_down = down;
            input.move_up = !down;
        }
        if (firing) trigger.work(input, *r.weapon);
        r.tick(input);
        if (first_shot < 0 && r.fired > 0) first_shot = t;
        if (!e.killed && target->health <= 0.0f) {
            e.killed = true;
            e.ticks_to_kill = t - first_shot;
        }
    }
    e.fired = r.fired;
    e.hits = r.hits;
    return e;
}

// Distance covered running forward (aiming the same way) for the firing time.
float run_distance(const Sim_WeaponConfig& config, bool firing, uint64_t seed) {
    Range r(config, seed);
    Trigger trigger;
    for (int t = 0; t < FIRING_TICKS; ++t) {
        InputRecord input;
        input.move_right = true;
        if (firing) trigger.work(input, *r.weapon);
        r.tick(input);
    }
    return r.shooter->get_position().x;
}

// Ticks from selecting the weapon (a second copy, in slot 1) to its first projectile.
int draw_ticks(const Sim_WeaponConfig& config, uint64_t seed) {
    Range r(config, seed);
    Sim_Weapon* drawn = r.sim.add_weapon(config, {0, 0});
    r.shooter->_sim_weapon_collect(drawn);
    Trigger trigger;
    for (int t = 0; t < FIRING_TICKS; ++t) {
        InputRecord input;
        input.weapon_slot = 1;
        trigger.work(input, *drawn);
        r.tick(input);
        if (r.fired > 0) return t;
    }
    return FIRING_TICKS;
}

// The document's promise: every projectile hits, no flight time, fire-rate timers not rounded to ticks.
double paper_ttk(const Sim_WeaponConfig& config, float health) {
    const Sim_WeaponStats& s = config.stats;
    const double per_trigger = config.bullet_properties.damage * std::max(1, s.burst_shots);
    const double triggers = std::ceil(health / per_trigger);
    return (triggers - 1.0) * s.actuate_interval + std::max(0, s.burst_shots - 1) * s.burst_shot_interval;
}

struct Cell {
    double ttk_s = NAN;  // mean over the trials that killed
    double kills = 0.0;  // share of trials that killed
    double hit_rate = 0.0;
};

struct Row {
    std::map<float, Cell> standing;
    std::map<float, Cell> strafing;
    double speed_ratio = NAN;
    double draw_s = NAN;
};

std::map<std::string, Row>& rows() {
    static std::map<std::string, Row> r;
    return r;
}

void bm_fight(benchmark::State& state, const Sim_WeaponConfig& config, float range, Footwork footwork) {
    int killed = 0, fired = 0, hits = 0;
    double kill_ticks = 0.0;
    float health = 0.0f;
    uint64_t seed = 1;
    for (auto _ : state) {
        const Engagement e = engage(config, range, footwork, seed++);
        health = e.target_health;
        if (e.killed) {
            ++killed;
            kill_ticks += e.ticks_to_kill;
        }
        fired += e.fired;
        hits += e.hits;
    }
    Cell cell;
    cell.ttk_s = killed > 0 ? seconds(kill_ticks / killed) : NAN;
    cell.kills = static_cast<double>(killed) / static_cast<double>(state.iterations());
    cell.hit_rate = fired > 0 ? static_cast<double>(hits) / fired : 0.0;
    (footwork == Footwork::stand ? rows()[config.asset_id].standing : rows()[config.asset_id].strafing)[range] = cell;
    state.counters["ttk_s"] = cell.ttk_s;
    state.counters["kills"] = cell.kills;
    state.counters["hit_rate"] = cell.hit_rate;
    state.counters["paper_ttk_s"] = paper_ttk(config, health);
    if (killed == 0) state.SetLabel("never kills within 10 s");
}

void bm_mobility(benchmark::State& state, const Sim_WeaponConfig& config) {
    double firing = 0.0, idle = 0.0, draw = 0.0;
    uint64_t seed = 1;
    for (auto _ : state) {
        firing += run_distance(config, true, seed);
        idle += run_distance(config, false, seed);
        draw += draw_ticks(config, seed);
        ++seed;
    }
    Row& row = rows()[config.asset_id];
    row.speed_ratio = firing / idle;
    row.draw_s = seconds(draw / static_cast<double>(state.iterations()));
    state.counters["speed"] = firing / static_cast<double>(state.iterations()) / seconds(FIRING_TICKS);
    state.counters["speed_ratio"] = row.speed_ratio;
    state.counters["draw_s"] = row.draw_s;
    state.counters["switch_s"] = config.stats.switch_interval;
}

// One column of the summary: the figure of a row, whether it may be the best, and which way is better.
struct Axis {
    const char* title;
    std::function<double(const Row&)> figure;
    std::function<bool(const Row&)> eligible;
    bool lower_is_better;
};

Axis time_to_kill_axis(const char* title, float range) {
    return {title, [range](const Row& r) { return r.standing.count(range) ? r.standing.at(range).ttk_s : NAN; },
            [range](const Row& r) { return r.standing.count(range) && r.standing.at(range).kills == 1.0; }, true};
}

void print_summary(const std::vector<Sim_WeaponConfig>& weapons) {
    const std::vector<Axis> axes = {
        time_to_kill_axis("ttk@150 s", 150.0f),
        time_to_kill_axis("ttk@500 s", 500.0f),
        time_to_kill_axis("ttk@1200 s", 1200.0f),
        {"strafe hit@500",
         [](const Row& r) { return r.strafing.count(FORGIVENESS_RANGE) ? r.strafing.at(FORGIVENESS_RANGE).hit_rate : NAN; },
         [](const Row& r) { return r.strafing.count(FORGIVENESS_RANGE) != 0; }, false},
        {"speed firing", [](const Row& r) { return r.speed_ratio; }, [](const Row& r) { return !std::isnan(r.speed_ratio); },
         false},
        {"draw s", [](const Row& r) { return r.draw_s; }, [](const Row& r) { return !std::isnan(r.draw_s); }, true},
    };
    std::vector<const Row*> best(axes.size(), nullptr);
    for (size_t i = 0; i < axes.size(); ++i)
        for (const auto& [id, row] : rows()) {
            if (!axes[i].eligible(row)) continue;
            const double v = axes[i].figure(row);
            const double b = best[i] ? axes[i].figure(*best[i]) : NAN;
            if (!best[i] || (axes[i].lower_is_better ? v < b : v > b)) best[i] = &row;
        }

    std::printf("\nThe best weapon on each axis has a '*'. A time to kill in brackets did not kill in every trial;\n"
                "'-' never killed.\n%-15s", "weapon");
    for (const Axis& a : axes) std::printf(" %15s", a.title);
    std::printf("\n");
    for (const Sim_WeaponConfig& w : weapons) {
        const auto it = rows().find(w.asset_id);
        if (it == rows().end()) continue;
        std::printf("%-15s", w.asset_id.c_str());
        for (size_t i = 0; i < axes.size(); ++i) {
            const double v = axes[i].figure(it->second);
            char text[32];
            if (std::isnan(v))
                std::snprintf(text, sizeof text, "-");
            else if (!axes[i].eligible(it->second))
                std::snprintf(text, sizeof text, "(%.2f)", v);
            else
                std::snprintf(text, sizeof text, "%s%.2f", best[i] == &it->second ? "*" : "", v);
            std::printf(" %15s", text);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const kd_BenchContent content;
    const std::vector<Sim_WeaponConfig> weapons = sim_read_weapon_cfg_list();
    if (weapons.empty()) {
        std::fprintf(stderr, "no weapon documents in cfg/ (run from the repository root)\n");
        return 1;
    }
    for (const Sim_WeaponConfig& w : weapons)
        for (const float range : RANGES)
            benchmark::RegisterBenchmark(("TimeToKill/" + w.asset_id + "/" + std::to_string(static_cast<int>(range))).c_str(),
                                         bm_fight, w, range, Footwork::stand)
                ->Iterations(TRIALS)
                ->Unit(benchmark::kMillisecond);
    for (const Sim_WeaponConfig& w : weapons)
        for (const float range : RANGES)
            benchmark::RegisterBenchmark(("Strafing/" + w.asset_id + "/" + std::to_string(static_cast<int>(range))).c_str(),
                                         bm_fight, w, range, Footwork::strafe)
                ->Iterations(TRIALS)
                ->Unit(benchmark::kMillisecond);
    for (const Sim_WeaponConfig& w : weapons)
        benchmark::RegisterBenchmark(("Mobility/" + w.asset_id).c_str(), bm_mobility, w)
            ->Iterations(4)
            ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary(weapons);
    return 0;
}
