// Computer players that play, on the shipped maps in the seeded simulation: routes to weapons,
// duels between levels, whole matches of computer players, and what a roof hides from them.
#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "libgame/sim2/gmode/gamemode_arena.h"
#include "libgame/sim2/s2_cpu.h"
#include "libgame/sim2/s2_cpu_brain.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

constexpr int TICKS_PER_SECOND = 60;

// done is tested before every tick and once more after the last one. With max_ticks 60, at most 60
// ticks run and done is checked up to 61 times.
bool run_until(kd_SimHarness& sim, const std::function<bool()>& done, int max_ticks) {
    for (int i = 0; i < max_ticks; ++i) {
        if (done()) return true;
        sim.tick();
    }
    return done();
}

// The shipped documents are read through the platform layer.
class CPUBrain : public ::testing::Test {
    // As a fixture member, the temporary user data lives from before each test body to after it.
    kd_TempUserData _user_data;
};

// The result is null unless the current game mode is a GameMode_Arena, so the tests that call this
// need a world whose mode is the arena.
GameMode_Arena* arena() { return dynamic_cast<GameMode_Arena*>(Sim_WorldSpace::get_game_mode()); }

}  // namespace

TEST_F(CPUBrain, WalksFromSpawnRoundTheHouseToAWeaponInsideAndPicksItUp) {
    kd_ShippedMap world("m_unnamed04", 21);
    // From the north-west spawn into the small house, whose doors face away from it.
    Sim_DuvedCharacter* bot = world.add_bot(1, world.setup().player_spawns[0], 2);
    // This spot is inside the small house; the last roof test stands a character here for the same
    // reason.
    Sim_Weapon* rifle = world.sim().add_weapon(kd_shipped_weapon("w_rifle"), {-1320, -820});
    size_t longest_route = 0;
    const bool picked = run_until(world.sim(), [&] {
        // The longest route is sampled before every tick, because the route may shrink as points
        // are reached.
        longest_route = std::max(longest_route, bot->logic->brain->get_route().size());
        return rifle->held;
    }, 20 * TICKS_PER_SECOND);
    EXPECT_TRUE(picked) << "the bot ended at " << bot->get_position().x << ", " << bot->get_position().y;
    EXPECT_EQ(rifle->carrier, bot);
    EXPECT_GT(longest_route, 2u) << "a straight walk cannot enter the house";
}

TEST_F(CPUBrain, ANewRoundSendsItToTheNearestWeaponAndItChoosesTheBetterOneForTheRange) {
    kd_ShippedMap world("m_duel01", 22);
    Sim_DuvedCharacter* bot = world.add_bot(1, {-600, 0}, 2);
    Sim_Weapon* shotgun = world.sim().add_weapon(kd_shipped_weapon("w_shotgun"), {-400, 200});
    Sim_Weapon* marksman = world.sim().add_weapon(kd_shipped_weapon("w_marksman"), {-800, -200});
    // The pistol is placed on the far side of the map.
    world.sim().add_weapon(kd_shipped_weapon("w_pistol"), {800, 0});  // beyond the grab range once armed
    ASSERT_TRUE(run_until(world.sim(), [&] { return shotgun->held && marksman->held; }, 15 * TICKS_PER_SECOND));
    // Alone, it keeps the weapon for a middle range; a far enemy makes it take the long one.
    Sim_DuvedCharacter* enemy = world.sim().add_peer(2, {900, 0});
    // Moving the enemy after adding it puts it far from the bot, at a range where the marksman
    // weapon outscores the shotgun.
    enemy->set_position({900, 300});
    ASSERT_TRUE(run_until(world.sim(), [&] { return bot->get_selected_weapon() == marksman; }, 3 * TICKS_PER_SECOND));
    EXPECT_GT(sim_cpu_weapon_score(shotgun->configuration, 200), sim_cpu_weapon_score(marksman->configuration, 200));
    EXPECT_EQ(sim_cpu_weapon_score(shotgun->configuration, 1200), 0.0f) << "the shotgun does not reach";
}

TEST_F(CPUBrain, LevelThreeBeatsLevelOneInMostOfTwentyRounds) {
    kd_ShippedMap world("m_duel01", 23);
    const Sim_WeaponConfig rifle = kd_shipped_weapon("w_rifle");
    Sim_DuvedCharacter* strong = world.add_bot(1, {0, 0}, 3);
    Sim_DuvedCharacter* weak = world.add_bot(2, {0, 0}, 1);
    for (Sim_DuvedCharacter* c : {strong, weak}) ASSERT_TRUE(c->_sim_weapon_collect(world.sim().add_weapon(rifle, {0, 0})));
    uint16_t loser = 0;
    for (Sim_DuvedCharacter* c : {strong, weak})
        c->set_death_callback([&](Sim_DuvedCharacter* dead) {
            // Only the first death of a round is recorded, so a second death in the same round
            // cannot change the loser.
            if (!loser) loser = dead->get_sim_id();
            dead->kill(true);
        });

    int strong_wins = 0, decided = 0;
    const kv_PolyData& spawns = world.setup().player_spawns;
    for (int round = 0; round < 20; ++round) {
        loser = 0;
        // Sides change every round.
        for (Sim_DuvedCharacter* c : {strong, weak}) c->respawn();
        // round % 2 swaps the sides. In round 0 the strong bot starts at spawn 0 and the weak one
        // at spawn 1; in round 1 they are reversed.
        strong->set_position(spawns[round % 2]);
        weak->set_position(spawns[(round + 1) % 2]);
        run_until(world.sim(), [&] { return loser != 0; }, 60 * TICKS_PER_SECOND);
        // A round with no death within 60 seconds is left out of both counts.
        if (!loser) continue;
        ++decided;
        strong_wins += loser == weak->get_sim_id() ? 1 : 0;
        world.sim().run(10);  // the last bullets land
    }
    EXPECT_GE(decided, 18) << "rounds end by fighting";
    // At least 14 wins out of at least 18 decided rounds is required.
    EXPECT_GE(strong_wins, 14) << strong_wins << " of " << decided;
}

