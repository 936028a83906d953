/*
 * Holds the authoritative world's tables: characters by peer id, and weapons and alternative-space
 * parents by 16-bit ids that skip 0 and ids in use. pre_tick flushes and steps the bullets, serves
 * queued routes and ticks the game mode; post_tick records the lag history and diffs each
 * character's life and held weapon and each weapon's position and held flag against the last
 * recorded values, so the full and delta builders can send all of it or only this tick's changes.
 * encode_world_state builds one viewer's snapshot, blanking characters that a wall hides inside an
 * interior the viewer is not in.
 */
#include "libgame/sim2/s2_space.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "kavel/gmps/physim_api.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_pfstat.h"
#include "kavel/kv_random.h"
#include "kavel/kv_wtree.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/gmode/gamemode.h"
#include "libgame/sim2/s2_cpu.h"
#include "libgame/sim2/s2_lag_history.h"
#include "libgame/sim2/s2_vcc.h"
#include "libgame/sim2/s2_weapon.h"

namespace {

constexpr uint32_t QUERY_CATEGORY = 4;
constexpr uint32_t WALLS_ONLY = 1;

// Compared with its defaulted == in post_tick: a change of either field puts the character into
// the delta.
struct CharacterSerial {
    int32_t life_count = 0;
    int16_t held_weapon_id = 0;
    bool operator==(const CharacterSerial&) const = default;
};

// The sub serial state as last sent and as changed this tick. Ordered maps, so that the
// records list ids in ascending order whatever the hash tables' order.
struct SubSerialTracker {
    // last_* hold the latest value of every tracked id and feed the full state; changed_* are
    // rebuilt by each post_tick and feed the delta.
    std::map<uint16_t, CharacterSerial> last_characters;
    std::map<uint16_t, CharacterSerial> changed_characters;
    std::map<uint16_t, WeaponStateRecord> last_weapons;
    std::map<uint16_t, WeaponStateRecord> changed_weapons;
};

std::unordered_map<uint16_t, Sim_DuvedCharacter*> g_characters;
std::unordered_map<uint16_t, Sim_Weapon*> g_weapons;
std::unordered_map<uint16_t, Sim_AltSpaceParent*> _altspace_table;
// Counters start at 1 because 0 stands for no id.
uint16_t g_weapon_counter = 1;
uint16_t g_altspace_counter = 1;
uint16_t g_grenade_counter = 1;
bool g_weapons_changed = false;
SubSerialTracker g_tracker;
int32_t g_computer_player_level = 0;
std::vector<kv_vec2> g_landmarks;
Sim_RoutePlanner g_route_planner;
std::unique_ptr<GameMode> g_game_mode;
gm_Object* g_character_container = nullptr;
gm_Object* g_weapon_container = nullptr;
gm_Object* g_grenade_container = nullptr;

// The peer database reaches the world's character factory through these hooks.
class WorldHooks : public KelNet_WorldHooks {
public:
    Sim_DuvedCharacter* create_character_controller(uint16_t peer_id, bool is_cpu) override {
        return Sim_WorldSpace::create_character_controller(peer_id, is_cpu);
    }
    void delete_character_controller(uint16_t peer_id) override {
        Sim_WorldSpace::delete_character_controller(peer_id);
    }
};
WorldHooks g_world_hooks;

gm_Object* make_container(const char* container_name) {
    auto* container = new gm_Object();
    container->name = container_name;
    // Without a scene root the container is made but left without a parent.
    if (gm_Object* root = wtree_get_root()) root->add_child(container);
    return container;
}

// The next id of a table whose 16-bit counter wraps on a long-running server: 0 means none
// and an id still in use stays its holder's, so both are skipped. 0 when every id is taken.
template <typename Table>
uint16_t next_free_id(uint16_t& counter, const Table& table) {
    // At most 65536 tries, one full turn of the counter. With the counter at 65535 and that id
    // taken, the tries are 65535 (taken), 0 (skipped) and then 1; the counter is left one past the
    // id returned.
    for (uint32_t tries = 0; tries <= UINT16_MAX; ++tries) {
        const uint16_t id = counter++;
        if (id != 0 && !table.count(id)) return id;
    }
    return 0;
}

CharacterSerial character_serial(const Sim_DuvedCharacter* c) {
    // Needs the character to have a selected weapon.
    return {c->life_count, static_cast<int16_t>(c->get_selected_weapon()->world_id)};
}

WeaponStateRecord weapon_serial(uint16_t id, Sim_Weapon* w) {
    const kv_vec2 p = w->get_position();
    return {static_cast<int16_t>(id), {p.x, p.y}, w->held, false};
}

float distance_squared(kv_vec2 a, kv_vec2 b) {
    const kv_vec2 d = a - b;
    return d.x * d.x + d.y * d.y;
}

// The id lists and their data lists are parallel, entry i of one belonging to entry i of the
// other, and both ascend by id because the inputs are ordered maps.
SubSerialStateRecord build_sub_serial(const std::map<uint16_t, CharacterSerial>& characters,
                                      const std::map<uint16_t, WeaponStateRecord>& weapons) {
    SubSerialStateRecord record;
    for (const auto& [id, entry] : characters) {
        record.character_ids.push_back(static_cast<int16_t>(id));
        record.held_weapons.push_back({entry.held_weapon_id});
    }
    for (const auto& [id, entry] : weapons) {
        record.weapon_ids.push_back(static_cast<int16_t>(id));
        record.weapons.push_back(entry);
    }
    return record;
}


// What a viewer's snapshot tells of another character: only a character inside an interior
// the viewer is not in can be hidden, by a wall between them; a viewer near that interior
// gives the one inside a proximity cue.
struct Sight {
    bool hidden = false;
    bool cue = false;
};

Sight sight_of(const Sim_DuvedCharacter* viewer, kv_vec2 viewer_position, Sim_DuvedCharacter* character) {
    Sight sight;
    // A character in no interior is always shown and gives no cue.
    if (character->alternative_spaces.empty()) return sight;
    bool near = false;
    for (uint16_t space : character->alternative_spaces) {
        // Sharing any interior with the viewer shows the character and gives no cue, even when an
        // earlier interior was near.
        if (std::find(viewer->alternative_spaces.begin(), viewer->alternative_spaces.end(), space) !=
            viewer->alternative_spaces.end())
            return sight;
        const auto prefab = _altspace_table.find(space);
        // An interior id with no registered parent is reported and skipped, so it adds no cue.
        if (prefab == _altspace_table.end()) {
            KV_ERROR_AT();
            continue;
        }
        // Squared distances on both sides, so no square root is taken.
        if (distance_squared(viewer_position, prefab->second->get_altspace_position()) <
            prefab->second->get_popin_distance_squared())
            near = true;
    }
    // Only a wall between the two positions hides; distance alone does not.
    sight.hidden = Sim_WorldSpace::wall_between(viewer_position, character->get_position());
    sight.cue = near;
    return sight;
}

}  // namespace

