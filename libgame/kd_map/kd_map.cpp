/*
 * Keeps one map singleton plus file-level tables that hold the built prefabs by prefab id and the
 * coloured surfaces drawn each frame. generate_server_map needs set_config first. It clears the
 * previous build, raising the generation. With graphics it sets the clear colour, grid, surfaces
 * and ground picture; without graphics it clears pathfinding. It then instantiates each configured
 * prefab with its list index as id and, without graphics, builds the pathfinding graph. The
 * prefabs are children of the container. The table only points at them, and _forget_prefab removes
 * one as it is destroyed.
 */
#include "libgame/kd_map/kd_map.h"

#include <cstdio>
#include <utility>

#include "kavel/gmps/gmps_pfind.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "kavel/kv_wtree.h"

namespace {

KD_Map* g_map = nullptr;
std::vector<KD_MapSurface> g_current_surfaces;
// Ordered by prefab id, so clearing and listing follow the entry order.
std::map<int32_t, KD_MapPrefab*> g_prefab_table;
// Next id for a prefab created with a negative id. Each generation resets it to the number of
// configured entries.
int32_t g_next_prefab_id = 0;

}  // namespace

KD_Map::KD_Map() {
    name = "KD_Map";
    // Only a map built while none exists becomes the singleton here; create_map sets it in every
    // case.
    if (!g_map) g_map = this;
    ground_sprite = new gm_Sprite();
    ground_sprite->draw_before_parent = true;
    grid_sprite = new gm_SpriteRect();
    grid_sprite->draw_before_parent = true;
    grid_sprite->wrap_mode = 1;
    grid_sprite->colour.a = 0.1f;
    prefab_container = new gm_Object();
    prefab_container->name = "KD_MapPrefabs";
    add_child(ground_sprite);
    add_child(grid_sprite);
    add_child(prefab_container);
}

KD_Map::~KD_Map() {
    // A map that is not the singleton leaves the shared tables alone.
    if (g_map != this) return;
    g_map = nullptr;
    // The tree freed the prefabs with the container.
    g_prefab_table.clear();
    g_current_surfaces.clear();
}

KD_Map* KD_Map::get_instance() { return g_map; }

KD_Map* KD_Map::create_map() {
    auto* map = new KD_Map();
    g_map = map;
    wtree_get_root()->add_child(map);
    return map;
}

void KD_Map::set_config(const KD_MapConfig& p_config) {
    config = p_config;
    loaded = true;
}

void KD_Map::_process(float) {
    kgl_VideoDriver* vd = kgl_get_video_driver();
    if (!vd) return;
    for (const KD_MapSurface& surface : g_current_surfaces) {
        // A ground with a texture is drawn by the ground sprite, so it is not also queued as a
        // flat rectangle.
        if (surface.title == "ground" && !surface.texture.empty()) continue;
        vd->queue_rect(surface.pos, surface.size, surface.color, 0.0f, {1, 1});
    }
}

void KD_Map::clear_map() {
    ++_generation;
    if (kgl_VideoDriver* vd = kgl_get_video_driver()) vd->set_clear_color({0, 0, 0, 1});
    grid_sprite->rect_size = {0, 0};
    grid_sprite->position = {0, 0};
    g_current_surfaces.clear();
    // Every sprite gives back its own texture use: the ground's here, the prefabs' as they are
    // destroyed. A texture that another part still draws stays alive.
    ground_sprite->set_texture({});
    // The table is swapped out empty before destroying. Each prefab's destruction can reach
    // _forget_prefab, which would otherwise erase from the map being walked.
    const std::map<int32_t, KD_MapPrefab*> table = std::exchange(g_prefab_table, {});
    for (const auto& [id, prefab] : table) {
        // Detached from the container before its subtree is destroyed.
        prefab_container->remove_child(prefab);
        prefab->destroy_subtree();
    }
}

