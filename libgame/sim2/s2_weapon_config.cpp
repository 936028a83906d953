/*
 * Reads weapon documents into Sim_WeaponConfig records and keeps the client's cache of them. Each
 * section reader first checks that the document is loaded and that its section is an object, then
 * copies named members into struct fields through the field tables below;
 * Sim_WeaponConfig::from_xcfg runs all seven readers on one document. sim_read_weapon_cfg_list
 * builds the server's list from every asset whose id carries the weapon prefix.
 * Sim_WeaponConfigCache maps world ids to asset ids and reads each locally present document once,
 * keyed by asset id.
 */
#include "libgame/sim2/s2_weapon_config.h"

#include <algorithm>

#include "kavel/kv_msg.h"

namespace {

// Each entry pairs a document member name with the struct field it fills; kv_xcfg_read_fields
// walks the whole table against one section object.
constexpr kv_XCFG_Field<Sim_WeaponSetup> SETUP_FIELDS[] = {
    {"title", &Sim_WeaponSetup::title},
    {"category", &Sim_WeaponSetup::category},
    {"isGrenadeActuator", &Sim_WeaponSetup::is_grenade_actuator},
};

constexpr kv_XCFG_Field<Sim_WeaponRender> RENDER_FIELDS[] = {
    {"fullTexture", &Sim_WeaponRender::full_texture},
    {"topTexture", &Sim_WeaponRender::top_texture},
    {"addedCameraRange", &Sim_WeaponRender::added_camera_range},
};

constexpr kv_XCFG_Field<Sim_WeaponStats> STATS_FIELDS[] = {
    {"actuateInterval", &Sim_WeaponStats::actuate_interval},
    {"reloadInterval", &Sim_WeaponStats::reload_interval},
    {"reloadMotionWeight", &Sim_WeaponStats::reload_motion_weight},
    {"burstShots", &Sim_WeaponStats::burst_shots},
    {"magazineSize", &Sim_WeaponStats::magazine_size},
    {"semiAutomatic", &Sim_WeaponStats::semi_automatic},
    {"switchInterval", &Sim_WeaponStats::switch_interval},
    {"recoilRotationThreshold", &Sim_WeaponStats::recoil_rotation_threshold},
    {"recoilShakeThreshold", &Sim_WeaponStats::recoil_shake_threshold},
    {"recoilMotionWeight", &Sim_WeaponStats::recoil_motion_weight},
    {"recoilVisualKnockback", &Sim_WeaponStats::recoil_visual_knockback},
    {"recoilPhysicalKnockback", &Sim_WeaponStats::recoil_physical_knockback},
    {"recoilPhysicalKnockbackDamp", &Sim_WeaponStats::recoil_physical_knockback_damp},
    {"recoilSlowdownAmount", &Sim_WeaponStats::recoil_slowdown_amount},
    {"recoilSlowdownTimeout", &Sim_WeaponStats::recoil_slowdown_timeout},
    {"burstShotInterval", &Sim_WeaponStats::burst_shot_interval},
    {"burstRecoilRotationThreshold", &Sim_WeaponStats::burst_recoil_rotation_threshold},
    {"burstRecoilShakeThreshold", &Sim_WeaponStats::burst_recoil_shake_threshold},
};

constexpr kv_XCFG_Field<Sim_GrenadeStats> GRENADE_FIELDS[] = {
    {"throwSpeed", &Sim_GrenadeStats::throw_speed},
    {"cookTime", &Sim_GrenadeStats::cook_time},
    {"effectRadius", &Sim_GrenadeStats::effect_radius},
    {"effectDamage", &Sim_GrenadeStats::effect_damage},
};

constexpr kv_XCFG_Field<Sim_ArmRestPose> POSE_FIELDS[] = {
    {"position", &Sim_ArmRestPose::position},
    {"rotation", &Sim_ArmRestPose::rotation},
};

// "type" is taken apart from the table: only its low byte is kept.
constexpr kv_XCFG_Field<Sim_BulletProperties> BULLET_FIELDS[] = {
    {"travelSpeed", &Sim_BulletProperties::travel_speed},
    {"travelDistance", &Sim_BulletProperties::travel_distance},
    {"damage", &Sim_BulletProperties::damage},
    {"knockbackAmount", &Sim_BulletProperties::knockback_amount},
    {"knockbackDamp", &Sim_BulletProperties::knockback_damp},
    {"knockbackAccelInc", &Sim_BulletProperties::knockback_accel_inc},
};

// Clip paths in document order; an entry that is not a string is reported and skipped.
Sim_SoundList read_sound_list(const kv_JsonValue& section, const char* key, bool announce) {
    // A missing "clips" array returns this list with no clips and prints nothing, unlike the
    // required sections, which fail through KV_FAIL_COND_TRUE_V.
    Sim_SoundList list;
    const kv_JsonValue* clips = kv_xcfg_array(section, key);
    if (!clips) return list;
    for (const kv_JsonValue& clip : clips->GetArray()) {
        if (!clip.IsString()) {
            kv_print("weaponAudio: an entry of \"%s\" is not a clip path; it is skipped\n", key);
            continue;
        }
        // The stored length is passed, so the clip keeps every byte of the JSON string.
        list.clips.emplace_back(clip.GetString(), clip.GetStringLength());
        // Only the shot sounds are announced; the distant ones are read quietly, as the two calls
        // in Sim_WeaponAudio::from_xcfg show.
        if (announce) kv_print("Loaded weapon audio clip: %s\n", list.clips.back().c_str());
    }
    return list;
}

Sim_ArmRestPose read_pose(const kv_JsonValue& section, const char* key) {
    Sim_ArmRestPose pose;
    // A missing pose object leaves the pose at its defaults: zero position and zero rotation.
    if (const kv_JsonValue* obj = kv_xcfg_object(section, key))
        kv_xcfg_read_fields<Sim_ArmRestPose>(*obj, pose, POSE_FIELDS);
    return pose;
}

}  // namespace

