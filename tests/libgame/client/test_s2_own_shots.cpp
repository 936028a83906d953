// The own shots the client shows before the server's effect: the held weapon's rules, what makes
// the client wait, and the server's confirmations and ammunition reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libgame/client/s2_own_shots.h"

namespace {

constexpr float STEP = 1.0f / 60.0f;
constexpr float RTT = 0.1f;

Sim_WeaponConfig weapon(float interval, bool semi = false, int32_t burst_shots = 0, float burst_interval = 0.0f,
                        bool grenade = false) {
    Sim_WeaponConfig c;
    c.stats.actuate_interval = interval;
    c.stats.semi_automatic = semi;
    c.stats.burst_shots = burst_shots;
    c.stats.burst_shot_interval = burst_interval;
    c.stats.magazine_size = 30;
    c.setup.is_grenade_actuator = grenade;
    return c;
}

InputRecord trigger(bool held, bool pressed = false, int8_t slot = 0) {
    InputRecord input;
    input.fire = held;
    input.fire_pressed = pressed;
    input.weapon_slot = slot;
    return input;
}

// Steps of `input` (the step's index given) and the indices of those that showed a shot.
std::vector<int> shots_over(Sim_OwnShots& shots, int steps, const std::function<InputRecord(int)>& input,
                            bool alive = true) {
    std::vector<int> shown;
    for (int i = 0; i < steps; ++i)
        if (shots.step(input(i), STEP, alive, RTT)) shown.push_back(i);
    return shown;
}

TEST(SimOwnShots, TheHeldWeaponsRulesDecideWhichPullsShowAShot) {
    const Sim_WeaponConfig automatic = weapon(0.1f), semi = weapon(0.2f, true), instant_burst = weapon(0.3f, false, 3),
                           spread_burst = weapon(0.3f, false, 3, 0.05f), grenade = weapon(0.5f, false, 0, 0, true);
    const struct {
        const char* name;
        const Sim_WeaponConfig* config;
        int32_t rounds;
        std::function<InputRecord(int)> input;
        bool alive;
        std::vector<int> shown;
    } cases[] = {
        {"automatic, held: every six steps", &automatic, 30, [](int) { return trigger(true); }, true, {0, 6, 12, 18, 24}},
        {"automatic, three rounds left", &automatic, 3, [](int) { return trigger(true); }, true, {0, 6, 12}},
        {"automatic, empty", &automatic, 0, [](int) { return trigger(true); }, true, {}},
        {"automatic, dead", &automatic, 30, [](int) { return trigger(true); }, false, {}},
        {"semi, held without a press", &semi, 30, [](int) { return trigger(true); }, true, {}},
        {"semi, pressed every four steps: the interval holds", &semi, 30,
         [](int i) { return trigger(true, i % 4 == 0); }, true, {0, 12, 24}},
        {"a burst at once is one shot", &instant_burst, 30, [](int) { return trigger(true); }, true, {0, 18}},
        {"a burst over time is left to the server", &spread_burst, 30, [](int) { return trigger(true); }, true, {}},
        {"a grenade is left to the server", &grenade, 30, [](int) { return trigger(true); }, true, {}},
        {"no weapon", nullptr, 30, [](int) { return trigger(true); }, true, {}},
    };
    for (const auto& c : cases) {
        Sim_OwnShots shots;
        shots.on_weapon_report(c.config, c.rounds, 30);
        // The confirmations come in time, so that only the rounds limit the shots.
        std::vector<int> shown;
        for (int i = 0; i < 30; ++i)
            if (shots.step(c.input(i), STEP, c.alive, RTT)) shown.push_back(i);
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_EQ(shots.shown_rounds(), std::max(0, c.rounds - static_cast<int32_t>(c.shown.size()))) << c.name;
    }
}

TEST(SimOwnShots, ReloadsSwitchesAndStaleReportsMakeItWait) {
    const Sim_WeaponConfig automatic = weapon(0.1f), slow = weapon(1.2f);
    Sim_OwnShots shots;
    EXPECT_TRUE(shots_over(shots, 10, [](int) { return trigger(true); }).empty()) << "nothing before a report";

    // A reload of about half a second: nothing until it ends.
    shots.on_weapon_report(&automatic, 30, 30);
    shots.on_progress(0.51f);
    EXPECT_EQ(shots_over(shots, 40, [](int) { return trigger(true); }).front(), 30);
    // Ended early by the server (0).
    shots.on_progress(2.0f);
    shots.on_progress(0.0f);
    EXPECT_FALSE(shots_over(shots, 10, [](int) { return trigger(true); }).empty());

    // A switch to slot 1: reports are stale until a round trip and a margin have passed.
    Sim_OwnShots switching;
    switching.on_weapon_report(&automatic, 30, 30);
    switching.step(trigger(false, false, 0), STEP, true, RTT);
    switching.step(trigger(false, false, 1), STEP, true, RTT);
    switching.on_weapon_report(&automatic, 30, 30);  // sent before the switch
    EXPECT_TRUE(shots_over(switching, 20, [](int) { return trigger(true, false, 1); }).empty());
    switching.on_weapon_report(&automatic, 30, 30);  // after it
    EXPECT_EQ(shots_over(switching, 1, [](int) { return trigger(true, false, 1); }), std::vector<int>{0});

    // The cooldown bar of a slow weapon's own shot is its interval, not a wait of its own.
    Sim_OwnShots slow_shots;
    slow_shots.on_weapon_report(&slow, 5, 5);
    ASSERT_EQ(shots_over(slow_shots, 1, [](int) { return trigger(true); }).size(), 1u);
    slow_shots.on_progress(1.2f);
    EXPECT_EQ(shots_over(slow_shots, 80, [](int) { return trigger(true); }), std::vector<int>{71});
}

TEST(SimOwnShots, TheServersShotsConfirmAndItsReportsCountDownByTheUnconfirmed) {
    const Sim_WeaponConfig automatic = weapon(0.1f);
    Sim_OwnShots shots;
    shots.on_weapon_report(&automatic, 10, 30);
    ASSERT_EQ(shots_over(shots, 12, [](int) { return trigger(true); }).size(), 2u);
    EXPECT_EQ(shots.shown_rounds(), 8);
    // The first shot's confirmation and report arrive: still 8 shown.
    EXPECT_TRUE(shots.on_server_shot());
    shots.on_weapon_report(&automatic, 9, 30);
    EXPECT_EQ(shots.shown_rounds(), 8);
    EXPECT_TRUE(shots.on_server_shot());
    shots.on_weapon_report(&automatic, 8, 30);
    EXPECT_EQ(shots.unconfirmed(), 0u);
    // A shot the client did not show is shown from the server's effect, and the interval runs.
    EXPECT_FALSE(shots.on_server_shot());
    EXPECT_TRUE(shots_over(shots, 5, [](int) { return trigger(true); }).empty());

    // A shown shot the server never fired is forgotten, and the count comes back.
    Sim_OwnShots phantom;
    phantom.on_weapon_report(&automatic, 10, 30);
    ASSERT_EQ(shots_over(phantom, 1, [](int) { return trigger(true); }).size(), 1u);
    EXPECT_EQ(phantom.shown_rounds(), 9);
    shots_over(phantom, 70, [](int) { return trigger(false); });
    EXPECT_EQ(phantom.shown_rounds(), 10);
    EXPECT_FALSE(phantom.on_server_shot());
}

}  // namespace