namespace Sim_WorldSpace {

void initialize(const Sim_GameModeFactory& make_game_mode) {
    // Marking a statistic creates its group; the entry is then reset to a fresh named one.
    for (const char* stat : {"encode_world_state__UDP", "encode_world_state__TCP"}) {
        kv_pfstat_class_mark_in("Sim_WorldSpace", stat);
        kv_pfstat_class_mark_out("Sim_WorldSpace", stat);
        kv_pfstat_class_statistic("Sim_WorldSpace", stat, true);
    }

    // Seeds last_* from whatever the tables hold, so the first delta after initialize lists only
    // later changes.
    g_tracker = {};
    for (const auto& [id, character] : g_characters) g_tracker.last_characters[id] = character_serial(character);
    for (const auto& [id, weapon] : g_weapons) g_tracker.last_weapons[id] = weapon_serial(id, weapon);

    // With these callbacks a stopped bullet is queued and erased at the start of the next
    // pre_tick.
    _set_wbullet_callbacks(_wbullet_collide_callback, _wbullet_queue_deletion);

    g_character_container = make_container("characters");
    g_weapon_container = make_container("space_weapons");
    g_grenade_container = make_container("grenades");
    kelnet_set_world_hooks(&g_world_hooks);

    // A missing factory, or one that returns null, leaves the world without a game mode; the
    // per-tick calls check for it.
    if (make_game_mode) g_game_mode = make_game_mode();
    if (g_game_mode) g_game_mode->start_mode();
}

void pre_tick(float dt) {
    // Flushing before stepping keeps a bullet that stopped last tick in the table, and so in
    // snapshots, until now; bullets stopped in this step wait for the next flush.
    _flush_deleted_wbullets();
    _process_wbullet_projectiles(dt);
    // Routes are served before the game mode's tick, at most ROUTES_PER_TICK per call.
    g_route_planner.serve();
    if (g_game_mode) g_game_mode->tick(dt);
}

void post_tick() {
    // Positions are recorded once per tick, before the diff.
    _record_lag_history(g_characters);
    // Emptied every tick so that the delta holds only this tick's changes.
    g_tracker.changed_characters.clear();
    g_tracker.changed_weapons.clear();

    for (const auto& [id, character] : g_characters) {
        const CharacterSerial now = character_serial(character);
        const auto it = g_tracker.last_characters.find(id);
        // A new id counts as a change, so a character that joined this tick is in the delta.
        if (it == g_tracker.last_characters.end() || it->second != now) {
            g_tracker.last_characters[id] = now;
            g_tracker.changed_characters[id] = now;
        }
    }
    // A character that left is only forgotten: unlike a weapon, it puts no removal entry into the
    // delta.
    std::erase_if(g_tracker.last_characters, [](const auto& entry) { return !g_characters.count(entry.first); });

    for (const auto& [id, weapon] : g_weapons) {
        const WeaponStateRecord now = weapon_serial(id, weapon);
        const auto it = g_tracker.last_weapons.find(id);
        if (it == g_tracker.last_weapons.end() || it->second != now) {
            g_tracker.last_weapons[id] = now;
            g_tracker.changed_weapons[id] = now;
        }
    }
    for (auto it = g_tracker.last_weapons.begin(); it != g_tracker.last_weapons.end();) {
        if (g_weapons.count(it->first)) {
            ++it;
            continue;
        }
        // A removal not changed in the same tick goes out as id 0 at (0, 0), flagged removed.
        auto [changed, inserted] = g_tracker.changed_weapons.try_emplace(it->first);
        changed->second.removed = true;
        it = g_tracker.last_weapons.erase(it);
    }
}

// Clears the tables without destroying the objects they point to and leaves the id counters where
// they are, so ids keep counting after a restart.
void shutdown() {
    _clear_wbullets();
    _clear_lag_history();
    g_game_mode.reset();
    kelnet_set_world_hooks(nullptr);
    g_characters.clear();
    g_weapons.clear();
    _altspace_table.clear();
    g_tracker = {};
    g_computer_player_level = 0;
    g_landmarks.clear();
    g_route_planner.clear();
    g_character_container = nullptr;
    g_weapon_container = nullptr;
    g_grenade_container = nullptr;
}

GameMode* get_game_mode() { return g_game_mode.get(); }
gm_Object* get_space_weapon_container() { return g_weapon_container; }
gm_Object* get_character_container() { return g_character_container; }
gm_Object* get_grenade_container() { return g_grenade_container; }

// Clamped to 0..3 and read when a computer character is created, so a change reaches only
// characters created afterwards.
void set_computer_player_level(int32_t level) { g_computer_player_level = std::clamp(level, 0, 3); }
void set_landmarks(std::vector<kv_vec2> points) { g_landmarks = std::move(points); }
const std::vector<kv_vec2>& get_landmarks() { return g_landmarks; }
Sim_RoutePlanner& get_route_planner() { return g_route_planner; }

Sim_DuvedCharacter* create_character_controller(uint16_t peer_id, bool is_cpu) {
    // Refuses while the container is null, before initialize or after shutdown, and for a peer
    // that already has a character.
    KV_FAIL_COND_NULL_V(g_character_container, nullptr);
    KV_FAIL_COND_TRUE_V(g_characters.count(peer_id) > 0, nullptr);
    auto* vcc = new Sim_DuvedCharacter();
    vcc->sim_id = peer_id;
    g_character_container->add_child(vcc);
    g_characters[peer_id] = vcc;

    if (is_cpu) {
        auto* vcc_cpu = new Sim_CPU(vcc, g_computer_player_level);
        vcc->logic = vcc_cpu;
        vcc->add_child(vcc_cpu);
        vcc_cpu->_attach_vision_area();
        // A logic that did not end up under the character is reported, but the character is still
        // returned.
        KV_FAIL_COND_TRUE_V(vcc_cpu->get_parent() != vcc, vcc);
        kv_print("Created VCC/CPU logic instance\n");
    }
    return vcc;
}

void delete_character_controller(uint16_t peer_id) {
    const auto it = g_characters.find(peer_id);
    if (it == g_characters.end()) {
        kv_print("delete_character_controller: peer does not exist\n");
        return;
    }
    Sim_DuvedCharacter* vcc = it->second;
    // The table entry goes first, so the table never points at the character while its weapons are
    // dropped and its subtree destroyed.
    g_characters.erase(it);
    vcc->drop_all_weapons();
    if (vcc->parent) vcc->parent->remove_child(vcc);
    vcc->destroy_subtree();
}

Sim_DuvedCharacter* get_character_controller(uint16_t peer_id) {
    const auto it = g_characters.find(peer_id);
    if (it == g_characters.end()) {
        kv_print("get_character_controller: peer does not exist\n");
        return nullptr;
    }
    return it->second;
}

const std::unordered_map<uint16_t, Sim_DuvedCharacter*>& get_character_table() { return g_characters; }

void _forget_character(Sim_DuvedCharacter* character) {
    const auto it = g_characters.find(character->sim_id);
    // Erases only when the entry is this very object, so a stale character cannot remove a newer
    // one registered under the same sim_id.
    if (it != g_characters.end() && it->second == character) g_characters.erase(it);
}

Sim_Weapon* create_orphan_weapon(const Sim_WeaponConfig& configuration) {
    auto* wo = new Sim_Weapon(false);
    wo->set_configuration(configuration);
    // A weapon that cannot be placed in the space is destroyed and null returned.
    if (!wo->reparent_to_space()) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", "!wo->reparent_to_space()", "nullptr");
        wo->destroy_subtree();
        return nullptr;
    }
    return wo;
}

