/*
 * Checks the per-character computer logic and the seeded simulation through kd_SimHarness, which
 * advances the world one frame per tick. A computer player faces the first character that comes
 * near and keeps that target until it leaves or disconnects; a target of 0 means nobody. Its
 * movement keys are ignored. Two runs of a scripted three-way fight with the same seed must write
 * identical traces.
 */
#include <cmath>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libgame/sim2/s2_cpu.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

// An interior whose pop-in distance nobody reaches.
class FakeHouse : public Sim_AltSpaceParent {
public:
    kv_str get_altspace_name() const override { return "p_house"; }
    kv_vec2 get_altspace_position() const override { return {0, -300}; }
    float get_popin_distance_squared() const override { return 1.0f; }
    void set_altspace_parent_id(uint16_t) override {}
};

TEST(SimCPU, FacesTheFirstCharacterThatCameNearUntilItLeaves) {
    kd_SimHarness sim(5);
    // Standard output is captured only around add_peer, so the message checked below comes from
    // creating the computer player's logic.
    kd_StdoutCapture out;
    out.start();
    Sim_DuvedCharacter* bot = sim.add_peer(1, {0, 0}, true);
    const std::string created = out.stop();
    EXPECT_NE(created.find("Created VCC/CPU logic instance\n"), std::string::npos);
    ASSERT_NE(bot->logic, nullptr);
    EXPECT_EQ(bot->logic->parent, bot);

    // Both others start 2000 units away, too far to be seen, so the first tick leaves the target
    // at 0.
    Sim_DuvedCharacter* first = sim.add_peer(2, {2000, 0});
    Sim_DuvedCharacter* second = sim.add_peer(3, {-2000, 0});
    sim.tick();
    EXPECT_EQ(bot->logic->target, 0);

    first->set_position({0, 200});
    sim.tick();
    EXPECT_EQ(bot->logic->target, 2);
    sim.tick();  // the frame after the target was set turns the bot
    // The target is straight along +y from the bot at the origin, so the aim is 90 degrees.
    EXPECT_NEAR(bot->input.aim_angle, 90.0f, 1e-3f);
    EXPECT_NEAR(bot->rotation, 90.0f, 1e-3f);

    // The second character is now as near as the first, yet the target stays 2 because it arrived
    // later.
    second->set_position({-200, 0});
    sim.run(2);
    EXPECT_EQ(bot->logic->target, 2) << "later arrivals are ignored";

    first->set_position({0, 2000});
    sim.run(2);
    EXPECT_EQ(bot->logic->target, 0) << "nobody is faced once the first has left";
}

TEST(SimCPU, ATargetThatDisconnectsIsForgottenAndItsIdMeansNobodyAfterwards) {
    kd_SimHarness sim(5);
    Sim_DuvedCharacter* bot = sim.add_peer(1, {0, 0}, true);
    sim.add_peer(2, {0, -200});
    sim.run(3);
    ASSERT_NEAR(bot->input.aim_angle, -90.0f, 1e-3f);
    sim.remove_peer(2);
    // No tick runs between the removal and this check, so the target is cleared while the peer is
    // removed.
    EXPECT_EQ(bot->logic->target, 0);
    sim.run(3);
    // With no target the aim keeps its last value and does not reset to 0.
    EXPECT_NEAR(bot->input.aim_angle, -90.0f, 1e-3f);
    EXPECT_NEAR(bot->rotation, -90.0f, 1e-3f);
    // A newcomer given the same peer id, far outside the vision area, is not faced.
    sim.add_peer(2, {0, 2000});
    sim.run(3);
    EXPECT_EQ(bot->logic->target, 0);
    EXPECT_NEAR(bot->input.aim_angle, -90.0f, 1e-3f);
}

TEST(SimCPU, AComputerPlayerStandsStillWhateverItsKeys) {
    kd_SimHarness sim(5);
    Sim_DuvedCharacter* bot = sim.add_peer(1, {10, 10}, true);
    InputRecord input;
    input.move_right = true;
    sim.send_input(1, input);
    sim.run(20);
    // After 20 ticks of move_right input, both the movement direction and the position are still
    // unchanged.
    EXPECT_EQ(bot->move_direction, (kv_vec2{0, 0}));
    EXPECT_EQ(bot->get_position(), (kv_vec2{10, 10}));
}