TEST_F(CPUBrain, FourComputerPlayersFinishAGameWithAResult) {
    kd_ShippedMap world("m_unnamed04", 24, true);
    for (uint16_t id = 1; id <= 4; ++id) world.add_bot(id, {0, 0}, 2);
    // The game gets up to eight minutes, which is 28800 ticks.
    const bool finished = run_until(world.sim(), [] { return !arena()->get_last_results().empty(); },
                                    8 * 60 * TICKS_PER_SECOND);
    ASSERT_TRUE(finished) << "after round " << arena()->get_rounds();
    int kills = 0, wins = 0;
    for (const GameMode_ResultRow& row : arena()->get_last_results()) {
        kills += row.kills;
        wins += row.wins;
    }
    EXPECT_EQ(arena()->get_last_results().size(), 4u);
    EXPECT_GE(wins, GameMode_Arena::MIN_ROUNDS - 1) << "rounds are won by fighting, not drawn on time";
    // This asks for at least three kills per required won round, on average.
    EXPECT_GE(kills, 3 * (GameMode_Arena::MIN_ROUNDS - 1));
}

TEST_F(CPUBrain, ItDoesNotReactToACharacterUnderARoofButShootsOneInTheOpen) {
    struct Case {
        kv_vec2 other;
        bool hidden;
    };
    // North of the small house, whose north wall is solid; the other stands inside it, or in
    // the open at the same distance.
    for (const Case c : {Case{{-1320, -820}, true}, Case{{-1620, -1120}, false}}) {
        kd_ShippedMap world("m_unnamed04", 25);
        Sim_DuvedCharacter* bot = world.add_bot(1, {-1320, -1120}, 3);
        ASSERT_TRUE(bot->_sim_weapon_collect(world.sim().add_weapon(kd_shipped_weapon("w_rifle"), {-1320, -1120})));
        Sim_DuvedCharacter* other = world.sim().add_peer(2, c.other);
        const int32_t rounds = bot->get_selected_weapon()->get_rounds();
        bool reacted = false;
        // The loop also stops if the bot itself enters an alternative space.
        for (int tick = 0; tick < 2 * TICKS_PER_SECOND && bot->alternative_spaces.empty(); ++tick) {
            world.sim().tick();
            reacted = reacted || bot->logic->brain->get_target() == 2;
        }
        EXPECT_EQ(reacted, !c.hidden);
        // Fewer rounds left in the bot's weapon means it fired.
        EXPECT_EQ(bot->get_selected_weapon()->get_rounds() < rounds, !c.hidden);
        EXPECT_EQ(other->health < other->max_health, !c.hidden);
    }
}

TEST_F(CPUBrain, NoneStaysPressedAgainstAWall) {
    // Bots of every playing level walk the shipped map for a minute: none stands still for
    // long while it means to walk.
    kd_ShippedMap world("m_unnamed04", 26);
    std::vector<Sim_DuvedCharacter*> bots;
    for (uint16_t id = 1; id <= 6; ++id)
        bots.push_back(world.add_bot(id, world.setup().player_spawns[id * 2], 1 + id % 3));
    std::vector<kv_vec2> last(bots.size());
    std::vector<int> still(bots.size(), 0), longest(bots.size(), 0);
    for (int tick = 0; tick < 60 * TICKS_PER_SECOND; ++tick) {
        world.sim().tick();
        for (size_t i = 0; i < bots.size(); ++i) {
            const bool walking = bots[i]->input.move_up || bots[i]->input.move_down || bots[i]->input.move_left ||
                                 bots[i]->input.move_right;
            const kv_vec2 d = bots[i]->get_position() - last[i];
            // A frame counts as stuck when the bot is pressing a movement key yet moved less than
            // 0.5 units, whose square is 0.25. Any other frame resets the count.
            still[i] = walking && d.x * d.x + d.y * d.y < 0.25f ? still[i] + 1 : 0;
            longest[i] = std::max(longest[i], still[i]);
            last[i] = bots[i]->get_position();
        }
    }
    // Each bot must never stay stuck for 120 consecutive frames.
    for (size_t i = 0; i < bots.size(); ++i) EXPECT_LT(longest[i], 2 * TICKS_PER_SECOND) << "bot " << i + 1;
}
