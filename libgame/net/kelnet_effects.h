// Effect payloads: the kinds of one-way simulation events sent as MSG_EFFECT, the builders
// the server's simulation uses to fill a payload and the readers the client decodes with.
#pragma once

#include "libgame/net/kelnet_records.h"

enum KelNet_EffectKind : int16_t {
    EFFECT_MARK = -1,
    EFFECT_SHOT = 1,
    EFFECT_TOUCH = 2,
    EFFECT_ROOF = 3,
    EFFECT_RESULTS = 4,
    EFFECT_STATUS_TEXT = 5,
    EFFECT_PROGRESS = 6,
    EFFECT_HEALTH = 7,
    EFFECT_HELD_WEAPON = 8,
    // Beyond the written catalogue: sent only to clients that agreed to prediction.
    EFFECT_WATCHING = 9,
};

// Kinds -1 to 8 are the written catalogue, which every client is sent.
inline bool pkt_effect_is_written(uint16_t kind) {
    return static_cast<int16_t>(kind) >= EFFECT_MARK && static_cast<int16_t>(kind) <= EFFECT_HELD_WEAPON;
}

// Kinds -1 and 2: a position and a flag byte (9 bytes).
struct PKTEffectPositionFlag {
    Vec2Record position;
    uint8_t flag = 0;
    bool operator==(const PKTEffectPositionFlag&) const = default;
};
template <> struct PKTDescription<PKTEffectPositionFlag> {
    static constexpr const char* name = "PKTEffectPositionFlag";
    static constexpr uint16_t registered_size = 9;
    static constexpr auto fields = std::make_tuple(pkt_record(0, "position", &PKTEffectPositionFlag::position),
                                                   pkt_field<PKT_U8>(1, "flag", &PKTEffectPositionFlag::flag));
};

// Kind 1: recoil offset, recoil angle, visual knockback, then the shooter's position (20 bytes).
struct PKTEffectShot {
    float recoil_offset = 0.0f;
    float recoil_angle = 0.0f;
    float knockback = 0.0f;
    Vec2Record position;
    bool operator==(const PKTEffectShot&) const = default;
};
template <> struct PKTDescription<PKTEffectShot> {
    static constexpr const char* name = "PKTEffectShot";
    static constexpr uint16_t registered_size = 20;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_F32>(0, "recoil_offset", &PKTEffectShot::recoil_offset),
                                                   pkt_field<PKT_F32>(1, "recoil_angle", &PKTEffectShot::recoil_angle),
                                                   pkt_field<PKT_F32>(2, "knockback", &PKTEffectShot::knockback),
                                                   pkt_record(3, "position", &PKTEffectShot::position));
};

// Kind 3: a prefab id and the flag byte (5 bytes).
struct PKTEffectIdFlag {
    int32_t id = 0;
    uint8_t flag = 0;
    bool operator==(const PKTEffectIdFlag&) const = default;
};
template <> struct PKTDescription<PKTEffectIdFlag> {
    static constexpr const char* name = "PKTEffectIdFlag";
    static constexpr uint16_t registered_size = 5;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_I32>(0, "id", &PKTEffectIdFlag::id),
                                                   pkt_field<PKT_U8>(1, "flag", &PKTEffectIdFlag::flag));
};

// Kinds 6 and 7: one value (4 bytes).
struct PKTEffectValue {
    float value = 0.0f;
    bool operator==(const PKTEffectValue&) const = default;
};
template <> struct PKTDescription<PKTEffectValue> {
    static constexpr const char* name = "PKTEffectValue";
    static constexpr uint16_t registered_size = 4;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_F32>(0, "value", &PKTEffectValue::value));
};

// Kind 8: the held weapon's world id, rounds in the magazine and magazine size (10 bytes).
struct PKTEffectHeldWeapon {
    int16_t weapon_id = 0;
    int32_t rounds = 0;
    int32_t magazine_size = 0;
    bool operator==(const PKTEffectHeldWeapon&) const = default;
};
template <> struct PKTDescription<PKTEffectHeldWeapon> {
    static constexpr const char* name = "PKTEffectHeldWeapon";
    static constexpr uint16_t registered_size = 10;
    static constexpr auto fields =
        std::make_tuple(pkt_field<PKT_I16>(0, "weapon_id", &PKTEffectHeldWeapon::weapon_id),
                        pkt_field<PKT_I32>(1, "rounds", &PKTEffectHeldWeapon::rounds),
                        pkt_field<PKT_I32>(2, "magazine_size", &PKTEffectHeldWeapon::magazine_size));
};

// Kind 9, to a player who watches another (its subject): f32 seconds until the next round
// starts (0: no round is due) | u8 flags (1: the time is exact; without it the round may start
// sooner, when the watched round is won) | the watched player's name, at most
// PKT_WATCHED_NAME_MAX bytes. An empty payload: the player watches nobody any more.
inline constexpr size_t PKT_WATCHED_NAME_MAX = 64;
struct PKTEffectWatching {
    float next_round_seconds = 0.0f;
    bool exact = false;
    kv_str name;
    bool operator==(const PKTEffectWatching&) const = default;
};

using PKTPayload = std::vector<uint8_t>;

PKTPayload pkt_effect_position_flag(kv_vec2 position, uint8_t flag);
PKTPayload pkt_effect_shot(float recoil_offset, float recoil_angle, float knockback, kv_vec2 position);
PKTPayload pkt_effect_id_flag(int32_t id, uint8_t flag);
PKTPayload pkt_effect_value(float value);
PKTPayload pkt_effect_held_weapon(int16_t weapon_id, int32_t rounds, int32_t magazine_size);
// The name is cut to PKT_WATCHED_NAME_MAX bytes.
PKTPayload pkt_effect_watching(const PKTEffectWatching& watching);
// Kinds 4 and 5: a TextRecord envelope (an empty payload closes the results of kind 4).
PKTPayload pkt_effect_text(const kv_str& text);

// Readers: false (the effect is dropped and counted) when the payload is shorter than its
// kind needs or holds a non-finite value; bytes after the layout are ignored.
bool pkt_read_effect(const PKTPayload& payload, PKTEffectPositionFlag& out);
bool pkt_read_effect(const PKTPayload& payload, PKTEffectShot& out);
bool pkt_read_effect(const PKTPayload& payload, PKTEffectIdFlag& out);
bool pkt_read_effect(const PKTPayload& payload, PKTEffectValue& out);
bool pkt_read_effect(const PKTPayload& payload, PKTEffectHeldWeapon& out);
bool pkt_read_effect(const PKTPayload& payload, TextRecord& out);
// Also false for the empty payload (nobody watched), a negative time, unknown flags or a name
// that is too long.
bool pkt_read_effect(const PKTPayload& payload, PKTEffectWatching& out);

// The kind as the client reads it (signed: 0xFFFF is EFFECT_MARK).
inline int16_t pkt_effect_kind(const EffectRecord& effect) { return static_cast<int16_t>(effect.kind); }
