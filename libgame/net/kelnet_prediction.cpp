/*
 * Encodes and decodes the two prediction messages: the client's numbered input batches and the
 * server's move state of its character. The encoders return whole packets with the message id
 * first. The decoders take the body after the id and refuse anything short, out of range,
 * non-finite or with bytes left over. A move state carries its knockback and recoil fields only
 * when the flags byte says so, and kelnet_move_state_due decides on which ticks one is sent.
 */
#include "libgame/net/kelnet_prediction.h"

#include <cmath>

namespace {

enum MoveFlags : uint8_t { FLAG_DEAD = 1, FLAG_KNOCKBACK = 2, FLAG_RECOIL = 4, FLAG_HEAVY = 8 };

// Keeps only the sign: 0.3 gives 1, -2 gives -1, and NaN gives 0 since both comparisons are false.
int8_t direction_byte(float v) { return v > 0.0f ? 1 : (v < 0.0f ? -1 : 0); }

void append_vec2(PKTByteVector& out, kv_vec2 v) {
    pkt_append_f32(out, v.x);
    pkt_append_f32(out, v.y);
}

// Rejects NaN and infinities as well as a short read.
bool read_float(PKTReader& in, float& out) { return in.read(out) && std::isfinite(out); }
bool read_vec2(PKTReader& in, kv_vec2& out) { return read_float(in, out.x) && read_float(in, out.y); }

}  // namespace

PKTByteVector kelnet_encode_input_batch(const KelNet_InputBatch& batch) {
    if (batch.inputs.empty() || batch.inputs.size() > KELNET_PREDICT_INPUTS_MAX) return {};
    PKTByteVector out{MSG_INPUT_SEQ};
    pkt_append_u32(out, batch.sequence);
    pkt_append_i64(out, batch.drawn_server_time);
    out.push_back(static_cast<uint8_t>(batch.inputs.size()));
    for (const InputRecord& input : batch.inputs) {
        const PKTByteVector envelope = pkt_encode_record(input);
        // An empty or over-long envelope voids the whole batch rather than sending it short.
        if (envelope.empty() || envelope.size() > UINT16_MAX) return {};
        pkt_append_u16(out, static_cast<uint16_t>(envelope.size()));
        out.append(envelope);
    }
    return out;
}

bool kelnet_decode_input_batch(const uint8_t* data, size_t size, KelNet_InputBatch& out) {
    PKTReader in(data, size);
    uint8_t count = 0;
    // The reads take their widths from the field types: u32, then i64, then u8. If a later step
    // returns false, out may already hold the new sequence, the new time and some of the inputs.
    if (!in.read(out.sequence) || !in.read(out.drawn_server_time) || !in.read(count)) return false;
    if (count == 0 || count > KELNET_PREDICT_INPUTS_MAX) return false;
    out.inputs.clear();
    for (uint8_t i = 0; i < count; ++i) {
        uint16_t length = 0;
        const uint8_t* envelope = nullptr;
        if (!in.read(length) || !(envelope = in.take(length))) return false;
        InputRecord input;
        if (!pkt_decode_record(envelope, length, input)) return false;
        out.inputs.push_back(input);
    }
    return in.remaining() == 0;
}

PKTByteVector kelnet_encode_move_state(const KelNet_MoveState& s) {
    // Any nonzero knockback field sets the flag, and omitted fields decode as zero, so the state
    // comes back equal. With neither flag the packet is 38 bytes, and 66 with both.
    const bool knockback = s.knockback_amount != 0.0f || s.knockback_direction != kv_vec2{0, 0} ||
                           s.knockback_damp != 0.0f || s.knockback_acceleration_decrement != 0.0f;
    const bool recoil = s.recoil_slowdown != 0.0f || s.recoil_seconds_left != 0.0f;
    PKTByteVector out{MSG_MOVE_STATE};
    pkt_append_u32(out, s.input_sequence);
    out.push_back(static_cast<uint8_t>((s.dead ? FLAG_DEAD : 0) | (knockback ? FLAG_KNOCKBACK : 0) |
                                       (recoil ? FLAG_RECOIL : 0) | (s.heavy_knockback ? FLAG_HEAVY : 0)));
    pkt_append_u16(out, s.life_count);
    append_vec2(out, s.position);
    append_vec2(out, s.velocity);
    append_vec2(out, s.acceleration_carry);
    pkt_append_f32(out, s.strafe_boost);
    // Only the sign travels, so a direction of 0.5 comes back as 1.
    out.push_back(static_cast<uint8_t>(direction_byte(s.previous_move_direction.x)));
    out.push_back(static_cast<uint8_t>(direction_byte(s.previous_move_direction.y)));
    if (knockback) {
        append_vec2(out, s.knockback_direction);
        pkt_append_f32(out, s.knockback_amount);
        pkt_append_f32(out, s.knockback_damp);
        pkt_append_f32(out, s.knockback_acceleration_decrement);
    }
    if (recoil) {
        pkt_append_f32(out, s.recoil_slowdown);
        pkt_append_f32(out, s.recoil_seconds_left);
    }
    return out;
}

// Knockback and recoil only fade between two states; more of either is a new one.
bool kelnet_move_state_due(const KelNet_MoveState& now, const KelNet_MoveState& last_sent, uint64_t ticks_since) {
    // Example: a state last sent 3 ticks ago is due. At 1 tick, with nothing else changed, a
    // knockback amount falling from 5 to 4 is not due, but one rising to 6 is.
    return ticks_since >= KELNET_MOVE_STATE_INTERVAL || now.dead != last_sent.dead ||
           now.life_count != last_sent.life_count || now.heavy_knockback != last_sent.heavy_knockback ||
           now.knockback_amount > last_sent.knockback_amount ||
           now.recoil_seconds_left > last_sent.recoil_seconds_left;
}

bool kelnet_decode_move_state(const uint8_t* data, size_t size, KelNet_MoveState& out) {
    PKTReader in(data, size);
    KelNet_MoveState s;
    uint8_t flags = 0;
    int8_t dx = 0, dy = 0;
    if (!in.read(s.input_sequence) || !in.read(flags) || !in.read(s.life_count) || !read_vec2(in, s.position) ||
        !read_vec2(in, s.velocity) || !read_vec2(in, s.acceleration_carry) || !read_float(in, s.strafe_boost) ||
        !in.read(dx) || !in.read(dy))
        return false;
    // Unknown flag bits, or direction bytes beyond -1 to 1, make the packet malformed.
    if (flags & ~(FLAG_DEAD | FLAG_KNOCKBACK | FLAG_RECOIL | FLAG_HEAVY) || dx < -1 || dx > 1 || dy < -1 || dy > 1)
        return false;
    s.dead = flags & FLAG_DEAD;
    s.heavy_knockback = flags & FLAG_HEAVY;
    s.previous_move_direction = {static_cast<float>(dx), static_cast<float>(dy)};
    if ((flags & FLAG_KNOCKBACK) &&
        !(read_vec2(in, s.knockback_direction) && read_float(in, s.knockback_amount) &&
          read_float(in, s.knockback_damp) && read_float(in, s.knockback_acceleration_decrement)))
        return false;
    if ((flags & FLAG_RECOIL) && !(read_float(in, s.recoil_slowdown) && read_float(in, s.recoil_seconds_left)))
        return false;
    if (in.remaining() != 0) return false;
    // Unlike the input batch decoder, this one writes out only on success.
    out = s;
    return true;
}
