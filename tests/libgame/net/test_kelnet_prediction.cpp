// The prediction messages' coding: numbered inputs (client to server) and the own character's
// state (server to client) come back as they were sent, and malformed bodies are refused whole.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "libgame/net/kelnet_prediction.h"

namespace {

// Input records inside a batch are encoded as full records, which need the registry, so every test
// runs between pkt_registry_init and pkt_registry_shutdown.
class KelNetPrediction : public ::testing::Test {
protected:
    void SetUp() override { pkt_registry_init(); }
    void TearDown() override { pkt_registry_shutdown(); }
};

// Deterministic input whose fields vary with n. For n = 3: move_up 1, move_right true, fire true,
// fire_pressed false, aim_angle -60, aim point (103, -50), weapon_slot 3, lean 255. aim_angle and
// aim_point_x change with every n, so no two inputs of a batch are equal and a reordering would
// show.
InputRecord input(int n) {
    InputRecord r;
    r.move_up = n % 2;
    r.move_right = n % 3 == 0;
    r.fire = n > 1;
    r.fire_pressed = n == 2;
    r.aim_angle = 10.0f * static_cast<float>(n) - 90.0f;
    r.aim_point_x = 100.0f + static_cast<float>(n);
    r.aim_point_y = -50.0f;
    r.weapon_slot = static_cast<int8_t>(n % 5);
    r.lean = n == 3 ? 255 : 0;
    return r;
}

// Sequence and drawn_server_time are fixed; the inputs are input(0) to input(count - 1), in order.
KelNet_InputBatch batch(size_t count) {
    KelNet_InputBatch b;
    b.sequence = 1000;
    b.drawn_server_time = 1'700'000'000'123;
    for (size_t i = 0; i < count; ++i) b.inputs.push_back(input(static_cast<int>(i)));
    return b;
}

// The knockback and recoil fields are set only on request and otherwise keep their defaults, which
// the encoder then leaves out, as the size check in MoveStatesComeBackAsSent shows.
KelNet_MoveState move_state(bool knockback, bool recoil) {
    KelNet_MoveState s;
    s.input_sequence = 77;
    s.life_count = 3;
    s.position = {120.5f, -40.25f};
    s.velocity = {300.0f, -12.0f};
    s.acceleration_carry = {1.5f, 0.25f};
    s.strafe_boost = 17.0f;
    s.previous_move_direction = {1, -1};
    if (knockback) {
        s.knockback_direction = {0.6f, 0.8f};
        s.knockback_amount = 600.0f;
        s.knockback_damp = 40.0f;
        s.knockback_acceleration_decrement = 5.0f;
        s.heavy_knockback = true;
    }
    if (recoil) {
        s.recoil_slowdown = -120.0f;
        s.recoil_seconds_left = 0.25f;
    }
    return s;
}

// The message's body: what the decoders are handed after the id.
PKTByteVector body_of(const PKTByteVector& message) {
    // Requires a message of at least the id byte.
    return PKTByteVector(message.data() + 1, message.size() - 1);
}

// Overwrites the four bytes at `at` with v in pkt_append_f32's byte order; bytes must already hold
// at + 4 bytes.
void put_f32(PKTByteVector& bytes, size_t at, float v) {
    PKTByteVector encoded;
    pkt_append_f32(encoded, v);
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = encoded[i];
}

TEST_F(KelNetPrediction, InputBatchesComeBackAsSent) {
    // One input, two, and the most a batch may hold.
    for (size_t count : {size_t{1}, size_t{2}, KELNET_PREDICT_INPUTS_MAX}) {
        const KelNet_InputBatch sent = batch(count);
        const PKTByteVector message = kelnet_encode_input_batch(sent);
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(message[0], MSG_INPUT_SEQ);
        const PKTByteVector body = body_of(message);
        KelNet_InputBatch back;
        // Decoding is handed the body alone, after the id byte.
        ASSERT_TRUE(kelnet_decode_input_batch(body.data(), body.size(), back)) << count;
        EXPECT_EQ(back.sequence, sent.sequence);
        EXPECT_EQ(back.drawn_server_time, sent.drawn_server_time);
        EXPECT_EQ(back.inputs, sent.inputs);
    }
    // No input, or more than a batch holds, is not encoded at all.
    EXPECT_TRUE(kelnet_encode_input_batch(batch(0)).empty());
    EXPECT_TRUE(kelnet_encode_input_batch(batch(KELNET_PREDICT_INPUTS_MAX + 1)).empty());
}

TEST_F(KelNetPrediction, MoveStatesComeBackAsSent) {
    for (const bool knockback : {false, true})
        for (const bool recoil : {false, true})
            for (const bool dead : {false, true}) {
                KelNet_MoveState sent = move_state(knockback, recoil);
                sent.dead = dead;
                // All eight combinations, with dead set apart from the optional parts, must come
                // back equal; knockback with recoil, for example, gives a 1 + 37 + 20 + 8 =
                // 66-byte message.
                const PKTByteVector message = kelnet_encode_move_state(sent);
                EXPECT_EQ(message[0], MSG_MOVE_STATE);
                // The optional parts cost bytes only when they hold something.
                EXPECT_EQ(message.size(), 1 + 37 + (knockback ? 20u : 0u) + (recoil ? 8u : 0u));
                const PKTByteVector body = body_of(message);
                KelNet_MoveState back;
                ASSERT_TRUE(kelnet_decode_move_state(body.data(), body.size(), back));
                EXPECT_EQ(back, sent) << knockback << recoil << dead;
            }
}

// A state goes out every few ticks, and at once when the client could not have foreseen it.
TEST_F(KelNetPrediction, AMoveStateIsDueAfterTheIntervalOrWhatTheClientCannotForesee) {
    // The reference has both knockback and recoil, so the fading case has something to fade. Each
    // case alters a copy and asks whether that copy is due, given the reference as the state last
    // sent.
    const KelNet_MoveState sent = move_state(true, true);
    const struct {
        const char* name;
        std::function<void(KelNet_MoveState&)> change;
        uint64_t ticks_since;
        bool due;
    } cases[] = {
        {"next tick, moved on", [](KelNet_MoveState& s) { s.position.x += 3.0f; }, 1, false},
        {"knockback and recoil fading", [](KelNet_MoveState& s) {
             // Knockback and recoil that only shrink are treated as foreseeable; growth in either,
             // as in the cases below, is due at once.
             s.knockback_amount -= 1.0f;
             s.recoil_seconds_left -= 0.02f;
         }, 2, false},
        {"the interval passed", [](KelNet_MoveState&) {}, KELNET_MOVE_STATE_INTERVAL, true},
        {"died", [](KelNet_MoveState& s) { s.dead = true; }, 1, true},
        {"respawned", [](KelNet_MoveState& s) { s.life_count += 1; }, 1, true},
        {"a new knockback", [](KelNet_MoveState& s) { s.knockback_amount += 1.0f; }, 1, true},
        {"heavy knockback ended", [](KelNet_MoveState& s) { s.heavy_knockback = !s.heavy_knockback; }, 1, true},
        {"a new recoil", [](KelNet_MoveState& s) { s.recoil_seconds_left += 0.1f; }, 1, true},
    };
    for (const auto& c : cases) {
        KelNet_MoveState now = sent;
        c.change(now);
        // ticks_since counts ticks since the reference went out; reaching
        // KELNET_MOVE_STATE_INTERVAL makes even an unchanged state due.
        EXPECT_EQ(kelnet_move_state_due(now, sent, c.ticks_since), c.due) << c.name;
    }
}

// Each case builds its body lazily; the lambdas capture the test's locals by reference, so they
// are called only inside the test.
struct Malformed {
    const char* name;
    std::function<PKTByteVector()> body;
};

TEST_F(KelNetPrediction, MalformedInputBatchesAreRefused) {
    const PKTByteVector two = body_of(kelnet_encode_input_batch(batch(2)));
    const PKTByteVector one = body_of(kelnet_encode_input_batch(batch(1)));
    // The body has 12 bytes ahead of the count byte at 12, then each input as a 16-bit length at
    // 13 followed by its record envelope. The "not-a-number aim" case rebuilds this layout by
    // hand.
    constexpr size_t COUNT_AT = 12, LENGTH_AT = 13;
    const Malformed cases[] = {
        {"empty", [] { return PKTByteVector(); }},
        {"truncated header", [&] { return PKTByteVector(two.data(), COUNT_AT); }},
        {"truncated input", [&] { return PKTByteVector(two.data(), two.size() - 1); }},
        {"count 0", [&] {
             // Header plus a count of 0 and no inputs.
             PKTByteVector b(one.data(), COUNT_AT);
             b.push_back(0);
             return b;
         }},
        {"count 5", [&] {
             // Four inputs with a fifth appended from `one` (its length and envelope, from offset
             // 13 on), so all five are well formed and the count of 5 itself must be refused.
             PKTByteVector b = body_of(kelnet_encode_input_batch(batch(4)));
             b[COUNT_AT] = 5;
             b.append(PKTByteVector(one.data() + LENGTH_AT, one.size() - LENGTH_AT));
             return b;
         }},
        {"count above the inputs", [&] {
             PKTByteVector b = one;
             // Claims two inputs where only one follows.
             b[COUNT_AT] = 2;
             return b;
         }},
        {"length past the end", [&] {
             PKTByteVector b = one;
             // Lengths are big-endian (pkt_append_u16), so LENGTH_AT + 1 is the low byte. One more
             // points past the body; one less, in the next case, leaves the envelope's last byte
             // outside the stated length.
             b[LENGTH_AT + 1] += 1;
             return b;
         }},
        {"length short of the envelope", [&] {
             PKTByteVector b = one;
             b[LENGTH_AT + 1] -= 1;
             return b;
         }},
        {"not an envelope", [&] {
             PKTByteVector b = one;
             // LENGTH_AT + 2 is the envelope's first byte, so flipping it breaks the record's
             // opening bytes.
             b[LENGTH_AT + 2] ^= 0xFF;
             return b;
         }},
        {"not-a-number aim", [&] {
             InputRecord nan = input(1);
             nan.aim_angle = std::numeric_limits<float>::quiet_NaN();
             // The NaN record is framed correctly (header, count of 1, length, envelope), so only
             // the aim angle can be refused.
             const PKTByteVector envelope = pkt_encode_record(nan);
             PKTByteVector b(one.data(), LENGTH_AT);
             pkt_append_u16(b, static_cast<uint16_t>(envelope.size()));
             b.append(envelope);
             return b;
         }},
        {"trailing byte", [&] {
             PKTByteVector b = two;
             // Two valid inputs followed by one extra byte.
             b.push_back(0);
             return b;
         }},
    };
    for (const Malformed& c : cases) {
        const PKTByteVector body = c.body();
        KelNet_InputBatch out;
        EXPECT_FALSE(kelnet_decode_input_batch(body.data(), body.size(), out)) << c.name;
    }
}

TEST_F(KelNetPrediction, MalformedMoveStatesAreRefused) {
    const PKTByteVector plain = body_of(kelnet_encode_move_state(move_state(false, false)));
    const PKTByteVector full = body_of(kelnet_encode_move_state(move_state(true, true)));
    // Flags byte at 4, position from 7, and the previous move direction as two signed bytes at 35
    // and 36; flag value 4 marks recoil and 16 is no known flag.
    constexpr size_t FLAGS_AT = 4, POSITION_AT = 7, DIRECTION_AT = 35;
    const Malformed cases[] = {
        {"empty", [] { return PKTByteVector(); }},
        {"truncated", [&] { return PKTByteVector(plain.data(), plain.size() - 1); }},
        {"truncated knockback", [&] { return PKTByteVector(full.data(), plain.size() + 19); }},
        {"recoil flag without recoil", [&] {
             // Claims a recoil part that the plain body does not hold.
             PKTByteVector b = plain;
             b[FLAGS_AT] |= 4;
             return b;
         }},
        {"unknown flag", [&] {
             PKTByteVector b = plain;
             b[FLAGS_AT] |= 16;
             return b;
         }},
        {"direction 2", [&] {
             PKTByteVector b = plain;
             // 2 goes in the first direction byte here, and 0xFE, -2 as a signed byte, goes in the
             // second below; both are refused.
             b[DIRECTION_AT] = 2;
             return b;
         }},
        {"direction -2", [&] {
             PKTByteVector b = plain;
             b[DIRECTION_AT + 1] = 0xFE;
             return b;
         }},
        {"not-a-number position", [&] {
             PKTByteVector b = plain;
             put_f32(b, POSITION_AT, std::numeric_limits<float>::quiet_NaN());
             return b;
         }},
        {"infinite recoil", [&] {
             PKTByteVector b = full;
             // Overwrites the full body's last four bytes, the end of its recoil part, with
             // infinity.
             put_f32(b, b.size() - 4, std::numeric_limits<float>::infinity());
             return b;
         }},
        {"trailing byte", [&] {
             PKTByteVector b = full;
             b.push_back(0);
             return b;
         }},
    };
    for (const Malformed& c : cases) {
        const PKTByteVector body = c.body();
        // out is filled in advance so the check can see that a refused decode writes nothing into
        // it, not even fields read before the fault.
        KelNet_MoveState out = move_state(false, false);
        const KelNet_MoveState before = out;
        EXPECT_FALSE(kelnet_decode_move_state(body.data(), body.size(), out)) << c.name;
        EXPECT_EQ(out, before) << c.name << ": a refused body leaves the state as it was";
    }
}

}  // namespace
