/*
 * Builds and drives the headless simulation. The constructor seeds the random generator, fixes the
 * frame delta to FIXED_STEP, then brings up the packet registry, the physics space, the object
 * tree and the world space; the destructor removes the peers still listed and takes the same
 * pieces down again. Between the two, tests add peers, walls and weapons and queue inputs, which
 * tick() hands to the characters after pre_tick and before the fixed step. kd_ShippedMap puts one
 * harness around a shipped map read from the cfg documents, with an arena game mode and, for the
 * client side, a null video driver when asked.
 */
#include "tests/support/sim_harness.h"

#include <algorithm>

#include "kavel/gmps/gmps_pfind.h"
#include "kavel/kv_main.h"
#include "kavel/kv_random.h"
#include "kavel/kv_types.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/sim2/gmode/gamemode_arena.h"

kd_SimHarness::kd_SimHarness(uint64_t seed, const Sim_GameModeFactory& make_game_mode) {
    // Seeded before any other setup, so two harnesses with the same seed draw the same numbers
    // from the first call on.
    kv_random_seed(seed);
    // One frame follows every fixed step, so frame timers count in fixed steps.
    kv_set_frame_delta(FIXED_STEP);
    pkt_registry_init();
    // The physics API is installed before the space is created; the destructor destroys the space
    // first and only then clears the API.
    gmps_set_physim_api(&_physics);
    _physics.space_create();
    wtree_init();
    Sim_WorldSpace::initialize(make_game_mode);
    // Effects of an earlier harness in the same process must not leak into this one.
    take_broadcast_effects();
    take_targeted_effects();
}

kd_SimHarness::~kd_SimHarness() {
    // Iterates over a copy, because remove_peer erases the id from _peers while the loop runs.
    for (uint16_t id : std::vector<uint16_t>(_peers)) remove_peer(id);
    // The server's order: the tree goes first, then the game's shutdown.
    wtree_teardown();
    Sim_WorldSpace::shutdown();
    _physics.space_destroy();
    gmps_set_physim_api(nullptr);
    // Drained again so that effects raised during shutdown do not reach the next harness in the
    // process.
    take_broadcast_effects();
    take_targeted_effects();
    pkt_registry_shutdown();
    // Puts back a zero frame delta in place of the constructor's FIXED_STEP.
    kv_set_frame_delta(0.0f);
}

Sim_DuvedCharacter* kd_SimHarness::add_peer(uint16_t peer_id, kv_vec2 position, bool is_cpu) {
    // is_cpu sets both of create_peer's last two arguments, to 1 or both to 0; a null peer ends
    // the call before the id is recorded in _peers.
    KelPeer* peer = create_peer(peer_id, is_cpu ? 1 : 0, is_cpu ? 1 : 0);
    if (!peer) return nullptr;
    _peers.push_back(peer_id);
    // With a game mode, the mode decides whether and when the newcomer gets a character.
    Sim_DuvedCharacter* vcc = Sim_WorldSpace::get_game_mode() ? peer->get_vcc() : peer->vcc_instantiate();
    // Without a game mode, vcc_instantiate makes the character at once. With one, get_vcc may
    // still be null, and then no position is set and null is returned.
    if (vcc) vcc->set_position(position);
    return vcc;
}

void kd_SimHarness::remove_peer(uint16_t peer_id) {
    // Only a known peer loses its character and its database entry. The id is dropped from _peers
    // either way, so a second removal does nothing more.
    if (KelPeer* peer = get_peer(peer_id)) {
        peer->destroy_vcc();
        delete_peer(peer_id);
    }
    std::erase(_peers, peer_id);
}

Sim_DuvedCharacter* kd_SimHarness::character(uint16_t peer_id) {
    // Reads the world space's character table instead of the peer; null when the table has no
    // entry for the id.
    const auto& table = Sim_WorldSpace::get_character_table();
    const auto it = table.find(peer_id);
    return it == table.end() ? nullptr : it->second;
}

gm_StaticBody* kd_SimHarness::add_wall(kv_vec2 center, kv_vec2 size) {
    auto* wall = new gm_StaticBody();
    wall->name = "wall";
    // The body joins the tree before its position is set. Its box collider becomes its child with
    // category 1, the map-geometry category.
    wtree_get_root()->add_child(wall);
    wall->set_position(center);
    auto* box = new gm_BoxCollider();
    box->size = size;
    box->categories = 1;
    wall->add_child(box);
    return wall;
}