void KD_Map::generate_server_map(bool p_graphics) {
    // Without a configuration, nothing is cleared or built.
    if (!loaded) return;
    clear_map();
    if (p_graphics) {
        if (kgl_VideoDriver* vd = kgl_get_video_driver()) vd->set_clear_color(config.setup.base_color);
        grid_sprite->set_texture_path(GRID_TEXTURE, 1);
        grid_sprite->rect_size = config.setup.grid_rect;
        grid_sprite->position = config.setup.grid_pos;
        // Copied so that _process can queue these surfaces every frame.
        g_current_surfaces = config.setup.surfaces;
        for (const KD_MapSurface& surface : config.setup.surfaces) {
            if (surface.title != "ground" || surface.texture.empty()) continue;
            ground_sprite->set_texture_path(surface.texture);
            ground_sprite->position = surface.pos;
            // The picture is stretched over the surface, so that a ground may be drawn coarser
            // than its surface: a quarter-size picture decodes and uploads sixteen times faster.
            const kgl_Texture& picture = ground_sprite->texture;
            ground_sprite->scale = {1, 1};
            // Zero sizes keep a scale of 1. A 512x512 picture over a 2048x1024 surface gives a
            // scale of 4 by 2.
            if (picture.width > 0 && picture.height > 0 && surface.size.x > 0 && surface.size.y > 0)
                ground_sprite->scale = {surface.size.x / static_cast<float>(picture.width),
                                        surface.size.y / static_cast<float>(picture.height)};
        }
    } else {
        // The old pathfinding data goes before new colliders exist; the graph is built once, after
        // every prefab.
        gmps_pfind_clear();
    }
    g_prefab_table.clear();

    for (size_t i = 0; i < config.prefabs.size(); ++i) {
        const KD_MapPrefabEntry& entry = config.prefabs[i];
        // A missing asset is reported and skipped, which leaves a gap in the ids: if entry 3 is
        // missing, the ids are 0, 1, 2, 4.
        if (!kv_vfs_has_cfg_asset(entry.asset_id)) {
            kv_print("generate_server_map: cannot instantiate prefab entry %d:\n\tasset not found: %s\n",
                        static_cast<int>(i), entry.asset_id.c_str());
            continue;
        }
        const KD_PrefabConfig prefab_config = KD_PrefabConfig::from_xcfg(*kv_vfs_get_cfg_asset(entry.asset_id));
        // The list index is the prefab id, so the same configuration yields the same ids on every
        // generation.
        KD_MapPrefab* prefab = create_prefab(static_cast<int32_t>(i));
        if (!prefab) continue;
        prefab->asset_id = entry.asset_id;
        prefab->position = entry.pos;
        prefab->rotation = entry.rotation;
        prefab->finish_setup(prefab, prefab_config, true);
        if (p_graphics)
            prefab->build_visuals();
        else
            prefab->build_physics();
    }
    // Counting from the list size rather than the number built means later prefabs never reuse a
    // skipped entry's id.
    g_next_prefab_id = static_cast<int32_t>(config.prefabs.size());
    if (!p_graphics) gmps_pfind_build(AGENT_CLEARANCE);
}

void KD_Map::build_solid_shapes() {
    for (const auto& [id, prefab] : g_prefab_table) prefab->build_colliders(false);
}

KD_MapPrefab* KD_Map::create_prefab(int32_t p_prefab_id) {
    // Without a singleton it reports and returns null.
    KV_FAIL_COND_NULL_V(get_instance(), nullptr);
    auto* prefab = new KD_MapPrefab();
    // A negative id takes the counter and advances it; an explicit id leaves the counter alone. An
    // id already in the table has its pointer replaced.
    prefab->prefab_id = p_prefab_id < 0 ? g_next_prefab_id++ : p_prefab_id;
    g_map->prefab_container->add_child(prefab);
    g_prefab_table[prefab->prefab_id] = prefab;
    return prefab;
}

KD_MapPrefab* KD_Map::get_prefab(int32_t p_prefab_id) {
    if (!g_map) return nullptr;
    const auto it = g_prefab_table.find(p_prefab_id);
    return it == g_prefab_table.end() ? nullptr : it->second;
}

// Linear search in prefab-id order; when instance numbers repeat, the lowest prefab id wins.
KD_MapPrefab* KD_Map::find_prefab_by_instance(int32_t p_instance_number) {
    for (const auto& [id, prefab] : g_prefab_table)
        if (prefab->instance_number == p_instance_number) return prefab;
    return nullptr;
}

std::vector<int32_t> KD_Map::get_prefab_id_list() {
    KV_FAIL_COND_NULL_V(get_instance(), std::vector<int32_t>());
    std::vector<int32_t> out;
    // Collects each prefab's instance number, in prefab-id order.
    for (const auto& [id, prefab] : g_prefab_table) out.push_back(prefab->instance_number);
    return out;
}

const std::map<int32_t, KD_MapPrefab*>& KD_Map::get_prefab_table() { return g_prefab_table; }
int32_t KD_Map::get_next_prefab_id() { return g_next_prefab_id; }
const std::vector<KD_MapSurface>& KD_Map::get_current_surfaces() { return g_current_surfaces; }

void KD_Map::add_user_maps() {
    kv_OSI* osi = kv_OSI::get_instance();
    KV_FAIL_COND_NULL(osi);
    const kv_str folder = osi->get_user_data_path(USER_MAP_FOLDER);
    // A missing or empty folder path returns without a message.
    if (folder.empty() || !osi->dir_exists(folder)) return;
    kv_vfs_add_cfg_assets(folder);
}

void KD_Map::_forget_prefab(KD_MapPrefab* p_prefab) {
    const auto it = g_prefab_table.find(p_prefab->prefab_id);
    // The pointer check stops a prefab whose id was since taken by a newer one from erasing the
    // newer entry.
    if (it != g_prefab_table.end() && it->second == p_prefab) g_prefab_table.erase(it);
}
