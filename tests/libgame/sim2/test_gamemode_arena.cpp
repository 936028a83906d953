/*
 * Tests of the arena game mode run through a simulation harness: each test builds a harness from a
 * seed and a factory that makes a GameMode_Arena, adds peers, ticks the world and checks rounds,
 * results, spectating, weapons and the effects sent out. The helpers at the top build the map
 * spawns, the weapon list and the factory, turn drained broadcast and targeted effects into
 * readable strings, and kill characters with one overwhelming bullet. The arena is reached through
 * the world space's current game mode, so every helper that calls arena() needs a live harness
 * built with an arena factory. A scripted four-player match uses a subclass that counts round wins
 * by weapon, and a fake account session records player counts and posted results.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavel/kv_xcfg.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/sim2/gmode/gamemode_arena.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

// Four corner spawn points. Tests compare character and weapon positions against these exact
// values, so spawning must place players exactly on them.
const kv_PolyData SPAWNS = {{-600, -600}, {600, -600}, {-600, 600}, {600, 600}};

// Builds spawns with bounds from -900 to 900 on both axes and a count. The tests treat the count
// as the number of ground weapons placed on the map.
GameMode_MapSpawns arena_map(kv_PolyData spawns = SPAWNS, int32_t count = 4) {
    return {std::move(spawns), {{-900, -900}, {900, 900}}, count};
}

// Two weapons from kd_test_weapon that differ in their third argument and are told apart by asset
// id. CountingArena tallies wins by that id.
std::vector<Sim_WeaponConfig> weapon_list() {
    Sim_WeaponConfig a = kd_test_weapon(1000, 500, 10);
    a.asset_id = "w_a";
    Sim_WeaponConfig b = kd_test_weapon(1000, 500, 20);
    b.asset_id = "w_b";
    return {a, b};
}

// The lambda captures the map and the time limit by value, so each call makes a fresh arena with
// its own weapon list and no account session.
Sim_GameModeFactory arena_factory(GameMode_MapSpawns map = arena_map(),
                                  float round_time_limit = GameMode::DEFAULT_ROUND_TIME_LIMIT) {
    return [map, round_time_limit] {
        return std::make_unique<GameMode_Arena>(weapon_list(), map, nullptr, round_time_limit);
    };
}

// The tick rate the tests assume when they turn seconds into ticks.
constexpr int TICKS_PER_SECOND = 60;
// A few ticks of slack for timers that count in float steps.
int ticks_of(float seconds) { return static_cast<int>(seconds * TICKS_PER_SECOND) + 5; }

// The dynamic_cast gives nullptr when the current mode is not an arena. Callers dereference the
// result directly.
GameMode_Arena* arena() { return dynamic_cast<GameMode_Arena*>(Sim_WorldSpace::get_game_mode()); }

// Texts of the status and results effects broadcast since the last call, tagged "status:" / "results:".
std::vector<std::string> texts() {
    std::vector<std::string> out;
    // Taking the effects drains them, so a call returns only what was sent since the previous
    // call. Tests also call texts() just to discard effects.
    for (const EffectRecord& e : take_broadcast_effects()) {
        const int16_t kind = pkt_effect_kind(e);
        if (kind != EFFECT_STATUS_TEXT && kind != EFFECT_RESULTS) continue;
        TextRecord text;
        // An empty payload counts as closing the results. It is checked before parsing, so it
        // never reaches pkt_read_effect.
        if (e.payload.empty()) {
            out.push_back("results closed");
            continue;
        }
        // A payload that fails to parse is dropped without an entry.
        if (!pkt_read_effect(e.payload, text)) continue;
        out.push_back((kind == EFFECT_STATUS_TEXT ? "status:" : "results:") + text.text);
    }
    return out;
}

// A bullet of `killer` that takes all of the victim's health.
void kill_by(kd_SimHarness& sim, uint16_t victim, int32_t killer) {
    WBullet bullet;
    bullet.properties.damage = 10000.0f;
    // The arena credits the kill to this shooter id. An id that belongs to no player, such as 99,
    // exercises the path with no killer record.
    bullet.shooter_sim_id = killer;
    sim.character(victim)->apply_damage(bullet);
}

// Checks done before every tick and once more after the last one. It returns true at once if done
// already, and it never runs more than max_ticks ticks.
bool run_until(kd_SimHarness& sim, const std::function<bool()>& done, int max_ticks) {
    for (int i = 0; i < max_ticks; ++i) {
        if (done()) return true;
        sim.tick();
    }
    return done();
}

// Runs through the 5 s start delay into round 1.
void start(kd_SimHarness& sim) {
    // 320 ticks is about 5.33 s at 60 ticks per second, a little over the 5 s start delay.
    ASSERT_TRUE(run_until(sim, [] { return arena()->is_in_progress(); }, 320));
}

int free_weapon_count() {
    int n = 0;
    // The weapon table also holds carried weapons, so only those not held are counted.
    for (const auto& [id, weapon] : Sim_WorldSpace::get_weapon_table()) n += weapon->held ? 0 : 1;
    return n;
}

TEST(GameModeArena, TwoPlayersJoinFreezeAndRoundOneStartsFiveSecondsLaterAtShuffledSpawns) {
    kd_SimHarness sim(11, arena_factory());
    sim.add_peer(1, {0, 0});
    // One peer alone is not frozen and only sees the waiting status.
    EXPECT_EQ(texts(), std::vector<std::string>{"status:WAITING FOR MORE PLAYERS..."});
    EXPECT_FALSE(sim.character(1)->dead);

    // The second peer starts the countdown, and both characters are held dead until round 1.
    sim.add_peer(2, {0, 0});
    EXPECT_EQ(texts(), std::vector<std::string>{"status:GAME STARTING!"});
    EXPECT_TRUE(sim.character(1)->dead);
    EXPECT_TRUE(sim.character(2)->dead);

    // 290 ticks is about 4.83 s, still inside the 5 s delay, so no round may have begun yet.
    sim.run(290);
    EXPECT_FALSE(arena()->is_in_progress());
    start(sim);
    EXPECT_EQ(arena()->get_rounds(), 1);
    // The results display is closed before the in-progress status is sent, in that order.
    EXPECT_EQ(texts(), (std::vector<std::string>{"results closed", "status:GAME IN PROGRESS..."}));

    const kv_vec2 p1 = sim.character(1)->get_position();
    const kv_vec2 p2 = sim.character(2)->get_position();
    // Shuffled spawns must still give each player its own point.
    EXPECT_NE(p1, p2);
    for (const kv_vec2 p : {p1, p2}) {
        EXPECT_NE(std::find(SPAWNS.begin(), SPAWNS.end(), p), SPAWNS.end());
        // A weapon must lie at exactly each spawned player's position.
        const bool weapon_at_feet = std::any_of(Sim_WorldSpace::get_weapon_table().begin(),
                                                Sim_WorldSpace::get_weapon_table().end(),
                                                [&](const auto& entry) { return entry.second->get_position() == p; });
        EXPECT_TRUE(weapon_at_feet);
    }
    EXPECT_FALSE(sim.character(1)->dead);
    EXPECT_FALSE(sim.character(2)->dead);
    // Two at the players' feet and the map's four ground weapons.
    EXPECT_EQ(free_weapon_count(), 6);
}

TEST(GameModeArena, AFullGameEndsWithItsResultsAndTheNextGameStarts) {
    kd_SimHarness sim(12, arena_factory());
    sim.add_peer(1, {0, 0});
    sim.add_peer(2, {0, 0});
    set_peer_user_id(1, 101);
    set_peer_user_id(2, 102);
    start(sim);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(arena()->get_rounds(), round);
        kill_by(sim, 1, 2);
        // A dead player watches its killer.
        EXPECT_EQ(get_peer(1)->spectate_peer_id, 2);
        if (round < 3) {
            // 260 ticks, about 4.3 s, must cover the pause between rounds.
            ASSERT_TRUE(run_until(sim, [&] { return arena()->get_rounds() == round + 1; }, 260));
        }
    }
    EXPECT_FALSE(arena()->is_in_progress());
    // Rows come ordered with the winner first. The raw results hold only the ids and the three
    // counters.
    EXPECT_EQ(arena()->get_last_results_json(),
              "[{\"user_id\":102,\"kill_count\":3,\"death_count\":0,\"win_count\":3},"
              "{\"user_id\":101,\"kill_count\":0,\"death_count\":3,\"win_count\":0}]");
    const std::vector<std::string> shown = texts();
    ASSERT_FALSE(shown.empty());
    // The shown results add account fields. With no session they carry the name "Player", level 1
    // and zero xp and totals.
    EXPECT_EQ(shown.back(),
              "results:[{\"user_id\":102,\"username\":\"Player\",\"level_stat\":1,\"xp_stat\":0,\"kill_count\":3,"
              "\"death_count\":0,\"win_count\":3,\"tot_kill_count\":0,\"tot_death_count\":0,\"tot_win_count\":0},"
              "{\"user_id\":101,\"username\":\"Player\",\"level_stat\":1,\"xp_stat\":0,\"kill_count\":0,"
              "\"death_count\":3,\"win_count\":0,\"tot_kill_count\":0,\"tot_death_count\":0,\"tot_win_count\":0}]");
    // Every free weapon is gone and the counters are reset.
    EXPECT_EQ(free_weapon_count(), 0);
    // After the game ends, every player's kills, deaths and wins are back to zero.
    for (const PlayerRecord& p : arena()->get_players()) EXPECT_EQ(p.kills + p.deaths + p.wins, 0);
    // The winner is held out of play too until the next game: no kill can fall in the pause.
    EXPECT_TRUE(sim.character(1)->dead && sim.character(2)->dead);

    start(sim);
    EXPECT_EQ(texts(), (std::vector<std::string>{"results closed", "status:GAME IN PROGRESS..."}));
}

TEST(GameModeArena, ThreeTiedAfterRoundThreePlayASuddenDeathBetweenLeaderAndLastTied) {
    kd_SimHarness sim(13, arena_factory());
    for (uint16_t id : {1, 2, 3}) sim.add_peer(id, {0, 0});
    start(sim);
    // Each pair is a round's winner followed by the victims it kills, so each of the three wins
    // one round.
    const std::vector<std::pair<uint16_t, std::vector<uint16_t>>> rounds = {{1, {2, 3}}, {2, {1, 3}}, {3, {1, 2}}};
    for (size_t r = 0; r < rounds.size(); ++r) {
        for (uint16_t victim : rounds[r].second) kill_by(sim, victim, rounds[r].first);
        // Waits for round r+2, the round after the one just won. After the third round that is the
        // sudden death.
        ASSERT_TRUE(run_until(sim, [&] { return arena()->get_rounds() == static_cast<int32_t>(r) + 2; }, 260));
    }
    EXPECT_TRUE(arena()->is_in_progress());
    EXPECT_FALSE(sim.character(1)->dead);
    // Only 1 and 3 take part. Player 2 stays dead and is marked not alive.
    EXPECT_TRUE(sim.character(2)->dead);
    EXPECT_FALSE(sim.character(3)->dead);
    EXPECT_FALSE(arena()->find_player(2)->alive);
    EXPECT_EQ(get_peer(2)->spectate_peer_id, 1) << "who is not in the sudden death watches one who is";

    // Killing 3 settles the sudden death and ends the game at once, without a tick.
    kill_by(sim, 3, 1);
    EXPECT_FALSE(arena()->is_in_progress());
    // The front row has two wins: its round win and the sudden-death win.
    EXPECT_EQ(arena()->get_last_results().front().wins, 2);
}

TEST(GameModeArena, ALeaverEndsATwoPlayerGameWithTheRemainingPlayersResults) {
    kd_SimHarness sim(14, arena_factory());
    sim.add_peer(1, {0, 0});
    sim.add_peer(2, {0, 0});
    start(sim);
    kill_by(sim, 2, 1);
    // Ten ticks, then texts() discards everything sent so far, so the later check sees only what
    // the leave causes.
    sim.run(10);
    texts();
    // The leave ends the game inside the call, with no tick in between.
    sim.remove_peer(2);
    EXPECT_FALSE(arena()->is_in_progress());
    ASSERT_EQ(arena()->get_last_results().size(), 1u);
    EXPECT_EQ(arena()->get_last_results()[0].kills, 1);
    EXPECT_EQ(arena()->get_last_results()[0].wins, 1);
    const std::vector<std::string> shown = texts();
    // The remaining player's results come first, then the waiting status.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].rfind("results:", 0), 0u);
    EXPECT_EQ(shown[1], "status:WAITING FOR MORE PLAYERS...");
}

TEST(GameModeArena, APlayerLeftAloneWhenAGameEndsIsAliveAndFree) {
    struct Case {
        const char* name;
        bool in_game;  // else the second player leaves during the start delay, with both frozen
    };
    for (const Case c : {Case{"killed in the round, then the rival leaves", true},
                         Case{"frozen before the game, then the other leaves", false}}) {
        SCOPED_TRACE(c.name);
        kd_SimHarness sim(31, arena_factory());
        sim.add_peer(1, {0, 0});
        sim.add_peer(2, {0, 0});
        if (c.in_game) {
            start(sim);
            kill_by(sim, 1, 2);
            EXPECT_EQ(get_peer(1)->spectate_peer_id, 2);
        }
        // In both cases player 1 is dead: killed in the round, or frozen by the countdown.
        ASSERT_TRUE(sim.character(1)->dead);
        sim.remove_peer(2);
        texts();
        // 400 ticks, about 6.7 s, is longer than any delay the mode is shown to use at the start.
        sim.run(400);
        EXPECT_FALSE(arena()->is_in_progress());
        EXPECT_FALSE(sim.character(1)->dead);
        // A spectate id of 0 means the player watches nobody.
        EXPECT_EQ(get_peer(1)->spectate_peer_id, 0);
        // It walks again.
        const kv_vec2 before = sim.character(1)->get_position();
        InputRecord walk;
        walk.move_right = true;
        sim.send_input(1, walk);
        sim.run(10);
        // Ten ticks of walking must move the character more than 10 units, which shows its input
        // is applied again.
        EXPECT_GT(sim.character(1)->get_position().x, before.x + 10.0f);
    }
}

TEST(GameModeArena, ComputerPlayersAloneCycleThroughGamesAndAPersonWhoJoinsPlaysWithinOneTimeLimit) {
    constexpr float LIMIT = 12.0f;
    kd_SimHarness sim(32, arena_factory(arena_map(), LIMIT));
    EXPECT_EQ(arena()->get_round_time_limit(), LIMIT);
    // The third argument marks the peer as a computer player, which the comment below relies on.
    sim.add_peer(1, {0, 0}, true);
    sim.add_peer(2, {0, 0}, true);
    // Computer players never fire: every round runs out of time, drawn, and after round 3 the
    // game ends (nobody won a round, so there is no sudden death) and the next one begins.
    start(sim);
    texts();
    // Every round times out and is followed by its pause, for MIN_ROUNDS rounds. ticks_of adds 5
    // ticks of slack.
    const int game_ticks = ticks_of(GameMode_Arena::MIN_ROUNDS * (LIMIT + GameMode_Arena::ROUND_DELAY));
    ASSERT_TRUE(run_until(sim, [] { return !arena()->is_in_progress(); }, game_ticks));
    EXPECT_EQ(arena()->get_last_results().size(), 2u);
    // No row has a win, because every round was a draw.
    for (const GameMode_ResultRow& row : arena()->get_last_results()) EXPECT_EQ(row.wins, 0);
    start(sim);
    EXPECT_EQ(texts().back(), "status:GAME IN PROGRESS...");

    // A person who joins at the worst moment, as the last round begins, plays in the next game.
    ASSERT_TRUE(run_until(sim, [] { return arena()->get_rounds() == GameMode_Arena::MIN_ROUNDS; }, game_ticks));
    sim.add_peer(3, {0, 0});
    // A person who joins mid-game gets no character until it is let into play.
    EXPECT_EQ(sim.character(3), nullptr);
    const int64_t joined = sim.tick_count();
    // The bound is the promise: one time limit plus the status delay at most.
    ASSERT_TRUE(run_until(sim, [&] { return arena()->find_player(3)->alive; },
                          ticks_of(LIMIT + GameMode_Arena::STATUS_DELAY)));
    ASSERT_NE(sim.character(3), nullptr);
    EXPECT_FALSE(sim.character(3)->dead);
    // Prints the measured wait to show how close it comes to the bound.
    std::printf("joined in the last round, playing after %.2f s (limit %.0f s)\n",
                static_cast<double>(sim.tick_count() - joined) / TICKS_PER_SECOND, static_cast<double>(LIMIT));
}

TEST(GameModeArena, AGameOfComputerPlayersThatEveryPersonLeftStillEnds) {
    constexpr float LIMIT = 10.0f;
    kd_SimHarness sim(33, arena_factory(arena_map(), LIMIT));
    sim.add_peer(1, {0, 0}, true);
    sim.add_peer(2, {0, 0}, true);
    sim.add_peer(3, {0, 0});
    start(sim);
    // The only person leaves while the two computer players keep the game going.
    sim.remove_peer(3);
    EXPECT_TRUE(arena()->is_in_progress());
    const int game_ticks = ticks_of(GameMode_Arena::MIN_ROUNDS * (LIMIT + GameMode_Arena::ROUND_DELAY));
    // The game must still end within the time of all rounds timing out.
    EXPECT_TRUE(run_until(sim, [] { return !arena()->is_in_progress(); }, game_ticks));
}

TEST(GameModeArena, ARoundThatRunsOutOfTimeGoesToTheOneHealthiestSurvivor) {
    constexpr float LIMIT = 10.0f;
    kd_SimHarness sim(34, arena_factory(arena_map(), LIMIT));
    for (uint16_t id : {1, 2, 3}) sim.add_peer(id, {0, 0});
    start(sim);
    // Round 1: 3 is killed, 2 is hurt; time runs out and 1 wins.
    kill_by(sim, 3, 1);
    WBullet graze;
    graze.properties.damage = 30.0f;
    graze.shooter_sim_id = 1;
    sim.character(2)->apply_damage(graze);
    // ticks_of(10) is 605 ticks, so this runs 595 ticks, stopping short of the limit.
    sim.run(ticks_of(LIMIT) - 10);
    EXPECT_EQ(arena()->find_player(1)->wins, 0) << "not before the limit";
    // A few ticks past the limit settle the round, then the pause runs into round 2.
    ASSERT_TRUE(run_until(sim, [] { return arena()->get_rounds() == 2; }, 20 + ticks_of(GameMode_Arena::ROUND_DELAY)));
    EXPECT_EQ(arena()->find_player(1)->wins, 1);
    EXPECT_EQ(arena()->find_player(2)->wins, 0);
    // Round 2: survivors equal on health draw.
    ASSERT_TRUE(run_until(sim, [] { return arena()->get_rounds() == 3; }, ticks_of(LIMIT + GameMode_Arena::ROUND_DELAY)));
    // Nobody is hurt in round 2, so the timeout is a draw and only 1 keeps its win.
    for (uint16_t id : {1, 2, 3}) EXPECT_EQ(arena()->find_player(id)->wins, id == 1 ? 1 : 0);
}

TEST(GameModeArena, SuddenDeathIsAlwaysFoughtByTwo) {
    // After three rounds won by 1, 2 and 3, the leader 1 and the last tied 3 are to fight.
    const auto tie_three = [](kd_SimHarness& sim) {
        for (uint16_t id : {1, 2, 3}) {
            sim.add_peer(id, {0, 0});
            // User ids 101 to 103 identify the rows in the results below.
            set_peer_user_id(id, 100u + id);
        }
        start(sim);
        const std::vector<std::pair<uint16_t, std::vector<uint16_t>>> rounds = {{1, {2, 3}}, {2, {1, 3}}, {3, {1, 2}}};
        for (size_t r = 0; r < rounds.size(); ++r) {
            // On the first pass round 1 is already under way, so the wait returns at once.
            ASSERT_TRUE(run_until(sim, [&] { return arena()->get_rounds() == static_cast<int32_t>(r) + 1; },
                                  ticks_of(GameMode_Arena::ROUND_DELAY)));
            for (uint16_t victim : rounds[r].second) kill_by(sim, victim, rounds[r].first);
        }
        // After the third round's kills, three players are tied and the sudden death is only
        // scheduled.
        ASSERT_TRUE(arena()->is_sudden_death_pending());
    };
    {
        SCOPED_TRACE("a tied player leaves during the pause: the game ends instead of a round of one");
        kd_SimHarness sim(35, arena_factory());
        tie_three(sim);
        // 3 leaves in the pause, which would leave 1 to fight alone.
        sim.remove_peer(3);
        EXPECT_TRUE(run_until(sim, [] { return !arena()->is_in_progress(); }, ticks_of(GameMode_Arena::ROUND_DELAY)));
        // The round count goes back to 0 once the game ends.
        EXPECT_EQ(arena()->get_rounds(), 0);
        ASSERT_EQ(arena()->get_last_results().size(), 2u);
        EXPECT_EQ(arena()->get_last_results()[0].user_id, 101u);
        EXPECT_EQ(arena()->get_last_results()[0].wins, 1);
    }
    {
        SCOPED_TRACE("the game ends during the pause: the next game's first round is no sudden death");
        kd_SimHarness sim(36, arena_factory());
        tie_three(sim);
        // Two leaves leave one player, and the game ends inside the second call.
        sim.remove_peer(2);
        sim.remove_peer(3);
        EXPECT_FALSE(arena()->is_in_progress());
        EXPECT_FALSE(arena()->is_sudden_death_pending());
        // A newcomer starts a fresh game. Player 1 must play its first round and not stay held out
        // as it would be in a sudden death.
        sim.add_peer(4, {0, 0});
        start(sim);
        EXPECT_TRUE(arena()->find_player(1)->alive);
        EXPECT_TRUE(arena()->find_player(4)->alive);
        EXPECT_FALSE(sim.character(4)->dead);
    }
}

TEST(GameModeArena, ANewcomerDuringAGameSpectatesAndPlaysTheNextRound) {
    kd_SimHarness sim(15, arena_factory());
    sim.add_peer(1, {0, 0});
    sim.add_peer(2, {0, 0});
    start(sim);
    sim.add_peer(3, {0, 0});
    EXPECT_EQ(sim.character(3), nullptr);
    // The newcomer is set to watch player 1 at once.
    EXPECT_EQ(get_peer(3)->spectate_peer_id, 1);
    kill_by(sim, 2, 1);
    ASSERT_TRUE(run_until(sim, [] { return arena()->get_rounds() == 2; }, 260));
    // Its character is created when round 2 begins, and it plays in that round.
    ASSERT_NE(sim.character(3), nullptr);
    EXPECT_FALSE(sim.character(3)->dead);
    EXPECT_TRUE(arena()->find_player(3)->alive);
    EXPECT_EQ(get_peer(3)->spectate_peer_id, 0);
}

// Nobody watches a corpse: the dead watch their killer, those who watched a player who dies
// follow to that player's killer, and a killer who is dead already gives way to a living player.
TEST(GameModeArena, SpectatorsFollowTheKillerAndNeverStayOnADeadPlayer) {
    kd_SimHarness sim(17, arena_factory());
    for (uint16_t id : {1, 2, 3, 4, 5}) sim.add_peer(id, {0, 0});
    start(sim);
    kill_by(sim, 1, 2);
    EXPECT_EQ(get_peer(1)->spectate_peer_id, 2);
    kill_by(sim, 2, 3);
    EXPECT_EQ(get_peer(2)->spectate_peer_id, 3);
    EXPECT_EQ(get_peer(1)->spectate_peer_id, 3) << "who watched 2 follows 2's killer";
    // A bullet of 2's still in flight kills 4: 4 watches somebody alive, not its dead killer.
    kill_by(sim, 4, 2);
    const int16_t watched = get_peer(4)->spectate_peer_id;
    EXPECT_TRUE(watched == 3 || watched == 5) << watched;
    EXPECT_EQ(get_peer(1)->spectate_peer_id, 3);
    EXPECT_TRUE(arena()->is_in_progress());
}

// The watching effects sent to one player since the last call: "subject name seconds exact",
// or "nobody" for an empty one.
std::vector<std::string> watching_told(uint16_t player) {
    std::vector<std::string> out;
    // Draining takes the effects meant for every player, so a call also discards those for other
    // players.
    for (const EffectRecord& e : take_targeted_effects()) {
        if (e.target != player || pkt_effect_kind(e) != EFFECT_WATCHING) continue;
        PKTEffectWatching watching;
        if (e.payload.empty()) {
            out.push_back("nobody");
        } else if (pkt_read_effect(e.payload, watching)) {
            // Formats as subject, name, rounded seconds and "exact" or "latest", for example "2
            // Player 2 63 latest".
            out.push_back(std::to_string(e.subject) + " " + watching.name + " " +
                          std::to_string(static_cast<int>(std::round(watching.next_round_seconds))) +
                          (watching.exact ? " exact" : " latest"));
        }
    }
    return out;
}

// A watching player is told whom it watches, once for each change, and when the next round
// starts: at the latest when the round in play times out, exactly once it is won.
TEST(GameModeArena, AWatchingPlayerIsToldWhomItWatchesAndWhenTheNextRoundStarts) {
    // A 60 s limit makes the latest start estimate large enough to tell apart from the pause after
    // a won round.
    kd_SimHarness sim(18, arena_factory(arena_map(), 60.0f));
    for (uint16_t id : {1, 2, 3}) sim.add_peer(id, {0, 0});
    start(sim);
    // One second into round 1, after which earlier targeted effects are dropped.
    for (int i = 0; i < 60; ++i) sim.tick();
    take_targeted_effects();
    kill_by(sim, 1, 2);
    sim.tick();
    // The killer has not won the round yet, so the time given is only a latest estimate, taken
    // from the time left in the 60 s round.
    EXPECT_EQ(watching_told(1), std::vector<std::string>{"2 Player 2 63 latest"});
    sim.tick();
    EXPECT_TRUE(watching_told(1).empty()) << "told once";
    // Only 2 is left alive, so the round is won, and both watchers are told exactly ROUND_DELAY.
    kill_by(sim, 3, 2);
    sim.tick();
    const std::vector<EffectRecord> effects = take_targeted_effects();
    for (uint16_t watcher : {1, 3}) {
        const auto told = std::count_if(effects.begin(), effects.end(), [&](const EffectRecord& e) {
            PKTEffectWatching w;
            return e.target == watcher && pkt_read_effect(e.payload, w) && w.exact && e.subject == 2 &&
                   std::abs(w.next_round_seconds - GameMode_Arena::ROUND_DELAY) < 0.1f;
        });
        EXPECT_EQ(told, 1) << watcher;
    }
    ASSERT_TRUE(run_until(sim, [] { return arena()->get_rounds() == 2; }, 260));
    sim.tick();
    // Once round 2 begins, player 1 plays again and gets an empty watching effect.
    EXPECT_EQ(watching_told(1), std::vector<std::string>{"nobody"});
}

TEST(GameModeArena, RoundsEndWithoutAKillerRecordOrWhenALivingPlayerLeaves) {
    kd_SimHarness sim(16, arena_factory());
    for (uint16_t id : {1, 2, 3}) sim.add_peer(id, {0, 0});
    start(sim);
    // The shooter (99) is no player: the round still ends with one survivor.
    kd_StdoutCapture cap;
    cap.start();
    kill_by(sim, 2, 99);
    kill_by(sim, 3, 99);
    // The printed output names the failed lookup of the killer, yet the round still ends.
    EXPECT_NE(cap.stop().find("_get_player_internal(di.killer)"), std::string::npos);
    // Two kills with no killer leave 1 standing, and it is credited with the win.
    EXPECT_EQ(arena()->find_player(1)->wins, 1);
    ASSERT_TRUE(run_until(sim, [] { return arena()->get_rounds() == 2; }, 260));

    // Round 2: one dies, then a living player leaves; the last one standing wins.
    kill_by(sim, 3, 1);
    // 2 leaves alive right after 3 dies, so 1 is the last one standing at once.
    sim.remove_peer(2);
    EXPECT_TRUE(arena()->is_in_progress());
    EXPECT_EQ(arena()->find_player(1)->wins, 2);
    EXPECT_TRUE(run_until(sim, [] { return arena()->get_rounds() == 3; }, 260));
}

TEST(GameModeArena, ThrownGrenadesAreFreedWhenTheGameResets) {
    kd_SimHarness sim(37, arena_factory());
    sim.add_peer(1, {0, 0});
    sim.add_peer(2, {0, 0});
    start(sim);
    Sim_WeaponConfig thrower = weapon_list()[0];
    // Turns the copied weapon into a grenade thrower.
    thrower.setup.is_grenade_actuator = true;
    Sim_Weapon* weapon = sim.add_weapon(thrower, sim.character(1)->get_position());
    // Hands the weapon straight to player 1 without walking onto it.
    ASSERT_TRUE(sim.character(1)->_sim_weapon_collect(weapon));
    InputRecord fire;
    fire.fire = true;
    fire.fire_pressed = true;
    sim.send_input(1, fire);
    // Two ticks let the fire press throw at least one grenade.
    sim.run(2);
    ASSERT_GE(Sim_WorldSpace::get_grenade_container()->get_child_count(), 1);
    // The leave ends the game, and the reset must free the grenade in flight.
    sim.remove_peer(2);
    EXPECT_FALSE(arena()->is_in_progress());
    EXPECT_EQ(Sim_WorldSpace::get_grenade_container()->get_child_count(), 0);
}

TEST(GameModeArena, GroundWeaponsGiveUpOnCrowdedBoundsAndKeepApartOtherwise) {
    {
        // Bounds of 10 by 10 with three items leave room for only the first, so two report no
        // clear point.
        kd_SimHarness sim(17, arena_factory({SPAWNS, {{0, 0}, {10, 10}}, 3}));
        sim.add_peer(1, {0, 0});
        sim.add_peer(2, {0, 0});
        kd_StdoutCapture cap;
        cap.start();
        start(sim);
        const std::string printed = cap.stop();
        size_t reports = 0;
        for (size_t at = printed.find("no clear point"); at != std::string::npos; at = printed.find("no clear point", at + 1))
            ++reports;
        EXPECT_EQ(reports, 2u);  // the second and third items
        // Two weapons at the players' feet plus all three items, so an item with no clear point is
        // still placed.
        EXPECT_EQ(free_weapon_count(), 5);
    }
    // Six items in the normal bounds.
    kd_SimHarness sim(18, arena_factory(arena_map(SPAWNS, 6)));
    sim.add_peer(1, {0, 0});
    sim.add_peer(2, {0, 0});
    start(sim);
    std::vector<kv_vec2> ground;
    for (const auto& [id, weapon] : Sim_WorldSpace::get_weapon_table()) {
        const kv_vec2 p = weapon->get_position();
        // Anything not on a spawn point is a ground item.
        if (std::find(SPAWNS.begin(), SPAWNS.end(), p) == SPAWNS.end()) ground.push_back(p);
    }
    ASSERT_EQ(ground.size(), 6u);
    for (size_t i = 0; i < ground.size(); ++i)
        for (size_t j = i + 1; j < ground.size(); ++j) {
            const kv_vec2 d = ground[i] - ground[j];
            // Each pair of ground items must be at least 100 units apart, compared as a squared
            // distance.
            EXPECT_GE(d.x * d.x + d.y * d.y, 10000.0f);
        }
}

TEST(GameModeArena, AMapWithoutPlayerSpawnsReportsOnceAndNeverStarts) {
    kd_StdoutCapture cap;
    cap.start();
    kd_SimHarness sim(19, arena_factory(arena_map({})));
    sim.add_peer(1, {0, 0});
    sim.add_peer(2, {0, 0});
    sim.run(400);
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("no player spawn points"), std::string::npos);
    // The first and the last occurrence match, so the report is printed exactly once.
    EXPECT_EQ(printed.find("no player spawn points"), printed.rfind("no player spawn points"));
    EXPECT_FALSE(arena()->is_in_progress());
    // With no spawn points the countdown never freezes anyone.
    EXPECT_FALSE(sim.character(1)->dead);
}

}  // namespace

namespace {

// Four scripted players with the shipped weapons: each walks toward the nearest living rival
// until in comfortable range, aims at it, picks up what lies at its feet and keeps pulling the
// trigger (released every other tick, so semi-automatic weapons fire too).
struct MatchOutcome {
    // The index of the last tick played.
    int64_t ticks = 0;
    std::map<std::string, int> round_wins_by_weapon;
    std::vector<GameMode_ResultRow> results;
    // Filled from CountingArena::rounds_played, taken just before the game's end.
    int32_t rounds = 0;
};

// Counts each round win by the weapon in the winner's hand, also for the last round, whose
// counters the end of the game resets in the same tick.
class CountingArena : public GameMode_Arena {
public:
    using GameMode_Arena::GameMode_Arena;
    // Compares each player's wins with the value seen last and credits an increase to the asset id
    // of the winner's selected weapon, or "none" without a character. A rise of two between calls
    // counts once, so it runs every tick.
    void count_wins() {
        for (const PlayerRecord& p : get_players()) {
            if (p.wins > wins[p.id]) {
                const auto& table = Sim_WorldSpace::get_character_table();
                const auto it = table.find(p.id);
                ++by_weapon[it == table.end() ? "none" : it->second->get_selected_weapon()->configuration.asset_id];
            }
            wins[p.id] = p.wins;
        }
    }
    // Counts before the base resets the counters, then clears the last-seen wins for the next game
    // and keeps the round count.
    void end_game() override {
        count_wins();
        wins.clear();
        rounds_played = get_rounds();
        GameMode_Arena::end_game();
    }
    // The last-seen win count per player id.
    std::map<uint16_t, int32_t> wins;
    int32_t rounds_played = 0;
    std::map<std::string, int> by_weapon;
};

MatchOutcome scripted_match(uint64_t seed, const std::vector<Sim_WeaponConfig>& weapons) {
    const kv_PolyData spawns = {{-700, -700}, {700, -700}, {-700, 700}, {700, 700}};
    // Six ground items inside bounds of -800 to 800, with spawns at the corners of a 1400-unit
    // square.
    kd_SimHarness sim(seed, [&] {
        return std::make_unique<CountingArena>(weapons, GameMode_MapSpawns{spawns, {{-800, -800}, {800, 800}}, 6});
    });
    // Four border walls around the play area and a 200-unit block in the middle.
    sim.add_wall({0, -1000}, {2000, 20});
    sim.add_wall({0, 1000}, {2000, 20});
    sim.add_wall({-1000, 0}, {20, 2000});
    sim.add_wall({1000, 0}, {20, 2000});
    sim.add_wall({0, 0}, {200, 200});
    for (uint16_t id = 1; id <= 4; ++id) {
        // Peer id minus 1 picks its spawn, so ids 1 to 4 map to the four corners.
        sim.add_peer(id, spawns[id - 1]);
        set_peer_user_id(id, 1000 + id);
    }
    MatchOutcome outcome;
    bool started = false;
    // 36000 ticks is ten minutes at 60 ticks per second, a cap in case the game never ends.
    const int64_t limit = 60 * 60 * 10;
    for (int64_t t = 0; t < limit; ++t) {
        GameMode_Arena* mode = arena();
        if (mode->is_in_progress()) started = true;
        // Stops at the first tick the game is over after it has started, so only one game is
        // played.
        if (started && !mode->is_in_progress()) break;
        // Counts before this tick's inputs, so a win in the last tick is left for end_game to
        // count.
        static_cast<CountingArena*>(mode)->count_wins();
        for (uint16_t id = 1; id <= 4; ++id) {
            Sim_DuvedCharacter* me = sim.character(id);
            if (!me || me->dead) continue;
            const Sim_DuvedCharacter* target = nullptr;
            float best = 0.0f;
            for (uint16_t other = 1; other <= 4; ++other) {
                const Sim_DuvedCharacter* c = sim.character(other);
                if (other == id || !c || c->dead) continue;
                const kv_vec2 d = const_cast<Sim_DuvedCharacter*>(c)->get_position() - me->get_position();
                const float dist = std::sqrt(d.x * d.x + d.y * d.y);
                // Keeps the nearest living rival, taking the first one found when none is set yet.
                if (!target || dist < best) {
                    target = c;
                    best = dist;
                }
            }
            InputRecord in;
            // Interacts only while the first slot holds the built-in weapon, which makes it pick
            // up what lies at its feet.
            in.interact = me->slots[0] == me->builtin_weapon;
            if (target) {
                const kv_vec2 d = const_cast<Sim_DuvedCharacter*>(target)->get_position() - me->get_position();
                in.aim_angle = std::atan2(d.y, d.x) * 180.0f / KV_PI;
                const float range = me->get_selected_weapon()->configuration.bullet_properties.travel_distance;
                // Moves in only when farther than 60% of the range, with the range raised to at
                // least 300. A 500-unit range gives a threshold of 300.
                const bool approach = best > 0.6f * std::max(range, 300.0f);
                // A 40-unit dead zone on each axis stops the character from jittering around the
                // target.
                in.move_right = approach && d.x > 40.0f;
                in.move_left = approach && d.x < -40.0f;
                in.move_down = approach && d.y > 40.0f;
                in.move_up = approach && d.y < -40.0f;
                // Fires only within range, and only on even ticks, so the trigger is released in
                // between.
                in.fire = best < range && t % 2 == 0;
                in.fire_pressed = in.fire;
            }
            sim.send_input(id, in);
        }
        sim.tick();
        outcome.ticks = t;
    }
    // Read after the loop, once end_game has counted the last round.
    outcome.round_wins_by_weapon = static_cast<CountingArena*>(arena())->by_weapon;
    outcome.results = arena()->get_last_results();
    outcome.rounds = static_cast<CountingArena*>(arena())->rounds_played;
    return outcome;
}

}  // namespace

TEST(GameModeArena, FourScriptedPlayersWithTheShippedWeaponsPlayAGameToItsEnd) {
    kd_TempUserData user_data;
    // Builds the config assets so the shipped weapon list can be read. They are cleared at the
    // end.
    kv_vfs_build_cfg_assets("cfg");
    const std::vector<Sim_WeaponConfig> weapons = sim_read_weapon_cfg_list();
    ASSERT_GE(weapons.size(), 5u);
    std::map<std::string, int> total_wins;
    for (uint64_t seed : {101u, 202u, 303u}) {
        SCOPED_TRACE(seed);
        const MatchOutcome m = scripted_match(seed, weapons);
        ASSERT_EQ(m.results.size(), 4u);
        int32_t wins = 0;
        for (const GameMode_ResultRow& row : m.results) wins += row.wins;
        // A round that runs out of time between survivors equal on health has no winner.
        EXPECT_GE(m.rounds, 3);
        // A drawn round gives no winner, so total wins can fall below the round count.
        EXPECT_LE(wins, m.rounds);
        EXPECT_GE(wins, 1);
        // The winner must have strictly more wins than the runner-up.
        EXPECT_GT(m.results[0].wins, m.results[1].wins);
        // FIXED_STEP turns the tick count into seconds of play.
        std::printf("match %llu: %.1f s of play in %d rounds, winner %u with %d round wins\n",
                    static_cast<unsigned long long>(seed), static_cast<double>(m.ticks) * FIXED_STEP, m.rounds,
                    m.results[0].user_id, m.results[0].wins);
        for (const auto& [weapon, n] : m.round_wins_by_weapon) total_wins[weapon] += n;
    }
    for (const auto& [weapon, n] : total_wins) std::printf("round wins with %s: %d\n", weapon.c_str(), n);
    kv_vfs_clear_cfg_assets();
}

namespace {

class FakeAccountSession : public GameMode_AccountSession {
public:
    // Records every report in order, so tests can check each one sent on joins and leaves.
    void report_player_counts(int32_t players, int32_t max_players) override {
        counts.emplace_back(players, max_players);
    }
    void post_game_results(const kv_str& results_json) override { posted.push_back(results_json); }
    const GameMode_UserInfo* find_user(uint32_t user_id) const override {
        const auto it = users.find(user_id);
        // Returns a pointer into the map, or nullptr for an unknown id.
        return it == users.end() ? nullptr : &it->second;
    }
    std::vector<std::pair<int32_t, int32_t>> counts;
    std::vector<kv_str> posted;
    std::map<uint32_t, GameMode_UserInfo> users;
};

}  // namespace

TEST(GameModeArena, WithAnAccountSessionResultsArePostedAndShownWithItsUserInformation) {
    FakeAccountSession session;
    // The fetched counts and the xp of the results answer are not what the results show.
    session.users[102] = {"quote\"d\\name", 7, 1234, 3, 2, 1, 5000, 50, 40, 9};
    // The arena is given the session, so results are posted and user info is looked up.
    kd_SimHarness sim(21, [&] { return std::make_unique<GameMode_Arena>(weapon_list(), arena_map(), &session); });
    sim.add_peer(1, {0, 0});
    sim.add_peer(2, {0, 0});
    set_peer_user_id(1, 101);
    set_peer_user_id(2, 102);
    // One count per join, each with a maximum of 25.
    EXPECT_EQ(session.counts, (std::vector<std::pair<int32_t, int32_t>>{{1, 25}, {2, 25}}));
    start(sim);

    // A killed player keeps its weapon and gets it back full at the next round.
    Sim_Weapon* carried = sim.add_weapon(weapon_list()[0], sim.character(1)->get_position());
    ASSERT_TRUE(sim.character(1)->_sim_weapon_collect(carried));
    // Three rounds left, so a refill at the next round can be seen.
    carried->rounds = 3;
    take_targeted_effects();
    kill_by(sim, 1, 2);
    sim.tick();
    // The one who watches sees the account name of the one watched.
    const std::vector<std::string> told = watching_told(1);
    ASSERT_EQ(told.size(), 1u);
    // The watcher sees the raw account name, with no escaping.
    EXPECT_EQ(told[0].rfind("2 quote\"d\\name ", 0), 0u) << told[0];
    ASSERT_TRUE(run_until(sim, [] { return arena()->get_rounds() == 2; }, 260));
    EXPECT_EQ(carried->carrier, sim.character(1));
    // The carried weapon is still held by player 1 and full again.
    EXPECT_EQ(carried->get_rounds(), carried->get_magazine_size());

    texts();
    sim.remove_peer(1);
    // Player 1 leaving ends the game, and the results of the one left are posted once.
    ASSERT_EQ(session.posted.size(), 1u);
    EXPECT_EQ(session.posted[0], "[{\"user_id\":102,\"kill_count\":1,\"death_count\":0,\"win_count\":1}]");
    // No results are shown until the session has its answer; the one left waits for more.
    EXPECT_EQ(texts(), std::vector<std::string>{"status:WAITING FOR MORE PLAYERS..."});
    // Once dispatched, the results are shown with the session's name, escaped in the JSON, and its
    // level, xp and totals.
    arena()->dispatch_game_results();
    EXPECT_EQ(texts(), std::vector<std::string>{
                           "results:[{\"user_id\":102,\"username\":\"quote\\\"d\\\\name\",\"level_stat\":7,"
                           "\"xp_stat\":1234,\"kill_count\":1,\"death_count\":0,\"win_count\":1,\"tot_kill_count\":50,"
                           "\"tot_death_count\":40,\"tot_win_count\":9}]"});
    // The leave sends one more count, now with a single player.
    EXPECT_EQ(session.counts.back(), (std::pair<int32_t, int32_t>{1, 25}));
}