Sim_WeaponSetup Sim_WeaponSetup::from_xcfg(const kv_XCFG& p_cfg) {
    Sim_WeaponSetup ret;
    // Each failed check returns the section default-built, so the other sections of the same
    // document are still read.
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc().HasMember("weaponSetup"), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc()["weaponSetup"].IsObject(), ret);
    kv_xcfg_read_fields<Sim_WeaponSetup>(p_cfg.jdoc()["weaponSetup"], ret, SETUP_FIELDS);
    return ret;
}

Sim_WeaponAudio Sim_WeaponAudio::from_xcfg(const kv_XCFG& p_cfg) {
    Sim_WeaponAudio ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc().HasMember("weaponAudio"), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc()["weaponAudio"].IsObject(), ret);
    const kv_JsonValue& section = p_cfg.jdoc()["weaponAudio"];
    ret.shot_sounds = read_sound_list(section, "shotSounds", true);
    ret.distant_shot_sounds = read_sound_list(section, "distantShotSounds", false);
    return ret;
}

Sim_WeaponRender Sim_WeaponRender::from_xcfg(const kv_XCFG& p_cfg) {
    Sim_WeaponRender ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc().HasMember("weaponRender"), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc()["weaponRender"].IsObject(), ret);
    kv_xcfg_read_fields<Sim_WeaponRender>(p_cfg.jdoc()["weaponRender"], ret, RENDER_FIELDS);
    return ret;
}

Sim_WeaponStats Sim_WeaponStats::from_xcfg(const kv_XCFG& p_cfg) {
    Sim_WeaponStats ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc().HasMember("weaponStats"), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc()["weaponStats"].IsObject(), ret);
    kv_xcfg_read_fields<Sim_WeaponStats>(p_cfg.jdoc()["weaponStats"], ret, STATS_FIELDS);
    return ret;
}

Sim_GrenadeStats Sim_GrenadeStats::from_xcfg(const kv_XCFG& p_cfg) {
    Sim_GrenadeStats ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc().HasMember("grenadeStats"), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc()["grenadeStats"].IsObject(), ret);
    kv_xcfg_read_fields<Sim_GrenadeStats>(p_cfg.jdoc()["grenadeStats"], ret, GRENADE_FIELDS);
    return ret;
}

Sim_IKRestState Sim_IKRestState::from_xcfg(const kv_XCFG& p_cfg) {
    Sim_IKRestState ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    const kv_JsonValue* section = kv_xcfg_object(p_cfg.jdoc(), "ikRestStateData");
    // The section is optional, so a missing one returns the default poses without a failure
    // report.
    if (!section) return ret;
    ret.arm_left = read_pose(*section, "armLeft");
    ret.arm_right = read_pose(*section, "armRight");
    ret.item = read_pose(*section, "item");
    return ret;
}

Sim_BulletProperties Sim_BulletProperties::from_xcfg(const kv_XCFG& p_cfg) {
    Sim_BulletProperties ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    const kv_JsonValue* section = kv_xcfg_object(p_cfg.jdoc(), "bulletProperties");
    if (!section) return ret;
    int32_t type = 0;
    // Only the low byte survives: 258 becomes 2, and -1 becomes 255 through the unsigned cast.
    if (kv_xcfg_read(*section, "type", type)) ret.type = static_cast<uint8_t>(static_cast<uint32_t>(type) & 0xFFu);
    // BULLET_FIELDS has no "type" entry, so this pass cannot overwrite the byte set above.
    kv_xcfg_read_fields<Sim_BulletProperties>(*section, ret, BULLET_FIELDS);
    return ret;
}