Sim_Weapon* kd_SimHarness::add_weapon(const Sim_WeaponConfig& configuration, kv_vec2 position) {
    Sim_Weapon* weapon = Sim_WorldSpace::create_orphan_weapon(configuration);
    if (weapon) weapon->set_position(position);
    return weapon;
}

// A second input for the same peer before the next tick replaces the first, so only the last one
// is delivered.
void kd_SimHarness::send_input(uint16_t peer_id, const InputRecord& input) { _pending_inputs[peer_id] = input; }

void kd_SimHarness::tick() {
    Sim_WorldSpace::pre_tick(FIXED_STEP);
    // Peers that left, or that have no character yet, lose their input; the queue is emptied
    // either way.
    for (const auto& [peer_id, input] : _pending_inputs) {
        const KelPeer* peer = get_peer(peer_id);
        if (peer && peer->get_vcc()) peer->get_vcc()->set_input(input);
    }
    _pending_inputs.clear();
    wtree_fixed_step(FIXED_STEP);
    Sim_WorldSpace::post_tick();
    wtree_frame_update();
    ++_ticks;
}

// Only the magazine and the bullet fields are set. The bullet type is fixed at 1 and knockback at
// 50 with a damp of 10; everything else keeps Sim_WeaponConfig's defaults.
Sim_WeaponConfig kd_test_weapon(float travel_speed, float travel_distance, float damage, int32_t rounds) {
    Sim_WeaponConfig config;
    config.asset_id = "w_test";
    config.stats.magazine_size = rounds;
    config.bullet_properties.type = 1;
    config.bullet_properties.travel_speed = travel_speed;
    config.bullet_properties.travel_distance = travel_distance;
    config.bullet_properties.damage = damage;
    config.bullet_properties.knockback_amount = 50.0f;
    config.bullet_properties.knockback_damp = 10.0f;
    return config;
}

kd_ShippedMap::kd_ShippedMap(const kv_str& map_id, uint64_t seed, bool with_arena, kd_MapSide side) {
    // Loads every cfg document before the harness exists, so that the map config and the arena's
    // weapon list can be read from them.
    kv_vfs_build_cfg_assets("cfg");
    // When the map id has no document, _config keeps its default value.
    if (kv_XCFG_Ref document = kv_vfs_get_cfg_asset(map_id)) _config = KD_MapConfig::from_xcfg(*document);
    Sim_GameModeFactory factory;
    if (with_arena) {
        const GameMode_MapSpawns spawns = GameMode_MapSpawns::from_map(_config.setup);
        // The factory holds its own copy of the spawns, taken from the map setup here.
        factory = [spawns] { return std::make_unique<GameMode_Arena>(sim_read_weapon_cfg_list(), spawns); };
    }
    // Without with_arena the factory stays default-constructed, and the harness runs without a
    // game mode.
    _sim = std::make_unique<kd_SimHarness>(seed, factory);
    if (side == kd_MapSide::client) {
        // The client side installs the null driver before generation, so the pictures that
        // generation loads go through it.
        _driver = std::make_unique<kgl_VideoDriver_Null>();
        kv_wmgr_set_video_driver(_driver.get());
    }
    KD_Map* map = KD_Map::create_map();
    map->set_config(_config);
    map->generate_server_map(side == kd_MapSide::client);
    if (side == kd_MapSide::client) map->build_solid_shapes();
    Sim_WorldSpace::set_landmarks(_config.setup.player_spawns);
    _sim->run(1);  // the static bodies reach their places
}

kd_ShippedMap::~kd_ShippedMap() {
    // The harness goes first, while the driver and the cfg assets are still in place. The texture
    // cache is emptied before the driver is unset, and then the cfg assets and the gmps_pfind
    // state are cleared.
    _sim.reset();
    if (_driver) {
        kgl_clear_texture_cache();
        kv_wmgr_set_video_driver(nullptr);
    }
    kv_vfs_clear_cfg_assets();
    gmps_pfind_clear();
}

Sim_DuvedCharacter* kd_ShippedMap::add_bot(uint16_t peer_id, kv_vec2 position, int32_t level) {
    // The level is set on the world space just before the peer is added as a CPU peer.
    Sim_WorldSpace::set_computer_player_level(level);
    return _sim->add_peer(peer_id, position, true);
}

Sim_WeaponConfig kd_shipped_weapon(const kv_str& asset_id) {
    // Reads the shipped weapon list again on each call and returns the first config whose asset id
    // matches.
    for (const Sim_WeaponConfig& config : sim_read_weapon_cfg_list())
        if (config.asset_id == asset_id) return config;
    return {};
}
