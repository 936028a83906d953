#include "libgame/sim2/s2_lag_history.h"

#include <algorithm>
#include <array>
#include <vector>

#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_vcc.h"

namespace {

struct PastCharacter {
    uint16_t sim_id = 0;
    kv_vec2 position{0, 0};
    bool hittable = false;  // alive, and not knocked so hard that its collider is off
    int32_t life_count = 0;
};

struct TickRecord {
    int64_t time = 0;
    std::vector<PastCharacter> characters;  // by sim id
};

// 250 ms are 15 ticks at 60 a second; twice that leaves room for catch-up steps taken at almost
// the same time. Records keep their storage from turn to turn.
constexpr size_t RECORD_COUNT = 32;
std::array<TickRecord, RECORD_COUNT> g_records;
size_t g_newest = 0;
size_t g_count = 0;
int64_t (*g_clock)() = nullptr;
int32_t g_cap_ms = 0;

const TickRecord& record_back(size_t age) { return g_records[(g_newest + RECORD_COUNT - age) % RECORD_COUNT]; }

const PastCharacter* find(const TickRecord& record, uint16_t sim_id) {
    const auto it = std::lower_bound(record.characters.begin(), record.characters.end(), sim_id,
                                     [](const PastCharacter& c, uint16_t id) { return c.sim_id < id; });
    return it != record.characters.end() && it->sim_id == sim_id ? &*it : nullptr;
}

bool counts(const PastCharacter* c, int32_t life_count) { return c && c->hittable && c->life_count == life_count; }

}  // namespace

namespace Sim_WorldSpace {

void set_lag_history_clock(int64_t (*clock)()) { g_clock = clock; }

void set_lag_compensation_ms(int32_t milliseconds) { g_cap_ms = std::clamp(milliseconds, 0, LAG_HISTORY_MS); }
int32_t get_lag_compensation_ms() { return g_cap_ms; }

void _record_lag_history(const std::unordered_map<uint16_t, Sim_DuvedCharacter*>& characters) {
    g_newest = (g_newest + 1) % RECORD_COUNT;
    g_count = std::min(g_count + 1, RECORD_COUNT);
    TickRecord& record = g_records[g_newest];
    record.time = g_clock ? g_clock() : kelnet_clock_now_ms();
    record.characters.clear();
    for (const auto& [id, character] : characters)
        record.characters.push_back(
            {id, character->get_position(), !character->dead && !character->heavy_knockback, character->life_count});
    std::sort(record.characters.begin(), record.characters.end(),
              [](const PastCharacter& a, const PastCharacter& b) { return a.sim_id < b.sim_id; });
}

void _clear_lag_history() {
    for (TickRecord& record : g_records) record.characters.clear();
    g_count = 0;
    g_cap_ms = 0;
    g_clock = nullptr;
}

int64_t lag_history_now() { return g_count > 0 ? record_back(0).time : 0; }

int32_t shooter_rewind_ms(int32_t shooter_sim_id) {
    if (g_cap_ms == 0 || shooter_sim_id <= 0 || shooter_sim_id > UINT16_MAX) return 0;
    const KelPeer* peer = get_peer(static_cast<uint16_t>(shooter_sim_id));
    if (!peer || peer->is_cpu || !peer->predicting || peer->drawn_server_time == 0) return 0;
    return static_cast<int32_t>(std::clamp<int64_t>(lag_history_now() - peer->drawn_server_time, 0, g_cap_ms));
}

std::optional<kv_vec2> past_position(uint16_t sim_id, int64_t time, int32_t life_count) {
    if (g_count == 0) return std::nullopt;
    // The newest record at or before `time`, and the one after it.
    size_t age = 0;
    while (age + 1 < g_count && record_back(age).time > time) ++age;
    const TickRecord& before = record_back(age);
    const PastCharacter* a = find(before, sim_id);
    if (age == 0 || before.time >= time) return counts(a, life_count) ? std::optional(a->position) : std::nullopt;
    const TickRecord& after = record_back(age - 1);
    const PastCharacter* b = find(after, sim_id);
    // Both ticks around the moment must show the same life: a death or respawn between them
    // leaves no place to interpolate.
    if (!counts(a, life_count) || !counts(b, life_count)) return std::nullopt;
    const float t = static_cast<float>(time - before.time) / static_cast<float>(after.time - before.time);
    return a->position + (b->position - a->position) * t;
}

}  // namespace Sim_WorldSpace
