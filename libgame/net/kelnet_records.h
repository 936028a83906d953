// The KelNet records: every record type of the wire with its one field description, the
// schema registry built at game start, and the encode, decode and dump entry points.
#pragma once

#include <map>

#include "libgame/net/kelnet_schema.h"

struct Vec2Record {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const Vec2Record&) const = default;
};
template <> struct PKTDescription<Vec2Record> {
    static constexpr const char* name = "Vec2Record";
    static constexpr uint16_t registered_size = 8;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_F32>(0, "x", &Vec2Record::x),
                                                   pkt_field<PKT_F32>(1, "y", &Vec2Record::y));
};

struct PoseRecord {
    float x = 0.0f;
    float y = 0.0f;
    float angle = 0.0f;  // degrees
    bool operator==(const PoseRecord&) const = default;
};
template <> struct PKTDescription<PoseRecord> {
    static constexpr const char* name = "PoseRecord";
    static constexpr uint16_t registered_size = 12;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_F32>(0, "x", &PoseRecord::x),
                                                   pkt_field<PKT_F32>(1, "y", &PoseRecord::y),
                                                   pkt_field<PKT_F32>(2, "angle", &PoseRecord::angle));
};

// The client's controls for one tick. aim_point_x/y are percentages of the window size.
struct InputRecord {
    bool move_up = false;
    bool move_down = false;
    bool move_left = false;
    bool move_right = false;
    bool interact = false;
    bool fire = false;
    bool drop = false;
    float aim_angle = 0.0f;
    float aim_point_x = 0.0f;
    float aim_point_y = 0.0f;
    int8_t weapon_slot = 0;
    uint8_t lean = 0;  // 1 right, 255 left, 0 none
    bool sneak = false;
    bool reload = false;
    bool fire_pressed = false;
    bool operator==(const InputRecord&) const = default;
};
template <> struct PKTDescription<InputRecord> {
    static constexpr const char* name = "InputRecord";
    static constexpr uint16_t registered_size = 0;
    static constexpr auto fields = std::make_tuple(
        pkt_field<PKT_BOOL>(0, "move_up", &InputRecord::move_up),
        pkt_field<PKT_BOOL>(1, "move_down", &InputRecord::move_down),
        pkt_field<PKT_BOOL>(2, "move_left", &InputRecord::move_left),
        pkt_field<PKT_BOOL>(3, "move_right", &InputRecord::move_right),
        pkt_field<PKT_BOOL>(4, "interact", &InputRecord::interact),
        pkt_field<PKT_BOOL>(5, "fire", &InputRecord::fire),
        pkt_field<PKT_BOOL>(6, "drop", &InputRecord::drop),
        pkt_field<PKT_F32>(7, "aim_angle", &InputRecord::aim_angle),
        pkt_field<PKT_F32>(8, "aim_point_x", &InputRecord::aim_point_x),
        pkt_field<PKT_F32>(9, "aim_point_y", &InputRecord::aim_point_y),
        pkt_field<PKT_I8>(16, "weapon_slot", &InputRecord::weapon_slot),
        pkt_field<PKT_U8>(17, "lean", &InputRecord::lean),
        pkt_field<PKT_BOOL>(18, "sneak", &InputRecord::sneak),
        pkt_field<PKT_BOOL>(19, "reload", &InputRecord::reload),
        pkt_field<PKT_BOOL>(20, "fire_pressed", &InputRecord::fire_pressed));
};

struct CharacterRecord {
    int16_t sim_id = 0;
    bool hidden = false;
    PoseRecord pose;
    Vec2Record aim_point;
    uint8_t lean = 0;
    bool running = false;
    bool operator==(const CharacterRecord&) const = default;
};
template <> struct PKTDescription<CharacterRecord> {
    static constexpr const char* name = "CharacterRecord";
    static constexpr uint16_t registered_size = 25;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_I16>(0, "sim_id", &CharacterRecord::sim_id),
                                                   pkt_field<PKT_BOOL>(1, "hidden", &CharacterRecord::hidden),
                                                   pkt_record(2, "pose", &CharacterRecord::pose),
                                                   pkt_record(3, "aim_point", &CharacterRecord::aim_point),
                                                   pkt_field<PKT_U8>(4, "lean", &CharacterRecord::lean),
                                                   pkt_field<PKT_BOOL>(5, "running", &CharacterRecord::running));
};

