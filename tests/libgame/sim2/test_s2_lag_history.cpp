// Lag compensation: a bullet of a client that predicts is judged against the characters where
// that client saw them (up to the cap), walls as they are; everyone else's bullets as before.
#include <functional>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_effects.h"
#include "libgame/sim2/s2_lag_history.h"
#include "tests/support/sim_harness.h"

namespace {

int64_t g_clock_ms = 0;
int64_t scripted_clock() { return g_clock_ms; }

// The target's path: at A until 130 ms before the present, at B from 120 ms to 60 ms before it,
// at C from 50 ms before it on. One record every 10 ms.
constexpr int64_t START_MS = 1'000'000, NOW_MS = START_MS + 200;
constexpr kv_vec2 A{300, -200}, B{300, 0}, C{300, 200};
kv_vec2 target_place(int64_t time) { return time <= NOW_MS - 130 ? A : (time <= NOW_MS - 60 ? B : C); }

struct RewindCase {
    const char* name;
    int32_t cap_ms;
    int64_t drawn_age_ms;  // how long before the present the shooter's client was drawing
    bool predicting;
    kv_vec2 aim;
    bool hit;
    bool wall;  // a miss that goes on to a wall (the one behind A, or one put before B)
    std::function<void(kd_SimHarness&, Sim_DuvedCharacter* target)> after_history = {};
    std::function<void(Sim_DuvedCharacter* target, int64_t time)> before_each_tick = {};
};

float degrees_to(kv_vec2 to) { return std::atan2(to.y, to.x) * 180.0f / 3.14159265f; }

TEST(SimLagHistory, RewindTable) {
    const RewindCase cases[] = {
        {"within the cap: hit where it was", 200, 150, true, A, true, false},
        {"within the cap: missed where it is now", 200, 150, true, C, false, false},
        {"between two records: hit where it was", 200, 125, true, {300, -100}, true, false},
        {"past the cap: judged at the cap", 100, 150, true, B, true, false},
        {"past the cap: missed where it was", 100, 150, true, A, false, true},
        {"died meanwhile", 200, 150, true, A, false, true,
         [](kd_SimHarness&, Sim_DuvedCharacter* target) { target->kill(false); }},
        {"respawned: not hit at its old place", 200, 150, true, A, false, true,
         [](kd_SimHarness&, Sim_DuvedCharacter* target) {
             target->kill(false);
             target->respawn();
         }},
        {"behind a wall longer ago than the cap", 100, 150, true, B, false, true,
         [](kd_SimHarness& sim, Sim_DuvedCharacter*) { sim.add_wall({150, 0}, {10, 60}); }},
        {"knocked off its collider then", 200, 150, true, A, false, true, {},
         [](Sim_DuvedCharacter* target, int64_t time) {
             if (time <= NOW_MS - 130) target->apply_knockback({0, 0}, Sim_Motion::HEAVY_KNOCKBACK, 1.0f, 0.0f);
         }},
        {"a shooter that does not predict: judged now", 200, 150, false, C, true, false},
        {"a shooter that does not predict: missed where it was", 200, 150, false, A, false, true},
        {"no cap: judged now", 0, 150, true, C, true, false},
    };
    for (const RewindCase& c : cases) {
        SCOPED_TRACE(c.name);
        kd_SimHarness sim(1);
        Sim_WorldSpace::set_lag_history_clock(scripted_clock);
        Sim_WorldSpace::set_lag_compensation_ms(c.cap_ms);
        Sim_DuvedCharacter* shooter = sim.add_peer(1, {0, 0});
        Sim_DuvedCharacter* target = sim.add_peer(2, A);
        // A wall behind the old place: the target in front of it is touched first.
        sim.add_wall({420, -200}, {10, 200});
        for (g_clock_ms = START_MS; g_clock_ms <= NOW_MS; g_clock_ms += 10) {
            target->set_position(target_place(g_clock_ms));
            if (c.before_each_tick) c.before_each_tick(target, g_clock_ms);
            sim.tick();
        }
        ASSERT_EQ(Sim_WorldSpace::lag_history_now(), NOW_MS);
        if (c.after_history) c.after_history(sim, target);
        KelPeer* peer = get_peer(1);
        peer->predicting = c.predicting;
        peer->drawn_server_time = NOW_MS - c.drawn_age_ms;
        take_broadcast_effects();

        const Sim_BulletProperties bullet = kd_test_weapon(60000, 600, 10).bullet_properties;
        const uint64_t id = Sim_WorldSpace::create_wbullet_projectile(bullet, {0, 0}, degrees_to(c.aim), shooter->id, 1);
        const int32_t expected_rewind = c.predicting ? std::min<int32_t>(c.cap_ms, static_cast<int32_t>(c.drawn_age_ms)) : 0;
        EXPECT_EQ(Sim_WorldSpace::get_wbullet_table().at(id).rewind_ms, expected_rewind);
        sim.tick();

        EXPECT_EQ(target->health < target->max_health, c.hit);
        EXPECT_FLOAT_EQ(shooter->health, shooter->max_health);
        // The touch effect is where the bullet met the target (or the wall) as the shooter saw it.
        std::vector<PKTEffectPositionFlag> touches;
        for (const EffectRecord& e : take_broadcast_effects()) {
            PKTEffectPositionFlag touch;
            if (pkt_effect_kind(e) == EFFECT_TOUCH && pkt_read_effect(e.payload, touch)) touches.push_back(touch);
        }
        ASSERT_EQ(touches.size(), c.hit || c.wall ? 1u : 0u);
        if (touches.empty()) continue;
        EXPECT_EQ(touches[0].flag, c.hit ? 1 : 0);
        if (c.hit) {
            const kv_vec2 aim = c.aim * (1.0f / std::sqrt(c.aim.x * c.aim.x + c.aim.y * c.aim.y));
            const kv_vec2 expected = c.aim - aim * 32.0f;
            EXPECT_NEAR(touches[0].position.x, expected.x, 0.5f);
            EXPECT_NEAR(touches[0].position.y, expected.y, 0.5f);
        }
    }
}

// Where a character was, between two records and beyond both ends of the history.
TEST(SimLagHistory, PastPositionsAreInterpolatedBetweenTheRecordsAroundThem) {
    kd_SimHarness sim(1);
    Sim_WorldSpace::set_lag_history_clock(scripted_clock);
    Sim_DuvedCharacter* c = sim.add_peer(3, {0, 0});
    for (int i = 0; i <= 40; ++i) {
        g_clock_ms = START_MS + 10 * i;
        c->set_position({static_cast<float>(10 * i), 0});
        sim.tick();
    }
    struct Row {
        int64_t time;
        float x;
    };
    // 32 records are kept: the oldest is the ninth tick's.
    for (const Row& r : {Row{START_MS + 400, 400}, Row{START_MS + 395, 395}, Row{START_MS + 303, 303},
                         Row{START_MS + 500, 400}, Row{START_MS + 90, 90}, Row{START_MS, 90}}) {
        const std::optional<kv_vec2> p = Sim_WorldSpace::past_position(3, r.time, c->life_count);
        ASSERT_TRUE(p) << r.time;
        EXPECT_NEAR(p->x, r.x, 1e-3f) << r.time;
    }
    EXPECT_FALSE(Sim_WorldSpace::past_position(3, START_MS + 300, c->life_count + 1));
    EXPECT_FALSE(Sim_WorldSpace::past_position(4, START_MS + 300, 0));
}

}  // namespace