void _register_weapon_instance(Sim_Weapon* weapon) {
    KV_FAIL_COND_NULL(weapon);
    // A non-zero world_id means registered; registering again is refused so the weapon keeps its
    // id.
    if (weapon->world_id != 0) {
        kv_print("_register_weapon_instance: weapon(%d) has already been registered!\n", weapon->world_id);
        return;
    }
    const uint16_t id = next_free_id(g_weapon_counter, g_weapons);
    // Every id in use: the weapon stays unregistered.
    KV_FAIL_COND_TRUE(id == 0);
    weapon->world_id = id;
    g_weapons[weapon->world_id] = weapon;
    // Register, unregister and delete_free_weapons raise this flag; clear_weapons_changed lowers
    // it.
    g_weapons_changed = true;
}

void _unregister_weapon_instance(Sim_Weapon* weapon) {
    KV_FAIL_COND_NULL(weapon);
    if (weapon->world_id == 0 || !g_weapons.count(weapon->world_id)) {
        kv_print("_unregister_weapon_instance: weapon(%d) is not registered!\n", weapon->world_id);
        return;
    }
    g_weapons.erase(weapon->world_id);
    weapon->world_id = 0;
    g_weapons_changed = true;
}

const std::unordered_map<uint16_t, Sim_Weapon*>& get_weapon_table() { return g_weapons; }