Sim_WeaponConfig Sim_WeaponConfig::from_xcfg(const kv_XCFG& p_cfg) {
    Sim_WeaponConfig ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    // The asset id is set before any section is read, so it is kept even when every section fails.
    ret.asset_id = p_cfg.get_asset_id();
    ret.setup = Sim_WeaponSetup::from_xcfg(p_cfg);
    ret.audio = Sim_WeaponAudio::from_xcfg(p_cfg);
    ret.render = Sim_WeaponRender::from_xcfg(p_cfg);
    ret.stats = Sim_WeaponStats::from_xcfg(p_cfg);
    ret.grenade_stats = Sim_GrenadeStats::from_xcfg(p_cfg);
    ret.ik_rest_state = Sim_IKRestState::from_xcfg(p_cfg);
    ret.bullet_properties = Sim_BulletProperties::from_xcfg(p_cfg);
    return ret;
}

const Sim_WeaponConfig& sim_default_weapon_config() {
    // Built once on the first call; every later call returns the same object. The arm poses mirror
    // each other: left at y -17 turned -5 degrees, right at y 17 turned 5 degrees.
    static const Sim_WeaponConfig config = [] {
        Sim_WeaponConfig c;
        c.setup.title = "None";
        c.ik_rest_state.arm_left = {{0, -17}, -5};
        c.ik_rest_state.arm_right = {{0, 17}, 5};
        c.ik_rest_state.item = {{0, 0}, 0};
        return c;
    }();
    return config;
}

bool sim_is_weapon_asset_id(const kv_str& asset_id) { return asset_id.starts_with(SIM_WEAPON_ASSET_PREFIX); }

std::vector<Sim_WeaponConfig> sim_read_weapon_cfg_list() {
    std::vector<Sim_WeaponConfig> list;
    // The order follows kv_vfs_cfg_assets, and each call parses every matching document again.
    for (const kv_XCFG_Ref& cfg : kv_vfs_cfg_assets()) {
        if (sim_is_weapon_asset_id(cfg->get_asset_id())) list.push_back(Sim_WeaponConfig::from_xcfg(*cfg));
    }
    return list;
}

size_t Sim_AssetIdHash::operator()(const kv_str& asset_id) const {
    // The offset basis and prime of 64-bit FNV-1a; the multiply wraps by unsigned arithmetic, and
    // the final cast drops the high bits where size_t is narrower.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : asset_id) {
        // Casting through uint8_t keeps bytes above 127 from being sign-extended into the high
        // bits.
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    return static_cast<size_t>(hash);
}

void Sim_WeaponConfigCache::decode_asset_map(const std::vector<int16_t>& weapon_ids,
                                             const std::vector<kv_str>& asset_ids) {
    // The map is cleared so world ids missing from the new message vanish; the cache is kept, so
    // configurations read earlier are reused without reparsing.
    _weapon_asset_map.clear();
    if (weapon_ids.size() != asset_ids.size())
        KV_ERROR_AT("weapon asset map: the id and asset lists differ in length; the shorter one is used");
    // With 3 world ids and 2 asset ids, the first two pairs are used and the third id is dropped.
    const size_t count = std::min(weapon_ids.size(), asset_ids.size());
    for (size_t i = 0; i < count; ++i) {
        const kv_str& asset_id = asset_ids[i];
        // A world id that repeats takes the asset id of its last pair.
        _weapon_asset_map[weapon_ids[i]] = asset_id;
        // The world id keeps its mapping even when its document is absent locally, so
        // find_by_weapon_id returns null for it while find_asset_id still finds it.
        if (_cache.count(asset_id) || !kv_vfs_has_cfg_asset(asset_id)) continue;
        _cache.emplace(asset_id, Sim_WeaponConfig::from_xcfg(*kv_vfs_get_cfg_asset(asset_id)));
    }
}

const kv_str* Sim_WeaponConfigCache::find_asset_id(int16_t weapon_id) const {
    const auto it = _weapon_asset_map.find(weapon_id);
    // The pointer stays valid until the next decode_asset_map or clear erases the map's entries.
    return it == _weapon_asset_map.end() ? nullptr : &it->second;
}

const Sim_WeaponConfig* Sim_WeaponConfigCache::find_config(const kv_str& asset_id) const {
    const auto it = _cache.find(asset_id);
    return it == _cache.end() ? nullptr : &it->second;
}

const Sim_WeaponConfig* Sim_WeaponConfigCache::find_by_weapon_id(int16_t weapon_id) const {
    const kv_str* asset_id = find_asset_id(weapon_id);
    return asset_id ? find_config(*asset_id) : nullptr;
}

// Only documents already cached are refreshed; none is added, and one whose asset is no longer
// found keeps its old configuration.
void Sim_WeaponConfigCache::reload() {
    for (auto& [asset_id, config] : _cache) {
        const kv_XCFG_Ref cfg = kv_vfs_get_cfg_asset(asset_id);
        if (cfg) config = Sim_WeaponConfig::from_xcfg(*cfg);
    }
}

// Every pointer handed out by the find methods dangles after this.
void Sim_WeaponConfigCache::clear() {
    _weapon_asset_map.clear();
    _cache.clear();
}
