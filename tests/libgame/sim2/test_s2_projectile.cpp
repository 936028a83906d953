/*
 * Checks the bullet stepper of Sim_WorldSpace. A bullet is created with create_wbullet_projectile
 * and kd_SimHarness ticks the world. The outcome is read from a peer's snapshot, from the
 * characters' health and knockback, and from the broadcast effect queue. bullet() keeps the bullet
 * part of a test weapon, find_bullet() looks a bullet up by id in one snapshot, and touches()
 * turns the queue into touch effects. Tests that count touches drain the queue just before the
 * tick they check, because touches() consumes every queued effect.
 */
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_effects.h"
#include "tests/support/sim_harness.h"
#include "kavel/kv_wtree.h"
#include "tests/support/test_env.h"

namespace {

// In these tests a speed of 3000 moves a bullet 50 per tick, 18000 moves it 300 and 600 moves it
// 10. Distance is the range after which the bullet stops.
Sim_BulletProperties bullet(float speed, float distance, float damage) {
    return kd_test_weapon(speed, distance, damage).bullet_properties;
}

// Linear scan that returns a copy. The record's id is signed, so the id from
// create_wbullet_projectile is cast before comparing. nullopt means the bullet is not in that
// snapshot, for example after it was removed.
std::optional<BulletRecord> find_bullet(const WorldStateRecord& state, uint64_t id) {
    for (const BulletRecord& b : state.bullets)
        if (b.bullet_id == static_cast<int64_t>(id)) return b;
    return std::nullopt;
}

std::vector<PKTEffectPositionFlag> touches() {
    std::vector<PKTEffectPositionFlag> out;
    // take_broadcast_effects empties the whole queue, so effects of other kinds are lost here too.
    // A touch whose payload fails to read is skipped.
    for (const EffectRecord& e : take_broadcast_effects()) {
        PKTEffectPositionFlag touch;
        if (pkt_effect_kind(e) == EFFECT_TOUCH && pkt_read_effect(e.payload, touch)) out.push_back(touch);
    }
    return out;
}

// Range 100 at 50 per tick: the first tick ends at x 50 and the second step reaches exactly 100
// and stops there. The bullet still appears in that tick's snapshot. By the third tick it is
// removed and the bullet table is empty.
TEST(SimProjectile, ExactDistanceDeathIsInThatTicksSnapshotAndGoneFromTheNext) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* shooter = sim.add_peer(1, {0, 0});
    const uint64_t id = Sim_WorldSpace::create_wbullet_projectile(bullet(3000, 100, 10), {0, 0}, 0.0f, shooter->id, 1);

    sim.tick();
    auto b = find_bullet(sim.snapshot(1), id);
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->pose.x, 50.0f, 1e-3f);
    EXPECT_EQ(b->type, 1);

    sim.tick();
    const WorldStateRecord final_tick = sim.snapshot(1);
    b = find_bullet(final_tick, id);
    ASSERT_TRUE(b) << "a bullet that stopped is still shown in the tick it stopped";
    EXPECT_FLOAT_EQ(b->pose.x, 100.0f);
    EXPECT_FLOAT_EQ(b->pose.y, 0.0f);

    sim.tick();
    EXPECT_FALSE(find_bullet(sim.snapshot(1), id));
    EXPECT_TRUE(Sim_WorldSpace::get_wbullet_table().empty());
}

// The shooter stands at x 100, inside the first 300-unit segment, and is passed over unhurt. The
// wall is centred at x 200 and is 10 wide, so its near face is at 195, where the bullet stops and
// one touch with flag 0 is broadcast. Range 300 ends exactly at that segment's end and range 1000
// goes past it; both must stop at the wall.
TEST(SimProjectile, SegmentThroughItsShooterStopsAtTheWallBehind) {
    // The range either goes on or ends exactly at the end of this segment.
    for (float range : {1000.0f, 300.0f}) {
        kd_SimHarness sim(1);
        Sim_DuvedCharacter* shooter = sim.add_peer(1, {100, 0});
        sim.add_wall({200, 0}, {10, 200});
        sim.tick();
        // Discards what the setup tick broadcast, so that only the bullet's touch is counted
        // below.
        take_broadcast_effects();
        const uint64_t id =
            Sim_WorldSpace::create_wbullet_projectile(bullet(18000, range, 10), {0, 0}, 0.0f, shooter->id, 1);
        sim.tick();
        auto b = find_bullet(sim.snapshot(1), id);
        ASSERT_TRUE(b);
        EXPECT_NEAR(b->pose.x, 195.0f, 1e-3f) << range;
        EXPECT_FLOAT_EQ(shooter->health, 100.0f);
        const auto t = touches();
        ASSERT_EQ(t.size(), 1u) << range;
        EXPECT_EQ(t[0].flag, 0);
        EXPECT_NEAR(t[0].position.x, 195.0f, 1e-3f);
    }
}