struct BulletRecord {
    int64_t bullet_id = 0;
    int8_t type = 0;  // the client scales the bullet sprite by it
    PoseRecord pose;
    bool operator==(const BulletRecord&) const = default;
};
template <> struct PKTDescription<BulletRecord> {
    static constexpr const char* name = "BulletRecord";
    static constexpr uint16_t registered_size = 21;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_I64>(0, "bullet_id", &BulletRecord::bullet_id),
                                                   pkt_field<PKT_I8>(1, "type", &BulletRecord::type),
                                                   pkt_record(2, "pose", &BulletRecord::pose));
};

// Reserved by the wire format; the server never fills it, so the array that holds it is empty.
struct AltSpaceItemRecord {
    int8_t kind = 0;
    Vec2Record position;
    float value = 0.0f;
    bool operator==(const AltSpaceItemRecord&) const = default;
};
template <> struct PKTDescription<AltSpaceItemRecord> {
    static constexpr const char* name = "AltSpaceItemRecord";
    static constexpr uint16_t registered_size = 13;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_I8>(0, "kind", &AltSpaceItemRecord::kind),
                                                   pkt_record(1, "position", &AltSpaceItemRecord::position),
                                                   pkt_field<PKT_F32>(2, "value", &AltSpaceItemRecord::value));
};

struct AltSpaceRecord {
    std::vector<int16_t> prefab_ids;
    std::vector<kv_str> names;
    std::vector<AltSpaceItemRecord> items;
    bool operator==(const AltSpaceRecord&) const = default;
};
template <> struct PKTDescription<AltSpaceRecord> {
    static constexpr const char* name = "AltSpaceRecord";
    static constexpr uint16_t registered_size = 0;
    static constexpr auto fields = std::make_tuple(pkt_array<PKT_I16>(0, "prefab_ids", &AltSpaceRecord::prefab_ids),
                                                   pkt_string_list(1, "names", &AltSpaceRecord::names),
                                                   pkt_record_array(2, "items", &AltSpaceRecord::items));
};

// The most of each list that a client draws of a world state: the renderer drops a state with
// more, and the difference decoder refuses one before any work.
inline constexpr size_t KELNET_WORLD_MAX_CHARACTERS = 256;
inline constexpr size_t KELNET_WORLD_MAX_BULLETS = 4096;

struct WorldStateRecord {
    int64_t server_time = 0;  // server clock in milliseconds when encoded
    int16_t view_id = 0;      // the character the viewer looks through
    std::vector<CharacterRecord> characters;
    std::vector<BulletRecord> bullets;
    std::vector<uint8_t> alt_space_block;  // an encoded AltSpaceRecord envelope, or empty
    std::vector<Vec2Record> heard_positions;
    bool operator==(const WorldStateRecord&) const = default;
};
template <> struct PKTDescription<WorldStateRecord> {
    static constexpr const char* name = "WorldStateRecord";
    static constexpr uint16_t registered_size = 0;
    static constexpr auto fields = std::make_tuple(
        pkt_field<PKT_I64>(0, "server_time", &WorldStateRecord::server_time),
        pkt_field<PKT_I16>(1, "view_id", &WorldStateRecord::view_id),
        pkt_record_array(2, "characters", &WorldStateRecord::characters),
        pkt_record_array(3, "bullets", &WorldStateRecord::bullets),
        pkt_array<PKT_BOOL>(4, "alt_space_block", &WorldStateRecord::alt_space_block),
        pkt_record_array(5, "heard_positions", &WorldStateRecord::heard_positions));
};

struct HeldWeaponRecord {
    int16_t weapon_id = 0;
    bool operator==(const HeldWeaponRecord&) const = default;
};
template <> struct PKTDescription<HeldWeaponRecord> {
    static constexpr const char* name = "HeldWeaponRecord";
    static constexpr uint16_t registered_size = 2;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_I16>(0, "weapon_id", &HeldWeaponRecord::weapon_id));
};

struct WeaponStateRecord {
    int16_t weapon_id = 0;
    Vec2Record position;
    bool held = false;
    bool removed = false;
    bool operator==(const WeaponStateRecord&) const = default;
};
template <> struct PKTDescription<WeaponStateRecord> {
    static constexpr const char* name = "WeaponStateRecord";
    static constexpr uint16_t registered_size = 12;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_I16>(0, "weapon_id", &WeaponStateRecord::weapon_id),
                                                   pkt_record(1, "position", &WeaponStateRecord::position),
                                                   pkt_field<PKT_BOOL>(2, "held", &WeaponStateRecord::held),
                                                   pkt_field<PKT_BOOL>(3, "removed", &WeaponStateRecord::removed));
};