// Three characters run, strafe and fire at each other for four seconds; two runs with the
// same seed and inputs give the same trace of positions, health, bullets and heard positions.
std::string scripted_fight(uint64_t seed) {
    class DeathsToRespawns {
    public:
        static void attach(Sim_DuvedCharacter* c) {
            // Each death is answered at once by calling kill(false) on the dead character.
            c->set_death_callback([](Sim_DuvedCharacter* dead) { dead->kill(false); });
        }
    };
    kd_SimHarness sim(seed);
    FakeHouse house;
    // Character 3 joins the returned space below; its spawn is the house's position.
    const uint16_t space = Sim_WorldSpace::_register_altspace_prefab_parent(&house);
    sim.add_wall({0, -150}, {600, 10});
    const kv_vec2 spawns[] = {{-200, 0}, {200, 0}, {0, -300}};
    for (uint16_t id = 1; id <= 3; ++id) {
        Sim_DuvedCharacter* c = sim.add_peer(id, spawns[id - 1]);
        DeathsToRespawns::attach(c);
        c->_sim_weapon_collect(sim.add_weapon(kd_test_weapon(1800, 700, 9, 500), spawns[id - 1]));
    }
    sim.character(3)->alternative_spaces.push_back(space);

    std::ostringstream trace;
    trace.precision(9);
    // 240 ticks make the four seconds, at 60 ticks per second.
    for (int t = 0; t < 240; ++t) {
        for (uint16_t id = 1; id <= 3; ++id) {
            InputRecord in;
            // The phase changes every 20 ticks and is offset by id. At t=0 id 1 gets phase 1 (up);
            // at t=20 it gets phase 2 (right).
            const int phase = (t / 20 + id) % 4;
            in.move_left = phase == 0;
            in.move_right = phase == 2;
            in.move_up = phase == 1;
            in.move_down = phase == 3;
            // Only character 3 sneaks, and only in the second half of the fight.
            in.sneak = id == 3 && t > 120;
            // For example, at t=0 the aims are 120, 240 and 0 degrees for ids 1, 2 and 3.
            in.aim_angle = static_cast<float>((t * 7 + id * 120) % 360);
            // Each character fires on every ninth tick, offset by id. Id 1 fires at t=8, 17, 26
            // and so on.
            in.fire = (t + id) % 9 == 0;
            in.fire_pressed = in.fire;
            sim.send_input(id, in);
        }
        sim.tick();
        for (uint16_t id = 1; id <= 3; ++id) {
            const WorldStateRecord s = sim.snapshot(id);
            // There is one trace line per tick, holding each character's snapshot as its own
            // observer, followed by the health of all three.
            trace << t << ':' << id << " c" << s.characters.size() << " b" << s.bullets.size() << " h"
                  << s.heard_positions.size();
            for (const CharacterRecord& c : s.characters)
                trace << " [" << c.sim_id << ' ' << c.hidden << ' ' << c.pose.x << ',' << c.pose.y << ' ' << c.running
                      << ']';
        }
        for (uint16_t id = 1; id <= 3; ++id) trace << " hp" << sim.character(id)->health;
        trace << '\n';
    }
    return trace.str();
}

TEST(SimHarness, AScriptedFightIsDeterministic) {
    const std::string a = scripted_fight(2024);
    const std::string b = scripted_fight(2024);
    EXPECT_EQ(a, b);
    // The fight did happen: somebody was hit and a hidden runner was heard.
    EXPECT_NE(a.find("hp91"), std::string::npos);
    // " h1" is a snapshot with exactly one heard position.
    EXPECT_NE(a.find(" h1"), std::string::npos);
    // Bools print as 0 or 1, so this matches a record marked hidden whose pose printed as 0,0.
    EXPECT_NE(a.find(" 1 0,0 "), std::string::npos);
}

}  // namespace
