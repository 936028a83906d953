/*
 * Holds the server's peers in a table keyed by peer id, and two effect queues that the network
 * server empties after a tick. Creating or deleting a peer notifies the installed game-mode hooks,
 * and characters are made and removed through the world hooks; either hook pointer may be null,
 * which skips its calls. A peer claims a user id once, and the claim is then confirmed or
 * released.
 */
#include "libgame/net/kelnet_peer_db.h"

#include <unordered_map>
#include <utility>

#include "kavel/kv_msg.h"

namespace {

// Node-based, so a record's address stays valid while other peers come and go.
std::unordered_map<uint16_t, KelPeer> _peer_table;
std::vector<EffectRecord> g_broadcast_queue;
std::vector<EffectRecord> g_targeted_queue;
KelNet_GameModeHooks* g_game_mode = nullptr;
KelNet_WorldHooks* g_world = nullptr;

// text is a printf-style format whose one conversion takes peer_id, so each caller's message
// carries exactly one %d.
void report_peer_error(const char* text, uint16_t peer_id, const char* function) {
    kv_print("[KelNet]::ERROR: ");
    kv_print(text, peer_id);
    kv_print("\tAt: %s()\n", function);
}

EffectRecord make_effect(uint16_t target, int16_t kind, int16_t subject, PKTPayload payload) {
    EffectRecord effect;
    effect.target = static_cast<int16_t>(target);
    effect.kind = static_cast<uint16_t>(kind);
    effect.subject = subject;
    effect.payload = std::move(payload);
    return effect;
}

}  // namespace

bool KelPeerInputQueue::push(uint32_t sequence, int64_t drawn_server_time, const InputRecord& input, bool& dropped) {
    dropped = false;
    // Rejects repeats and anything older than the newest seen, including sequence 0 since _newest
    // starts at 0; a popped sequence still counts, so a resent input is never queued twice.
    if (sequence <= _newest) return false;
    // A full queue drops its oldest entry by advancing _first: with _first 5 and _count 8, _first
    // becomes 6, _count 7, and the new entry lands at (6 + 7) % 8 = 5, the slot just freed.
    if (_count == CAPACITY) {
        _first = (_first + 1) % CAPACITY;
        --_count;
        dropped = true;
    }
    _entries[(_first + _count) % CAPACITY] = Entry{sequence, drawn_server_time, input};
    ++_count;
    _newest = sequence;
    return true;
}

const KelPeerInputQueue::Entry* KelPeerInputQueue::pop() {
    if (_count == 0) return nullptr;
    // The pointer is into the ring, so a later push can overwrite this slot once the queue wraps.
    const Entry* entry = &_entries[_first];
    _first = (_first + 1) % CAPACITY;
    --_count;
    return entry;
}

void kelnet_set_game_mode_hooks(KelNet_GameModeHooks* hooks) { g_game_mode = hooks; }
void kelnet_set_world_hooks(KelNet_WorldHooks* hooks) { g_world = hooks; }

Sim_DuvedCharacter* KelPeer::vcc_instantiate() {
    KV_FAIL_COND_TRUE_V(vcc != nullptr, vcc);
    // Without world hooks vcc stays null. The controller is marked computer-driven only for a
    // computer peer that is active.
    if (g_world) vcc = g_world->create_character_controller(peer_id, is_cpu != 0 && cpu_active != 0);
    return vcc;
}

void KelPeer::destroy_vcc() {
    if (!vcc) return;
    if (g_world) g_world->delete_character_controller(peer_id);
    vcc = nullptr;
}

KelPeer* create_peer(uint16_t p_peer_id, uint8_t p_is_cpu, int32_t p_cpu_active) {
    if (_peer_table.count(p_peer_id)) {
        report_peer_error("PeerDB already contains entry with ID: %d\n", p_peer_id, __func__);
        return nullptr;
    }
    KelPeer& peer = _peer_table[p_peer_id];
    peer.peer_id = p_peer_id;
    peer.is_cpu = p_is_cpu;
    peer.cpu_active = p_cpu_active;
    // Announces only human peers and computer peers whose cpu_active is exactly 1, while
    // player_count counts any nonzero cpu_active.
    if ((p_is_cpu == 0 || p_cpu_active == 1) && g_game_mode) g_game_mode->peer_joined(p_peer_id);
    kv_print("Created kel peer object!\n");
    return &peer;
}