// Both targets, at x 100 and 200, lie in the first 300-unit segment. Only one loses the 25 damage,
// and a single touch with flag 1 is broadcast, where the wall hit above gave flag 0.
TEST(SimProjectile, TwoCharactersInOneSegmentOnlyTheFirstReportedIsHurt) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* shooter = sim.add_peer(1, {-500, 0});
    Sim_DuvedCharacter* near_one = sim.add_peer(2, {100, 0});
    Sim_DuvedCharacter* far_one = sim.add_peer(3, {200, 0});
    sim.tick();
    // The stepper takes hits in the physics service's report order, which is not by distance.
    const GMPS_MultiRayResult expected = sim.physics().space_cast_world_multiray({0, 0}, {300, 0}, 4, 7);
    ASSERT_EQ(expected.hits.size(), 2u);
    const gm_Object* first = expected.hits[0].body_owner;

    Sim_WorldSpace::create_wbullet_projectile(bullet(18000, 1000, 25), {0, 0}, 0.0f, shooter->id, 1);
    take_broadcast_effects();
    sim.tick();
    // Choosing by the first reported owner keeps the test valid whichever order the physics
    // service returns.
    Sim_DuvedCharacter* hurt = first == near_one ? near_one : far_one;
    Sim_DuvedCharacter* spared = first == near_one ? far_one : near_one;
    EXPECT_FLOAT_EQ(hurt->health, 75.0f);
    EXPECT_FLOAT_EQ(spared->health, 100.0f);
    EXPECT_FLOAT_EQ(hurt->knockback_amount, 50.0f - 10.0f);  // applied, then one tick of damp
    EXPECT_GT(hurt->knockback_direction.x, 0.99f);
    const auto t = touches();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].flag, 1);
}

// Peer 7 fires at peer 9, which has 20 health, so the 25-damage hit kills. The callback records
// killer 7, the value given as the last argument of create_wbullet_projectile, and then calls
// kill(false) itself.
TEST(SimProjectile, KillingDamageCallsTheDeathCallbackWithTheKillersSimId) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* shooter = sim.add_peer(7, {0, 0});
    Sim_DuvedCharacter* target = sim.add_peer(9, {200, 0});
    std::vector<uint16_t> deaths;
    target->set_death_callback([&](Sim_DuvedCharacter* c) {
        deaths.push_back(c->killer);
        c->kill(false);
    });
    target->health = 20.0f;
    sim.tick();
    Sim_WorldSpace::create_wbullet_projectile(bullet(18000, 1000, 25), {0, 0}, 0.0f, shooter->id, 7);
    kd_StdoutCapture out;
    out.start();
    sim.tick();
    const std::string printed = out.stop();
    ASSERT_EQ(deaths, (std::vector<uint16_t>{7}));
    EXPECT_NE(printed.find("Called death callback\n"), std::string::npos);
    EXPECT_LE(target->health, 0.0f);
    // Dead characters are left out of snapshots, and no bullet finds them any more.
    for (const CharacterRecord& c : sim.snapshot(7).characters) EXPECT_NE(c.sim_id, 9);
    // The second bullet moves 100 per tick along the same line. After three ticks it is past x
    // 250, beyond where the dead target stood at 200, and the death count stays at one.
    const uint64_t passing = Sim_WorldSpace::create_wbullet_projectile(bullet(6000, 1000, 25), {0, 0}, 0.0f,
                                                                       shooter->id, 7);
    sim.run(3);
    const auto passed = find_bullet(sim.snapshot(7), passing);
    ASSERT_TRUE(passed);
    EXPECT_GT(passed->pose.x, 250.0f);
    EXPECT_EQ(deaths.size(), 1u);
}

TEST(SimProjectile, ACharacterFiresFromItsMuzzleAlongItsAim) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    ch->_sim_weapon_collect(sim.add_weapon(kd_test_weapon(600, 1000, 10, 2), {0, 0}));
    InputRecord input;
    input.aim_angle = 90.0f;
    input.lean = 1;
    sim.send_input(1, input);
    sim.tick();  // the frame update turns the body to the aim
    input.fire = true;
    input.fire_pressed = true;
    sim.send_input(1, input);
    sim.tick();
    const WorldStateRecord state = sim.snapshot(1);
    ASSERT_EQ(state.bullets.size(), 1u);
    const PoseRecord& p = state.bullets[0].pose;
    EXPECT_FLOAT_EQ(p.angle, 90.0f);
    // Lean right: (2.35, 3.525) turned by 90 degrees is (-3.525, 2.35). Fired after this tick's
    // projectile step, the bullet is shown at its origin and moves from the next tick on.
    EXPECT_NEAR(p.x, -3.525f, 1e-3f);
    EXPECT_NEAR(p.y, 2.35f, 1e-3f);
    input.fire = false;
    sim.send_input(1, input);
    sim.tick();
    // A speed of 600 moves the bullet 10 per tick along +y, its 90-degree heading.
    EXPECT_NEAR(sim.snapshot(1).bullets.at(0).pose.y, 2.35f + 10.0f, 1e-3f);
}

// Each call with bad input prints a diagnostic that the searches below find. The three bad inputs
// are an unknown bullet id, a null object and a second unregister of the same id. None of them
// broadcasts a touch.
TEST(SimProjectile, CallbackMisuseIsReportedAndSkipped) {
    kd_SimHarness sim(1);
    kd_StdoutCapture out;
    out.start();
    Sim_WorldSpace::_wbullet_collide_callback(999999, wtree_get_root());
    const uint64_t id = Sim_WorldSpace::create_wbullet_projectile(bullet(10, 10, 1), {0, 0}, 0, 0, 0);
    Sim_WorldSpace::_wbullet_collide_callback(id, nullptr);
    Sim_WorldSpace::_unregister_wbullet_projectile(id);
    Sim_WorldSpace::_unregister_wbullet_projectile(id);
    const std::string printed = out.stop();
    EXPECT_NE(printed.find("wbInst"), std::string::npos);
    EXPECT_NE(printed.find("p_obj"), std::string::npos);
    EXPECT_NE(printed.find("_wbullet_table.count(p_bulletID)"), std::string::npos);
    EXPECT_TRUE(touches().empty());
}

}  // namespace
