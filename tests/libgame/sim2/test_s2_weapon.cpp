/*
 * Checks Sim_Weapon firing, recoil, slot switching, pickup, id allocation and grenades. Armed
 * gives one character at the origin a single weapon. Its play() turns a script, one character per
 * tick, into inputs and ticks, and records the bullets each tick added, the shot effects broadcast
 * and the progress values sent to the owner. lasting_weapon makes bullets that outlive every test,
 * so growth of the bullet table counts shots. TwoOverAWeapon puts two characters over one free
 * weapon for the pickup tests.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavel/kv_random.h"
#include "libgame/net/kelnet_effects.h"
#include "tests/support/sim_harness.h"

namespace {

// Slow bullets that never reach the end of their range during a test, so the table counts every shot.
Sim_WeaponConfig lasting_weapon(int32_t magazine) {
    // The intervals are in seconds: 0.1 between shots, 1 to reload (the 1.0 bar) and 0.3 to switch
    // (the 0.3 bar).
    Sim_WeaponConfig c = kd_test_weapon(10.0f, 100000.0f, 1.0f, magazine);
    c.stats.actuate_interval = 0.1f;
    c.stats.reload_interval = 1.0f;
    c.stats.switch_interval = 0.3f;
    return c;
}

// One character at the origin holding one weapon in slot 0, with the effect queues drained.
struct Armed {
    kd_SimHarness sim{7};
    Sim_DuvedCharacter* ch = nullptr;
    Sim_Weapon* weapon = nullptr;
    std::vector<int> bullets_per_tick;
    int shot_effects = 0;
    std::vector<float> bars;  // positive progress values sent to the carrier's owner, in order
    std::vector<float> progress;

    // The weapon is collected into slot 0, one tick runs, and both effect queues are drained so
    // that play() does not count setup effects.
    explicit Armed(const Sim_WeaponConfig& config) {
        ch = sim.add_peer(1, {0, 0});
        weapon = sim.add_weapon(config, {0, 0});
        ch->_sim_weapon_collect(weapon);
        sim.tick();
        take_broadcast_effects();
        take_targeted_effects();
    }

    // P press, H hold, R reload, 0-4 select a slot, '.' nothing: one character per tick.
    void play(const std::string& script) {
        for (const char op : script) {
            InputRecord input;
            input.fire = op == 'P' || op == 'H';
            input.fire_pressed = op == 'P';
            input.reload = op == 'R';
            // Digits select a slot. Every other character resends the current slot, so the script
            // never switches by accident.
            input.weapon_slot = static_cast<int8_t>(op >= '0' && op <= '4' ? op - '0' : ch->current_slot);
            sim.send_input(1, input);
            // Shots are counted as table growth during the tick. This holds only because no
            // lasting_weapon bullet is removed in between.
            const size_t before = Sim_WorldSpace::get_wbullet_table().size();
            sim.tick();
            bullets_per_tick.push_back(static_cast<int>(Sim_WorldSpace::get_wbullet_table().size() - before));
            for (const EffectRecord& e : take_broadcast_effects())
                if (pkt_effect_kind(e) == EFFECT_SHOT) ++shot_effects;
            for (const EffectRecord& e : take_targeted_effects()) {
                PKTEffectValue value;
                // progress keeps every value, zero included; bars keeps only values above zero.
                if (pkt_effect_kind(e) != EFFECT_PROGRESS || !pkt_read_effect(e.payload, value)) continue;
                progress.push_back(value.value);
                if (value.value > 0.0f) bars.push_back(value.value);
            }
        }
    }

    int total_bullets() const {
        int n = 0;
        for (int b : bullets_per_tick) n += b;
        return n;
    }
    // Indexes of ticks that added a bullet, counted across all play() calls on this fixture.
    std::vector<int> firing_ticks() const {
        std::vector<int> ticks;
        for (size_t i = 0; i < bullets_per_tick.size(); ++i)
            if (bullets_per_tick[i] > 0) ticks.push_back(static_cast<int>(i));
        return ticks;
    }
};

std::string times(char op, int n) { return std::string(static_cast<size_t>(n), op); }

// One scripted case and the totals it must produce. bars is the expected list of positive progress
// values.
struct FiringCase {
    const char* name;
    std::function<void(Sim_WeaponConfig&)> configure;
    int32_t magazine;
    std::string script;
    int bullets;
    int max_in_one_tick;
    int firing_tick_count;
    int32_t rounds_left;
    int shot_effects;
    std::vector<float> bars;
};

TEST(SimWeaponFiring, TableOfFiringBehaviours) {
    const auto semi = [](Sim_WeaponConfig& c) { c.stats.semi_automatic = true; };
    const auto automatic = [](Sim_WeaponConfig& c) { c.stats.actuate_interval = 0.25f; };
    const auto shotgun = [](Sim_WeaponConfig& c) {
        c.stats.burst_shots = 8;
        c.stats.burst_shot_interval = 0.0f;
        c.stats.burst_recoil_rotation_threshold = 9.0f;
        c.stats.burst_recoil_shake_threshold = {12.0f, 10.0f};
    };
    const auto timed_burst = [](Sim_WeaponConfig& c) {
        c.stats.burst_shots = 3;
        c.stats.burst_shot_interval = 0.1f;
        c.stats.actuate_interval = 0.5f;
    };
    const auto cooldown = [](float interval) { return [interval](Sim_WeaponConfig& c) { c.stats.actuate_interval = interval; }; };
    const auto nothing = [](Sim_WeaponConfig&) {};

    // Rounds left are the magazine minus rounds used. Semi-automatic fires on the two presses
    // only, leaving 8. Automatic at 0.25 s gets three shots in 40 held ticks, leaving 7. A press
    // during a reload with rounds left fires, and the reload never refills, leaving 3. A second
    // reload press abandons the first, leaving 4. An empty magazine reloads to 1 through later
    // presses without firing. The 8-pellet burst uses one round and sends one effect. The 3-shot
    // timed burst uses three rounds but sends two effects. A bar appears for a 0.51 s cool-down
    // but not for 0.5.
    const std::vector<FiringCase> cases = {
        {"semi-automatic fires once per press", semi, 10, "P" + times('H', 30) + "." + "P" + times('H', 10), 2, 1, 2,
         8, 2, {}},
        {"automatic fires while held", automatic, 10, "P" + times('H', 39), 3, 1, 3, 7, 3, {}},
        {"a press during a reload with rounds left fires", nothing, 5, "P..R.....P" + times('.', 80), 2, 1, 2, 3, 2,
         {1.0f}},
        {"pressing reload twice starts and abandons it", nothing, 5, "P..RR" + times('.', 80), 1, 1, 1, 4, 1, {1.0f}},
        {"with an empty magazine the reload goes on", nothing, 1, "P" + times('.', 10) + "P..P..P" + times('.', 70), 1,
         1, 1, 1, 1, {1.0f}},
        {"burst 8 at interval 0: eight pellets, one round, one effect", shotgun, 6, "P" + times('.', 20), 8, 8, 1, 5,
         1, {}},
        {"burst 3 at 0.1 s: three rounds apart, two effects", timed_burst, 9, "P" + times('.', 40), 3, 1, 3, 6, 2, {}},
        {"cool-down 0.5 sends no bar", cooldown(0.5f), 10, "P" + times('.', 40), 1, 1, 1, 9, 1, {}},
        {"cool-down 0.51 sends one", cooldown(0.51f), 10, "P" + times('.', 40), 1, 1, 1, 9, 1, {0.51f}},
        {"no magazine never fires nor shows a bar", nothing, 0, "P" + times('H', 20) + ".P.R.", 0, 0, 0, 0, 0, {}},
    };
    for (const FiringCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        Sim_WeaponConfig config = lasting_weapon(fc.magazine);
        fc.configure(config);
        Armed armed(config);
        armed.play(fc.script);
        EXPECT_EQ(armed.total_bullets(), fc.bullets);
        // Every script is non-empty, so max_element points at a real element.
        EXPECT_EQ(*std::max_element(armed.bullets_per_tick.begin(), armed.bullets_per_tick.end()), fc.max_in_one_tick);
        EXPECT_EQ(static_cast<int>(armed.firing_ticks().size()), fc.firing_tick_count);
        EXPECT_EQ(armed.weapon->get_rounds(), fc.rounds_left);
        EXPECT_EQ(armed.shot_effects, fc.shot_effects);
        EXPECT_EQ(armed.bars, fc.bars);
    }
}

// Each gap between firing ticks, times FIXED_STEP, must be within one tick of 0.1 s.
TEST(SimWeaponFiring, TimedBurstShotsLeaveAboutATenthOfASecondApart) {
    Sim_WeaponConfig config = lasting_weapon(9);
    config.stats.burst_shots = 3;
    config.stats.burst_shot_interval = 0.1f;
    Armed armed(config);
    armed.play("P" + times('.', 30));
    const std::vector<int> ticks = armed.firing_ticks();
    ASSERT_EQ(ticks.size(), 3u);
    for (size_t i = 1; i < ticks.size(); ++i) {
        const float gap = static_cast<float>(ticks[i] - ticks[i - 1]) * FIXED_STEP;
        EXPECT_NEAR(gap, 0.1f, FIXED_STEP + 1e-4f);
    }
}

// Reseeding and drawing in the same order reproduces the weapon's recoil. A single shot gives
// angle u1 × 4 × s2 and offset u2 × 3 × s4, with each sign drawn after its magnitude.
TEST(SimWeaponFiring, RecoilDrawsInItsWrittenOrderAndGrowsWithMotion) {
    Sim_WeaponConfig config = lasting_weapon(30);
    config.stats.recoil_rotation_threshold = 4.0f;
    config.stats.recoil_shake_threshold = 3.0f;
    config.stats.recoil_motion_weight = 1.0f;
    Armed armed(config);

    kv_random_seed(99);
    armed.play("P");
    kv_random_seed(99);
    const float u1 = randf01();
    const auto s2 = static_cast<float>(randsign());
    const float u2 = randf01();
    const auto s4 = static_cast<float>(randsign());
    EXPECT_FLOAT_EQ(armed.weapon->recoil_angle, u1 * 4.0f * s2);
    EXPECT_FLOAT_EQ(armed.weapon->recoil_offset, u2 * 3.0f * s4);

    // Running at 420 adds up to 2.1 x the motion weight; standing still adds nothing.
    armed.ch->velocity = {420.0f, 0.0f};
    armed.play(times('.', 10));
    // Velocity is set again because the ten idle ticks ran the movement model on it. actuate(true)
    // then fires without a tick.
    armed.ch->velocity = {420.0f, 0.0f};
    kv_random_seed(5);
    armed.weapon->actuate(true);
    kv_random_seed(5);
    const float v1 = randf01();
    const auto t2 = static_cast<float>(randsign());
    randf01();
    randsign();
    const auto t1 = static_cast<float>(randsign());
    // With motion, the draws are v1, t2, two unused, then t1. The angle gains t1 × 2.1, which is
    // the motion part at speed 420 with weight 1.
    EXPECT_FLOAT_EQ(armed.weapon->recoil_angle, t1 * 2.1f + v1 * 4.0f * t2);
}

// The second weapon goes to slot 1. Selecting it starts a 0.3 s switch, shown as one 0.3 bar,
// during which the press fires nothing. After 20 idle ticks a press fires from it, leaving 9
// rounds, while the first weapon keeps 10.
TEST(SimWeaponSlots, SwitchingBlocksFiringUntilItsTimerEnds) {
    Sim_WeaponConfig config = lasting_weapon(10);
    Armed armed(config);
    Sim_Weapon* second = armed.sim.add_weapon(config, {0, 0});
    ASSERT_TRUE(armed.ch->_sim_weapon_collect(second));
    armed.play("1P");
    EXPECT_EQ(armed.total_bullets(), 0);
    EXPECT_TRUE(second->switching);
    EXPECT_EQ(armed.bars, std::vector<float>{0.3f});
    armed.play(times('.', 20) + "P");
    EXPECT_EQ(armed.total_bullets(), 1);
    EXPECT_EQ(second->get_rounds(), 9);
    EXPECT_EQ(armed.weapon->get_rounds(), 10);
}

// Characters 1 and 2 on either side of one free weapon, each with it in its list.
struct TwoOverAWeapon {
    // Members initialise in declaration order, so sim exists before the peers and the weapon are
    // added. a at x 0 and b at x 10 are each 5 from the weapon, and three ticks let both list it.
    kd_SimHarness sim{3};
    Sim_DuvedCharacter* a = sim.add_peer(1, {0, 0});
    Sim_DuvedCharacter* b = sim.add_peer(2, {10, 0});
    Sim_Weapon* weapon = sim.add_weapon(lasting_weapon(10), {5, 0});

    TwoOverAWeapon() { sim.run(3); }
    // One tick with the peer's interact key down.
    void interact(uint16_t peer_id) {
        InputRecord input;
        input.interact = true;
        sim.send_input(peer_id, input);
        sim.tick();
    }
    // The peer's character drops what it holds where it stands.
    void drop(uint16_t peer_id) {
        InputRecord input;
        input.drop = true;
        sim.send_input(peer_id, input);
        sim.run(2);
    }
};

// a takes the weapon, so b's entry is then stale. Moving a to x 200 before dropping shows that the
// weapon lands where its carrier stands, not where it was taken.
TEST(SimWeaponPickup, CollectDropAndStaleEntriesOfAWeaponSomeoneElseTook) {
    TwoOverAWeapon t;
    auto& [sim, a, b, weapon] = t;
    ASSERT_EQ(a->interactables, std::vector<Sim_Weapon*>{weapon});
    ASSERT_EQ(b->interactables, std::vector<Sim_Weapon*>{weapon});

    t.interact(1);
    EXPECT_TRUE(weapon->held);
    EXPECT_EQ(weapon->carrier, a);
    EXPECT_EQ(a->slots[0], weapon);

    // The other character's entry is stale: interacting skips it and takes nothing.
    t.interact(2);
    EXPECT_EQ(weapon->carrier, a);
    EXPECT_EQ(b->slots[0], b->builtin_weapon);
    EXPECT_TRUE(b->interactables.empty());

    // Dropping puts it back into the world where the carrier stands.
    a->set_position({200, 0});
    t.drop(1);
    EXPECT_FALSE(weapon->held);
    EXPECT_EQ(weapon->carrier, nullptr);
    EXPECT_EQ(weapon->parent, Sim_WorldSpace::get_space_weapon_container());
    EXPECT_NEAR(weapon->get_position().x, 200.0f, 1.0f);
}

// Deleting free weapons clears the weapon from both lists, so the interact that follows collects
// nothing.
TEST(SimWeaponPickup, ADestroyedWeaponLeavesEveryInteractablesList) {
    TwoOverAWeapon t;
    ASSERT_EQ(t.a->interactables.size(), 1u);
    ASSERT_EQ(t.b->interactables.size(), 1u);
    Sim_WorldSpace::delete_free_weapons();
    EXPECT_TRUE(t.a->interactables.empty());
    EXPECT_TRUE(t.b->interactables.empty());
    t.interact(1);
    EXPECT_EQ(t.a->slots[0], t.a->builtin_weapon);
}

// The first of three burst shots leaves on the press. Killing the carrier before the next one ends
// the burst, with burst_remaining 0 and no more bullets.
TEST(SimWeaponFiring, ATimedBurstStopsWhenItsCarrierDies) {
    Sim_WeaponConfig config = lasting_weapon(30);
    config.stats.burst_shots = 3;
    config.stats.burst_shot_interval = 0.1f;
    Armed armed(config);
    armed.play("P");
    ASSERT_EQ(armed.total_bullets(), 1);
    armed.ch->kill(true);
    armed.play(times('.', 30));
    EXPECT_EQ(armed.total_bullets(), 1);
    EXPECT_EQ(armed.weapon->burst_remaining, 0);
}

// After a collects, b's list is emptied at once. a then drops the weapon at x 400, far from b at
// 10, so b's interact takes nothing. Registering it by hand does not help either, since reach is
// checked when collecting and the entry is dropped. Once moved to x 395 and ticked twice, b
// collects it.
TEST(SimWeaponPickup, AWeaponIsPickedUpOnlyFromWhereItLies) {
    TwoOverAWeapon t;
    auto& [sim, a, b, weapon] = t;
    ASSERT_EQ(b->interactables, std::vector<Sim_Weapon*>{weapon});
    t.interact(1);
    ASSERT_EQ(weapon->carrier, a);
    EXPECT_TRUE(b->interactables.empty()) << "taken from under its feet";

    // The carrier walks away and drops it there; the other one cannot reach it from where it stands.
    a->set_position({400, 0});
    t.drop(1);
    ASSERT_FALSE(weapon->held);
    t.interact(2);
    EXPECT_FALSE(weapon->held);
    EXPECT_EQ(b->slots[0], b->builtin_weapon);

    // Whatever the list holds, reach is checked when collecting.
    b->_sim_weapon_interact_register(weapon);
    t.interact(2);
    EXPECT_FALSE(weapon->held);
    EXPECT_TRUE(b->interactables.empty());
    b->set_position({395, 0});
    sim.run(2);
    t.interact(2);
    EXPECT_EQ(weapon->carrier, b) << "standing on it, it is collected";
}

// The second weapon is unregistered and registered 65552 times, a full turn of the 16-bit counter
// plus 16. A wrap shows up as an id lower than the one before. No id given may be 0 or the kept
// weapon's id.
TEST(SimWeaponIds, TheCounterWrapsPastZeroAndPastIdsInUse) {
    kd_SimHarness sim(8);
    Sim_Weapon* kept = sim.add_weapon(lasting_weapon(1), {0, 0});
    Sim_Weapon* cycled = sim.add_weapon(lasting_weapon(1), {300, 0});
    const uint16_t kept_id = kept->world_id;
    // Freeing and registering again takes the next id: a full turn of the 16-bit counter.
    int wraps = 0;
    int zeros = 0;
    int clashes = 0;
    uint16_t previous = cycled->world_id;
    for (int i = 0; i < 65536 + 16; ++i) {
        Sim_WorldSpace::_unregister_weapon_instance(cycled);
        Sim_WorldSpace::_register_weapon_instance(cycled);
        const uint16_t id = cycled->world_id;
        zeros += id == 0;
        clashes += id == kept_id;
        wraps += id < previous;
        previous = id;
    }
    EXPECT_GE(wraps, 1);
    EXPECT_EQ(zeros, 0);
    EXPECT_EQ(clashes, 0);
    ASSERT_EQ(Sim_WorldSpace::get_weapon_table().size(), 2u);
    EXPECT_EQ(Sim_WorldSpace::get_weapon_table().at(kept_id), kept);
    // Freed after the wrap, both leave the table whole, and the next tick reads no freed weapon.
    Sim_WorldSpace::delete_free_weapons();
    EXPECT_TRUE(Sim_WorldSpace::get_weapon_table().empty());
    sim.tick();
}

// A grenade at x 150 lies between shooter and target. The bullet, moving 100 per tick, passes it
// in three ticks, and the target at 300 takes the full 10 damage.
TEST(SimWeaponGrenade, AThrownGrenadeStopsNoBullet) {
    kd_SimHarness sim(4);
    Sim_DuvedCharacter* shooter = sim.add_peer(1, {0, 0});
    Sim_DuvedCharacter* target = sim.add_peer(2, {300, 0});
    Sim_Grenade* grenade = Sim_WorldSpace::create_grenade();
    ASSERT_NE(grenade, nullptr);
    grenade->set_position({150, 0});
    sim.tick();
    Sim_WorldSpace::create_wbullet_projectile(kd_test_weapon(6000, 1000, 10).bullet_properties, {0, 0}, 0.0f,
                                              shooter->id, 1);
    sim.run(3);
    EXPECT_FLOAT_EQ(target->health, 90.0f);
}

// With is_grenade_actuator set, three presses spaced by ten idle ticks put three grenades in the
// grenade container. The single round is never used, and no bullet or shot effect appears.
TEST(SimWeaponGrenade, AGrenadeActuatorThrowsWithoutUsingRounds) {
    Sim_WeaponConfig config = lasting_weapon(1);
    config.setup.is_grenade_actuator = true;
    Armed armed(config);
    armed.play("P" + times('.', 10) + "P" + times('.', 10) + "P");
    EXPECT_EQ(Sim_WorldSpace::get_grenade_container()->get_child_count(), 3);
    EXPECT_EQ(armed.weapon->get_rounds(), 1);
    EXPECT_EQ(armed.total_bullets(), 0);
    EXPECT_EQ(armed.shot_effects, 0);
}

}  // namespace
