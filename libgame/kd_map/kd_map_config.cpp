/*
 * Reads one map document into a KD_MapConfig. from_xcfg records the asset id, then hands the
 * "mapSetup" object to read_setup and the "mapPrefabs" array to kd_read_prefab_entries. read_setup
 * fills the title and base colour, the "gridRender" and "mapPoints" sub-objects through their
 * field tables, and the surface list through read_surfaces. Each field table pairs a document key
 * with a struct member and is applied by kv_xcfg_read_fields. Any object or array the document
 * lacks skips its step, so that part keeps its struct defaults.
 */
#include "libgame/kd_map/kd_map_config.h"

#include "kavel/kv_msg.h"

namespace {

// The key "surfaceRect" fills the member `size`, which is a width and height, not a rectangle.
constexpr kv_XCFG_Field<KD_MapSurface> SURFACE_FIELDS[] = {
    {"surfaceTitle", &KD_MapSurface::title},
    {"surfaceTexture", &KD_MapSurface::texture},
    {"surfacePos", &KD_MapSurface::pos},
    {"surfaceRect", &KD_MapSurface::size},
};

constexpr kv_XCFG_Field<KD_MapSetup> GRID_FIELDS[] = {
    {"gridRect", &KD_MapSetup::grid_rect},
    {"gridPos", &KD_MapSetup::grid_pos},
};

// These keys are read from inside the "mapPoints" object, not from the setup object itself.
constexpr kv_XCFG_Field<KD_MapSetup> POINT_FIELDS[] = {
    {"spawnCount", &KD_MapSetup::spawn_count},
    {"spawnBounds", &KD_MapSetup::spawn_bounds},
    {"playerSpawns", &KD_MapSetup::player_spawns},
};

// A colour member is a string such as "#202830"; anything else keeps the default.
void read_color(const kv_JsonValue& obj, const char* key, kgl_Color& out) {
    kv_str text;
    // If the member cannot be read as a string, `out` is left as it was.
    if (kv_xcfg_read(obj, key, text)) out = kgl_Color::from_string(text);
}

// An element that is not an object still gives a surface (with defaults), like a prefab entry.
std::vector<KD_MapSurface> read_surfaces(const kv_JsonValue& setup) {
    std::vector<KD_MapSurface> surfaces;
    const kv_JsonValue* entries = kv_xcfg_array(setup, "mapSurfaces");
    if (!entries) return surfaces;
    for (const kv_JsonValue& entry : entries->GetArray()) {
        // The surface is appended before its fields are read, so every array element adds one
        // surface, in list order.
        KD_MapSurface& surface = surfaces.emplace_back();
        kv_xcfg_read_fields<KD_MapSurface>(entry, surface, SURFACE_FIELDS);
        read_color(entry, "surfaceColor", surface.color);
    }
    return surfaces;
}

// Each sub-object is optional. A missing "gridRender" leaves grid_rect and grid_pos at zero, which
// later tools take as "no grid".
KD_MapSetup read_setup(const kv_JsonValue& setup) {
    KD_MapSetup ret;
    kv_xcfg_read(setup, "title", ret.title);
    read_color(setup, "baseColor", ret.base_color);
    if (const kv_JsonValue* grid = kv_xcfg_object(setup, "gridRender"))
        kv_xcfg_read_fields<KD_MapSetup>(*grid, ret, GRID_FIELDS);
    ret.surfaces = read_surfaces(setup);
    if (const kv_JsonValue* points = kv_xcfg_object(setup, "mapPoints"))
        kv_xcfg_read_fields<KD_MapSetup>(*points, ret, POINT_FIELDS);
    return ret;
}

}  // namespace

KD_MapConfig KD_MapConfig::from_xcfg(const kv_XCFG& p_cfg) {
    KD_MapConfig ret;
    // An unloaded document gives an empty asset_id and default setup, with no prefabs.
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    ret.asset_id = p_cfg.get_asset_id();
    const kv_JsonValue& root = p_cfg.jdoc();
    if (const kv_JsonValue* setup = kv_xcfg_object(root, "mapSetup")) ret.setup = read_setup(*setup);
    if (const kv_JsonValue* prefabs = kv_xcfg_array(root, "mapPrefabs")) ret.prefabs = kd_read_prefab_entries(*prefabs);
    return ret;
}
