// The client's prediction of its own character against the server's world in the same process:
// the same inputs must give the same places, and the server's states, however late, lost or
// reordered, must correct it only where the server moved it in a way the client could not know.
#include <cmath>
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "kavel/kv_wtree.h"
#include "libgame/client/s2_prediction.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

float distance(kv_vec2 a, kv_vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }


// A walk that keeps changing direction, now and then sneaking, seeded.
struct Wander {
    explicit Wander(uint32_t seed) : rng(seed) {}
    InputRecord next(int tick) {
        if (tick % 23 == 0) {
            held = InputRecord();
            held.move_up = rng() % 3 == 0;
            held.move_down = !held.move_up && rng() % 2 == 0;
            held.move_left = rng() % 3 == 0;
            held.move_right = !held.move_left && rng() % 2 == 0;
            held.sneak = rng() % 5 == 0;
        }
        return held;
    }
    std::mt19937 rng;
    InputRecord held;
};

// A state carries floats where the server's physics holds doubles: a place replayed from one
// may differ from the server's in the last digits.
constexpr float REPLAY_TOLERANCE = 0.01f;

// The server's world on a shipped map with one player, and a client predicting that player.
struct Match {
    static constexpr uint16_t PEER = 1;

    explicit Match(const char* map_id) : map(map_id, 7) {
        player = map.sim().add_peer(PEER, map.setup().player_spawns.at(0));
        map.sim().run(1);
        prediction.build(wtree_get_root());
        prediction.reconcile(player->get_move_state(0), sent);
    }

    // One tick: the input goes out (and into the prediction), the server applies it.
    void tick(const InputRecord& input) {
        sent.push_back({++sequence, input});
        prediction.step(sent.back());
        map.sim().send_input(PEER, input);
        map.sim().tick();
    }

    kd_ShippedMap map;
    Sim_DuvedCharacter* player = nullptr;
    Sim_OwnPrediction prediction;
    std::deque<KelNet_SentInput> sent;
    uint32_t sequence = 0;
};

// The shipped documents are read through the platform layer.
class PredictionParity : public ::testing::TestWithParam<const char*> {
    kd_TempUserData _user_data;
};
class PredictionReconciliation : public ::testing::Test {
    kd_TempUserData _user_data;
};

