// World states as differences: quantisation, the coding of hand-made transitions, a long seeded
// match of computer players in the simulation (every viewer's every snapshot decodes to exactly
// what the full format carries, quantised), and refusals of what a client cannot decode.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_world_delta.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

CharacterRecord character(int16_t id, float x, float y, float angle = 0.0f) {
    CharacterRecord c;
    c.sim_id = id;
    c.pose = {x, y, angle};
    c.aim_point = {x + 100.0f, y};
    return c;
}

BulletRecord bullet(int64_t id, float x, float y, float angle) {
    BulletRecord b;
    b.bullet_id = id;
    b.type = 1;
    b.pose = {x, y, angle};
    return b;
}

WorldStateRecord quantised(WorldStateRecord state) {
    kelnet_quantise_world_state(state);
    return state;
}

// One connection's two ends.
struct Link {
    KelNet_WorldDeltaEncoder encoder;
    KelNet_WorldDeltaDecoder decoder;
    PKTByteVector message;

    // The message's size; the decoded state must be the quantised one.
    size_t send(const WorldStateRecord& state) {
        encoder.encode(state, message);
        EXPECT_EQ(message[0], MSG_WORLD_DELTA);
        WorldStateRecord decoded;
        const char* refusal = decoder.decode(message.data() + 1, message.size() - 1, decoded);
        EXPECT_EQ(refusal, nullptr) << refusal;
        EXPECT_EQ(decoded, quantised(state)) << pkt_dump_record(decoded) << "\n" << pkt_dump_record(quantised(state));
        return message.size();
    }
};

}  // namespace

TEST(WorldDelta, QuantisationKeepsSixteenthsOfAUnitAndThirtySecondsOfADegree) {
    struct Case {
        float x, expected_x;
        float angle, expected_angle;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {1.03f, 1.0f, 90.01f, 90.0f},
        {-0.0625f, -0.0625f, -0.015625f, -0.0f},
        {1500.4688f, 1500.5f, 359.99f, 360.0f},
        {nan, 0.0f, nan, 0.0f},
        {1e9f, 1048576.0f, -1e9f, -524288.0f},
    };
    for (const Case& c : cases) {
        WorldStateRecord state;
        state.characters.push_back(character(1, c.x, 0.0f, c.angle));
        kelnet_quantise_world_state(state);
        EXPECT_EQ(state.characters[0].pose.x, c.expected_x) << c.x;
        EXPECT_EQ(state.characters[0].pose.angle, c.expected_angle) << c.angle;
    }
}

TEST(WorldDelta, TransitionsDecodeExactlyAndSteadyMotionCostsNearlyNothing) {
    Link link;
    WorldStateRecord a;
    a.server_time = 1'700'000'000'000;
    a.view_id = 3;
    for (int16_t id = 1; id <= 25; ++id) a.characters.push_back(character(id, 10.0f * id, -40.0f, 3.0f * id));
    a.bullets = {bullet(100, 0, 0, 45), bullet(101, 5, 5, 90)};
    const size_t first = link.send(a);

    // Everybody walks and turns at a steady rate; the bullets fly straight.
    auto step = [](WorldStateRecord s, int n) {
        s.server_time += 16 * n;
        for (CharacterRecord& c : s.characters) {
            c.pose.x += 5.0f * n;
            c.pose.angle += 2.0f * n;
            c.aim_point.x += 5.0f * n;
        }
        for (BulletRecord& b : s.bullets) b.pose.y += 30.0f * n;
        return s;
    };
    link.send(step(a, 1));
    const size_t steady = link.send(step(a, 2));
    EXPECT_LT(steady, 20u) << "25 characters and 2 bullets on their predicted paths";
    EXPECT_GT(first, 10 * steady);

    // Every kind of change at once: a character leaves and one arrives, one hides, leans, runs
    // and jumps; a bullet stops and two start; the view, the block and the heard positions change.
    WorldStateRecord b = step(a, 3);
    b.characters.erase(b.characters.begin() + 4);
    b.characters.push_back(character(40, -200.0f, 300.0f, 10.0f));
    b.characters[0].hidden = true;
    b.characters[1].lean = 255;
    b.characters[2].running = true;
    b.characters[3].pose = {-1000.0f, 900.0f, -170.0f};
    b.bullets.erase(b.bullets.begin());
    b.bullets.push_back(bullet(102, 7, 7, 180));
    b.bullets.push_back(bullet(int64_t{1} << 40, -7, 7, 0));
    b.view_id = 40;
    b.alt_space_block = {1, 2, 3};
    b.heard_positions = {{1.5f, -2.25f}, {3000.0f, 10.0f}};
    link.send(b);
    // And back: ids reordered, lists emptied, the server clock running backwards.
    WorldStateRecord c = b;
    std::swap(c.characters[0], c.characters[5]);
    c.bullets.clear();
    c.alt_space_block.clear();
    c.heard_positions.clear();
    c.server_time -= 1000;
    link.send(c);
    link.send(WorldStateRecord{});
}

