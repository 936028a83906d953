// One authoritative server tick: projectiles stepped, characters moving and firing through the
// tree's fixed step and the physics space, the sub serial state recorded, and one world-state
// snapshot built and encoded per viewer. 25 characters with 100 live bullets and 64 with 300.
// Compared with: the snapshot part alone, and memcpy of the same snapshot bytes per viewer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kavel/gm_physics.h"
#include "kavel/gmps/physim_chipmunk.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_random.h"
#include "kavel/kv_wtree.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/kelnet_records.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"
#include "libgame/sim2/s2_weapon.h"

namespace {

void quiet(const kv_str&, uint64_t) {}

// An arena of 2400 x 2400 units with walls around it, a few inner walls and one building.
class Arena : public Sim_AltSpaceParent {
public:
    Arena(int characters, int bullets) : _bullet_target(bullets) {
        kv_set_print_hook(quiet);
        kv_random_seed(7);
        pkt_registry_init();
        gmps_set_physim_api(&_physics);
        _physics.space_create();
        wtree_init();
        Sim_WorldSpace::initialize({});
        _house_id = Sim_WorldSpace::_register_altspace_prefab_parent(this);
        const struct {
            kv_vec2 c, s;
        } walls[] = {{{0, -1200}, {2400, 20}}, {{0, 1200}, {2400, 20}}, {{-1200, 0}, {20, 2400}},
                     {{1200, 0}, {20, 2400}},  {{-400, 0}, {20, 600}},  {{400, 300}, {600, 20}},
                     {{600, -500}, {20, 400}}};
        for (const auto& w : walls) add_wall(w.c, w.s);

        Sim_WeaponConfig rifle;
        rifle.asset_id = "w_bench";
        rifle.stats.magazine_size = 1000000;
        rifle.bullet_properties = {0, 2400.0f, 1400.0f, 0.5f, 40.0f, 10.0f, 0.0f};
        for (int i = 0; i < characters; ++i) {
            const auto id = static_cast<uint16_t>(i + 1);
            KelPeer* peer = create_peer(id, 0, 0);
            Sim_DuvedCharacter* c = peer->vcc_instantiate();
            c->set_position({randf(-1100, 1100), randf(-1100, 1100)});
            // A quarter of the players are inside the building.
            if (i % 4 == 0) c->alternative_spaces.push_back(_house_id);
            Sim_Weapon* w = Sim_WorldSpace::create_orphan_weapon(rifle);
            c->_sim_weapon_collect(w);
            _characters.push_back(c);
        }
    }

    ~Arena() override {
        for (Sim_DuvedCharacter* c : _characters) {
            get_peer(c->get_sim_id())->destroy_vcc();
            delete_peer(c->get_sim_id());
        }
        wtree_teardown();
        Sim_WorldSpace::shutdown();
        _physics.space_destroy();
        gmps_set_physim_api(nullptr);
        take_broadcast_effects();
        take_targeted_effects();
        pkt_registry_shutdown();
        kv_set_print_hook(nullptr);
    }

    kv_str get_altspace_name() const override { return "p_bench_house"; }
    kv_vec2 get_altspace_position() const override { return {0, 0}; }
    float get_popin_distance_squared() const override { return 300.0f * 300.0f; }
    void set_altspace_parent_id(uint16_t) override {}

    // Inputs change every half second; players fire while fewer bullets than the target fly.
    void tick() {
        Sim_WorldSpace::pre_tick(FIXED_STEP);
        const size_t live = Sim_WorldSpace::get_wbullet_table().size();
        int to_fire = live < _bullet_target ? static_cast<int>(_bullet_target - live) : 0;
        for (Sim_DuvedCharacter* c : _characters) {
            InputRecord in = c->input;
            if (_tick % 30 == 0) {
                in.move_left = randbit();
                in.move_right = randbit();
                in.move_up = randbit();
                in.move_down = randbit();
                in.aim_angle = randf(-180, 180);
                in.lean = static_cast<uint8_t>(randi(0, 2));
            }
            in.fire = to_fire-- > 0;
            c->set_input(in);
        }
        revive_the_dead();
        wtree_fixed_step(FIXED_STEP);
        Sim_WorldSpace::post_tick();
        wtree_frame_update();
        take_broadcast_effects();
        take_targeted_effects();
        ++_tick;
    }

