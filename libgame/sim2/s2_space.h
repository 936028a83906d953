// The authoritative world of the dedicated server: the tables of characters, weapons,
// alternative spaces and projectiles, the scene containers, the active game mode, the
// per-viewer world-state snapshot and the sub serial state tracker. The server head calls
// initialize after the map exists, pre_tick and post_tick around every engine fixed step,
// and shutdown from its game shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "libgame/net/kelnet_records.h"
#include "libgame/sim2/s2_projectile.h"
#include "libgame/sim2/s2_route_planner.h"

class gm_Object;
class GameMode;
class Sim_DuvedCharacter;
class Sim_Grenade;
class Sim_Weapon;
struct Sim_WeaponConfig;

// What the world reads of a prefab with an interior ("alternative space"); map prefabs
// implement it and register themselves.
class Sim_AltSpaceParent {
public:
    virtual ~Sim_AltSpaceParent() = default;
    virtual kv_str get_altspace_name() const = 0;
    virtual kv_vec2 get_altspace_position() const = 0;
    // Closer than this (squared) a viewer outside gets proximity cues of characters inside.
    virtual float get_popin_distance_squared() const = 0;
    virtual void set_altspace_parent_id(uint16_t id) = 0;
};

// Makes the match's game mode; the server head passes the one it runs.
using Sim_GameModeFactory = std::function<std::unique_ptr<GameMode>()>;

namespace Sim_WorldSpace {

// Statistics, tracker, projectile callbacks, containers, character hooks, then the game mode
// (none when the factory is empty).
void initialize(const Sim_GameModeFactory& make_game_mode);
// Flush and step projectiles, answer waiting routes, then the game mode's tick.
void pre_tick(float dt);
// Records where every character is (the lag history) and what changed in the sub serial state
// this tick.
void post_tick();
// Frees the bullets and the game mode and forgets the tables; the scene objects belong to the tree.
void shutdown();

GameMode* get_game_mode();
gm_Object* get_space_weapon_container();
gm_Object* get_character_container();
gm_Object* get_grenade_container();

// How well computer players created from now on play: 0 stands still and only turns towards
// the first character that comes near; 1 to 3 play. 0 until set, and again after shutdown.
void set_computer_player_level(int32_t level);
// Places of the map that computer players walk to when they know of nobody (the player spawns).
void set_landmarks(std::vector<kv_vec2> points);
const std::vector<kv_vec2>& get_landmarks();
Sim_RoutePlanner& get_route_planner();

Sim_DuvedCharacter* create_character_controller(uint16_t peer_id, bool is_cpu);
void delete_character_controller(uint16_t peer_id);
Sim_DuvedCharacter* get_character_controller(uint16_t peer_id);
const std::unordered_map<uint16_t, Sim_DuvedCharacter*>& get_character_table();
// Called by a character's destructor: erases its entry when it still points at it.
void _forget_character(Sim_DuvedCharacter* character);

Sim_Weapon* create_orphan_weapon(const Sim_WeaponConfig& configuration);
void _register_weapon_instance(Sim_Weapon* weapon);
void _unregister_weapon_instance(Sim_Weapon* weapon);
const std::unordered_map<uint16_t, Sim_Weapon*>& get_weapon_table();
// A grenade with the next grenade id, in the grenade container; none before initialize.
Sim_Grenade* create_grenade();
// Destroys every weapon that nobody carries (between games).
void delete_free_weapons();
// Destroys every thrown grenade (between games).
void delete_grenades();
// Set when a weapon was registered or unregistered; the broadcaster sends the asset map and clears it.
bool get_weapons_changed();
void clear_weapons_changed();

uint16_t _register_altspace_prefab_parent(Sim_AltSpaceParent* p_parent);
void _unregister_altspace_prefab_parent(uint16_t p_parent_id);

// Whether map geometry lies on the segment (what hides characters and stops bullets).
bool wall_between(kv_vec2 from, kv_vec2 to);
// The snapshot rule: whether `viewer`'s snapshot hides `character` (under a roof, behind a wall).
bool is_hidden_from(Sim_DuvedCharacter* viewer, Sim_DuvedCharacter* character);
// The snapshot of one viewer, with the visibility rules applied.
WorldStateRecord encode_world_state(uint16_t viewer_peer_id);
SubSerialStateRecord build_full_sub_serial_state();
SubSerialStateRecord build_delta_sub_serial_state();
WeaponAssetMapRecord build_weapon_asset_map();

}  // namespace Sim_WorldSpace
