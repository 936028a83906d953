// The map: the scene object that holds the loaded map configuration and builds the world from
// it. Both execution heads create it at start-up; the server generates it without graphics
// (colliders, roof sensors, pathfinding), the client with graphics (surfaces, sprites).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kavel/gm_object.h"
#include "kavel/gm_sprite.h"
#include "libgame/kd_map/kd_map_config.h"
#include "libgame/kd_map/kd_map_prefab.h"

class KD_Map : public gm_Object {
public:
    static constexpr const char* GRID_TEXTURE = "assets/maps/grid_128x.png";
    // Routes keep a character's radius from every obstacle: a narrower clearance leads them
    // through gaps and round corners that a character's body cannot follow.
    static constexpr float AGENT_CLEARANCE = 32.0f;
    // Maps that players make (the map editor saves there), inside the user data directory.
    static constexpr const char* USER_MAP_FOLDER = "maps";

    // The first map constructed while none exists becomes the singleton.
    KD_Map();
    // Queues the coloured surfaces beneath the frame's sprites.
    void _process(float dt) override;
    ~KD_Map() override;

    static KD_Map* get_instance();
    // A new map, made the singleton and attached to the tree's root.
    static KD_Map* create_map();

    // Takes a whole configuration and marks the map loaded.
    void set_config(const KD_MapConfig& p_config);
    // Clears what an earlier generation built, then builds the map again.
    void generate_server_map(bool p_graphics);
    // The client's own character is predicted against the map's solid shapes, which a map
    // generated with graphics lacks: this adds them, hidden, in the order the server makes them.
    void build_solid_shapes();

    // An empty prefab in the table; a negative id takes the next free one.
    static KD_MapPrefab* create_prefab(int32_t p_prefab_id);
    static KD_MapPrefab* get_prefab(int32_t p_prefab_id);
    static KD_MapPrefab* find_prefab_by_instance(int32_t p_instance_number);
    static std::vector<int32_t> get_prefab_id_list();
    static const std::map<int32_t, KD_MapPrefab*>& get_prefab_table();
    static int32_t get_next_prefab_id();
    static const std::vector<KD_MapSurface>& get_current_surfaces();
    // The documents in the user data directory's map folder join the configuration table; a
    // shipped document keeps its id. Both execution heads call it at start-up.
    static void add_user_maps();
    // Called by a top-level prefab's destructor so the table never holds a freed prefab.
    static void _forget_prefab(KD_MapPrefab* p_prefab);

    kv_str get_asset_id() const { return config.asset_id; }
    // Counts the clearings: a holder of prefab pointers knows they are gone when it changes.
    uint32_t get_generation() const { return _generation; }
    const kv_PolyData& get_spawn_bounds() const { return config.setup.spawn_bounds; }
    int32_t get_spawn_count() const { return config.setup.spawn_count; }
    const kv_PolyData& get_player_spawns() const { return config.setup.player_spawns; }

    KD_MapConfig config;
    bool loaded = false;
    gm_Sprite* ground_sprite = nullptr;
    gm_SpriteRect* grid_sprite = nullptr;
    gm_Object* prefab_container = nullptr;

private:
    void clear_map();

    uint32_t _generation = 0;
};