    size_t encode_snapshots(std::vector<PKTByteVector>& out) {
        size_t bytes = 0;
        out.resize(_characters.size());
        for (size_t i = 0; i < _characters.size(); ++i) {
            out[i] = pkt_encode_record(Sim_WorldSpace::encode_world_state(_characters[i]->get_sim_id()));
            bytes += out[i].size();
        }
        for (Sim_DuvedCharacter* c : _characters) c->proximity_cues.clear();
        return bytes;
    }

    size_t character_count() const { return _characters.size(); }

private:
    // Without a game mode nobody dies; health is topped up so that the numbers stay readable.
    void revive_the_dead() {
        for (Sim_DuvedCharacter* c : _characters)
            if (c->health <= 0.0f) c->health = c->max_health;
    }

    void add_wall(kv_vec2 center, kv_vec2 size) {
        auto* wall = new gm_StaticBody();
        wtree_get_root()->add_child(wall);
        wall->set_position(center);
        auto* box = new gm_BoxCollider();
        box->size = size;
        box->categories = 1;
        wall->add_child(box);
    }

    GMPS_Physim_Chipmunk _physics;
    std::vector<Sim_DuvedCharacter*> _characters;
    size_t _bullet_target;
    uint16_t _house_id = 0;
    int64_t _tick = 0;
};

void BM_ServerTick(benchmark::State& state) {
    Arena arena(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<PKTByteVector> snapshots;
    for (int i = 0; i < 120; ++i) {
        arena.tick();
        arena.encode_snapshots(snapshots);
    }
    size_t bytes = 0, bullets = 0;
    for (auto _ : state) {
        arena.tick();
        bytes = arena.encode_snapshots(snapshots);
        bullets += Sim_WorldSpace::get_wbullet_table().size();
    }
    state.counters["bytes_per_viewer"] = static_cast<double>(bytes) / static_cast<double>(arena.character_count());
    state.counters["live_bullets"] = static_cast<double>(bullets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServerTick)->Args({25, 100})->Args({64, 300})->Unit(benchmark::kMicrosecond);

// Only the snapshots of one tick (build and encode for every viewer), per viewer.
void BM_SnapshotsOnly(benchmark::State& state) {
    Arena arena(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<PKTByteVector> snapshots;
    for (int i = 0; i < 120; ++i) arena.tick();
    size_t bytes = 0;
    for (auto _ : state) bytes = arena.encode_snapshots(snapshots);
    state.counters["bytes_per_viewer"] = static_cast<double>(bytes) / static_cast<double>(arena.character_count());
    // Seconds per viewer's snapshot.
    state.counters["per_viewer"] = benchmark::Counter(static_cast<double>(arena.character_count()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_SnapshotsOnly)->Args({25, 100})->Args({64, 300})->Unit(benchmark::kMicrosecond);

// The reference: copying the same number of snapshot bytes per viewer with memcpy.
void BM_MemcpySnapshotBytes(benchmark::State& state) {
    const size_t per_viewer = static_cast<size_t>(state.range(0));
    const size_t viewers = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> from(per_viewer, 7), to(per_viewer);
    for (auto _ : state) {
        for (size_t i = 0; i < viewers; ++i) {
            std::memcpy(to.data(), from.data(), per_viewer);
            benchmark::ClobberMemory();
        }
    }
}
BENCHMARK(BM_MemcpySnapshotBytes)->Args({2900, 25})->Args({8000, 64})->Unit(benchmark::kMicrosecond);

}  // namespace