// held_weapons has one entry per character id, weapons one per weapon id, in the same order.
struct SubSerialStateRecord {
    std::vector<int16_t> character_ids;
    std::vector<HeldWeaponRecord> held_weapons;
    std::vector<int16_t> weapon_ids;
    std::vector<WeaponStateRecord> weapons;
    bool operator==(const SubSerialStateRecord&) const = default;
};
template <> struct PKTDescription<SubSerialStateRecord> {
    static constexpr const char* name = "SubSerialStateRecord";
    static constexpr uint16_t registered_size = 0;
    static constexpr auto fields = std::make_tuple(
        pkt_array<PKT_I16>(0, "character_ids", &SubSerialStateRecord::character_ids),
        pkt_record_array(1, "held_weapons", &SubSerialStateRecord::held_weapons),
        pkt_array<PKT_I16>(2, "weapon_ids", &SubSerialStateRecord::weapon_ids),
        pkt_record_array(3, "weapons", &SubSerialStateRecord::weapons));
};

// asset_ids holds the configuration asset id of each weapon, in the order of weapon_ids.
struct WeaponAssetMapRecord {
    std::vector<int16_t> weapon_ids;
    std::vector<kv_str> asset_ids;
    bool operator==(const WeaponAssetMapRecord&) const = default;
};
template <> struct PKTDescription<WeaponAssetMapRecord> {
    static constexpr const char* name = "WeaponAssetMapRecord";
    static constexpr uint16_t registered_size = 0;
    static constexpr auto fields = std::make_tuple(
        pkt_array<PKT_I16>(0, "weapon_ids", &WeaponAssetMapRecord::weapon_ids),
        pkt_string_list(1, "asset_ids", &WeaponAssetMapRecord::asset_ids));
};

// Registered with 13 bytes although a cue occupies 11 in the body: header offsets count 13
// per cue so that they agree with every peer of this format.
struct ProximityCueRecord {
    int16_t cue_id = 0;
    bool flag = false;
    Vec2Record position;
    bool operator==(const ProximityCueRecord&) const = default;
};
template <> struct PKTDescription<ProximityCueRecord> {
    static constexpr const char* name = "ProximityCueRecord";
    static constexpr uint16_t registered_size = 13;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_I16>(0, "cue_id", &ProximityCueRecord::cue_id),
                                                   pkt_field<PKT_BOOL>(1, "flag", &ProximityCueRecord::flag),
                                                   pkt_record(2, "position", &ProximityCueRecord::position));
};

struct ProximityCueList {
    std::vector<ProximityCueRecord> cues;
    bool operator==(const ProximityCueList&) const = default;
};
template <> struct PKTDescription<ProximityCueList> {
    static constexpr const char* name = "ProximityCueList";
    static constexpr uint16_t registered_size = 0;
    static constexpr auto fields = std::make_tuple(pkt_record_array(0, "cues", &ProximityCueList::cues));
};

struct MapIdRecord {
    kv_str map_asset_id;
    bool operator==(const MapIdRecord&) const = default;
};
template <> struct PKTDescription<MapIdRecord> {
    static constexpr const char* name = "MapIdRecord";
    static constexpr uint16_t registered_size = 0;
    static constexpr auto fields = std::make_tuple(pkt_string(0, "map_asset_id", &MapIdRecord::map_asset_id));
};

struct TextRecord {
    kv_str text;
    bool operator==(const TextRecord&) const = default;
};
template <> struct PKTDescription<TextRecord> {
    static constexpr const char* name = "TextRecord";
    static constexpr uint16_t registered_size = 0;
    static constexpr auto fields = std::make_tuple(pkt_string(0, "text", &TextRecord::text));
};

// kind travels as u16; the client reads it as signed, so 0xFFFF is kind -1.
struct EffectRecord {
    int16_t target = 0;   // addressee's peer id, 0 for a broadcast
    uint16_t kind = 0;
    int16_t subject = 0;  // a character sim id or 0
    std::vector<uint8_t> payload;
    bool operator==(const EffectRecord&) const = default;
};
template <> struct PKTDescription<EffectRecord> {
    static constexpr const char* name = "EffectRecord";
    static constexpr uint16_t registered_size = 0;
    static constexpr auto fields = std::make_tuple(pkt_field<PKT_I16>(0, "target", &EffectRecord::target),
                                                   pkt_field<PKT_U16>(1, "kind", &EffectRecord::kind),
                                                   pkt_field<PKT_I16>(2, "subject", &EffectRecord::subject),
                                                   pkt_array<PKT_BOOL>(3, "payload", &EffectRecord::payload));
};

