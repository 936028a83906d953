// A headless simulation in one process: object tree, physics space, peer database and world
// space driven tick by tick in the server's order, with a seeded random generator and fake
// peers (no sockets). Inputs given between ticks are delivered at the receive step; one frame
// of FIXED_STEP follows every tick, so frame timers count in ticks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kavel/gm_physics.h"
#include "kavel/gmps/physim_chipmunk.h"
#include "kavel/kgl/kgl_video_null.h"
#include "libgame/kd_map/kd_map_config.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"
#include "libgame/sim2/s2_weapon.h"

class kd_SimHarness {
public:
    explicit kd_SimHarness(uint64_t seed, const Sim_GameModeFactory& make_game_mode = {});
    ~kd_SimHarness();
    kd_SimHarness(const kd_SimHarness&) = delete;
    kd_SimHarness& operator=(const kd_SimHarness&) = delete;

    // A peer with its character, placed at `position`. With a game mode the character is the
    // one the mode gave the peer, if any.
    Sim_DuvedCharacter* add_peer(uint16_t peer_id, kv_vec2 position, bool is_cpu = false);
    void remove_peer(uint16_t peer_id);
    Sim_DuvedCharacter* character(uint16_t peer_id);
    // A static wall of map geometry (category 1), centred on `center`.
    gm_StaticBody* add_wall(kv_vec2 center, kv_vec2 size);
    // A free weapon lying at `position`.
    Sim_Weapon* add_weapon(const Sim_WeaponConfig& configuration, kv_vec2 position);

    // Delivered at the next tick's receive step, as a transport would.
    void send_input(uint16_t peer_id, const InputRecord& input);
    // Server pre-tick, receive step, engine fixed step, server post-tick, then one frame update.
    void tick();
    void run(int ticks) {
        for (int i = 0; i < ticks; ++i) tick();
    }
    WorldStateRecord snapshot(uint16_t viewer_peer_id) { return Sim_WorldSpace::encode_world_state(viewer_peer_id); }
    GMPS_Physim_Chipmunk& physics() { return _physics; }
    int64_t tick_count() const { return _ticks; }

private:
    GMPS_Physim_Chipmunk _physics;
    std::map<uint16_t, InputRecord> _pending_inputs;
    std::vector<uint16_t> _peers;
    int64_t _ticks = 0;
};

// A weapon configuration for tests: a magazine of `rounds` and bullets of the given speed and range.
Sim_WeaponConfig kd_test_weapon(float travel_speed, float travel_distance, float damage, int32_t rounds = 30);

// Which execution head a map is generated for: the server's colliders, roofs and navigation,
// or the client's pictures and hidden solid shapes.
enum class kd_MapSide { server, client };

// The shipped documents loaded from "cfg" (run from the repository root), one of their maps
// generated as the server (or the client) does and a harness around it, with the arena on that
// map when asked. Computer players walk to the map's player spawns.
class kd_ShippedMap {
public:
    kd_ShippedMap(const kv_str& map_id, uint64_t seed, bool with_arena = false, kd_MapSide side = kd_MapSide::server);
    ~kd_ShippedMap();
    kd_ShippedMap(const kd_ShippedMap&) = delete;
    kd_ShippedMap& operator=(const kd_ShippedMap&) = delete;

    // A computer player of the given level.
    Sim_DuvedCharacter* add_bot(uint16_t peer_id, kv_vec2 position, int32_t level);
    const KD_MapSetup& setup() const { return _config.setup; }
    kd_SimHarness& sim() { return *_sim; }

private:
    KD_MapConfig _config;
    std::unique_ptr<kgl_VideoDriver_Null> _driver;  // the client's pictures load through it
    std::unique_ptr<kd_SimHarness> _sim;
};

// A weapon document of the shipped content, by asset id (empty when there is none).
Sim_WeaponConfig kd_shipped_weapon(const kv_str& asset_id);
