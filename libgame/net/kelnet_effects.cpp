/*
 * Fills and reads the byte payloads of each effect kind. The fixed layouts share one template pair
 * that is driven by their PKTDescription field tables. The text kinds reuse the TextRecord
 * envelope. The watching kind is laid out by hand because its name has no length prefix and runs
 * to the end of the payload.
 */
#include "libgame/net/kelnet_effects.h"

#include <algorithm>
#include <cmath>

namespace {

template <class P>
PKTPayload build(const P& layout) {
    // Fails the build when a layout's fields and its registered size drift apart, so the wire size
    // of each fixed kind is checked at compile time.
    static_assert(pkt_wire_size<P>() == PKTDescription<P>::registered_size);
    PKTByteVector bytes;
    pkt_append_fields(layout, bytes);
    return PKTPayload(bytes.begin(), bytes.end());
}

template <class P>
bool read(const PKTPayload& payload, P& out) {
    PKTReader in(payload.data(), payload.size());
    P layout;
    // Decoding into a local copy leaves `out` untouched on any failure, and each failure raises
    // the malformed count once.
    if (payload.size() < pkt_wire_size<P>() || !pkt_decode_fields(layout, in)) {
        pkt_count_malformed();
        return false;
    }
    out = layout;
    return true;
}

}  // namespace

PKTPayload pkt_effect_position_flag(kv_vec2 position, uint8_t flag) {
    return build(PKTEffectPositionFlag{{position.x, position.y}, flag});
}

PKTPayload pkt_effect_shot(float recoil_offset, float recoil_angle, float knockback, kv_vec2 position) {
    return build(PKTEffectShot{recoil_offset, recoil_angle, knockback, {position.x, position.y}});
}

PKTPayload pkt_effect_id_flag(int32_t id, uint8_t flag) { return build(PKTEffectIdFlag{id, flag}); }

PKTPayload pkt_effect_value(float value) { return build(PKTEffectValue{value}); }

PKTPayload pkt_effect_held_weapon(int16_t weapon_id, int32_t rounds, int32_t magazine_size) {
    return build(PKTEffectHeldWeapon{weapon_id, rounds, magazine_size});
}

PKTPayload pkt_effect_text(const kv_str& text) {
    const PKTByteVector envelope = pkt_encode_record(TextRecord{text});
    return PKTPayload(envelope.begin(), envelope.end());
}

PKTPayload pkt_effect_watching(const PKTEffectWatching& watching) {
    PKTByteVector bytes;
    pkt_append_f32(bytes, watching.next_round_seconds);
    bytes.push_back(watching.exact ? 1 : 0);
    // The name is the payload's tail and carries no length, so this cut to PKT_WATCHED_NAME_MAX
    // bytes is what lets the reader bound it.
    const size_t length = std::min(watching.name.size(), PKT_WATCHED_NAME_MAX);
    bytes.append(reinterpret_cast<const uint8_t*>(watching.name.data()), length);
    return PKTPayload(bytes.begin(), bytes.end());
}

bool pkt_read_effect(const PKTPayload& payload, PKTEffectPositionFlag& out) { return read(payload, out); }
bool pkt_read_effect(const PKTPayload& payload, PKTEffectShot& out) { return read(payload, out); }
bool pkt_read_effect(const PKTPayload& payload, PKTEffectIdFlag& out) { return read(payload, out); }
bool pkt_read_effect(const PKTPayload& payload, PKTEffectValue& out) { return read(payload, out); }
bool pkt_read_effect(const PKTPayload& payload, PKTEffectHeldWeapon& out) { return read(payload, out); }

bool pkt_read_effect(const PKTPayload& payload, TextRecord& out) {
    return pkt_decode_record(payload.data(), payload.size(), out);
}

bool pkt_read_effect(const PKTPayload& payload, PKTEffectWatching& out) {
    PKTReader in(payload.data(), payload.size());
    float seconds = 0.0f;
    uint8_t flags = 0;
    // An empty payload already fails the first read, so the nobody-watched case also ends up here.
    if (!in.read(seconds) || !in.read(flags) || !std::isfinite(seconds) || seconds < 0.0f || flags > 1 ||
        in.remaining() > PKT_WATCHED_NAME_MAX) {
        pkt_count_malformed();
        return false;
    }
    const uint8_t* name = in.take(in.remaining());
    out.next_round_seconds = seconds;
    out.exact = flags == 1;
    // Five is the four-byte time plus the flag byte, and the rest is the name. For example, a
    // 12-byte payload holds a 7-byte name.
    out.name.assign(reinterpret_cast<const char*>(name), payload.size() - 5);
    return true;
}