// ---------------------------------------------------------------------------------------
// Registry: the run-time view of every schema, built by pkt_registry_init (game init, before
// any execution head) and torn down by pkt_registry_shutdown (game shutdown). Encoding and
// decoding refuse to run outside that window.

struct PKTField {
    uint8_t id = 0;
    const char* name = "";
    PKTType type = PKT_BOOL;  // of the value or element; unused for nested records
    uint8_t is_array = 0;
    uint8_t is_record = 0;
    uint16_t record_size = 0;  // registered size of the nested record type
    const char* record_name = nullptr;
};

struct PKTSchema {
    const char* name = "";
    uint16_t registered_size = 0;
    uint16_t header_length = 4;
    std::map<uint8_t, PKTField> fields;
    bool built = false;
};

void pkt_registry_init();
void pkt_registry_shutdown();
// The schema of a record type by name (null when unknown or the registry is down).
const PKTSchema* pkt_registry_find(const kv_str& record_name);

// The complete envelope, or an empty vector (with a report) when the registry is down or
// the record would overflow a 16-bit length or count.
PKTByteVector pkt_encode_record(const InputRecord& record);
PKTByteVector pkt_encode_record(const WorldStateRecord& record);
PKTByteVector pkt_encode_record(const AltSpaceRecord& record);
PKTByteVector pkt_encode_record(const SubSerialStateRecord& record);
PKTByteVector pkt_encode_record(const WeaponAssetMapRecord& record);
PKTByteVector pkt_encode_record(const ProximityCueList& record);
PKTByteVector pkt_encode_record(const MapIdRecord& record);
PKTByteVector pkt_encode_record(const TextRecord& record);
PKTByteVector pkt_encode_record(const EffectRecord& record);

// The message `id` followed by the record's envelope, into `out` (cleared first, so that a caller
// reusing one buffer keeps its capacity). Null on success; else why the record was refused, with
// `out` left empty and nothing reported: per-tick callers report through PKTMessageEncoder.
template <class R>
const char* pkt_encode_message(uint8_t id, const R& record, PKTByteVector& out);

// Builds messages on paths that run for every peer and tick: a record that cannot be encoded
// yields no message at all (never a bare id), and only the first refusal is reported.
class PKTMessageEncoder {
public:
    template <class R>
    bool encode(uint8_t id, const R& record, PKTByteVector& out) {
        const char* refusal = pkt_encode_message(id, record, out);
        if (refusal) _refused(PKTDescription<R>::name, refusal);
        return !refusal;
    }

private:
    void _refused(const char* record_name, const char* refusal);
    bool _reported = false;
};

// Fills `record` from an envelope. True when it was decoded. Bytes without the "!TKP" magic
// leave the record untouched; malformed input resets it to its default value, is counted
// (pkt_malformed_count) and the caller drops the packet.
bool pkt_decode_record(const uint8_t* data, size_t size, InputRecord& record);
bool pkt_decode_record(const uint8_t* data, size_t size, WorldStateRecord& record);
bool pkt_decode_record(const uint8_t* data, size_t size, AltSpaceRecord& record);
bool pkt_decode_record(const uint8_t* data, size_t size, SubSerialStateRecord& record);
bool pkt_decode_record(const uint8_t* data, size_t size, WeaponAssetMapRecord& record);
bool pkt_decode_record(const uint8_t* data, size_t size, ProximityCueList& record);
bool pkt_decode_record(const uint8_t* data, size_t size, MapIdRecord& record);
bool pkt_decode_record(const uint8_t* data, size_t size, TextRecord& record);
bool pkt_decode_record(const uint8_t* data, size_t size, EffectRecord& record);

template <class R>
bool pkt_decode_record(const PKTByteVector& bytes, R& record) {
    return pkt_decode_record(bytes.data(), bytes.size(), record);
}

// "Name{field=value, ...}" for any record type.
template <class R>
kv_str pkt_dump_record(const R& record) {
    kv_str out = PKTDescription<R>::name;
    out += '{';
    pkt_dump_fields(record, out);
    out += '}';
    return out;
}
