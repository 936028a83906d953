// Prediction of the player's own character and lag compensation: a client that asks at connect
// (MSG_PREDICT_REQUEST, answered once with MSG_PREDICT_ACCEPT; kelnet_msg.h) numbers its inputs
// and says which server time it was drawing, and is told after every tick how the server left
// its character, so that it can move its own character at once and correct it from there.
// A client that never asks is sent exactly what it is sent without this.
//
// Client to server, MSG_INPUT_SEQ (unreliable, one a fixed step):
//   u32 sequence of the newest input | i64 server time the client was drawing (ms)
//   | u8 count (1 to KELNET_PREDICT_INPUTS_MAX) | count times: u16 length, InputRecord envelope,
//   newest first (the older ones repeat what a lost packet carried).
// The server applies one input a tick, in sequence order, each once.
//
// Server to client, MSG_MOVE_STATE (after the world state of every third tick, and of any tick
// that brought what the client cannot foresee: a death, a respawn, a new knockback or recoil;
// unreliable over UDP):
//   u32 sequence of the last input applied (0: none yet) | u8 flags (1 dead, 2 knockback
//   follows, 4 recoil follows, 8 heavy knockback) | u16 life count (changes at each respawn)
//   | f32 x, y of the position | f32 x, y of the velocity | f32 x, y of the acceleration carry
//   | f32 strafe boost | i8 x, y of the previous move direction
//   | [f32 x, y of the knockback direction, amount, damp, acceleration decrement]
//   | [f32 recoil slowdown, seconds left of it]
#pragma once

#include <cstdint>
#include <vector>

#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_records.h"

inline constexpr uint8_t KELNET_PREDICT_FORMAT = 1;
inline constexpr size_t KELNET_PREDICT_INPUTS_MAX = 4;
// The client's own simulation gives the same state between two sent ones, so most ticks need
// none; it replays a few more inputs instead.
inline constexpr uint64_t KELNET_MOVE_STATE_INTERVAL = 3;

// A client's inputs of one MSG_INPUT_SEQ.
struct KelNet_InputBatch {
    uint32_t sequence = 0;     // of inputs[0]; inputs[i] has sequence - i
    int64_t drawn_server_time = 0;
    std::vector<InputRecord> inputs;  // newest first
};

// The server's state of a predicting client's own character after a tick.
struct KelNet_MoveState {
    uint32_t input_sequence = 0;
    bool dead = false;
    bool heavy_knockback = false;
    uint16_t life_count = 0;
    kv_vec2 position{0, 0};
    kv_vec2 velocity{0, 0};
    kv_vec2 acceleration_carry{0, 0};
    float strafe_boost = 0.0f;
    kv_vec2 previous_move_direction{0, 0};  // each coordinate -1, 0 or 1
    kv_vec2 knockback_direction{0, 0};
    float knockback_amount = 0.0f;
    float knockback_damp = 0.0f;
    float knockback_acceleration_decrement = 0.0f;
    float recoil_slowdown = 0.0f;
    float recoil_seconds_left = 0.0f;
    bool operator==(const KelNet_MoveState&) const = default;
};

inline PKTByteVector kelnet_predict_request_message() { return PKTByteVector{MSG_PREDICT_REQUEST, KELNET_PREDICT_FORMAT}; }

// The whole MSG_INPUT_SEQ packet, message id first. Empty when the batch holds no input or more
// than KELNET_PREDICT_INPUTS_MAX.
PKTByteVector kelnet_encode_input_batch(const KelNet_InputBatch& batch);
// A MSG_INPUT_SEQ body (after the id). False when malformed: a count out of bounds, a length
// past the end, an envelope that does not decode, or bytes left over.
bool kelnet_decode_input_batch(const uint8_t* data, size_t size, KelNet_InputBatch& out);

// Whether the state of this tick goes out, given the last one sent `ticks_since` ticks ago.
bool kelnet_move_state_due(const KelNet_MoveState& now, const KelNet_MoveState& last_sent, uint64_t ticks_since);

// The whole MSG_MOVE_STATE packet, message id first.
PKTByteVector kelnet_encode_move_state(const KelNet_MoveState& state);
// A MSG_MOVE_STATE body (after the id). False when malformed, a float is not finite, or bytes
// are left over.
bool kelnet_decode_move_state(const uint8_t* data, size_t size, KelNet_MoveState& out);
