/*
 * Reads one prefab document into a KD_PrefabConfig, and reads placement lists for both maps and
 * prefabs. from_xcfg fills the "prefabSetup" fields, the three collider lists under
 * "prefabColliders", the root-level roof sensor polygon, the nav polys and the "prefabSubs"
 * placements. Each field table pairs a key with a struct member for kv_xcfg_read_fields.
 * kd_prefab_filter turns a collider's float bitmask pair into integer collision categories and
 * mask, with bitmask_value doing the clamping.
 */
#include "libgame/kd_map/kd_prefab_config.h"

#include <cmath>
#include <limits>
#include <span>

#include "kavel/kv_msg.h"

namespace {

constexpr kv_XCFG_Field<KD_MapPrefabEntry> ENTRY_FIELDS[] = {
    {"assetID", &KD_MapPrefabEntry::asset_id},
    {"rotation", &KD_MapPrefabEntry::rotation},
    {"pos", &KD_MapPrefabEntry::pos},
};

constexpr kv_XCFG_Field<KD_PrefabConfig> SETUP_FIELDS[] = {
    {"title", &KD_PrefabConfig::title},
    {"isBuilding", &KD_PrefabConfig::is_building},
    {"floorTexture", &KD_PrefabConfig::floor_texture},
    {"shadowTexture", &KD_PrefabConfig::shadow_texture},
    {"wallTexture", &KD_PrefabConfig::wall_texture},
    {"roofTexture", &KD_PrefabConfig::roof_texture},
    {"popInDistanceSquared", &KD_PrefabConfig::pop_in_distance},
    {"vCastDistanceMaxSquared", &KD_PrefabConfig::roof_fade_distance_squared},
};

constexpr kv_XCFG_Field<KD_PrefabBox> BOX_FIELDS[] = {
    {"pos", &KD_PrefabBox::pos},
    {"rect", &KD_PrefabBox::rect},
    {"bitmask", &KD_PrefabBox::bitmask},
};

constexpr kv_XCFG_Field<KD_PrefabCircle> CIRCLE_FIELDS[] = {
    {"pos", &KD_PrefabCircle::pos},
    {"radius", &KD_PrefabCircle::radius},
    {"bitmask", &KD_PrefabCircle::bitmask},
};

constexpr kv_XCFG_Field<KD_PrefabPoly> POLY_FIELDS[] = {
    {"points", &KD_PrefabPoly::points},
    {"bitmask", &KD_PrefabPoly::bitmask},
};

// A collider that is not an object has nothing to build from, so it is left out (with a
// report) rather than built as a shape of size zero.
template <typename R>
std::vector<R> read_colliders(const kv_JsonValue& colliders, const char* key, std::span<const kv_XCFG_Field<R>> fields) {
    std::vector<R> list;
    const kv_JsonValue* entries = kv_xcfg_array(colliders, key);
    if (!entries) return list;
    for (const kv_JsonValue& entry : entries->GetArray()) {
        if (!entry.IsObject()) {
            kv_print("prefabColliders: an entry of \"%s\" is not an object; it is skipped\n", key);
            continue;
        }
        // The element is added first and then filled from the document, so each kept object gives
        // exactly one collider.
        kv_xcfg_read_fields<R>(entry, list.emplace_back(), fields);
    }
    return list;
}

std::vector<kv_PolyData> read_nav_polys(const kv_JsonValue& root) {
    std::vector<kv_PolyData> polys;
    const kv_JsonValue* entries = kv_xcfg_array(root, "navPolys");
    if (!entries) return polys;
    // Every element gives a polygon, even one with no "points", which is then left empty.
    for (const kv_JsonValue& entry : entries->GetArray()) kv_xcfg_read(entry, "points", polys.emplace_back());
    return polys;
}

// Float to the integer the filter takes; -1 becomes all bits set.
uint32_t bitmask_value(float v) {
    // NaN and infinities give 0.
    if (!std::isfinite(v)) return 0;
    const double d = std::trunc(static_cast<double>(v));
    // Negatives are clamped to the int32 range, then their two's complement bits are kept. For
    // example, -3 gives 0xFFFFFFFD.
    if (d < 0) return static_cast<uint32_t>(static_cast<int32_t>(std::fmax(d, std::numeric_limits<int32_t>::min())));
    // Fractions are dropped and large values clamped. For example, 3.7 gives 3, and 5e9 gives
    // 0xFFFFFFFF.
    return static_cast<uint32_t>(std::fmin(d, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::vector<KD_MapPrefabEntry> kd_read_prefab_entries(const kv_JsonValue& p_list) {
    std::vector<KD_MapPrefabEntry> ret;
    // A value that is not an array is reported and gives no entries.
    KV_FAIL_COND_TRUE_V(!p_list.IsArray(), ret);
    for (const kv_JsonValue& entry : p_list.GetArray())
        kv_xcfg_read_fields<KD_MapPrefabEntry>(entry, ret.emplace_back(), ENTRY_FIELDS);
    return ret;
}

KD_PrefabFilter kd_prefab_filter(kv_vec2 p_bitmask) {
    // One value above -1 is enough. For example, (4, -2) gives {4, 0xFFFFFFFE}. Both at -1 or
    // below, such as (-2, -5), give the default (1, 15).
    if (p_bitmask.x > -1 || p_bitmask.y > -1) return {bitmask_value(p_bitmask.x), bitmask_value(p_bitmask.y)};
    return {};
}

KD_PrefabConfig KD_PrefabConfig::from_xcfg(const kv_XCFG& p_cfg) {
    KD_PrefabConfig ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc().HasMember("prefabSetup"), ret);
    const kv_JsonValue& root = p_cfg.jdoc();
    if (const kv_JsonValue* setup = kv_xcfg_object(root, "prefabSetup"))
        kv_xcfg_read_fields<KD_PrefabConfig>(*setup, ret, SETUP_FIELDS);
    // Without "prefabColliders" the box, circle and polygon lists all stay empty.
    if (const kv_JsonValue* colliders = kv_xcfg_object(root, "prefabColliders")) {
        ret.boxes = read_colliders<KD_PrefabBox>(*colliders, "boxCollider", BOX_FIELDS);
        ret.circles = read_colliders<KD_PrefabCircle>(*colliders, "circleCollider", CIRCLE_FIELDS);
        ret.polygons = read_colliders<KD_PrefabPoly>(*colliders, "polyCollider", POLY_FIELDS);
    }
    // The roof sensor outline is read from the document root, not from "prefabColliders".
    kv_xcfg_read(root, "roofSensorPolyPoints", ret.roof_sensor_poly);
    ret.nav_polys = read_nav_polys(root);
    if (const kv_JsonValue* subs = kv_xcfg_array(root, "prefabSubs")) ret.subs = kd_read_prefab_entries(*subs);
    return ret;
}