// Every tick of a long walk into walls and corners, the predicted place is the server's to the
// last bit: with the server's states arriving as over a link (a round trip late, every third),
// and with the private space copied from the map as the client generates it (pictures and
// hidden shapes) instead of as the server does.
TEST_P(PredictionParity, TheSameInputsGiveTheServersPlacesToTheLastBit) {
    constexpr int TICKS = 1500;
    constexpr int DELAY_TICKS = 6;
    std::vector<InputRecord> inputs;
    std::vector<kv_vec2> server_places;
    KelNet_MoveState first_state;
    {
        Match m(GetParam());
        ASSERT_GT(m.prediction.static_collider_count(), 10u);
        first_state = m.player->get_move_state(0);
        Wander walk(3);
        std::deque<std::pair<int, KelNet_MoveState>> in_flight;
        int blocked_ticks = 0;
        for (int t = 0; t < TICKS; ++t) {
            inputs.push_back(walk.next(t));
            m.tick(inputs.back());
            if (t % KELNET_MOVE_STATE_INTERVAL == 0)
                in_flight.emplace_back(t + DELAY_TICKS, m.player->get_move_state(m.sequence));
            while (!in_flight.empty() && in_flight.front().first <= t) {
                m.prediction.reconcile(in_flight.front().second, m.sent);
                in_flight.pop_front();
            }
            server_places.push_back(m.player->get_position());
            ASSERT_EQ(m.prediction.predicted_position().x, server_places.back().x) << "tick " << t;
            ASSERT_EQ(m.prediction.predicted_position().y, server_places.back().y) << "tick " << t;
            const float asked = std::hypot(m.player->new_velocity.x, m.player->new_velocity.y);
            const float got = std::hypot(m.player->velocity.x, m.player->velocity.y);
            blocked_ticks += got < asked - 50.0f;
        }
        EXPECT_GT(blocked_ticks, 20) << "the walk never ran into a wall";
        EXPECT_GT(m.prediction.counters().corrections, 400u);
        EXPECT_EQ(m.prediction.counters().last_error, 0.0f);
    }

    kd_ShippedMap client_map(GetParam(), 7, false, kd_MapSide::client);
    Sim_OwnPrediction prediction;
    prediction.build(wtree_get_root());
    ASSERT_GT(prediction.static_collider_count(), 10u);
    prediction.reconcile(first_state, {});
    for (int t = 0; t < TICKS; ++t) {
        prediction.step({static_cast<uint32_t>(t + 1), inputs[t]});
        ASSERT_EQ(prediction.predicted_position().x, server_places[t].x) << "tick " << t;
        ASSERT_EQ(prediction.predicted_position().y, server_places[t].y) << "tick " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(ShippedMaps, PredictionParity, ::testing::Values("m_unnamed04", "m_duel01"),
                         [](const auto& info) { return std::string(info.param); });

// States arriving late (a round trip of ticks), lost, or out of order leave the drawn place where
// the prediction had it: nothing moves that the player did not move.
TEST_F(PredictionReconciliation, LateLostAndReorderedStatesDoNotMoveTheDrawnCharacter) {
    struct Case {
        const char* what;
        int delay_ticks;
        int keep_every;  // 1 keeps every state
        bool swap_pairs;
    };
    const Case cases[] = {
        {"on time", 0, 1, false},
        {"100 ms late", 6, 1, false},
        {"200 ms late, two of three lost", 12, 3, false},
        {"late and out of order", 6, 1, true},
    };
    for (const Case& c : cases) {
        Match m("m_duel01");
        Wander walk(11);
        std::deque<std::pair<int, KelNet_MoveState>> in_flight;
        for (int t = 0; t < 400; ++t) {
            m.tick(walk.next(t));
            if (t % c.keep_every == 0) in_flight.emplace_back(t + c.delay_ticks, m.player->get_move_state(m.sequence));
            if (c.swap_pairs && in_flight.size() >= 2 && t % 2 == 0)
                std::swap(in_flight[in_flight.size() - 1], in_flight[in_flight.size() - 2]);
            while (!in_flight.empty() && in_flight.front().first <= t) {
                const std::optional<kv_vec2> before = m.prediction.drawn_position();
                m.prediction.reconcile(in_flight.front().second, m.sent);
                in_flight.pop_front();
                ASSERT_TRUE(before && m.prediction.drawn_position()) << c.what;
                ASSERT_LT(distance(*before, *m.prediction.drawn_position()), REPLAY_TOLERANCE) << c.what << " tick " << t;
            }
            m.prediction.frame(FIXED_STEP);
        }
        EXPECT_EQ(m.prediction.counters().snaps, 0u) << c.what;
        EXPECT_LT(m.prediction.counters().last_error, REPLAY_TOLERANCE) << c.what;
        EXPECT_GT(m.prediction.counters().states, 20u) << c.what;
    }
}

// What the server did that the client could not know: a small push is smoothed away over about
// a tenth of a second, a large one and a respawn are taken at once, and a dead character is not
// predicted at all.
TEST_F(PredictionReconciliation, PushesAndRespawnsCorrectThePredictionAsTheServerMeant) {
    Match m("m_duel01");
    InputRecord right;
    right.move_right = true;
    for (int t = 0; t < 30; ++t) m.tick(right);

    // A small push: the drawn place does not jump, then follows the server within 0.1 s.
    m.player->apply_knockback({0, 1}, 60.0f, 20.0f, 0.0f);
    m.tick(right);
    const kv_vec2 drawn = *m.prediction.drawn_position();
    m.prediction.reconcile(m.player->get_move_state(m.sequence), m.sent);
    EXPECT_GT(m.prediction.counters().last_error, 0.5f);
    EXPECT_EQ(m.prediction.counters().snaps, 0u);
    EXPECT_LT(distance(*m.prediction.drawn_position(), drawn), REPLAY_TOLERANCE);
    for (int f = 0; f < 6; ++f) m.prediction.frame(FIXED_STEP);
    EXPECT_LT(distance(*m.prediction.drawn_position(), m.prediction.predicted_position()), 0.1f);

    // A heavy push is taken at once.
    m.player->apply_knockback({0, -1}, 600.0f, 50.0f, 0.0f);
    for (int t = 0; t < 8; ++t) m.tick(right);
    m.prediction.reconcile(m.player->get_move_state(m.sequence), m.sent);
    EXPECT_EQ(m.prediction.counters().snaps, 1u);
    EXPECT_EQ(*m.prediction.drawn_position(), m.player->get_position());

    // Dead: nothing is predicted; respawned elsewhere: drawn there at once, and from there on
    // the prediction is the server's again.
    m.player->kill(false);
    m.tick(right);
    m.prediction.reconcile(m.player->get_move_state(m.sequence), m.sent);
    EXPECT_FALSE(m.prediction.drawn_position());
    m.player->set_position(m.map.setup().player_spawns.at(1));
    m.player->respawn();
    m.tick(right);
    m.prediction.reconcile(m.player->get_move_state(m.sequence), m.sent);
    ASSERT_TRUE(m.prediction.drawn_position());
    EXPECT_EQ(*m.prediction.drawn_position(), m.player->get_position());
    for (int t = 0; t < 60; ++t) m.tick(right);
    EXPECT_LT(distance(m.prediction.predicted_position(), m.player->get_position()), REPLAY_TOLERANCE);
}

}  // namespace