void delete_peer(uint16_t p_peer_id) {
    if (!_peer_table.count(p_peer_id)) {
        report_peer_error("PeerDB does not contain entry with ID: %d\n", p_peer_id, __func__);
        return;
    }
    // peer_left runs before the erase, so the hook can still look the peer up.
    if (g_game_mode) g_game_mode->peer_left(p_peer_id);
    kv_print("Deleted kel peer object!\n");
    _peer_table.erase(p_peer_id);
}

KelPeer* get_peer(uint16_t p_peer_id) {
    const auto it = _peer_table.find(p_peer_id);
    return it == _peer_table.end() ? nullptr : &it->second;
}

size_t peer_count() { return _peer_table.size(); }

size_t player_count(bool computer) {
    size_t count = 0;
    for (const auto& [id, peer] : _peer_table)
        count += computer ? (peer.is_cpu != 0 && peer.cpu_active != 0) : peer.is_cpu == 0;
    return count;
}

bool claim_peer_user_id(uint16_t p_peer_id, int32_t p_user_id) {
    KV_FAIL_COND_NULL_V(_peer_table.count(p_peer_id), false);
    KelPeer& peer = _peer_table[p_peer_id];
    // The account user id decides whose results a match reports: it is not re-assignable.
    if (peer.user_id_taken) return false;
    // The flag is set before the id is checked, so a zero id, or one that another peer holds, uses
    // up the peer's single claim and it stays a guest.
    peer.user_id_taken = true;
    if (p_user_id == 0) return false;
    // One account plays from one connection at a time.
    for (const auto& [id, other] : _peer_table) {
        if (id == p_peer_id || other.user_id != p_user_id) continue;
        kv_print("[SERVER]: user %d is already in play on peer %u; peer %u plays as a guest\n", p_user_id,
                 static_cast<unsigned>(id), static_cast<unsigned>(p_peer_id));
        return false;
    }
    peer.user_id = p_user_id;
    return true;
}

void confirm_peer_user_id(uint16_t p_peer_id, int32_t p_user_id) {
    const KelPeer* peer = get_peer(p_peer_id);
    if (!peer || p_user_id == 0 || peer->user_id != p_user_id) return;
    if (g_game_mode) g_game_mode->user_cache_poll(p_peer_id, p_user_id);
}

void release_peer_user_id(uint16_t p_peer_id, int32_t p_user_id) {
    KelPeer* peer = get_peer(p_peer_id);
    if (!peer || p_user_id == 0 || peer->user_id != p_user_id) return;
    // user_id_taken stays set, so the peer cannot claim again after a release.
    peer->user_id = 0;
}

void set_peer_user_id(uint16_t p_peer_id, int32_t p_user_id) {
    if (claim_peer_user_id(p_peer_id, p_user_id)) confirm_peer_user_id(p_peer_id, p_user_id);
}

void broadcast_effect(int16_t p_kind, int16_t p_subject, PKTPayload p_payload) {
    g_broadcast_queue.push_back(make_effect(0, p_kind, p_subject, std::move(p_payload)));
}

void send_effect(uint16_t p_target, int16_t p_kind, int16_t p_subject, PKTPayload p_payload) {
    g_targeted_queue.push_back(make_effect(p_target, p_kind, p_subject, std::move(p_payload)));
}

// std::exchange hands back the accumulated vector and leaves an empty one, so effects raised after
// this go into the next batch.
std::vector<EffectRecord> take_broadcast_effects() { return std::exchange(g_broadcast_queue, {}); }
std::vector<EffectRecord> take_targeted_effects() { return std::exchange(g_targeted_queue, {}); }