Sim_Grenade* create_grenade() {
    KV_FAIL_COND_NULL_V(g_grenade_container, nullptr);
    auto* grenade = new Sim_Grenade();
    // Grenade ids come from a plain counter that wraps through 0 without checking for ids in use.
    grenade->grenade_id = g_grenade_counter++;
    g_grenade_container->add_child(grenade);
    return grenade;
}

void delete_free_weapons() {
    // Collected first: each destruction unregisters the weapon, which would erase from g_weapons
    // while it is being iterated.
    std::vector<Sim_Weapon*> free_weapons;
    for (const auto& [id, weapon] : g_weapons)
        if (!weapon->held) free_weapons.push_back(weapon);
    for (Sim_Weapon* weapon : free_weapons) {
        if (weapon->parent) weapon->parent->remove_child(weapon);
        weapon->destroy_subtree();  // its destructor unregisters it
    }
    g_weapons_changed = true;
}

void delete_grenades() {
    if (!g_grenade_container) return;
    while (g_grenade_container->get_child_count() > 0) {
        // Takes the last child each time, so a removal never shifts the children still to be
        // removed.
        gm_Object* grenade = g_grenade_container->get_child(g_grenade_container->get_child_count() - 1);
        g_grenade_container->remove_child(grenade);
        grenade->destroy_subtree();
    }
}

bool get_weapons_changed() { return g_weapons_changed; }
void clear_weapons_changed() { g_weapons_changed = false; }

uint16_t _register_altspace_prefab_parent(Sim_AltSpaceParent* p_parent) {
    KV_FAIL_COND_NULL_V(p_parent, 0);
    const uint16_t id = next_free_id(g_altspace_counter, _altspace_table);
    // 0 is returned when the parent is null or every id is in use.
    KV_FAIL_COND_TRUE_V(id == 0, 0);
    p_parent->set_altspace_parent_id(id);
    _altspace_table[id] = p_parent;
    return id;
}

void _unregister_altspace_prefab_parent(uint16_t p_parent_id) {
    KV_FAIL_COND_TRUE(_altspace_table.count(p_parent_id) < 1);
    _altspace_table.erase(p_parent_id);
}