TEST(WorldDelta, EveryViewerOfASeededMatchDecodesWhatTheFullFormatCarries) {
    kd_TempUserData user_data;
    pkt_registry_init();
    {
        kd_ShippedMap world("m_unnamed04", 41, true);
        constexpr uint16_t BOTS = 6;
        for (uint16_t id = 1; id <= BOTS; ++id) world.add_bot(id, {0, 0}, 2);
        std::map<uint16_t, Link> links;
        size_t full_bytes = 0, delta_bytes = 0, bullets_seen = 0, hidden_seen = 0;
        for (int tick = 0; tick < 40 * 60; ++tick) {
            world.sim().tick();
            for (uint16_t viewer = 1; viewer <= BOTS; ++viewer) {
                const WorldStateRecord state = world.sim().snapshot(viewer);
                // The written format carries it unchanged...
                PKTByteVector full;
                ASSERT_EQ(pkt_encode_message(MSG_WORLD_STATE, state, full), nullptr);
                WorldStateRecord decoded;
                ASSERT_TRUE(pkt_decode_record(full.data() + 1, full.size() - 1, decoded));
                ASSERT_EQ(decoded, state);
                // ...and the difference carries it quantised.
                delta_bytes += links[viewer].send(state);
                full_bytes += full.size();
                bullets_seen += state.bullets.size();
                for (const CharacterRecord& c : state.characters) hidden_seen += c.hidden;
                if (::testing::Test::HasFailure()) FAIL() << "tick " << tick << ", viewer " << viewer;
            }
        }
        EXPECT_GT(bullets_seen, 1000u) << "the bots fought";
        EXPECT_GT(hidden_seen, 0u) << "somebody went under a roof";
        EXPECT_LT(delta_bytes * 4, full_bytes);
    }
    // After the match, whose end still encodes the results.
    pkt_registry_shutdown();
}

TEST(WorldDelta, ADifferenceAgainstAStateTheClientDoesNotHoldIsRefused) {
    KelNet_WorldDeltaEncoder encoder;
    PKTByteVector first, second;
    WorldStateRecord state;
    state.characters.push_back(character(1, 0, 0));
    encoder.encode(state, first);
    state.characters[0].pose.x = 10;
    encoder.encode(state, second);

    // A fresh decoder holds nothing: the second difference cannot be decoded, the first can.
    KelNet_WorldDeltaDecoder fresh;
    WorldStateRecord out;
    ASSERT_NE(fresh.decode(second.data() + 1, second.size() - 1, out), nullptr);
    EXPECT_EQ(std::string(fresh.decode(second.data() + 1, second.size() - 1, out)),
              "a difference against a world state this client does not hold");
    EXPECT_EQ(fresh.decode(first.data() + 1, first.size() - 1, out), nullptr);
    // The same one twice is as wrong.
    EXPECT_NE(fresh.decode(first.data() + 1, first.size() - 1, out), nullptr);
}

TEST(WorldDelta, EveryTruncationAndAnyTrailingByteIsRefused) {
    KelNet_WorldDeltaEncoder encoder;
    WorldStateRecord state;
    state.server_time = 123456;
    for (int16_t id = 1; id <= 3; ++id) state.characters.push_back(character(id, id, id));
    state.bullets.push_back(bullet(9, 1, 1, 1));
    state.heard_positions = {{1, 1}};
    state.alt_space_block = {7};
    PKTByteVector message;
    encoder.encode(state, message);
    for (size_t cut = 1; cut < message.size(); ++cut) {
        KelNet_WorldDeltaDecoder decoder;
        WorldStateRecord out;
        EXPECT_NE(decoder.decode(message.data() + 1, cut - 1, out), nullptr) << "cut at " << cut;
    }
    message.push_back(0);
    KelNet_WorldDeltaDecoder decoder;
    WorldStateRecord out;
    EXPECT_NE(decoder.decode(message.data() + 1, message.size() - 1, out), nullptr);
}

TEST(WorldDelta, IdsChosenToCollideCostALookupNoMoreThanAnyOthers) {
    // Multiples of 2^48 once all fell on one slot of the id index's hash, so that finding each of
    // them walked past the ones before: quadratic work for a list of them, in whatever order.
    constexpr size_t N = KELNET_WORLD_MAX_BULLETS;
    WorldStateRecord first;
    for (size_t i = 0; i < N; ++i) first.bullets.push_back(bullet(static_cast<int64_t>(i) << 48, 0, 0, 0));
    WorldStateRecord reversed = first;
    // The reverse order defeats the guess that a list keeps its order: every id is searched for.
    std::reverse(reversed.bullets.begin(), reversed.bullets.end());
    Link link;
    link.send(first);
    link.send(reversed);
    const KelNet_DeltaHistory::State* searched = link.decoder.history().base2();
    ASSERT_NE(searched, nullptr);
    const uint64_t per_lookup = std::bit_width(N) + 1;
    EXPECT_LE(searched->bullet_at.comparisons(), N * per_lookup);
    EXPECT_GE(searched->bullet_at.comparisons(), N) << "each id was searched for";

    // A list longer than the client draws is refused before it is read.
    WorldStateRecord crowd;
    for (size_t i = 0; i <= N; ++i) crowd.bullets.push_back(bullet(static_cast<int64_t>(i), 0, 0, 0));
    for (size_t i = 0; i <= KELNET_WORLD_MAX_CHARACTERS; ++i)
        crowd.characters.push_back(character(static_cast<int16_t>(i), 0, 0));
    for (const bool too_many_characters : {false, true}) {
        WorldStateRecord state = crowd;
        if (too_many_characters)
            state.bullets.clear();
        else
            state.characters.clear();
        KelNet_WorldDeltaEncoder encoder;
        KelNet_WorldDeltaDecoder decoder;
        PKTByteVector message;
        encoder.encode(state, message);
        WorldStateRecord out;
        EXPECT_NE(decoder.decode(message.data() + 1, message.size() - 1, out), nullptr) << too_many_characters;
    }
}
