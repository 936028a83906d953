/*
 * Checks Sim_DuvedCharacter's movement model, knockback, input validation, weapon slots and
 * respawn, one peer per harness. Most tests set fields such as velocity, knockback or health
 * directly, send an input record and tick. They then compare derived fields such as target_speed,
 * new_velocity, knockback_amount and slots with values worked out by hand. moving() builds an
 * input with only the four direction keys set.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_effects.h"
#include "tests/support/sim_harness.h"

namespace {

InputRecord moving(bool up, bool down, bool left, bool right) {
    InputRecord input;
    input.move_up = up;
    input.move_down = down;
    input.move_left = left;
    input.move_right = right;
    return input;
}

// The previous direction is +x at speed 420 and the input is left. The reversal adds 84, a fifth
// of 420, so the target speed is 504. In the first velocity step, 0.9 × 420 = 378 is pulled toward
// −504 by the weight (24 + 4.2) × FIXED_STEP. Each later tick keeps the direction and multiplies
// the boost by 0.6: 50.4, 30.24, 18.144.
TEST(SimCharacterMovement, ReversingAt420AddsEightyFourThatDecaysToSixtyPercentPerTick) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    ASSERT_NE(ch, nullptr);
    ch->velocity = {420.0f, 0.0f};
    ch->previous_move_direction = {1.0f, 0.0f};
    sim.send_input(1, moving(false, false, true, false));
    sim.tick();

    EXPECT_FLOAT_EQ(ch->target_speed, 420.0f + 84.0f);
    // Exactly one step of the model: lerp(0.9 v, target, (24 + |v| / 100) dt), no knockback.
    const float a = (24.0f + 4.2f) * FIXED_STEP;
    EXPECT_FLOAT_EQ(ch->new_velocity.x, 378.0f + (-504.0f - 378.0f) * a);
    EXPECT_FLOAT_EQ(ch->new_velocity.y, 0.0f);

    // Same direction from now on: only the decaying boost is added.
    const float expected[] = {84.0f * 0.6f, 84.0f * 0.36f, 84.0f * 0.216f};
    for (float boost : expected) {
        sim.tick();
        EXPECT_NEAR(ch->target_speed, 420.0f + boost, 1e-3f);
    }
}

// Down, left and right are pressed. The horizontal keys cancel, so move_direction is exactly (0,
// 1), x stays at 100 and y passes 200 within 30 ticks.
TEST(SimCharacterMovement, LeftAndRightTogetherGiveNoHorizontalMotion) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {100, 100});
    sim.send_input(1, moving(false, true, true, true));
    sim.run(30);
    EXPECT_EQ(ch->move_direction, (kv_vec2{0.0f, 1.0f}));
    EXPECT_FLOAT_EQ(ch->get_position().x, 100.0f);
    EXPECT_GT(ch->get_position().y, 200.0f);
}

// An amount of 600 with damp 50 loses 50 per tick. heavy_knockback after a tick is true when the
// amount before it was at least 500: 600, 550 and 500 count as heavy, 450 and 400 do not.
TEST(SimCharacterMovement, HeavyKnockbackLastsExactlyWhileTheAmountIsAtLeast500) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    sim.tick();
    ch->apply_knockback({1, 0}, 600.0f, 50.0f, 0.0f);
    const struct {
        float amount_before;
        bool heavy;
    } ticks[] = {{600, true}, {550, true}, {500, true}, {450, false}, {400, false}};
    for (const auto& t : ticks) {
        EXPECT_FLOAT_EQ(ch->knockback_amount, t.amount_before);
        sim.tick();
        EXPECT_EQ(ch->heavy_knockback, t.heavy) << "amount " << t.amount_before;
    }
}

// The wall is centred at x 40 and is 2 wide, so its faces are at 39 and 41. Amount 3000 is heavy
// and must carry the character past 41 + 32 − 1.5. Amount 499 is under the 500 heavy level and
// must leave it below 39 − 32 + 0.5.
TEST(SimCharacterMovement, HeavyKnockbackPassesThroughAWallAndALighterOneDoesNot) {
    const struct {
        float amount;
        bool passes;
    } cases[] = {{3000.0f, true}, {499.0f, false}};
    for (const auto& c : cases) {
        kd_SimHarness sim(1);
        sim.add_wall({40, 0}, {2, 400});
        Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
        sim.tick();
        ch->apply_knockback({1, 0}, c.amount, 1000.0f, 0.0f);
        sim.run(30);
        const float x = ch->get_position().x;
        if (c.passes)
            EXPECT_GT(x, 41.0f + 32.0f - 1.5f) << c.amount;
        else
            EXPECT_LT(x, 39.0f - 32.0f + 0.5f) << c.amount;
    }
}

// A damp of 0 is stored as 1, so the amount falls from 10 by one each tick.
TEST(SimCharacterMovement, KnockbackDampZeroDecaysByOnePerTick) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    ch->apply_knockback({0, 1}, 10.0f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(ch->knockback_damp, 1.0f);
    for (float expected : {9.0f, 8.0f, 7.0f}) {
        sim.tick();
        EXPECT_FLOAT_EQ(ch->knockback_amount, expected);
    }
}

// A dead character stores the input it is sent but is not moved by it over ten ticks.
TEST(SimCharacterMovement, DeadCharacterStaysPutWithItsInput) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {5, 5});
    ch->kill(false);
    sim.send_input(1, moving(true, false, false, true));
    sim.run(10);
    EXPECT_EQ(ch->get_position(), (kv_vec2{5, 5}));
    EXPECT_TRUE(ch->input.move_up);
}

// A record with NaN or an infinity in aim_angle, aim_point_x or aim_point_y is refused as a whole:
// set_input returns false and the earlier good input stays, movement keys included. Accepted
// angles are wrapped into [−180, 180): 180 and 540 become −180, 190 becomes −170, −190 becomes 170
// and 725 becomes 5.
TEST(SimCharacterInput, NonFiniteFloatsAreIgnoredWholeAndTheAimAngleIsWrapped) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    InputRecord good = moving(true, false, false, false);
    good.aim_angle = 90.0f;
    ASSERT_TRUE(ch->set_input(good));

    const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    for (float bad : bad_values) {
        for (int field = 0; field < 3; ++field) {
            // The nested conditional on the next line picks which of the three floats gets the bad
            // value.
            InputRecord r = moving(false, true, false, false);
            (field == 0 ? r.aim_angle : field == 1 ? r.aim_point_x : r.aim_point_y) = bad;
            EXPECT_FALSE(ch->set_input(r));
            EXPECT_EQ(ch->input, good) << "field " << field;
        }
    }

    const struct {
        float in, out;
    } angles[] = {{0, 0}, {179.5f, 179.5f}, {180, -180}, {-180, -180}, {190, -170}, {-190, 170}, {540, -180},
                  {725, 5}};
    for (const auto& a : angles) {
        InputRecord r;
        r.aim_angle = a.in;
        ASSERT_TRUE(ch->set_input(r));
        EXPECT_FLOAT_EQ(ch->input.aim_angle, a.out) << a.in;
    }
}

// Two weapons lie at the feet, so both enter the interactables list on the first tick. Slots with
// no collected weapon hold builtin_weapon, and collecting replaces that entry.
TEST(SimCharacterSlots, SlotRequestsDropAndInteract) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    Sim_Weapon* first = sim.add_weapon(kd_test_weapon(1000, 500, 10), {0, 0});
    Sim_Weapon* second = sim.add_weapon(kd_test_weapon(1000, 500, 10), {0, 0});
    sim.tick();
    ASSERT_EQ(ch->interactables.size(), 2u);
    Sim_Weapon* entered_last = ch->interactables.back();

    // Dropping the built-in weapon does nothing and the drop stays set.
    InputRecord input;
    input.drop = true;
    input.weapon_slot = 7;
    sim.send_input(1, input);
    sim.tick();
    EXPECT_TRUE(ch->input.drop);
    EXPECT_EQ(ch->current_slot, 0);

    // Holding interact: the weapon entered last first, the other on the next tick.
    input = {};
    input.interact = true;
    sim.send_input(1, input);
    sim.tick();
    EXPECT_EQ(ch->slots[0], entered_last);
    EXPECT_EQ(ch->slots[1], ch->builtin_weapon);
    sim.send_input(1, input);
    sim.tick();
    EXPECT_EQ(ch->slots[1], entered_last == first ? second : first);
    EXPECT_TRUE(first->held && second->held);

    // Selecting slot 1 and dropping puts that weapon back into the world.
    input = {};
    // Slot 1 is selected and dropped in the same tick. The drop is consumed, slot 1 falls back to
    // builtin_weapon, and the weapon returns to the world container.
    input.weapon_slot = 1;
    input.drop = true;
    sim.send_input(1, input);
    sim.tick();
    EXPECT_EQ(ch->current_slot, 1);
    EXPECT_FALSE(ch->input.drop);
    EXPECT_EQ(ch->slots[1], ch->builtin_weapon);
    const Sim_Weapon* dropped = entered_last == first ? second : first;
    EXPECT_FALSE(dropped->held);
    EXPECT_EQ(dropped->parent, Sim_WorldSpace::get_space_weapon_container());
}

// Five slots take five weapons. The sixth collect returns false, and that weapon stays free in the
// world container. Registering it as interactable and then pressing interact leaves it both there
// and in the list.
TEST(SimCharacterSlots, SixthWeaponIsRefusedAndStaysOnTheGround) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    std::vector<Sim_Weapon*> weapons;
    std::vector<bool> taken;
    for (int i = 0; i < 6; ++i) {
        weapons.push_back(sim.add_weapon(kd_test_weapon(1000, 500, 10), {0, 0}));
        taken.push_back(ch->_sim_weapon_collect(weapons.back()));
    }
    EXPECT_EQ(taken, (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_EQ(ch->weapon_holder->get_child_count(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ch->slots[static_cast<size_t>(i)], weapons[static_cast<size_t>(i)]);
    EXPECT_FALSE(weapons[5]->held);
    EXPECT_EQ(weapons[5]->parent, Sim_WorldSpace::get_space_weapon_container());

    // Interacting while standing on it leaves it in the list and on the ground.
    ch->_sim_weapon_interact_register(weapons[5]);
    InputRecord input;
    input.interact = true;
    sim.send_input(1, input);
    sim.tick();
    EXPECT_FALSE(weapons[5]->held);
    EXPECT_NE(std::find(ch->interactables.begin(), ch->interactables.end(), weapons[5]), ch->interactables.end());
}

// Magazine of 12 with 3 rounds left, and health set below zero before the kill. Respawning refills
// to 12, restores 100 health, counts one life and broadcasts one health effect for subject 1. The
// kill's effects are drained first, so only the respawn's effects are counted.
TEST(SimCharacterLife, RespawnRestoresHealthFillsMagazinesAndCountsLives) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    Sim_Weapon* weapon = sim.add_weapon(kd_test_weapon(1000, 500, 10, 12), {0, 0});
    ch->_sim_weapon_collect(weapon);
    weapon->rounds = 3;
    ch->health = -5.0f;
    ch->kill(false);
    take_broadcast_effects();
    ch->respawn();
    EXPECT_FALSE(ch->dead);
    EXPECT_FLOAT_EQ(ch->health, 100.0f);
    EXPECT_EQ(weapon->rounds, 12);
    EXPECT_EQ(ch->life_count, 1);
    const auto effects = take_broadcast_effects();
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].kind, EFFECT_HEALTH);
    EXPECT_EQ(effects[0].subject, 1);
}

// The 500-damage shot with knockback 400 kills peer 9, whose callback calls kill(true). Death
// leaves knockback_amount at 0, so after respawn one tick moves the character less than 0.5 from
// where it fell.
TEST(SimCharacterLife, TheKillingShotsPushDoesNotWaitForTheRespawn) {
    kd_SimHarness sim(1);
    Sim_DuvedCharacter* shooter = sim.add_peer(7, {0, 0});
    Sim_DuvedCharacter* ch = sim.add_peer(9, {200, 0});
    ch->set_death_callback([](Sim_DuvedCharacter* c) { c->kill(true); });
    sim.tick();
    Sim_BulletProperties shot = kd_test_weapon(18000, 1000, 500).bullet_properties;
    shot.knockback_amount = 400.0f;
    Sim_WorldSpace::create_wbullet_projectile(shot, {0, 0}, 0.0f, shooter->id, 7);
    sim.tick();
    ASSERT_TRUE(ch->dead);
    EXPECT_EQ(ch->knockback_amount, 0.0f);
    const kv_vec2 fell = ch->get_position();
    ch->respawn();
    sim.tick();
    EXPECT_NEAR(ch->get_position().x, fell.x, 0.5f);
    EXPECT_NEAR(ch->get_position().y, fell.y, 0.5f);
}

}  // namespace