bool wall_between(kv_vec2 from, kv_vec2 to) {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    // Without the physics API nothing counts as a wall, so no character is hidden.
    return api && api->space_cast_world_ray(from, to, QUERY_CATEGORY, WALLS_ONLY).hit;
}

bool is_hidden_from(Sim_DuvedCharacter* viewer, Sim_DuvedCharacter* character) {
    // A missing viewer or character, or a character viewing itself, is never hidden.
    if (!viewer || !character || viewer == character) return false;
    return sight_of(viewer, viewer->get_position(), character).hidden;
}

WorldStateRecord encode_world_state(uint16_t viewer_peer_id) {
    WorldStateRecord state;
    state.server_time = kelnet_clock_now_ms();
    if (const KelPeer* peer = get_peer(viewer_peer_id))
        state.view_id = peer->spectate_peer_id != 0 ? peer->spectate_peer_id : static_cast<int16_t>(viewer_peer_id);

    const auto viewer_it = g_characters.find(viewer_peer_id);
    Sim_DuvedCharacter* viewer = viewer_it == g_characters.end() ? nullptr : viewer_it->second;
    const kv_vec2 viewer_position = viewer ? viewer->get_position() : kv_vec2{0, 0};

    state.characters.reserve(g_characters.size());
    for (const auto& [id, character] : g_characters) {
        // Dead characters are left out of the snapshot entirely.
        if (character->dead) continue;
        const kv_vec2 position = character->get_position();
        CharacterRecord record;
        record.sim_id = static_cast<int16_t>(id);
        record.pose = {position.x, position.y, character->rotation};
        record.aim_point = {character->input.aim_point_x, character->input.aim_point_y};
        record.lean = character->input.lean;
        record.running = character->is_running();

        if (viewer && character != viewer) {
            const Sight sight = sight_of(viewer, viewer_position, character);
            // The cue goes to the character inside the interior, carrying the viewer's position
            // and whether it is in sight; each encode for a near viewer adds one more.
            if (sight.cue) character->proximity_cues.push_back({0, !sight.hidden, {viewer_position.x, viewer_position.y}});
            if (sight.hidden) {
                record.hidden = true;
                // A hidden character is still listed, but its pose is zeroed so the snapshot gives
                // away nothing of where it stands.
                record.pose = {0.0f, 0.0f, 0.0f};
                // A hidden character that moves without sneaking leaks its true position as a
                // heard position, only when randbit returns 1.
                if (character->move_direction != kv_vec2{0, 0} && !character->input.sneak && randbit() == 1)
                    state.heard_positions.push_back({position.x, position.y});
            }
        }
        state.characters.push_back(record);
    }

    if (!_altspace_table.empty()) {
        AltSpaceRecord spaces;
        for (const auto& [id, prefab] : _altspace_table) {
            spaces.prefab_ids.push_back(static_cast<int16_t>(id));
            spaces.names.push_back(prefab->get_altspace_name());
        }
        // The interiors go as one encoded record copied into the state as bytes, and only when at
        // least one is registered.
        const PKTByteVector block = pkt_encode_record(spaces);
        state.alt_space_block.assign(block.data(), block.data() + block.size());
    }

    const auto& bullets = get_wbullet_table();
    state.bullets.reserve(bullets.size());
    // Bullets stopped in this tick's step are still in the table until the next flush, so they are
    // sent once more at the point where they stopped.
    for (const auto& [id, bullet] : bullets) {
        constexpr float RAD_TO_DEG = 180.0f / KV_PI;
        state.bullets.push_back({static_cast<int64_t>(id), static_cast<int8_t>(bullet.properties.type),
                                 {bullet.position.x, bullet.position.y, bullet.angle * RAD_TO_DEG}});
    }
    return state;
}

SubSerialStateRecord build_full_sub_serial_state() {
    return build_sub_serial(g_tracker.last_characters, g_tracker.last_weapons);
}

SubSerialStateRecord build_delta_sub_serial_state() {
    return build_sub_serial(g_tracker.changed_characters, g_tracker.changed_weapons);
}

WeaponAssetMapRecord build_weapon_asset_map() {
    WeaponAssetMapRecord record;
    // Copied into an ordered map so that ids ascend, as in the sub serial records.
    std::map<uint16_t, Sim_Weapon*> ordered(g_weapons.begin(), g_weapons.end());
    for (const auto& [id, weapon] : ordered) {
        record.weapon_ids.push_back(static_cast<int16_t>(id));
        record.asset_ids.push_back(weapon->configuration.asset_id);
    }
    return record;
}

}  // namespace Sim_WorldSpace
