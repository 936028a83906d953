#include "libgame/net/kelnet_effects.h"

namespace {

template <class P>
PKTPayload build(const P& layout) {
    static_assert(pkt_wire_size<P>() == PKTDescription<P>::registered_size);
    PKTByteVector bytes;
    pkt_append_fields(layout, bytes);
    return PKTPayload(bytes.begin(), bytes.end());
}

template <class P>
bool read(const PKTPayload& payload, P& out) {
    PKTReader in(payload.data(), payload.size());
    P layout;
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

bool pkt_read_effect(const PKTPayload& payload, PKTEffectPositionFlag& out) { return read(payload, out); }
bool pkt_read_effect(const PKTPayload& payload, PKTEffectShot& out) { return read(payload, out); }
bool pkt_read_effect(const PKTPayload& payload, PKTEffectIdFlag& out) { return read(payload, out); }
bool pkt_read_effect(const PKTPayload& payload, PKTEffectValue& out) { return read(payload, out); }
bool pkt_read_effect(const PKTPayload& payload, PKTEffectHeldWeapon& out) { return read(payload, out); }

bool pkt_read_effect(const PKTPayload& payload, TextRecord& out) {
    return pkt_decode_record(payload.data(), payload.size(), out);
}
